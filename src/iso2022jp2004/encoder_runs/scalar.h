// SPDX-License-Identifier: MIT
/*
 * What every host has of the encoders' runs: the characters they take, the
 * readers' character-at-a-time steps, and the run loop itself, which takes the
 * ASCII blocks of an instruction set as a parameter.
 *
 * A run starts only in a plain state (the input's start read, no base waiting,
 * no restored bytes to follow, a known designation) and converts a character
 * only once the character after it is in hand and is one the runs take too:
 * none is a mark that may join it (run_may_join), so the two cannot compose. It stops before anything else (other
 * characters, ESC/SO/SI, 'I', 'N', ', " and - while restoring, ill-formed or
 * cut input) and before the output could run out, so every observable result
 * is the one the unit loop gives.
 */
#ifndef QEB_ENCODER_RUNS_SCALAR_H
#define QEB_ENCODER_RUNS_SCALAR_H

#include <string.h>

#include "iso2022jp2004/encoder.h"
#include "family/unicode_forms.h"

namespace qeb {

// The code points that end a run of ASCII: all but ASCII that goes out as
// itself, and while restoring the letters that may begin a notation.
constexpr bool ends_encoder_run(uint32_t cp, bool restoring) {
    return !enc_ascii_carried(cp) || (restoring && (cp == 'I' || cp == 'N'));
}

// The vector blocks test a byte (or a unit below 0x80) as top bit | b == ESC |
// (b | 1) == (SHIFT_OUT | 1), and while restoring | b == 'I' | b == 'N': this
// checks, for all 256 bytes, that the test is the definition above.
constexpr bool encoder_vector_stop_test_matches() {
    for (uint32_t b = 0; b < 256; ++b) {
        for (bool restoring : {false, true}) {
            const bool vector = (b & 0x80) || b == ESC || (b | 1) == (SHIFT_OUT | 1) ||
                                (restoring && (b == 'I' || b == 'N'));
            if (vector != ends_encoder_run(b, restoring)) return false;
        }
    }
    return true;
}
static_assert(encoder_vector_stop_test_matches(), "the vector ASCII stop test differs from ends_encoder_run");

// An ASCII character the runs take on its own. A block may hold a waiting one
// (enc_ascii_waits): the character after it is in the block, no 'I' or 'N',
// so nothing restored follows and it goes out as ASCII in the unit loop too.
inline bool run_takes_ascii(uint32_t cp, bool restoring) {
    return !ends_encoder_run(cp, restoring) && !enc_ascii_waits(cp, restoring);
}

// A code point the runs may take (ASCII as run_takes_ascii, or a character
// with a position of its own); 0 for anything else. ASCII comes back as RUN_ASCII | byte, a JIS
// X 0208 cell as itself (cells have 16 bits).
constexpr uint32_t RUN_ASCII = 0x10000;

// The marks that may join the character in front of them (every second of
// the composition table falls in these ranges; test_runs_differential checks).
constexpr bool run_may_join(uint32_t cp) {
    return cp - 0x2E5u <= 0x2E9u - 0x2E5u || cp - 0x300u <= 0x36Fu - 0x300u || cp - 0x3099u <= 1u;
}

// Not restoring, a character of any plane too (where the sets have them),
// which is none of those marks: the one before it cannot compose either.
template <class Sets = jisx0213_sets>
inline uint32_t run_cell(uint32_t cp, bool restoring) {
    if (cp < 0x80) return run_takes_ascii(cp, restoring) ? RUN_ASCII | cp : 0;
    const uint32_t cell = enc_cell_bmp(cp);  // the readers give nothing above U+FFFF
    if ((cell & QEB_ENC_SET_MASK) == QEB_ENC_SET_JISX0208) return cell;
    return !Sets::planes || restoring || run_may_join(cp) ? 0 : cell;
}

// A JIS X 0208 cell's two bytes: the cell is the pair, first byte high, with
// the set bits to clear.
inline void put_cell_pair(uint32_t cell, char **op) {
    const uint16_t pair = __builtin_bswap16(static_cast<uint16_t>(cell & 0x7F7F));
    memcpy(*op, &pair, 2);
    *op += 2;
}

// The block steps write ASCII and JIS X 0208 only, behind escape sequences of
// RUN_ESCAPE_LEN bytes either.
constexpr size_t RUN_ESCAPE_LEN = escape_length(designation_escape(ICV_DESIGNATION_ASCII));
static_assert(escape_length(designation_escape(ICV_DESIGNATION_JISX0208)) == RUN_ESCAPE_LEN,
              "the runs' escape sequences differ in length");

template <int32_t designation>
constexpr const unsigned char *run_escape() {
    return known_escapes[designation_escape(designation)].bytes;
}

// The most put_run_cell writes: ESC $ ( Q or ESC $ ( P and a pair.
constexpr size_t RUN_CELL_OUT = escape_length(designation_escape(ICV_DESIGNATION_PLANE1_2004)) + 2;
static_assert(escape_length(designation_escape(ICV_DESIGNATION_PLANE2)) + 2 == RUN_CELL_OUT,
              "the planes' escape sequences differ in length");

// One character the runs take (a run_cell), behind its set's escape sequence
// when it changes the set.
inline void put_run_cell(uint32_t cell, int32_t *designation, char **op) {
    char *out = *op;
    if (cell & RUN_ASCII) {
        if (*designation != ICV_DESIGNATION_ASCII) {
            memcpy(out, run_escape<ICV_DESIGNATION_ASCII>(), RUN_ESCAPE_LEN);
            out += RUN_ESCAPE_LEN;
            *designation = ICV_DESIGNATION_ASCII;
        }
        *out++ = static_cast<char>(cell & 0x7F);
    } else {
        const int32_t set = enc_cell_designation(cell);
        if (*designation != set) {
            const escape_sequence &seq = enc_escape(set);
            memcpy(out, seq.bytes, seq.len);
            out += seq.len;
            *designation = set;
        }
        put_cell_pair(cell, &out);
    }
    *op = out;
}

// A reader is the runs' view of a source: next(p, end, &n), the code point at
// p and its length n in bytes (0 for anything the runs leave to the unit
// loop), unit_bytes, the length of an ASCII character, and the stretches that
// follow.
struct utf8_reader {
    static const size_t unit_bytes = 1;

    // Kana and kanji, the usual characters, tested four bytes at once: the
    // bits that make 1110xxxx 10xxxxxx 10xxxxxx of a word loaded at the lead
    // byte (little-endian), whatever the fourth byte is. The AVX2 steps test
    // eight words so.
    static constexpr uint32_t three_byte_mask = 0xC0C0F0u, three_byte_form = 0x8080E0u;

    // The code point of a word loaded at a lead byte, when its first three
    // bytes are a well-formed three-byte sequence.
    static bool three_bytes(uint32_t w, uint32_t *cp) {
        if ((w & three_byte_mask) != three_byte_form) return false;
        // Sixteen bits at most: the range test of is_utf8_three_bytes folds away.
        const uint16_t v = static_cast<uint16_t>((w & 0x0F) << 12 | (w >> 2 & 0xFC0u) | (w >> 16 & 0x3Fu));
        *cp = v;
        return is_utf8_three_bytes(v);
    }

    // The code point at p (1 to 3 bytes, well-formed) and its length, or *n = 0.
    // Inlined even where the compiler would not (the AVX2 steps): a call costs
    // the runs some 10% on Japanese text.
    __attribute__((always_inline)) static uint32_t next(const unsigned char *p, const unsigned char *end, int *n) {
        if (p >= end) {
            *n = 0;
            return 0;
        }
        if (p[0] < 0x80) {
            *n = 1;
            return p[0];
        }
        if (end - p >= 4) {
            uint32_t w, cp;
            memcpy(&w, p, 4);
            if (three_bytes(w, &cp)) {
                *n = 3;
                return cp;
            }
        }
        return other_form(p, end, n);
    }

    // Any other form, through the family's reader. Nothing above U+FFFF: the
    // runs look up the BMP's cells only.
    static uint32_t other_form(const unsigned char *p, const unsigned char *end, int *n) {
        const utf8_read r = read_utf8(p, static_cast<size_t>(end - p));
        *n = r.status == UTF8_OK && r.n <= 3 ? r.n : 0;
        return *n != 0 ? r.cp : 0;
    }

    // ASCII characters copied one by one, each once the next one is ASCII too
    // (so no mark can follow it); at most max_out. The count copied.
    static size_t ascii_stretch(const unsigned char *p, const unsigned char *end, char *out, size_t max_out,
                                bool restoring) {
        size_t max = static_cast<size_t>(end - p);
        max = max == 0 ? 0 : max - 1;
        if (max > max_out) max = max_out;
        size_t i = 0;
        while (i < max && run_takes_ascii(p[i], restoring) && p[i + 1] < 0x80) {
            out[i] = static_cast<char>(p[i]);
            ++i;
        }
        return i;
    }

    // JIS X 0208 characters while the next one is one too and three bytes long
    // (kana and kanji): *cell is the character at *p, n bytes; what stops the
    // stretch is left to the general loop. JIS X 0208 is in force.
    static void pair_stretch(const unsigned char **pp, const unsigned char *end, char **op, const char *out_end,
                             uint32_t *cell, int *n) {
        const unsigned char *p = *pp;
        char *out = *op;
        uint32_t cur = *cell;
        int len = *n;
        while (end - p >= len + 4 && out_end - out >= 2) {
            uint32_t w, cp;
            memcpy(&w, p + len, 4);
            if (!three_bytes(w, &cp)) break;
            const uint32_t next = enc_cell_bmp(cp);
            if ((next & QEB_ENC_SET_MASK) != QEB_ENC_SET_JISX0208) break;
            put_cell_pair(cur, &out);
            p += len;
            len = 3;
            cur = next;
        }
        *pp = p;
        *op = out;
        *cell = cur;
        *n = len;
    }
};

// The stretches of a reader of fixed-width code units (UTF-16, UCS-4), which
// has unit_bytes and unit(p), the value of the unit at p. ASCII while the next
// character is ASCII too:
template <class Reader>
inline size_t fixed_width_ascii_stretch(const unsigned char *p, const unsigned char *end, char *out,
                                        size_t max_out, bool restoring) {
    constexpr size_t w = Reader::unit_bytes;
    size_t max = static_cast<size_t>(end - p) / w;
    max = max == 0 ? 0 : max - 1;
    if (max > max_out) max = max_out;
    size_t i = 0;
    while (i < max && run_takes_ascii(Reader::unit(p + w * i), restoring) && Reader::unit(p + w * i + w) < 0x80) {
        out[i] = static_cast<char>(Reader::unit(p + w * i));
        ++i;
    }
    return i;
}

// JIS X 0208 characters while the next one is one too: *cell is the character
// at *pp; what stops the stretch is left to the general loop.
template <class Reader>
inline void fixed_width_pair_stretch(const unsigned char **pp, const unsigned char *end, char **op,
                                     const char *out_end, uint32_t *cell) {
    constexpr size_t w = Reader::unit_bytes;
    const unsigned char *p = *pp;
    char *out = *op;
    uint32_t cur = *cell;
    while (static_cast<size_t>(end - p) >= 2 * w && out_end - out >= 2) {
        const uint32_t u = Reader::unit(p + w);
        if (u < 0x80 || u > 0xFFFF || is_surrogate(u)) break;
        const uint32_t next = enc_cell_bmp(u);
        if ((next & QEB_ENC_SET_MASK) != QEB_ENC_SET_JISX0208) break;
        put_cell_pair(cur, &out);
        p += w;
        cur = next;
    }
    *pp = p;
    *op = out;
    *cell = cur;
}

template <bool LittleEndian>
struct utf16_reader {
    static const size_t unit_bytes = 2;
    static uint32_t unit(const unsigned char *p) {
        return LittleEndian ? (p[0] | static_cast<uint32_t>(p[1]) << 8) : (static_cast<uint32_t>(p[0]) << 8 | p[1]);
    }

    static uint32_t next(const unsigned char *p, const unsigned char *end, int *n) {
        if (end - p < 2) {
            *n = 0;
            return 0;
        }
        const uint32_t u = unit(p);
        if (is_surrogate(u)) {  // pairs are left to the unit loop
            *n = 0;
            return 0;
        }
        *n = 2;
        return u;
    }

    static size_t ascii_stretch(const unsigned char *p, const unsigned char *end, char *out, size_t max_out,
                                bool restoring) {
        return fixed_width_ascii_stretch<utf16_reader>(p, end, out, max_out, restoring);
    }

    static void pair_stretch(const unsigned char **pp, const unsigned char *end, char **op, const char *out_end,
                             uint32_t *cell, int *) {
        fixed_width_pair_stretch<utf16_reader>(pp, end, op, out_end, cell);
    }
};

// UCS-4 in host byte order (the C library's iconv hands it between steps).
struct ucs4_reader {
    static const size_t unit_bytes = 4;

    static uint32_t unit(const unsigned char *p) {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }

    static uint32_t next(const unsigned char *p, const unsigned char *end, int *n) {
        if (end - p < 4) {
            *n = 0;
            return 0;
        }
        const uint32_t cp = unit(p);
        // As from the other readers, nothing above U+FFFF: the runs look up
        // the BMP's cells only, and leave the rest to the unit loop.
        *n = cp <= 0xFFFF && is_scalar_value(cp) ? 4 : 0;
        return *n != 0 ? cp : 0;
    }

    static size_t ascii_stretch(const unsigned char *p, const unsigned char *end, char *out, size_t max_out,
                                bool restoring) {
        return fixed_width_ascii_stretch<ucs4_reader>(p, end, out, max_out, restoring);
    }

    static void pair_stretch(const unsigned char **pp, const unsigned char *end, char **op, const char *out_end,
                             uint32_t *cell, int *) {
        fixed_width_pair_stretch<ucs4_reader>(pp, end, op, out_end, cell);
    }
};

// The ASCII blocks of an instruction set: ascii_blocks(p, max, out, max_out,
// restoring) copies ASCII the runs may take from p to out, one byte a
// character, up to max input bytes and max_out output bytes, and returns the
// input bytes taken. These have none:
struct no_blocks {
    static size_t ascii_blocks(const unsigned char *, size_t, char *, size_t, bool) { return 0; }
};

// UCS-4's, a unit at a time.
struct ucs4_blocks {
    static size_t ascii_blocks(const unsigned char *p, size_t max, char *out, size_t max_out, bool restoring) {
        if (max / 4 > max_out) max = 4 * max_out;
        size_t done = 0;
        while (done + 4 <= max) {
            const uint32_t cp = ucs4_reader::unit(p + done);
            if (ends_encoder_run(cp, restoring)) break;
            out[done / 4] = static_cast<char>(cp);
            done += 4;
        }
        return done;
    }
};

// Whether the runs may start: a plain state, as above.
inline bool enc_runs_may_start(const icv_descriptor *cd) {
    return cd->input_started && cd->pending_base == 0 && cd->restored_escape_len == 0 &&
           !cd->restored_half_pair && cd->designation != ICV_DESIGNATION_UNKNOWN;
}

// The cursors and the designation where the runs stopped.
inline void enc_runs_commit(enc_cursors *c, icv_descriptor *cd, const unsigned char *p, char *out,
                            int32_t designation) {
    cd->designation = designation;
    c->inleft -= static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(c->in));
    c->in = reinterpret_cast<const char *>(p);
    c->outleft -= static_cast<size_t>(out - c->out);
    c->out = out;
}

// The runs, character by character with the reader's stretches and the
// blocks' ASCII, from a plain state.
template <class Reader, class Blocks, class Sets = jisx0213_sets>
void portable_runs(enc_cursors *c, icv_descriptor *cd) {
    const bool restoring = (cd->behavior & ICV_RESTORE_MASK) != 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(c->in);
    const unsigned char *const end = p + c->inleft;
    char *out = c->out;
    char *const out_end = out + c->outleft;
    int32_t designation = cd->designation;
    int n = 0;
    uint32_t cell = run_cell<Sets>(Reader::next(p, end, &n), restoring);
    bool try_blocks = true;  // once for each stretch of ASCII: most are short
    while (n != 0 && cell != 0) {
        if ((cell & RUN_ASCII) && designation == ICV_DESIGNATION_ASCII && try_blocks) {
            try_blocks = false;
            // ASCII in blocks; the block's last character is left to the
            // loop below, which looks at the one after it.
            size_t bytes = Blocks::ascii_blocks(p, static_cast<size_t>(end - p), out,
                                                static_cast<size_t>(out_end - out), restoring);
            if (bytes > Reader::unit_bytes) {
                bytes -= Reader::unit_bytes;  // its byte stays stored beyond the output
                out += bytes / Reader::unit_bytes;
                p += bytes;
            }
        }
        if ((cell & RUN_ASCII) && designation == ICV_DESIGNATION_ASCII) {
            const size_t k = Reader::ascii_stretch(p, end, out, static_cast<size_t>(out_end - out), restoring);
            out += k;
            p += k * Reader::unit_bytes;
            cell = run_cell<Sets>(Reader::next(p, end, &n), restoring);
            if (n == 0 || cell == 0) break;
        }
        if ((cell & QEB_ENC_SET_MASK) == QEB_ENC_SET_JISX0208 && designation == ICV_DESIGNATION_JISX0208)
            Reader::pair_stretch(&p, end, &out, out_end, &cell, &n);
        int n2 = 0;
        const uint32_t cell2 = run_cell<Sets>(Reader::next(p + n, end, &n2), restoring);
        if (n2 == 0 || cell2 == 0 || static_cast<size_t>(out_end - out) < RUN_CELL_OUT) break;
        if (!(cell & RUN_ASCII)) try_blocks = true;
        put_run_cell(cell, &designation, &out);
        p += n;
        n = n2;
        cell = cell2;
    }
    enc_runs_commit(c, cd, p, out, designation);
}

}  // namespace qeb

#endif
