/*
 * Bulk runs of the encoders: ASCII and JIS X 0208 characters converted between
 * units, without the unit loop's bookkeeping.
 *
 * A run starts only in a plain state (the input's start read, no base waiting,
 * no restored bytes to follow, a known designation) and converts a character
 * only once the character after it is in hand and is ASCII or JIS X 0208 too:
 * no such character is a combining mark (the table generator checks it), so the
 * one before it cannot compose. It stops before anything else (other
 * characters, ESC/SO/SI, 'I' or 'N' while restoring, ill-formed or cut input)
 * and before the output could run out, so every observable result is the one
 * the unit loop gives.
 */
#ifndef QEB_SOURCE_ENCODER_RUNS_H
#define QEB_SOURCE_ENCODER_RUNS_H

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encoder.h"

namespace qeb {

// A code point the runs may take: ASCII but ESC, SO, SI (and 'I', 'N' while
// restoring), or a JIS X 0208 character; 0 for anything else. ASCII comes back
// as RUN_ASCII | byte, a JIS X 0208 cell as itself (cells have 16 bits).
constexpr uint32_t RUN_ASCII = 0x10000;

inline uint32_t run_cell(uint32_t cp, bool restoring) {
    if (cp < 0x80) {
        if (cp == ESC || cp == 0x0E || cp == 0x0F) return 0;
        if (restoring && (cp == 'I' || cp == 'N')) return 0;
        return RUN_ASCII | cp;
    }
    const uint32_t cell = enc_cell(cp);
    return (cell & QEB_ENC_SET_MASK) == QEB_ENC_SET_JISX0208 ? cell : 0;
}

struct utf8_reader {
    static const size_t unit_bytes = 1;  // of an ASCII character
    // The code point at p (1 to 3 bytes, well-formed) and its length, or *n = 0.
    static uint32_t next(const unsigned char *p, const unsigned char *end, int *n) {
        if (p >= end) {
            *n = 0;
            return 0;
        }
        const uint32_t b0 = p[0];
        if (b0 < 0x80) {
            *n = 1;
            return b0;
        }
        if (b0 >= 0xC2 && b0 < 0xE0 && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
            *n = 2;
            return (b0 & 0x1F) << 6 | (p[1] & 0x3Fu);
        }
        if (b0 >= 0xE0 && b0 < 0xF0 && end - p >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
            const uint32_t cp = (b0 & 0x0F) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
            if (cp >= 0x800 && (cp & 0xF800) != 0xD800) {
                *n = 3;
                return cp;
            }
        }
        *n = 0;
        return 0;
    }

    // How many bytes from p on are ASCII the runs may copy as they are, in
    // 16-byte blocks (a multiple of 16, at most max).
    static size_t ascii_blocks(const unsigned char *p, size_t max, bool restoring) {
        size_t done = 0;
#if defined(__SSE2__)
        const __m128i esc = _mm_set1_epi8(ESC), so_si = _mm_set1_epi8(0x0F), one = _mm_set1_epi8(1);
        const __m128i letter_i = _mm_set1_epi8('I'), letter_n = _mm_set1_epi8('N');
        while (done + 16 <= max) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + done));
            __m128i bad = _mm_or_si128(_mm_cmpeq_epi8(v, esc), _mm_cmpeq_epi8(_mm_or_si128(v, one), so_si));
            if (restoring)
                bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi8(v, letter_i), _mm_cmpeq_epi8(v, letter_n)));
            if ((_mm_movemask_epi8(v) | _mm_movemask_epi8(bad)) != 0) break;
            done += 16;
        }
#else
        (void)p;
        (void)max;
        (void)restoring;
#endif
        return done;
    }

    static void copy_ascii(char *out, const unsigned char *p, size_t n) { memcpy(out, p, n); }
};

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
        if ((u & 0xF800) == 0xD800) {  // pairs are left to the unit loop
            *n = 0;
            return 0;
        }
        *n = 2;
        return u;
    }

    // ASCII units in blocks of 8 (16 bytes), as a count of input bytes.
    static size_t ascii_blocks(const unsigned char *p, size_t max, bool restoring) {
        size_t done = 0;
#if defined(__SSE2__)
        const __m128i esc = _mm_set1_epi16(ESC), so = _mm_set1_epi16(0x0E), si = _mm_set1_epi16(0x0F);
        const __m128i letter_i = _mm_set1_epi16('I'), letter_n = _mm_set1_epi16('N');
        const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
        while (done + 16 <= max) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + done));
            if (!LittleEndian) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
            __m128i bad = _mm_or_si128(_mm_cmpeq_epi16(v, esc),
                                       _mm_or_si128(_mm_cmpeq_epi16(v, so), _mm_cmpeq_epi16(v, si)));
            if (restoring)
                bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi16(v, letter_i), _mm_cmpeq_epi16(v, letter_n)));
            const __m128i not_ascii = _mm_cmpeq_epi16(_mm_and_si128(v, high), _mm_setzero_si128());
            if (_mm_movemask_epi8(bad) != 0 || _mm_movemask_epi8(not_ascii) != 0xFFFF) break;
            done += 16;
        }
#else
        (void)p;
        (void)max;
        (void)restoring;
#endif
        return done;
    }

    static void copy_ascii(char *out, const unsigned char *p, size_t n) {
#if defined(__SSE2__)
        size_t i = 0;
        for (; i + 32 <= n; i += 32) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 16));
            if (!LittleEndian) {
                a = _mm_srli_epi16(a, 8);
                b = _mm_srli_epi16(b, 8);
            } else {
                const __m128i low = _mm_set1_epi16(0x00FF);
                a = _mm_and_si128(a, low);
                b = _mm_and_si128(b, low);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i / 2), _mm_packus_epi16(a, b));
        }
        for (; i < n; i += 2) out[i / 2] = static_cast<char>(unit(p + i));
#else
        for (size_t i = 0; i < n; i += 2) out[i / 2] = static_cast<char>(unit(p + i));
#endif
    }
};

template <class Reader>
struct encoder_runs_for {
    static void run(enc_cursors *c, icv_descriptor *cd) {
        if (!cd->input_started || cd->pending_base != 0 || cd->restored_escape_len != 0 ||
            cd->restored_half_pair || cd->designation < 0)
            return;
        const bool restoring = (cd->behavior & ICV_RESTORE_MASK) != 0;
        const unsigned char *p = reinterpret_cast<const unsigned char *>(c->in);
        const unsigned char *const end = p + c->inleft;
        char *out = c->out;
        char *const out_end = out + c->outleft;
        int32_t designation = cd->designation;

        int n = 0;
        uint32_t cell = run_cell(Reader::next(p, end, &n), restoring);
        while (n != 0 && cell != 0) {
            if ((cell & RUN_ASCII) && designation == 0) {
                // ASCII in blocks; the block's last character is left to the
                // loop below, which looks at the one after it.
                size_t bytes = Reader::ascii_blocks(p, static_cast<size_t>(end - p), restoring);
                const size_t room = static_cast<size_t>(out_end - out) * Reader::unit_bytes;
                if (bytes > room) bytes = room;
                if (bytes > Reader::unit_bytes) {
                    bytes -= Reader::unit_bytes;
                    bytes -= bytes % Reader::unit_bytes;
                    Reader::copy_ascii(out, p, bytes);
                    out += bytes / Reader::unit_bytes;
                    p += bytes;
                    cell = run_cell(Reader::next(p, end, &n), restoring);
                    if (n == 0 || cell == 0) break;
                }
            }
            int n2 = 0;
            const uint32_t cell2 = run_cell(Reader::next(p + n, end, &n2), restoring);
            if (n2 == 0 || cell2 == 0 || out_end - out < 5) break;
            if (cell & RUN_ASCII) {
                if (designation != 0) {
                    memcpy(out, "\x1b(B", 3);
                    out += 3;
                    designation = 0;
                }
                *out++ = static_cast<char>(cell & 0x7F);
            } else {
                if (designation != 1) {
                    memcpy(out, "\x1b$B", 3);
                    out += 3;
                    designation = 1;
                }
                out[0] = static_cast<char>(enc_cell_byte1(cell));
                out[1] = static_cast<char>(enc_cell_byte2(cell));
                out += 2;
            }
            p += n;
            n = n2;
            cell = cell2;
        }
        cd->designation = designation;
        c->inleft -= static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(c->in));
        c->in = reinterpret_cast<const char *>(p);
        c->outleft -= static_cast<size_t>(out - c->out);
        c->out = out;
    }
};

// UTF-16 in either byte order: the order is the descriptor's, chosen per call.
struct utf16_encoder_runs {
    static void run(enc_cursors *c, icv_descriptor *cd) {
        if (cd->byte_order == 1)
            encoder_runs_for<utf16_reader<true>>::run(c, cd);
        else
            encoder_runs_for<utf16_reader<false>>::run(c, cd);
    }
};

using utf8_encoder_runs = encoder_runs_for<utf8_reader>;

}  // namespace qeb

#endif
