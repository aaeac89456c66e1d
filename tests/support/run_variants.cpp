// SPDX-License-Identifier: MIT
// The UTF-16 decoder's loop, built from the same core as the module, with the
// runs pinned; linked with the module's objects into a test-only library of its
// own (and into the fuzz targets).
#include "run_variants.h"

#include "iso2022jp2004/decoder_runs/bulk_runs.h"
#include "iso2022jp2004/decoder.h"
#include "targets/utf16.h"

namespace {

using utf16_decoder = qeb::decoder<qeb::utf16_target>;

// Each kernel instantiates a separate function matching qeb_iconv_fn, so the table below can hold
// its address.
template <qeb::escape_kernel kernel>
size_t pinned(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf,
              size_t *outleft) {
    return utf16_decoder::convert<qeb::utf16le_runs<kernel>>(cd, inbuf, inleft, outbuf, outleft);
}

#if defined(QEB_ESCAPE_DRIVEN_RUNS)
// The avx2 row is listed even when its flag is false, so check available before calling convert.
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

extern "C" __attribute__((visibility("default"))) size_t qeb_iconv_reference(icv_descriptor *cd, const char **inbuf,
                                                                             size_t *inleft, char **outbuf,
                                                                             size_t *outleft) {
    return utf16_decoder::convert<qeb::no_runs>(cd, inbuf, inleft, outbuf, outleft);
}

extern "C" __attribute__((visibility("default"))) const qeb_run_variant *qeb_run_variants(size_t *count) {
    *count = sizeof variants / sizeof variants[0];
    return variants;
}
