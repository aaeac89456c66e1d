// SPDX-License-Identifier: MIT
/*
 * UCS-4 in host byte order as an encoder's source: the C library's iconv hands
 * its characters between steps this way. A leading U+FEFF is used up, as the
 * UTF-8 source uses up EF BB BF, so that every way into the encoder gives the
 * same bytes. A surrogate or a value past U+10FFFF is illegal as a whole unit;
 * input ending inside a unit is truncated. Hex notations are not restored from
 * this source.
 */
#ifndef QEB_SOURCE_UCS4_H
#define QEB_SOURCE_UCS4_H

#include <string.h>

#include "iso2022jp2004/encoder.h"
#include "family/unicode_forms.h"

namespace qeb {

inline uint32_t load32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

struct ucs4_source {
    static const int32_t illegal_unit = 4;

    static read_result read(const unsigned char *p, size_t left, const icv_descriptor *) {
        if (left < 4) return {READ_TRUNCATED, 0, 0};
        const uint32_t cp = load32(p);
        // The family takes one byte of an illegal unit; the encoder the other three.
        if (!is_scalar_value(cp)) return {READ_ILLEGAL, 1, 0};
        return {READ_OK, 4, cp};
    }

    static bool start(enc_cursors *c, icv_descriptor *cd, read_result *r) {
        *r = read(reinterpret_cast<const unsigned char *>(c->in), c->inleft, cd);
        if (r->status == READ_OK && r->cp == 0xFEFF) {
            c->in += 4;
            c->inleft -= 4;
            return true;
        }
        return false;
    }

    static int64_t restore(enc_cursors *, icv_descriptor *) { return 0; }
};

}  // namespace qeb

#endif
