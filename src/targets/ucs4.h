// SPDX-License-Identifier: MIT
/*
 * The UCS-4 target: each code point is one 32-bit value in host byte order,
 * with no byte-order mark, as the C library's iconv keeps characters between
 * its steps (its runs are in runs/ucs4_runs.h).
 */
#ifndef QEB_TARGET_UCS4_H
#define QEB_TARGET_UCS4_H

#include <errno.h>
#include <string.h>

#include <stdint.h>

#include "family/qeb_iconv_common.h"

namespace qeb {

inline void store32(unsigned char *p, uint32_t cp) { memcpy(p, &cp, 4); }

struct ucs4_target {
    static int64_t write(uint32_t cp, char **outbuf, size_t *outleft, icv_descriptor *cd) {
        if (*outleft < 4) {
            errno = E2BIG;
            return -1;
        }
        store32(reinterpret_cast<unsigned char *>(*outbuf), cp);
        *outbuf += 4;
        *outleft -= 4;
        if (cp == 0xFFFD) ++cd->nonident_count;
        return 4;
    }

    // No mark is ever due, replacement U+FFFD.
    static void reset(icv_descriptor *cd) {
        cd->byte_order = 0;
        cd->bom_written = 1;
        cd->replacement_char = 0xFFFD;
    }
};

}  // namespace qeb

#endif
