// SPDX-License-Identifier: MIT
/*
 * Hex-notation restoration for byte input, and the replacement writers of an
 * ISO-2022-JP target.
 */
#include "family/qeb_iconv_common.h"

#include <errno.h>
#include <string.h>

#include "family/family_internal.h"

namespace qeb {

// Turns a notation such as IL--8F back into the byte it names, and writes notations or the
// replacement character for an ISO-2022-JP target. __restore_hex_ascii matches the text and leaves
// the output and the advance to restored_byte, giving 1 for a restored byte, 0 for no match and -1
// for a full output. The writers return 0 or -1 and read cd->designation to decide whether an
// escape sequence must go first.
int64_t restored_byte(const char **inbuf, size_t *inbytesleft, char **outbuf,
                      size_t *outbytesleft, int value, size_t consumed) {
    // Tested before anything moves, so on E2BIG the caller can retry from the same input position.
    if (*outbytesleft == 0) {
        errno = E2BIG;
        return -1;
    }
    **outbuf = static_cast<char>(value);
    ++*outbuf;
    --*outbytesleft;
    *inbuf += consumed;
    *inbytesleft -= consumed;
    return 1;
}

int hex_digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // 0x37 is 'A' minus 10, so 'B' (0x42) gives 11. Lowercase digits give -1; hex_notation writes
    // uppercase.
    if (c >= 'A' && c <= 'F') return c - 0x37;
    return -1;
}

void hex_notation(unsigned char byte, int32_t kind, unsigned char out[6]) {
    static const char digits[] = "0123456789ABCDEF";
    // The continuation bit does not affect the prefix; another set bit selects NI--, none selects
    // IL--.
    const bool nonident = (kind & ~ICV_HEX_CONTINUATION) != 0;
    out[0] = nonident ? 'N' : 'I';
    out[1] = nonident ? 'I' : 'L';
    out[2] = '-';
    out[3] = '-';
    out[4] = static_cast<unsigned char>(digits[byte >> 4]);
    out[5] = static_cast<unsigned char>(digits[byte & 0x0F]);
}

}  // namespace qeb

extern "C" {

int64_t __restore_hex_ascii(const char **inbuf, size_t *inbytesleft, char **outbuf,
                            size_t *outbytesleft, icv_descriptor *cd) {
    // The byte before the position was consumed by the caller; the other five
    // must lie within the stated input.
    if (*inbytesleft < 5) return 0;
    // Steps back to the consumed byte, so the caller must have taken at least one; w[0] to w[5]
    // span the notation.
    const unsigned char *w = reinterpret_cast<const unsigned char *>(*inbuf) - 1;
    const bool il = (cd->behavior & ICV_ILLEGAL_RESTORE_HEX) && memcmp(w, "IL--", 4) == 0;
    const bool ni = !il && (cd->behavior & ICV_NONIDENT_RESTORE_HEX) && memcmp(w, "NI--", 4) == 0;
    if (!il && !ni) return 0;
    const int hi = qeb::hex_digit_value(w[4]);
    const int lo = qeb::hex_digit_value(w[5]);
    if (hi < 0 || lo < 0) return 0;
    // For "8F" this is 8 * 16 + 15 = 0x8F. Only 5 bytes are consumed here, as the first already
    // was.
    return qeb::restored_byte(inbuf, inbytesleft, outbuf, outbytesleft, hi * 16 + lo, 5);
}

int64_t __replace_hex_iso2022jp(unsigned char byte, const char **inbuf, char **outbuf,
                                size_t *outbytesleft, icv_descriptor *cd, int32_t kind) {
    (void)inbuf;
    static const unsigned char esc_roman[3] = {0x1B, 0x28, 0x4A};
    // Escape and notation reach the caller together or not at all.
    char *op = *outbuf;
    size_t ol = *outbytesleft;
    if (cd->designation != 0 && !qeb::put_bytes(&op, &ol, esc_roman, 3)) return -1;
    unsigned char notation[6];
    qeb::hex_notation(byte, kind, notation);
    if (!qeb::put_bytes(&op, &ol, notation, 6)) return -1;
    *outbuf = op;
    *outbytesleft = ol;
    return 0;
}

int64_t __replace_invalid_iso2022jp(char **outbuf, size_t *outbytesleft, icv_descriptor *cd) {
    static const unsigned char esc_roman[3] = {0x1B, 0x28, 0x4A};
    static const unsigned char esc_jisx0208[3] = {0x1B, 0x24, 0x42};
    ++cd->nonident_count;
    const uint32_t rc = cd->replacement_char;
    char *op = *outbuf;
    size_t ol = *outbytesleft;
    if (rc <= 0x7E) {
        if (cd->designation != 0 && !qeb::put_bytes(&op, &ol, esc_roman, 3)) return -1;
        if (!qeb::put_byte(&op, &ol, static_cast<unsigned char>(rc))) return -1;
    } else if (rc > 0xFF) {
        // A value such as 0x2129 goes out as 21 29, after ESC $ B unless the designation is
        // already 1.
        const unsigned char pair[2] = {static_cast<unsigned char>(rc >> 8),
                                       static_cast<unsigned char>(rc)};
        if (cd->designation != 1 && !qeb::put_bytes(&op, &ol, esc_jisx0208, 3)) return -1;
        if (!qeb::put_bytes(&op, &ol, pair, 2)) return -1;
    }
    *outbuf = op;
    *outbytesleft = ol;
    return 0;
}

}  // extern "C"
