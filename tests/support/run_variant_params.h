// GoogleTest parameters over every build of the bulk runs: a suite derived from
// on_every_run_variant and instantiated with QEB_ON_EVERY_RUN_VARIANT runs once
// per build, and reports one this CPU lacks as skipped.
#ifndef QEB_SUPPORT_RUN_VARIANT_PARAMS_H
#define QEB_SUPPORT_RUN_VARIANT_PARAMS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call.h"

namespace qeb_test {

struct run_variant_param {
    qeb_run_variant variant;
    size_t index;  // position in qeb_run_variants(), for per-build seeds
};

inline std::vector<run_variant_param> all_run_variants() {
    size_t n = 0;
    const qeb_run_variant *v = qeb_run_variants(&n);
    std::vector<run_variant_param> out;
    for (size_t i = 0; i < n; ++i) out.push_back({v[i], i});
    return out;
}

inline std::string run_variant_name(const testing::TestParamInfo<run_variant_param> &info) {
    return info.param.variant.name;
}

class on_every_run_variant : public testing::TestWithParam<run_variant_param> {
protected:
    void SetUp() override {
        if (!GetParam().variant.available)
            GTEST_SKIP() << "this CPU lacks " << GetParam().variant.name
                         << ": its build of the bulk runs is not tested here";
    }
    qeb_iconv_fn runs() const { return GetParam().variant.convert; }
    const char *runs_name() const { return GetParam().variant.name; }
    size_t runs_index() const { return GetParam().index; }
};

}  // namespace qeb_test

#define QEB_ON_EVERY_RUN_VARIANT(suite)                                                    \
    INSTANTIATE_TEST_SUITE_P(Runs, suite, testing::ValuesIn(qeb_test::all_run_variants()), \
                             qeb_test::run_variant_name)

#endif
