/*
 * The UTF-8 target: code points become one to four bytes, with no byte-order
 * mark. A character is stored whole or not at all.
 */
#ifndef QEB_TARGET_UTF8_H
#define QEB_TARGET_UTF8_H

#include <errno.h>
#include <string.h>

#include "qeb_iconv_common.h"

namespace qeb {

// The bytes of cp; returns how many. The decoder never produces a surrogate or
// anything above U+10FFFF; a replacement character set to one is written as
// U+FFFD, so the output stays well-formed.
inline size_t encode_utf8(uint32_t cp, unsigned char *p) {
    if (cp < 0x80) {
        p[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        p[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
        p[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp > 0x10FFFF || (cp & 0xFFFFF800u) == 0xD800) cp = 0xFFFD;
    if (cp < 0x10000) {
        p[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
        p[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        p[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    p[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
    p[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    p[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    p[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

struct utf8_target {
    static int64_t write(uint32_t cp, char **outbuf, size_t *outleft, icv_descriptor *cd) {
        unsigned char bytes[4];
        const size_t n = encode_utf8(cp, bytes);
        if (*outleft < n) {
            errno = E2BIG;
            return -1;
        }
        memcpy(*outbuf, bytes, n);
        *outbuf += n;
        *outleft -= n;
        if (cp == 0xFFFD) ++cd->nonident_count;
        return static_cast<int64_t>(n);
    }

    // No mark is ever due (bom_written stays 1), replacement U+FFFD.
    static void reset(icv_descriptor *cd) {
        cd->byte_order = 0;
        cd->bom_written = 1;
        cd->replacement_char = 0xFFFD;
    }
};

}  // namespace qeb

#endif
