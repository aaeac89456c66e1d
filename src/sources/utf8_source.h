/*
 * UTF-8 as an encoder's source: a leading EF BB BF is used up. A bad lead or
 * continuation byte, an overlong form, a surrogate or a value past U+10FFFF is
 * illegal (the family consumes its first byte and reads the rest again); input
 * ending inside a sequence that could still be well-formed is truncated.
 */
#ifndef QEB_SOURCE_UTF8_H
#define QEB_SOURCE_UTF8_H

#include "encoder.h"

namespace qeb {

struct utf8_source {
    static const int32_t illegal_unit = 1;

    static read_result read(const unsigned char *p, size_t left, const icv_descriptor *) {
        const uint32_t b0 = p[0];
        if (b0 < 0x80) return {READ_OK, 1, b0};
        int32_t need;
        uint32_t cp, lo = 0x80, hi = 0xBF;
        if (b0 < 0xC2) {
            return {READ_ILLEGAL, 1, 0};
        } else if (b0 < 0xE0) {
            need = 1;
            cp = b0 & 0x1F;
        } else if (b0 < 0xF0) {
            need = 2;
            cp = b0 & 0x0F;
            if (b0 == 0xE0) lo = 0xA0;  // overlong
            if (b0 == 0xED) hi = 0x9F;  // surrogates
        } else if (b0 < 0xF5) {
            need = 3;
            cp = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;  // overlong
            if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
        } else {
            return {READ_ILLEGAL, 1, 0};
        }
        for (int32_t i = 1; i <= need; ++i) {
            if (static_cast<size_t>(i) >= left) return {READ_TRUNCATED, 0, 0};
            const uint32_t b = p[i];
            if (b < lo || b > hi) return {READ_ILLEGAL, i + 1, 0};
            lo = 0x80;
            hi = 0xBF;
            cp = cp << 6 | (b & 0x3F);
        }
        return {READ_OK, need + 1, cp};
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
