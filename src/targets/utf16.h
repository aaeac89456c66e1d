// SPDX-License-Identifier: MIT
/*
 * The UTF-16 target: code points become 16-bit code units in the descriptor's
 * byte order, supplementary characters surrogate pairs, and the byte-order
 * mark goes before the first unit after open or reset.
 */
#ifndef QEB_TARGET_UTF16_H
#define QEB_TARGET_UTF16_H

#include <errno.h>
#include <string.h>

#include "family/qeb_iconv_common.h"
#include "family/unicode_forms.h"

namespace qeb {

inline void store16(unsigned char *p, uint32_t unit, bool little_endian) {
    if (little_endian) {
        p[0] = static_cast<unsigned char>(unit);
        p[1] = static_cast<unsigned char>(unit >> 8);
    } else {
        p[0] = static_cast<unsigned char>(unit >> 8);
        p[1] = static_cast<unsigned char>(unit);
    }
}

struct utf16_target {
    // Every code point outside the bulk runs is stored here. On E2BIG the bytes
    // that fitted stay stored beyond the caller's position; they are not output.
    static int64_t write(uint32_t cp, char **outbuf, size_t *outleft, icv_descriptor *cd) {
        const bool le = cd->byte_order == 1;
        unsigned char bytes[6];
        size_t n = 0;
        if (!cd->bom_written) {
            store16(bytes, 0xFEFF, le);
            n = 2;
        }
        if (cp > 0xFFFF) {
            uint32_t high, low;
            split_surrogates(cp, &high, &low);
            store16(bytes + n, high, le);
            store16(bytes + n + 2, low, le);
            n += 4;
        } else {
            store16(bytes + n, cp, le);
            n += 2;
        }
        if (*outleft < n) {
            if (*outleft != 0) memcpy(*outbuf, bytes, *outleft);
            errno = E2BIG;
            return -1;
        }
        memcpy(*outbuf, bytes, n);
        *outbuf += n;
        *outleft -= n;
        cd->bom_written = 1;
        if (cp == 0xFFFD) ++cd->nonident_count;
        return static_cast<int64_t>(n);
    }

    // Byte-order mark due, little-endian, replacement U+FFFD.
    static void reset(icv_descriptor *cd) {
        cd->byte_order = 1;
        cd->bom_written = 0;
        cd->replacement_char = 0xFFFD;
    }

    // The bulk runs write little-endian code units and no mark.
    static bool runs_ready(const icv_descriptor *cd) { return cd->bom_written && cd->byte_order == 1; }
};

}  // namespace qeb

#endif
