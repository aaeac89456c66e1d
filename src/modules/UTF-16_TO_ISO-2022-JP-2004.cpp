/*
 * UTF-16 to ISO-2022-JP-2004: the encoder core bound to the UTF-16 source and
 * the family's ISO-2022-JP writers.
 */
#include <errno.h>

#include "iso2022jp2004/encoder.h"
#include "iso2022jp2004/encoder_runs/runs.h"
#include "family/family_internal.h"
#include "family/qeb_iconv_common.h"
#include "sources/utf16_source.h"

namespace {

using utf16_encoder = qeb::encoder<qeb::utf16_source>;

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
    return utf16_encoder::convert<qeb::utf16_encoder_runs<qeb::ENC_KERNEL_AT_LOAD>>(
        cd, inbuf, inbytesleft, outbuf, outbytesleft);
}

// The end of a one-shot string as this source has it: the first NUL code
// unit, two zero bytes on a unit boundary. It takes the place of the family's
// NUL-byte search.
size_t qeb_one_shot_length(const char *in, size_t len) {
    for (size_t i = 0; i + 1 < len; i += 2)
        if (in[i] == 0 && in[i + 1] == 0) return i;
    return len;
}

int64_t __restore_hex_ucs(const char **inbuf, size_t *inbytesleft, char **outbuf,
                          size_t *outbytesleft, icv_descriptor *cd) {
    // The unit before the position was consumed by the caller; the other five
    // must lie within the stated input.
    if (*inbytesleft < 10) return 0;
    const unsigned char *w = reinterpret_cast<const unsigned char *>(*inbuf) - 2;
    const bool le = cd->byte_order == 1;
    uint32_t u[6];
    for (int i = 0; i < 6; ++i) u[i] = qeb::utf16_source::unit(w + 2 * i, le);
    const bool il = u[0] == 'I' && u[1] == 'L';
    const bool ni = u[0] == 'N' && u[1] == 'I';
    if (!(il || ni) || u[2] != '-' || u[3] != '-') return 0;
    const int hi = u[4] <= 0xFF ? qeb::hex_digit_value(static_cast<unsigned char>(u[4])) : -1;
    const int lo = u[5] <= 0xFF ? qeb::hex_digit_value(static_cast<unsigned char>(u[5])) : -1;
    if (hi < 0 || lo < 0) return 0;
    return qeb::restored_byte(inbuf, inbytesleft, outbuf, outbytesleft, hi * 16 + lo, 10);
}

const icv_target_hooks qeb_target_hooks = {qeb::enc_replace_hex, qeb::enc_replace_invalid};

}  // extern "C"
