/*
 * Bulk runs of the encoders: ASCII and JIS X 0208 characters converted between
 * units, without the unit loop's bookkeeping.
 *
 * A run starts only in a plain state (the input's start read, no base waiting,
 * no restored bytes to follow, a known designation) and converts a character
 * only once the character after it is in hand and is ASCII or JIS X 0208 too:
 * no such character is a combining mark (the table generator checks it), so the
 * one before it cannot compose. It stops before anything else (other
 * characters, ESC/SO/SI, 'I', 'N', ', " and - while restoring, ill-formed or
 * cut input) and before the output could run out, so every observable result
 * is the one the unit loop gives. (The ASCII blocks hold no 'I' or 'N': a ', "
 * or - inside one is followed by a character that restores nothing, and goes
 * out as ASCII in the unit loop too.)
 */
#ifndef QEB_ENCODER_RUNS_RUNS_H
#define QEB_ENCODER_RUNS_RUNS_H

#include <string.h>

#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "iso2022jp2004/encoder.h"

namespace qeb {

// A code point the runs may take: ASCII but ESC, SO, SI (and 'I', 'N', ', " and
// - while restoring), or a JIS X 0208 character; 0 for anything else. ASCII
// comes back as RUN_ASCII | byte, a JIS X 0208 cell as itself (cells have 16 bits).
constexpr uint32_t RUN_ASCII = 0x10000;

inline uint32_t run_cell(uint32_t cp, bool restoring) {
    if (cp < 0x80) {
        if (cp == ESC || cp == 0x0E || cp == 0x0F) return 0;
        if (restoring && (cp == 'I' || cp == 'N' || enc_ascii_pair(cp) != 0)) return 0;
        return RUN_ASCII | cp;
    }
    const uint32_t cell = enc_cell_bmp(cp);  // the readers give nothing above U+FFFF
    return (cell & QEB_ENC_SET_MASK) == QEB_ENC_SET_JISX0208 ? cell : 0;
}

inline bool run_ascii_ok(uint32_t b, bool restoring) {
    return b < 0x80 && b != ESC && (b | 1) != 0x0F &&
           !(restoring && (b == 'I' || b == 'N' || enc_ascii_pair(b) != 0));
}

// A JIS X 0208 cell's two bytes: the cell is the pair, first byte high, with
// the set bits to clear.
inline void put_cell_pair(uint32_t cell, char **op) {
    const uint16_t pair = __builtin_bswap16(static_cast<uint16_t>(cell & 0x7F7F));
    memcpy(*op, &pair, 2);
    *op += 2;
}

// One character the runs take (a run_cell), behind ESC ( B or ESC $ B when it
// changes the set; at most five bytes.
inline void put_run_cell(uint32_t cell, int32_t *designation, char **op) {
    char *out = *op;
    if (cell & RUN_ASCII) {
        if (*designation != 0) {
            memcpy(out, "\x1b(B", 3);
            out += 3;
            *designation = 0;
        }
        *out++ = static_cast<char>(cell & 0x7F);
    } else {
        if (*designation != 1) {
            memcpy(out, "\x1b$B", 3);
            out += 3;
            *designation = 1;
        }
        put_cell_pair(cell, &out);
    }
    *op = out;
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
        if (end - p >= 4) {  // the usual three-byte form tested at once
            uint32_t w;
            memcpy(&w, p, 4);
            if ((w & 0xC0C0F0u) == 0x8080E0u) {
                const uint32_t cp = (b0 & 0x0F) << 12 | (w >> 2 & 0xFC0u) | (w >> 16 & 0x3Fu);
                if (cp >= 0x800 && (cp & 0xF800) != 0xD800) {
                    *n = 3;
                    return cp;
                }
                *n = 0;
                return 0;
            }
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

    // ASCII characters copied one by one, each once the next one is ASCII too
    // (so no mark can follow it); at most max_out. The count copied.
    static size_t ascii_stretch(const unsigned char *p, const unsigned char *end, char *out, size_t max_out,
                                bool restoring) {
        size_t max = static_cast<size_t>(end - p);
        max = max == 0 ? 0 : max - 1;
        if (max > max_out) max = max_out;
        size_t i = 0;
        while (i < max && run_ascii_ok(p[i], restoring) && p[i + 1] < 0x80) {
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
            uint32_t w;
            memcpy(&w, p + len, 4);
            if ((w & 0xC0C0F0u) != 0x8080E0u) break;
            const uint32_t cp = (w & 0x0F) << 12 | (w >> 2 & 0xFC0u) | (w >> 16 & 0x3Fu);
            if (cp < 0x800 || (cp & 0xF800) == 0xD800) break;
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

    // Copies ASCII the runs may take from p to out in 16-byte blocks, up to max
    // input bytes and max_out output bytes; the input bytes copied.
    static size_t ascii_blocks(const unsigned char *p, size_t max, char *out, size_t max_out, bool restoring) {
        size_t done = 0;
        if (max > max_out) max = max_out;
#if defined(__SSE2__)
        const __m128i esc = _mm_set1_epi8(ESC), so_si = _mm_set1_epi8(0x0F), one = _mm_set1_epi8(1);
        const __m128i letter_i = _mm_set1_epi8('I'), letter_n = _mm_set1_epi8('N');
        while (done + 16 <= max) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + done));
            __m128i bad = _mm_or_si128(_mm_cmpeq_epi8(v, esc), _mm_cmpeq_epi8(_mm_or_si128(v, one), so_si));
            if (restoring)
                bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi8(v, letter_i), _mm_cmpeq_epi8(v, letter_n)));
            if (_mm_movemask_epi8(_mm_or_si128(v, bad)) != 0) break;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + done), v);
            done += 16;
        }
#else
        (void)p;
        (void)out;
        (void)restoring;
#endif
        return done;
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
    while (i < max && run_ascii_ok(Reader::unit(p + w * i), restoring) && Reader::unit(p + w * i + w) < 0x80) {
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
        if (u < 0x80 || u > 0xFFFF || (u & 0xF800) == 0xD800) break;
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
        if ((u & 0xF800) == 0xD800) {  // pairs are left to the unit loop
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

#if defined(__x86_64__)
    // The same 32 units (64 bytes) a step, where the CPU has AVX2.
    __attribute__((target("avx2"))) static size_t ascii_blocks_avx2(const unsigned char *p, size_t max, char *out,
                                                                    bool restoring) {
        size_t done = 0;
        const __m256i high = _mm256_set1_epi16(static_cast<short>(0xFF80));
        const __m256i e8 = _mm256_set1_epi8(ESC), one = _mm256_set1_epi8(1), f8 = _mm256_set1_epi8(0x0F);
        const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4,
                                              7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
        while (done + 64 <= max) {
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + done));
            __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + done + 32));
            if (!LittleEndian) {
                a = _mm256_shuffle_epi8(a, swap);
                b = _mm256_shuffle_epi8(b, swap);
            }
            const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
            __m256i bad = _mm256_or_si256(_mm256_and_si256(a, high), _mm256_and_si256(b, high));
            bad = _mm256_or_si256(bad, _mm256_or_si256(_mm256_cmpeq_epi8(packed, e8),
                                                       _mm256_cmpeq_epi8(_mm256_or_si256(packed, one), f8)));
            if (restoring)
                bad = _mm256_or_si256(bad, _mm256_or_si256(_mm256_cmpeq_epi8(packed, _mm256_set1_epi8('I')),
                                                           _mm256_cmpeq_epi8(packed, _mm256_set1_epi8('N'))));
            if (!_mm256_testz_si256(bad, bad)) break;
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + done / 2), packed);
            done += 64;
        }
        return done;
    }
#endif

    // ASCII units in blocks of 16 (32 bytes) packed to bytes at out, up to max
    // input bytes and max_out output bytes; the input bytes taken.
    static size_t ascii_blocks(const unsigned char *p, size_t max, char *out, size_t max_out, bool restoring) {
        size_t done = 0;
        if (max / 2 > max_out) max = max_out * 2;
#if defined(__x86_64__)
        if (max >= 64 && __builtin_cpu_supports("avx2")) done = ascii_blocks_avx2(p, max, out, restoring);
#endif
#if defined(__SSE2__)
        const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
        const __m128i e8 = _mm_set1_epi8(ESC), one = _mm_set1_epi8(1), f8 = _mm_set1_epi8(0x0F);
        while (done + 32 <= max) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + done));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + done + 16));
            if (!LittleEndian) {
                a = _mm_or_si128(_mm_slli_epi16(a, 8), _mm_srli_epi16(a, 8));
                b = _mm_or_si128(_mm_slli_epi16(b, 8), _mm_srli_epi16(b, 8));
            }
            // Units of 0x80 and above fail the range test; then the bytes of a
            // and b are exactly those packed below.
            const __m128i packed = _mm_packus_epi16(a, b);
            __m128i bad = _mm_or_si128(_mm_and_si128(a, high), _mm_and_si128(b, high));
            bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi8(packed, e8),
                                                 _mm_cmpeq_epi8(_mm_or_si128(packed, one), f8)));
            if (restoring)
                bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi8(packed, _mm_set1_epi8('I')),
                                                     _mm_cmpeq_epi8(packed, _mm_set1_epi8('N'))));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xFFFF) break;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + done / 2), packed);
            done += 32;
        }
#else
        (void)p;
        (void)out;
        (void)restoring;
#endif
        return done;
    }
};

#if defined(__x86_64__)
#define QEB_ENC_AVX2 __attribute__((target("avx2")))

// Where the CPU has AVX2, UTF-16 goes in fixed blocks (below) and UTF-8 by
// segments: a vector step converts the characters of one kind (ASCII, or JIS
// X 0208 of three bytes) that lead a block of input, writing the whole
// block's output speculatively, the designation in front; only as many
// characters as may be written count, and the rest is written again by the
// next step. A character counts when the one after it is one the runs take
// too, as in the portable loop; the last of a full block waits for the next
// step unless an ASCII one follows. What the steps cannot take (the ends of
// the input and output, JIS X 0208 characters of two UTF-8 bytes) goes one
// character at a time.

// Bytes of ASCII the runs may not take (0x80 and above, ESC, SO, SI) marked.
QEB_ENC_AVX2 inline __m256i enc_ascii_bad_avx2(__m256i b) {
    const __m256i ctl = _mm256_or_si256(_mm256_cmpeq_epi8(b, _mm256_set1_epi8(ESC)),
                                        _mm256_cmpeq_epi8(_mm256_or_si256(b, _mm256_set1_epi8(1)),
                                                          _mm256_set1_epi8(0x0F)));
    return _mm256_or_si256(b, ctl);
}

template <bool LittleEndian>
struct utf16_steps_avx2 {
    static const bool fixed_blocks = true, little_endian = LittleEndian;

    QEB_ENC_AVX2 static __m256i load(const unsigned char *p) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        if (LittleEndian) return v;
        return _mm256_shuffle_epi8(v, _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3,
                                                       2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
    }
};

// UTF-16 in fixed blocks of 16 units, whatever they hold: no block waits
// for the one before it to tell where it starts. Each unit becomes an 8-byte
// word (its escape sequence where the set changes, then its byte or pair) and
// a length; the words are stored one after another, each moving the output on
// by its length. A block whose units (or the unit after them) are not all
// ASCII or JIS X 0208 gives only the units before the one in front of the
// first such, and ends the blocks.
template <bool LittleEndian>
QEB_ENC_AVX2 void enc_utf16_blocks_avx2(const unsigned char **pp, const unsigned char *end, char **op,
                                        char *out_end, int32_t *dp) {
    const unsigned char *p = *pp;
    char *out = *op;
    int32_t d = *dp;
    const __m256i lane0 = _mm256_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i esc_a = _mm256_set1_epi64x(0x42281B), esc_j = _mm256_set1_epi64x(0x42241B);
    alignas(32) uint64_t words[16];
    alignas(16) unsigned char lens[16];
    // A block writes at most 16 five-byte units, the last word 8 bytes wide.
    while (static_cast<size_t>(end - p) >= 34 && out_end - out >= 16 * 5 + 3) {
        const __m256i v = utf16_steps_avx2<LittleEndian>::load(p);
        const __m256i ascii = _mm256_andnot_si256(
            _mm256_or_si256(_mm256_cmpeq_epi16(v, _mm256_set1_epi16(ESC)),
                            _mm256_cmpeq_epi16(_mm256_or_si256(v, _mm256_set1_epi16(1)), _mm256_set1_epi16(0x0F))),
            _mm256_cmpeq_epi16(_mm256_min_epu16(v, _mm256_set1_epi16(0x7F)), v));
        const uint32_t ascii_bits = static_cast<uint32_t>(_mm256_movemask_epi8(ascii));
        const uint32_t next = utf16_reader<LittleEndian>::unit(p + 32);
        if (ascii_bits == 0xFFFFFFFFu && d == 0 && next < 0x80) {
            const __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(b));
            p += 32;
            out += 16;
            // Long ASCII in wider steps; their last unit waits for the unit after it.
            size_t max = static_cast<size_t>(end - p);
            if (max / 2 > static_cast<size_t>(out_end - out)) max = static_cast<size_t>(out_end - out) * 2;
            size_t bytes = utf16_reader<LittleEndian>::ascii_blocks_avx2(p, max, out, false);
            if (bytes != 0) {
                bytes -= 2;
                p += bytes;
                out += bytes / 2;
            }
            continue;
        }
        alignas(32) uint16_t looked_up[16];
        for (size_t i = 0; i < 16; ++i)
            looked_up[i] = static_cast<uint16_t>(enc_cell_bmp(utf16_reader<LittleEndian>::unit(p + 2 * i)));
        const __m256i cells = _mm256_load_si256(reinterpret_cast<const __m256i *>(looked_up));
        const __m256i jis = _mm256_cmpeq_epi16(
            _mm256_and_si256(cells, _mm256_set1_epi16(static_cast<short>(QEB_ENC_SET_MASK))),
            _mm256_set1_epi16(QEB_ENC_SET_JISX0208));
        const uint32_t ok_bits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(ascii, jis)));
        const bool next_ok = next < 0x80 ? run_ascii_ok(next, false)
                                         : (enc_cell_bmp(next) & QEB_ENC_SET_MASK) == QEB_ENC_SET_JISX0208;
        // Units that may go: those before the first that may not, less the
        // one in front of it.
        size_t count = 16;
        if (ok_bits != 0xFFFFFFFFu || !next_ok) {
            const size_t first_bad = static_cast<size_t>(__builtin_ctzll(~static_cast<uint64_t>(ok_bits))) / 2;
            count = first_bad == 0 ? 0 : first_bad - 1;
        }
        // Where the set changes: the unit's set differs from the one before
        // it (for the first, the designation in force).
        const __m256i prev_a = _mm256_or_si256(
            _mm256_alignr_epi8(ascii, _mm256_permute2x128_si256(ascii, ascii, 0x08), 14),
            _mm256_and_si256(lane0, _mm256_set1_epi16(static_cast<short>(-(d == 0)))));
        const __m256i prev_j = _mm256_or_si256(
            _mm256_alignr_epi8(jis, _mm256_permute2x128_si256(jis, jis, 0x08), 14),
            _mm256_and_si256(lane0, _mm256_set1_epi16(static_cast<short>(-(d == 1)))));
        const __m256i change =
            _mm256_or_si256(_mm256_andnot_si256(prev_a, ascii), _mm256_andnot_si256(prev_j, jis));
        // A unit's bytes in its 16-bit lane, in output order: the ASCII byte,
        // or the pair (cells hold the first byte high).
        const __m256i pairs = _mm256_shuffle_epi8(
            _mm256_and_si256(cells, _mm256_set1_epi16(0x7F7F)),
            _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11,
                             10, 13, 12, 15, 14));
        const __m256i bytes = _mm256_blendv_epi8(pairs, v, ascii);
        const __m256i len = _mm256_add_epi16(_mm256_sub_epi16(_mm256_set1_epi16(1), jis),
                                             _mm256_and_si256(change, _mm256_set1_epi16(3)));
        _mm_store_si128(reinterpret_cast<__m128i *>(lens),
                        _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(len, len), 0x08)));
        const __m128i b_half[2] = {_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1)};
        const __m128i c_half[2] = {_mm256_castsi256_si128(change), _mm256_extracti128_si256(change, 1)};
        const __m128i a_half[2] = {_mm256_castsi256_si128(ascii), _mm256_extracti128_si256(ascii, 1)};
        for (int q = 0; q < 4; ++q) {
            const __m128i b4 = q & 1 ? _mm_srli_si128(b_half[q >> 1], 8) : b_half[q >> 1];
            const __m128i c4 = q & 1 ? _mm_srli_si128(c_half[q >> 1], 8) : c_half[q >> 1];
            const __m128i a4 = q & 1 ? _mm_srli_si128(a_half[q >> 1], 8) : a_half[q >> 1];
            const __m256i ch = _mm256_cvtepu16_epi64(b4);
            const __m256i esc = _mm256_blendv_epi8(esc_j, esc_a, _mm256_cvtepi16_epi64(a4));
            const __m256i with_esc = _mm256_or_si256(_mm256_slli_epi64(ch, 24), esc);
            _mm256_store_si256(reinterpret_cast<__m256i *>(words + 4 * q),
                               _mm256_blendv_epi8(ch, with_esc, _mm256_cvtepi16_epi64(c4)));
        }
        if (count == 16) {
            for (size_t i = 0; i < 16; ++i) {
                memcpy(out, &words[i], 8);
                out += lens[i];
            }
            d = (ascii_bits >> 31) ? 0 : 1;
            p += 32;
            continue;
        }
        for (size_t i = 0; i < count; ++i) {
            memcpy(out, &words[i], 8);
            out += lens[i];
        }
        if (count != 0) {
            d = (ascii_bits >> (2 * count - 1) & 1) ? 0 : 1;
            p += 2 * count;
        }
        break;
    }
    *pp = p;
    *op = out;
    *dp = d;
}

struct utf8_steps_avx2 {
    static const size_t min_in = 52;  // 16 three-byte characters, read as four 16-byte loads; 33 ASCII
    static const size_t ascii_in = 1, pair_in = 3;
    static const bool fixed_blocks = false;
    static const size_t ascii_block = 32, pair_block = 16;

    static bool ascii_first(const unsigned char *p) { return p[0] < 0x80; }
    // Whether the byte at p, which lies before the input's end, is ASCII.
    static bool ascii_at(const unsigned char *p) { return p[0] < 0x80; }

    // 32 bytes copied to o; how many lead that the runs may take.
    QEB_ENC_AVX2 static size_t ascii_step(const unsigned char *p, char *o) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), v);
        const uint64_t bad = static_cast<uint32_t>(_mm256_movemask_epi8(enc_ascii_bad_avx2(v)));
        return static_cast<size_t>(__builtin_ctzll(bad | 1ull << 32));
    }

    // ASCII the runs may take copied in 64-byte steps, up to max input and
    // max_out output bytes; the bytes copied.
    QEB_ENC_AVX2 static size_t ascii_blocks(const unsigned char *p, size_t max, char *o, size_t max_out) {
        if (max > max_out) max = max_out;
        size_t done = 0;
        while (done + 64 <= max) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + done));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + done + 32));
            const __m256i bad = _mm256_or_si256(enc_ascii_bad_avx2(a), enc_ascii_bad_avx2(b));
            if (_mm256_movemask_epi8(bad) != 0) break;
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + done), a);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + done + 32), b);
            done += 64;
        }
        return done;
    }

    // Eight three-byte characters (24 bytes) as pairs at o (16 bytes); a bit
    // for each that is well-formed and JIS X 0208.
    QEB_ENC_AVX2 static uint32_t pairs8(const unsigned char *p, char *o) {
        const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(p + 12),
                                              reinterpret_cast<const __m128i *>(p));
        // Each character's three bytes in a 32-bit lane, lead byte lowest.
        const __m256i w = _mm256_shuffle_epi8(v, _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,
                                                                  -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10,
                                                                  11, -1));
        const __m256i form = _mm256_cmpeq_epi32(_mm256_and_si256(w, _mm256_set1_epi32(0xC0C0F0)),
                                                _mm256_set1_epi32(0x8080E0));
        const __m256i cp = _mm256_or_si256(
            _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(w, _mm256_set1_epi32(0x0F)), 12),
                            _mm256_srli_epi32(_mm256_and_si256(w, _mm256_set1_epi32(0x3F00)), 2)),
            _mm256_srli_epi32(_mm256_and_si256(w, _mm256_set1_epi32(0x3F0000)), 16));
        // Overlong forms fall below U+0800; surrogates have no cell. The
        // lookups go one by one: eight-lane gathers were slower.
        alignas(32) uint32_t at[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(at), cp);
        // Put together in registers: a load of what eight stores wrote would wait for them.
        const __m256i cells = _mm256_setr_epi32(
            static_cast<int>(enc_cell_bmp(at[0])), static_cast<int>(enc_cell_bmp(at[1])),
            static_cast<int>(enc_cell_bmp(at[2])), static_cast<int>(enc_cell_bmp(at[3])),
            static_cast<int>(enc_cell_bmp(at[4])), static_cast<int>(enc_cell_bmp(at[5])),
            static_cast<int>(enc_cell_bmp(at[6])), static_cast<int>(enc_cell_bmp(at[7])));
        const __m256i ok = _mm256_and_si256(
            _mm256_and_si256(form, _mm256_cmpgt_epi32(cp, _mm256_set1_epi32(0x7FF))),
            _mm256_cmpeq_epi32(_mm256_and_si256(cells, _mm256_set1_epi32(QEB_ENC_SET_MASK)),
                               _mm256_set1_epi32(QEB_ENC_SET_JISX0208)));
        const __m256i pairs = _mm256_shuffle_epi8(
            _mm256_and_si256(cells, _mm256_set1_epi32(0x7F7F)),
            _mm256_setr_epi8(1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1, 1, 0, 5, 4, 9, 8, 13, 12, -1,
                             -1, -1, -1, -1, -1, -1, -1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o),
                         _mm256_castsi256_si128(_mm256_permute4x64_epi64(pairs, 0x08)));
        return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(ok)));
    }

    QEB_ENC_AVX2 static size_t pair_step(const unsigned char *p, char *o) {
        const uint32_t m = pairs8(p, o);
        if (m != 0xFF) return static_cast<size_t>(__builtin_ctz(~m));
        return 8 + static_cast<size_t>(__builtin_ctz(~pairs8(p + 24, o + 16)));
    }
};

// The runs by segments (see above), from a plain state with the designation d.
template <class Reader, class Steps>
QEB_ENC_AVX2 void enc_segments_avx2(const unsigned char **pp, const unsigned char *end, char **op, char *out_end,
                                    int32_t *dp) {
    const unsigned char *p = *pp;
    char *out = *op;
    int32_t d = *dp;
    for (;;) {
        if constexpr (Steps::fixed_blocks) {
            enc_utf16_blocks_avx2<Steps::little_endian>(&p, end, &out, out_end, &d);
        } else {
            // A step writes at most an escape sequence and 32 bytes.
            while (static_cast<size_t>(end - p) >= Steps::min_in && out_end - out >= 35) {
                const bool ascii = Steps::ascii_first(p);
                const int32_t before = d;
                char *o = out;
                if (d != (ascii ? 0 : 1)) {
                    memcpy(o, ascii ? "\x1b(B" : "\x1b$B", 3);
                    o += 3;
                }
                const size_t k = ascii ? Steps::ascii_step(p, o) : Steps::pair_step(p, o);
                const size_t w = ascii ? Steps::ascii_in : Steps::pair_in;
                const size_t full = ascii ? Steps::ascii_block : Steps::pair_block;
                d = ascii ? 0 : 1;
                if (k == full) {
                    // A branch, not the count, moves the input on, so that the next
                    // block's loads need not wait for this one's. A block's last
                    // character counts when an ASCII one follows it.
                    const size_t taken = ascii && Steps::ascii_at(p + full * w) ? full : full - 1;
                    p += taken * w;
                    out = o + (ascii ? taken : 2 * taken);
                    if (ascii && taken == full) {
                        // Long ASCII in wider steps; their last byte waits for the byte after it.
                        size_t bytes = Steps::ascii_blocks(p, static_cast<size_t>(end - p), out,
                                                           static_cast<size_t>(out_end - out));
                        if (bytes != 0) {
                            p += bytes - 1;
                            out += bytes - 1;
                        }
                    }
                    continue;
                }
                if (k == 0) {
                    d = before;
                    break;
                }
                // The input moves on by the count; whether the character after
                // counts too is a branch, nearly always the same way, so that the
                // next block's loads need not wait for its lookup.
                const unsigned char *const at = p + k * w;
                char *const start = out;
                int n = 0;
                p = at;
                out = o + (ascii ? k : 2 * k);
                if (run_cell(Reader::next(at, end, &n), false) == 0 || n == 0) {
                    // The last one waits, and the run ends there; with it goes
                    // the escape sequence in front of it, if it was alone.
                    p -= w;
                    out -= ascii ? 1 : 2;
                    if (k == 1) {
                        out = start;
                        d = before;
                    }
                    break;
                }
            }
        }
        // One character, once the one after it is in hand and is one the runs take.
        int n = 0, n2 = 0;
        const uint32_t cell = run_cell(Reader::next(p, end, &n), false);
        if (n == 0 || cell == 0) break;
        const uint32_t cell2 = run_cell(Reader::next(p + n, end, &n2), false);
        if (n2 == 0 || cell2 == 0 || out_end - out < 5) break;
        put_run_cell(cell, &d, &out);
        p += n;
    }
    *pp = p;
    *op = out;
    *dp = d;
}

template <class Reader>
struct enc_steps_avx2 {
    using type = void;  // a source without steps of its own keeps the portable runs
};
template <bool LittleEndian>
struct enc_steps_avx2<utf16_reader<LittleEndian>> {
    using type = utf16_steps_avx2<LittleEndian>;
};
template <>
struct enc_steps_avx2<utf8_reader> {
    using type = utf8_steps_avx2;
};
#endif

// Tests set it to hold the portable runs to the unit loop on any CPU.
inline bool enc_runs_portable_only = false;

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
#if defined(__x86_64__)
        using steps = typename enc_steps_avx2<Reader>::type;
        if constexpr (!std::is_void<steps>::value) {
            if (!restoring && !enc_runs_portable_only && __builtin_cpu_supports("avx2")) {
                // Text that changes sets often comes here in front of a character
                // for the unit loop: leave at once, before the vector set-up.
                int n = 0;
                if (run_cell(Reader::next(p, end, &n), false) == 0 || n == 0) return;
                enc_segments_avx2<Reader, steps>(&p, end, &out, out_end, &designation);
                cd->designation = designation;
                c->inleft -= static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(c->in));
                c->in = reinterpret_cast<const char *>(p);
                c->outleft -= static_cast<size_t>(out - c->out);
                c->out = out;
                return;
            }
        }
#endif

        int n = 0;
        uint32_t cell = run_cell(Reader::next(p, end, &n), restoring);
        bool try_blocks = true;  // once for each stretch of ASCII: most are short
        while (n != 0 && cell != 0) {
            if ((cell & RUN_ASCII) && designation == 0 && try_blocks) {
                try_blocks = false;
                // ASCII in blocks; the block's last character is left to the
                // loop below, which looks at the one after it.
                size_t bytes = Reader::ascii_blocks(p, static_cast<size_t>(end - p), out,
                                                    static_cast<size_t>(out_end - out), restoring);
                if (bytes > Reader::unit_bytes) {
                    bytes -= Reader::unit_bytes;  // its byte stays stored beyond the output
                    out += bytes / Reader::unit_bytes;
                    p += bytes;
                }
            }
            if ((cell & RUN_ASCII) && designation == 0) {
                const size_t k = Reader::ascii_stretch(p, end, out, static_cast<size_t>(out_end - out), restoring);
                out += k;
                p += k * Reader::unit_bytes;
                cell = run_cell(Reader::next(p, end, &n), restoring);
                if (n == 0 || cell == 0) break;
            }
            if (!(cell & RUN_ASCII) && designation == 1) Reader::pair_stretch(&p, end, &out, out_end, &cell, &n);
            int n2 = 0;
            const uint32_t cell2 = run_cell(Reader::next(p + n, end, &n2), restoring);
            if (n2 == 0 || cell2 == 0 || out_end - out < 5) break;
            if (!(cell & RUN_ASCII)) try_blocks = true;
            put_run_cell(cell, &designation, &out);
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
