// The builds of the bulk runs as separate entry points, by pinning the module's
// instruction set before each call. Only the pin is shared state, so a variant
// changes it when it differs from the last one pinned: threads that all use one
// variant (pinned once before they start) never write it.
#include "run_variants.h"

#include <atomic>

#include "qeb_internal.h"

namespace {

std::atomic<int> g_pinned{-1};

template <int Isa>
size_t convert_with(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf, size_t *outleft) {
    if (g_pinned.load(std::memory_order_relaxed) != Isa) {
        qeb_set_run_isa(Isa);
        g_pinned.store(Isa, std::memory_order_relaxed);
    }
    return _icv_iconv(cd, inbuf, inleft, outbuf, outleft);
}

qeb_run_variant *make_variants(size_t *count) {
    static qeb_run_variant v[] = {
        {"sse2", convert_with<QEB_RUN_ISA_SSE2>, false},
        {"avx2", convert_with<QEB_RUN_ISA_AVX2>, false},
    };
    const int initial = qeb_set_run_isa(QEB_RUN_ISA_AVX2);
    for (qeb_run_variant &x : v) {
        const int isa = &x == &v[0] ? QEB_RUN_ISA_SSE2 : QEB_RUN_ISA_AVX2;
        x.available = qeb_set_run_isa(isa) == isa;
    }
    qeb_set_run_isa(initial);
    *count = sizeof v / sizeof v[0];
    return v;
}

}  // namespace

const qeb_run_variant *qeb_run_variants(size_t *count) {
    static size_t n = 0;
    static const qeb_run_variant *v = make_variants(&n);
    *count = n;
    return v;
}
