// SPDX-License-Identifier: MIT
// An encoder's loop built from the same core as the module, with the runs
// pinned: one library a source (QEB_TEST_SOURCE_UTF16 chooses) and encoder,
// each with its module's objects.
#include "support/encoder_run_variants.h"

#include "iso2022jp2004/encoder.h"
#include "iso2022jp2004/encoder_runs/runs.h"
#include "sources/utf16_source.h"
#include "sources/utf8_source.h"

namespace {

// QEB_TEST_MAIL_SETS: the mail encoder's (JIS X 0208 alone).
#ifdef QEB_TEST_MAIL_SETS
using sets = qeb::jisx0208_sets;
#else
using sets = qeb::jisx0213_sets;
#endif

#ifdef QEB_TEST_SOURCE_UTF16
using source_encoder = qeb::encoder<qeb::utf16_source, sets>;
template <qeb::enc_kernel kernel>
using runs = qeb::utf16_encoder_runs<kernel, sets>;
#else
using source_encoder = qeb::encoder<qeb::utf8_source, sets>;
template <qeb::enc_kernel kernel>
using runs = qeb::utf8_encoder_runs<kernel, sets>;
#endif

template <qeb::enc_kernel kernel>
size_t pinned(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf, size_t *outleft) {
    return source_encoder::convert<runs<kernel>>(cd, inbuf, inleft, outbuf, outleft);
}

#if defined(QEB_ENCODER_VECTOR_RUNS)
const qeb_run_variant variants[] = {
    {"sse2", pinned<qeb::ENC_KERNEL_SSE2>, true},
    {"avx2", pinned<qeb::ENC_KERNEL_AVX2>, qeb::cpu_encoder_runs_avx2()},
};
#else
const qeb_run_variant variants[] = {
    {"portable", pinned<qeb::ENC_KERNEL_AT_LOAD>, true},
};
#endif

}  // namespace

extern "C" size_t qeb_encoder_reference(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf,
                                        size_t *outleft) {
    return source_encoder::convert<qeb::enc_no_runs>(cd, inbuf, inleft, outbuf, outleft);
}

extern "C" const qeb_run_variant *qeb_encoder_run_variants(size_t *count) {
    *count = sizeof variants / sizeof variants[0];
    return variants;
}
