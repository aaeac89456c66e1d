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
#ifndef QEB_SOURCE_ENCODER_RUNS_H
#define QEB_SOURCE_ENCODER_RUNS_H

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "encoder.h"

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
            const uint16_t pair = __builtin_bswap16(static_cast<uint16_t>(cur & 0x7F7F));
            memcpy(out, &pair, 2);
            out += 2;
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
        const uint16_t pair = __builtin_bswap16(static_cast<uint16_t>(cur & 0x7F7F));
        memcpy(out, &pair, 2);
        out += 2;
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
            if (cell & RUN_ASCII) {
                if (designation != 0) {
                    memcpy(out, "\x1b(B", 3);
                    out += 3;
                    designation = 0;
                }
                *out++ = static_cast<char>(cell & 0x7F);
            } else {
                try_blocks = true;
                if (designation != 1) {
                    memcpy(out, "\x1b$B", 3);
                    out += 3;
                    designation = 1;
                }
                // The cell is the pair, first byte high, with the set bits to clear.
                const uint16_t pair = __builtin_bswap16(static_cast<uint16_t>(cell & 0x7F7F));
                memcpy(out, &pair, 2);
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
