// SPDX-License-Identifier: MIT
// A mail decoder's loop built every way the tests compare, from the same core
// and grammar as its module: without bulk runs (the reference) and with each
// instruction set's runs pinned. Built once per target (QEB_MAIL_VARIANTS_UTF8
// 0 or 1) into a test-only library beside that module's objects.
#include "family/qeb_iconv_common.h"
#include "iso2022jp/mail_grammar.h"
#include "iso2022jp/mail_runs.h"
#include "iso2022jp2004/decoder.h"
#include "run_variants.h"
#if QEB_MAIL_VARIANTS_UTF8
#include "iso2022jp2004/decoder_runs/utf8_runs.h"
#include "targets/utf8.h"
#else
#include "iso2022jp2004/decoder_runs/bulk_runs.h"
#include "targets/utf16.h"
#endif

namespace {

#if QEB_MAIL_VARIANTS_UTF8
using mail_decoder = qeb::decoder<qeb::utf8_target, qeb::mail_grammar>;
template <qeb::escape_kernel kernel>
using target_runs = qeb::utf8_runs<kernel>;
#else
using mail_decoder = qeb::decoder<qeb::utf16_target, qeb::mail_grammar>;
template <qeb::escape_kernel kernel>
using target_runs = qeb::utf16le_runs<kernel>;
#endif

template <qeb::escape_kernel kernel>
size_t pinned(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf, size_t *outleft) {
    return mail_decoder::convert<qeb::mail_runs<target_runs<kernel>>>(cd, inbuf, inleft, outbuf, outleft);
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
    return mail_decoder::convert<qeb::no_runs>(cd, inbuf, inleft, outbuf, outleft);
}

__attribute__((visibility("default"))) const qeb_run_variant *qeb_run_variants(size_t *count) {
    *count = sizeof variants / sizeof variants[0];
    return variants;
}

}  // extern "C"
