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

namespace qeb {

inline uint32_t load32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline bool ucs4_scalar(uint32_t cp) { return cp <= 0x10FFFF && (cp & 0xFFFFF800u) != 0xD800; }

struct ucs4_source {
    static const int32_t illegal_unit = 4;

    static read_result read(const unsigned char *p, size_t left, const icv_descriptor *) {
        if (left < 4) return {READ_TRUNCATED, 0, 0};
        const uint32_t cp = load32(p);
        // The family takes one byte of an illegal unit; the encoder the other three.
        if (!ucs4_scalar(cp)) return {READ_ILLEGAL, 1, 0};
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

// The encoder's runs over UCS-4: ASCII and JIS X 0208 characters.
struct ucs4_reader {
    static const size_t unit_bytes = 4;

    static uint32_t next(const unsigned char *p, const unsigned char *end, int *n) {
        if (end - p < 4) {
            *n = 0;
            return 0;
        }
        const uint32_t cp = load32(p);
        // As from the other readers, nothing above U+FFFF: the runs look up
        // the BMP's cells only, and leave the rest to the unit loop.
        *n = cp <= 0xFFFF && ucs4_scalar(cp) ? 4 : 0;
        return *n != 0 ? cp : 0;
    }

    // ASCII characters from p on, copied to out (one byte each); returns the
    // bytes of input taken.
    static size_t ascii_blocks(const unsigned char *p, size_t max, char *out, size_t max_out, bool restoring) {
        if (max / 4 > max_out) max = 4 * max_out;
        size_t done = 0;
        while (done + 4 <= max) {
            const uint32_t cp = load32(p + done);
            if (cp >= 0x80 || cp == ESC || cp == 0x0E || cp == 0x0F) break;
            if (restoring && (cp == 'I' || cp == 'N')) break;
            out[done / 4] = static_cast<char>(cp);
            done += 4;
        }
        return done;
    }

    static uint32_t unit(const unsigned char *p) { return load32(p); }

    static size_t ascii_stretch(const unsigned char *p, const unsigned char *end, char *out, size_t max_out,
                                bool restoring) {
        return fixed_width_ascii_stretch<ucs4_reader>(p, end, out, max_out, restoring);
    }

    static void pair_stretch(const unsigned char **pp, const unsigned char *end, char **op, const char *out_end,
                             uint32_t *cell, int *) {
        fixed_width_pair_stretch<ucs4_reader>(pp, end, op, out_end, cell);
    }
};

}  // namespace qeb

#endif
