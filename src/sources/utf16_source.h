/*
 * UTF-16 as an encoder's source: a leading byte-order mark chooses the byte
 * order and is used up; without one the input is big-endian. A lone surrogate
 * is illegal (as a whole code unit); input ending inside a code unit or a
 * surrogate pair is truncated.
 */
#ifndef QEB_SOURCE_UTF16_H
#define QEB_SOURCE_UTF16_H

#include "iso2022jp2004/encoder.h"
#include "family/unicode_forms.h"

namespace qeb {

struct utf16_source {
    static const int32_t illegal_unit = 2;

    static uint32_t unit(const unsigned char *p, bool little_endian) {
        return little_endian ? (p[0] | static_cast<uint32_t>(p[1]) << 8)
                             : (static_cast<uint32_t>(p[0]) << 8 | p[1]);
    }

    static read_result read(const unsigned char *p, size_t left, const icv_descriptor *cd) {
        const bool le = cd->byte_order == 1;
        if (left < 2) return {READ_TRUNCATED, 0, 0};
        const uint32_t u = unit(p, le);
        if (!is_surrogate(u)) return {READ_OK, 2, u};
        if (is_low_surrogate(u)) return {READ_ILLEGAL, 2, 0};
        if (left < 4) return {READ_TRUNCATED, 0, 0};
        const uint32_t low = unit(p + 2, le);
        if (!is_low_surrogate(low)) return {READ_ILLEGAL, 2, 0};
        return {READ_OK, 4, join_surrogates(u, low)};
    }

    static bool start(enc_cursors *c, icv_descriptor *cd, read_result *r) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(c->in);
        if (c->inleft >= 2 && ((p[0] == 0xFE && p[1] == 0xFF) || (p[0] == 0xFF && p[1] == 0xFE))) {
            cd->byte_order = p[0] == 0xFF ? 1 : 0;
            c->in += 2;
            c->inleft -= 2;
            return true;
        }
        *r = read(p, c->inleft, cd);
        return false;
    }

    static int64_t restore(enc_cursors *c, icv_descriptor *cd) {
        return __restore_hex_ucs(&c->in, &c->inleft, &c->out, &c->outleft, cd);
    }
};

}  // namespace qeb

#endif
