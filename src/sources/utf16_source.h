// SPDX-License-Identifier: MIT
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

    // The end of a one-shot string as this source has it: the first NUL code
    // unit, two zero bytes on a unit boundary. A module's qeb_one_shot_length,
    // which takes the place of the family's NUL-byte search.
    static size_t one_shot_length(const char *in, size_t len) {
        for (size_t i = 0; i + 1 < len; i += 2)
            if (in[i] == 0 && in[i + 1] == 0) return i;
        return len;
    }

    // A module's __restore_hex_ucs: the unit before the position was consumed
    // by the caller; the other five must lie within the stated input.
    static int64_t restore_notation(const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft,
                                    icv_descriptor *cd) {
        if (*inbytesleft < 10) return 0;
        const unsigned char *w = reinterpret_cast<const unsigned char *>(*inbuf) - 2;
        const bool le = cd->byte_order == 1;
        uint32_t u[6];
        for (int i = 0; i < 6; ++i) u[i] = unit(w + 2 * i, le);
        const bool il = u[0] == 'I' && u[1] == 'L';
        const bool ni = u[0] == 'N' && u[1] == 'I';
        if (!(il || ni) || u[2] != '-' || u[3] != '-') return 0;
        const int hi = u[4] <= 0xFF ? hex_digit_value(static_cast<unsigned char>(u[4])) : -1;
        const int lo = u[5] <= 0xFF ? hex_digit_value(static_cast<unsigned char>(u[5])) : -1;
        if (hi < 0 || lo < 0) return 0;
        return restored_byte(inbuf, inbytesleft, outbuf, outbytesleft, hi * 16 + lo, 10);
    }
};

}  // namespace qeb

#endif
