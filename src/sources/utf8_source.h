// SPDX-License-Identifier: MIT
/*
 * UTF-8 as an encoder's source: a leading EF BB BF is used up. A bad lead or
 * continuation byte, an overlong form, a surrogate or a value past U+10FFFF is
 * illegal (the family consumes its first byte and reads the rest again); input
 * ending inside a sequence that could still be well-formed is truncated.
 */
#ifndef QEB_SOURCE_UTF8_H
#define QEB_SOURCE_UTF8_H

#include "iso2022jp2004/encoder.h"
#include "family/unicode_forms.h"

namespace qeb {

struct utf8_source {
    static const int32_t illegal_unit = 1;

    static read_result read(const unsigned char *p, size_t left, const icv_descriptor *) {
        const utf8_read r = read_utf8(p, left);
        return {r.status == UTF8_OK ? READ_OK : r.status == UTF8_ILLEGAL ? READ_ILLEGAL : READ_TRUNCATED, r.n, r.cp};
    }

    static bool start(enc_cursors *c, icv_descriptor *cd, read_result *r) {
        *r = read(reinterpret_cast<const unsigned char *>(c->in), c->inleft, cd);
        if (r->status == READ_OK && r->cp == 0xFEFF) {
            c->in += 3;
            c->inleft -= 3;
            return true;
        }
        return false;
    }

    static int64_t restore(enc_cursors *c, icv_descriptor *cd) {
        return __restore_hex_ascii(&c->in, &c->inleft, &c->out, &c->outleft, cd);
    }
};

}  // namespace qeb

#endif
