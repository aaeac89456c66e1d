// SPDX-License-Identifier: MIT
/*
 * The UTF-8 target: code points become one to four bytes, with no byte-order
 * mark. A character is stored whole or not at all.
 */
#ifndef QEB_TARGET_UTF8_H
#define QEB_TARGET_UTF8_H

#include <errno.h>
#include <string.h>

#include "family/qeb_iconv_common.h"
#include "family/unicode_forms.h"

namespace qeb {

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
