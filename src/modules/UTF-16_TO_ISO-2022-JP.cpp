// SPDX-License-Identifier: MIT
/*
 * UTF-16 to ISO-2022-JP as mail carries it: the encoder core bound to the
 * UTF-16 source and JIS X 0208 alone, with the family's ISO-2022-JP writers.
 */
#include "iso2022jp2004/encoder.h"
#include "iso2022jp2004/encoder_runs/runs.h"
#include "family/family_internal.h"
#include "family/qeb_iconv_common.h"
#include "sources/utf16_source.h"

namespace {

using sets = qeb::jisx0208_sets;
using utf16_encoder = qeb::encoder<qeb::utf16_source, sets>;

}  // namespace

extern "C" {

const int32_t _lib_version = 1;

void *_icv_open_attr(int32_t flags, void *reserved) {
    (void)reserved;
    icv_descriptor *cd = __icv_open_attr(flags);
    if (cd == ICV_FAILED_OPEN) return cd;
    utf16_encoder::reset(cd);
    return cd;
}

size_t _icv_iconv(icv_descriptor *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                  size_t *outbytesleft) {
    return utf16_encoder::convert<qeb::utf16_encoder_runs<qeb::ENC_KERNEL_AT_LOAD, sets>>(
        cd, inbuf, inbytesleft, outbuf, outbytesleft);
}

size_t qeb_one_shot_length(const char *in, size_t len) { return qeb::utf16_source::one_shot_length(in, len); }

int64_t __restore_hex_ucs(const char **inbuf, size_t *inbytesleft, char **outbuf,
                          size_t *outbytesleft, icv_descriptor *cd) {
    return qeb::utf16_source::restore_notation(inbuf, inbytesleft, outbuf, outbytesleft, cd);
}

const icv_target_hooks qeb_target_hooks = {qeb::enc_replace_hex<sets>, qeb::enc_replace_invalid<sets>};

}  // extern "C"
