// SPDX-License-Identifier: MIT
/*
 * The replacement writers of an ASCII-compatible byte target.
 */
#include "family/qeb_iconv_common.h"

#include <errno.h>

#include "family/family_internal.h"

extern "C" {

// Writes what stands in for input an ASCII-compatible target cannot take: a six-byte hex notation
// of the byte, or the descriptor's replacement character. Both end in qeb::put_bytes, the first
// through a lambda given to qeb::write_hex_notation.
int64_t __replace_hex_ascii(unsigned char byte, const char **inbuf, char **outbuf,
                            size_t *outbytesleft, icv_descriptor *cd, int32_t kind) {
    return qeb::write_hex_notation(byte, inbuf, outbuf, outbytesleft, cd, kind,
                                   [](const unsigned char *notation, char **op, size_t *ol) {
                                       return qeb::put_bytes(op, ol, notation, 6);
                                   });
}

int64_t __replace_invalid_ascii(char **outbuf, size_t *outbytesleft, icv_descriptor *cd) {
    ++cd->nonident_count;
    const uint32_t rc = cd->replacement_char;
    unsigned char bytes[3];
    size_t n;
    // The value alone sets the length, high byte first: 0x3F goes out as 3F, 0x81A1 as 81 A1.
    if (rc <= 0xFF) {
        bytes[0] = static_cast<unsigned char>(rc);
        n = 1;
    } else if (rc <= 0xFFFF) {
        bytes[0] = static_cast<unsigned char>(rc >> 8);
        bytes[1] = static_cast<unsigned char>(rc);
        n = 2;
    } else {
        bytes[0] = static_cast<unsigned char>(rc >> 16);
        bytes[1] = static_cast<unsigned char>(rc >> 8);
        bytes[2] = static_cast<unsigned char>(rc);
        n = 3;
    }
    // Work on copies, so a failed write returns -1 with the caller's position and room unchanged.
    char *op = *outbuf;
    size_t ol = *outbytesleft;
    if (!qeb::put_bytes(&op, &ol, bytes, n)) return -1;
    *outbuf = op;
    *outbytesleft = ol;
    return 0;
}

}  // extern "C"
