// SPDX-License-Identifier: MIT
/*
 * UTF-8 to ISO-2022-JP-2004: the encoder core bound to the UTF-8 source and
 * the family's ISO-2022-JP writers. A NUL byte is the NUL character, so the
 * family's one-shot conversion serves as it is.
 */
#include "iso2022jp2004/encoder.h"
#include "iso2022jp2004/encoder_runs/runs.h"
#include "family/family_internal.h"
#include "family/qeb_iconv_common.h"
#include "sources/utf8_source.h"

namespace {

using utf8_encoder = qeb::encoder<qeb::utf8_source>;

}  // namespace

extern "C" {

const int32_t _lib_version = 1;

void *_icv_open_attr(int32_t flags, void *reserved) {
    (void)reserved;
    icv_descriptor *cd = __icv_open_attr(flags);
    if (cd == ICV_FAILED_OPEN) return cd;
    utf8_encoder::reset(cd);
    return cd;
}

size_t _icv_iconv(icv_descriptor *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                  size_t *outbytesleft) {
    return utf8_encoder::convert<qeb::utf8_encoder_runs<qeb::ENC_KERNEL_AT_LOAD>>(
        cd, inbuf, inbytesleft, outbuf, outbytesleft);
}

const icv_target_hooks qeb_target_hooks = {qeb::enc_replace_hex, qeb::enc_replace_invalid};

}  // extern "C"
