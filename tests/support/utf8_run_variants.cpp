// SPDX-License-Identifier: MIT
// The UTF-8 module's loop built every way the tests compare, from the same core:
// without bulk runs (the reference) and with each instruction set's runs pinned.
// Linked into a test-only shared library with the module's own objects, so that
// its dispositions reach the UTF-8 hooks; tests load it with dlopen.
#include "iso2022jp2004/decoder.h"
#include "family/qeb_iconv_common.h"
#include "run_variants.h"
#include "targets/utf8.h"
#include "iso2022jp2004/decoder_runs/utf8_runs.h"

namespace {

using utf8_decoder = qeb::decoder<qeb::utf8_target>;

template <qeb::escape_kernel kernel>
size_t pinned(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf, size_t *outleft) {
    return utf8_decoder::convert<qeb::utf8_runs<kernel>>(cd, inbuf, inleft, outbuf, outleft);
}

#if defined(QEB_ESCAPE_DRIVEN_RUNS)
const qeb_run_variant variants[] = {
    {"sse2", pinned<qeb::KERNEL_SSE2>, true},
    {"avx2", pinned<qeb::KERNEL_AVX2>, qeb::cpu_runs_avx2()},
};
#else
const qeb_run_variant variants[] = {
    {"portable", pinned<qeb::KERNEL_AT_LOAD>, true},
};
#endif

}  // namespace

extern "C" {

__attribute__((visibility("default"))) size_t qeb_iconv_reference(icv_descriptor *cd, const char **inbuf,
                                                                  size_t *inleft, char **outbuf, size_t *outleft) {
    return utf8_decoder::convert<qeb::no_runs>(cd, inbuf, inleft, outbuf, outleft);
}

// The AVX2 runs' pre-encoded pair cells of plane 1 or 2.
__attribute__((visibility("default"))) const uint32_t *qeb_utf8_pair_cells(int plane) {
    return _qeb_utf8_pair_cells[plane == 1 ? 0 : 1];
}

__attribute__((visibility("default"))) const qeb_run_variant *qeb_run_variants(size_t *count) {
    *count = sizeof variants / sizeof variants[0];
    return variants;
}

}  // extern "C"
