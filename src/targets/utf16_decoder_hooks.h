// SPDX-License-Identifier: MIT
/*
 * The target writers of a decoder to UTF-16, under the family's names:
 * included by the one file of each UTF-16 decoder module that binds its hooks.
 */
#ifndef QEB_TARGET_UTF16_DECODER_HOOKS_H
#define QEB_TARGET_UTF16_DECODER_HOOKS_H

#include "family/family_internal.h"
#include "family/qeb_iconv_common.h"
#include "targets/utf16.h"

extern "C" {

// The family's name: this writes UTF-16 code units, one per notation character.
int64_t __replace_hex_utf32(unsigned char byte, const char **inbuf, char **outbuf,
                            size_t *outbytesleft, icv_descriptor *cd, int32_t kind) {
    return qeb::write_hex_notation(byte, inbuf, outbuf, outbytesleft, cd, kind,
                                   [cd](const unsigned char *notation, char **op, size_t *ol) {
                                       for (int i = 0; i < 6; ++i)
                                           if (qeb::utf16_target::write(notation[i], op, ol, cd) == -1)
                                               return false;
                                       return true;
                                   });
}

int64_t __replace_invalid_utf32(const char **inbuf, char **outbuf, size_t *outbytesleft,
                                icv_descriptor *cd) {
    return qeb::write_unicode_replacement<qeb::utf16_target>(inbuf, outbuf, outbytesleft, cd);
}

int64_t __restore_hex_ucs(const char **inbuf, size_t *inbytesleft, char **outbuf,
                          size_t *outbytesleft, icv_descriptor *cd) {
    // The unit before the position was consumed by the caller; the other five
    // must lie within the stated input.
    if (*inbytesleft < 10) return 0;
    const unsigned char *w = reinterpret_cast<const unsigned char *>(*inbuf) - 2;
    const bool le = cd->byte_order == 1;
    uint32_t u[6];
    for (int i = 0; i < 6; ++i)
        u[i] = le ? (w[2 * i] | static_cast<uint32_t>(w[2 * i + 1]) << 8)
                  : (static_cast<uint32_t>(w[2 * i]) << 8 | w[2 * i + 1]);
    const bool il = u[0] == 'I' && u[1] == 'L';
    const bool ni = u[0] == 'N' && u[1] == 'I';
    if (!(il || ni) || u[2] != '-' || u[3] != '-') return 0;
    const int hi = u[4] <= 0xFF ? qeb::hex_digit_value(static_cast<unsigned char>(u[4])) : -1;
    const int lo = u[5] <= 0xFF ? qeb::hex_digit_value(static_cast<unsigned char>(u[5])) : -1;
    if (hi < 0 || lo < 0) return 0;
    return qeb::restored_byte(inbuf, inbytesleft, outbuf, outbytesleft, hi * 16 + lo, 10);
}

}  // extern "C"

#endif
