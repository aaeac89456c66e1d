// SPDX-License-Identifier: MIT
// GoogleTest on top of the harness: suites that run once for every decoder,
// every encoder, every module, or every build of the bulk runs of every
// decoder (a build this CPU lacks is reported as skipped), and the comparison
// of two streams.
//
//   class Cases : public qeb_test::on_every_decoder {};
//   TEST_P(Cases, X) { ... mod() ... form() ... }
//   QEB_ON_EVERY_DECODER(Cases);
#ifndef QEB_SUPPORT_PARAMS_H
#define QEB_SUPPORT_PARAMS_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "expected.h"
#include "stream.h"

namespace qeb_test {

inline void PrintTo(const module_kind &k, std::ostream *os) { *os << kind_name(k); }

#define QEB_REQUIRE_MODULE(m) ASSERT_TRUE((m).ok()) << (m).error

// A suite over modules: mod() is the module the case runs on.
class on_modules : public testing::TestWithParam<module_kind> {
protected:
    void SetUp() override {
        m_ = &built(GetParam());
        QEB_REQUIRE_MODULE(*m_);
    }
    const module &mod() const { return *m_; }
    unicode_form form() const { return GetParam().form; }
    // A decoder's expected output in this target.
    bytes out(const out_spec &s) const { return s.in(form()); }
    size_t room(const room_spec &r) const { return r.in(form()); }
    icv_descriptor *open(int32_t behavior) const { return m_->open(behavior); }

private:
    const module *m_ = nullptr;
};

class on_every_decoder : public on_modules {};
class on_every_encoder : public on_modules {};
class on_every_module : public on_modules {};

inline std::string form_param_name(const testing::TestParamInfo<module_kind> &info) {
    return form_name(info.param.form);
}
inline std::string kind_param_name(const testing::TestParamInfo<module_kind> &info) {
    return kind_name(info.param);
}

}  // namespace qeb_test

#define QEB_ON_EVERY_DECODER(suite)                                                             \
    INSTANTIATE_TEST_SUITE_P(Targets, suite, testing::ValuesIn(qeb_test::EVERY_DECODER), \
                             qeb_test::form_param_name)
#define QEB_ON_EVERY_MAIL_DECODER(suite)                                                             \
    INSTANTIATE_TEST_SUITE_P(Targets, suite, testing::ValuesIn(qeb_test::EVERY_MAIL_DECODER), \
                             qeb_test::form_param_name)
#define QEB_ON_EVERY_ENCODER(suite)                                                             \
    INSTANTIATE_TEST_SUITE_P(Sources, suite, testing::ValuesIn(qeb_test::EVERY_ENCODER), \
                             qeb_test::form_param_name)
#define QEB_ON_EVERY_MODULE(suite)                                                             \
    INSTANTIATE_TEST_SUITE_P(Modules, suite, testing::ValuesIn(qeb_test::EVERY_MODULE), \
                             qeb_test::kind_param_name)

namespace qeb_test {

// One build of the bulk runs of one decoder, named as its variant library lists it.
struct run_variant_param {
    unicode_form form;
    std::string run;      // "sse2", "avx2", "portable"
    size_t index;         // position in the library's list, for per-build seeds
    std::string problem;  // the library could not be read
};

inline void PrintTo(const run_variant_param &p, std::ostream *os) { *os << form_name(p.form) << " " << p.run; }

inline std::vector<run_variant_param> every_run_variant() {
    std::vector<run_variant_param> out;
    for (unicode_form f : {UTF16, UTF8}) {
        const module &v = decoder_variants(f);
        if (!v.ok() || v.run_count == 0) {
            out.push_back({f, "unreadable", 0, v.ok() ? v.name + " lists no build of the runs" : v.error});
            continue;
        }
        for (size_t i = 0; i < v.run_count; ++i) out.push_back({f, v.runs[i].name, i, ""});
    }
    return out;
}

inline std::string run_variant_name(const testing::TestParamInfo<run_variant_param> &info) {
    return std::string(form_name(info.param.form)) + "_" + info.param.run;
}

// What a suite over the builds of the runs has: variants() opens the
// descriptors, runs() and reference() convert on them, shipped() is the module
// the build installs, with the runs its check of the CPU chose. set_up() from a
// fixture's SetUp skips a build this CPU lacks.
class run_variant_setup {
protected:
    void set_up(const run_variant_param &p) {
        p_ = &p;
        ASSERT_EQ(p.problem, "");
        v_ = &decoder_variants(p.form);
        QEB_REQUIRE_MODULE(*v_);
        QEB_REQUIRE_MODULE(shipped());
        run_ = v_->run(p.run);
        ASSERT_NE(run_, nullptr) << v_->name << " no longer lists " << p.run;
        if (!run_->available)
            GTEST_SKIP() << "this CPU lacks " << p.run << ": its build of the bulk runs is not tested here";
    }
    const module &variants() const { return *v_; }
    const module &shipped() const { return decoder(p_->form); }
    unicode_form form() const { return p_->form; }
    qeb_iconv_fn runs() const { return run_->convert; }
    qeb_iconv_fn reference() const { return v_->reference; }
    const char *runs_name() const { return run_->name; }
    size_t runs_index() const { return p_->index; }
    bytes out(const out_spec &s) const { return s.in(form()); }

private:
    const run_variant_param *p_ = nullptr;
    const module *v_ = nullptr;
    const qeb_run_variant *run_ = nullptr;
};

class on_every_run_variant : public testing::TestWithParam<run_variant_param>, protected run_variant_setup {
protected:
    void SetUp() override { set_up(GetParam()); }
};

}  // namespace qeb_test

#define QEB_ON_EVERY_RUN_VARIANT(suite)                                                     \
    INSTANTIATE_TEST_SUITE_P(Runs, suite, testing::ValuesIn(qeb_test::every_run_variant()), \
                             qeb_test::run_variant_name)

namespace qeb_test {

// A conversion under test against the reference loop's on the same text,
// split and room: the output, every call's result, what was used up, and
// nothing written past the room.
inline void assert_same_stream(const stream_result &fast, const stream_result &ref, size_t split, size_t room,
                               const bytes &text) {
    ASSERT_TRUE(ref.guards_ok) << ref.problem;
    ASSERT_TRUE(fast.guards_ok) << fast.problem;
    ASSERT_EQ(hex(fast.out), hex(ref.out)) << "split " << split << " room " << room << " text " << hex(text);
    ASSERT_EQ(fast.rc, ref.rc);
    ASSERT_EQ(fast.err, ref.err);
    ASSERT_EQ(fast.results, ref.results);
    ASSERT_EQ(fast.consumed, ref.consumed);
    ASSERT_EQ(fast.count, ref.count);
    ASSERT_EQ(fast.calls, ref.calls);
}

}  // namespace qeb_test

#endif
