// SPDX-License-Identifier: MIT
/*
 * What the encoders' AVX2 kernels share: the ASCII test of a vector and the
 * runs by segments. Only the kernel files include this; their functions run
 * only on CPUs that have AVX2.
 *
 * Where the CPU has AVX2, UTF-16 goes in fixed blocks (avx2.cpp) and UTF-8 by
 * segments: a vector step converts the characters of one kind (ASCII, or JIS
 * X 0208 of three bytes) that lead a block of input, writing the whole
 * block's output speculatively, the designation in front; only as many
 * characters as may be written count, and the rest is written again by the
 * next step. A character counts when the one after it is one the runs take
 * too, as in the run loop; the last of a full block waits for the next
 * step unless an ASCII one follows. What the steps cannot take (the ends of
 * the input and output, JIS X 0208 characters of two UTF-8 bytes) goes one
 * character at a time.
 */
#ifndef QEB_ENCODER_RUNS_AVX2_H
#define QEB_ENCODER_RUNS_AVX2_H

#include <immintrin.h>

#include "iso2022jp2004/encoder_runs/scalar.h"

namespace qeb {

#define QEB_ENC_AVX2 __attribute__((target("avx2")))

// Bytes that end a run (ends_encoder_run, not restoring) marked.
QEB_ENC_AVX2 inline __m256i enc_ascii_bad_avx2(__m256i b) {
    const __m256i ctl = _mm256_or_si256(_mm256_cmpeq_epi8(b, _mm256_set1_epi8(ESC)),
                                        _mm256_cmpeq_epi8(_mm256_or_si256(b, _mm256_set1_epi8(1)),
                                                          _mm256_set1_epi8(SHIFT_OUT | 1)));
    return _mm256_or_si256(b, ctl);
}

// The runs' cells (encode_tables.h) of 16 UTF-16 units, gathered.
QEB_ENC_AVX2 inline __m256i enc_run_cells16_avx2(__m256i v) {
    const int *cells = reinterpret_cast<const int *>(_qeb_enc_run_cells);
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    const __m256i a = _mm256_i32gather_epi32(cells, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(v)), 2);
    const __m256i b = _mm256_i32gather_epi32(cells, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(v, 1)), 2);
    return _mm256_permute4x64_epi64(_mm256_packus_epi32(_mm256_and_si256(a, low), _mm256_and_si256(b, low)), 0xD8);
}

// A cell's set bits as they stand for each designation, and back.
constexpr uint16_t run_set_bits[4] = {0, QEB_ENC_SET_JISX0208, QEB_ENC_SET_PLANE1, QEB_ENC_SET_PLANE2};
inline int32_t run_set_designation(uint32_t set_bits) { return static_cast<int32_t>((set_bits >> 14 | set_bits >> 7) & 3); }

// Each designation's escape sequence as a word of four bytes (the three-byte
// ones with a byte to spare) and its length.
constexpr uint32_t run_escape_words[4] = {
    escape_word(designation_escape(ICV_DESIGNATION_ASCII)), escape_word(designation_escape(ICV_DESIGNATION_JISX0208)),
    escape_word(designation_escape(ICV_DESIGNATION_PLANE1_2004)), escape_word(designation_escape(ICV_DESIGNATION_PLANE2))};
constexpr unsigned char run_escape_lens[4] = {
    escape_length(designation_escape(ICV_DESIGNATION_ASCII)), escape_length(designation_escape(ICV_DESIGNATION_JISX0208)),
    escape_length(designation_escape(ICV_DESIGNATION_PLANE1_2004)),
    escape_length(designation_escape(ICV_DESIGNATION_PLANE2))};
static_assert(ICV_DESIGNATION_ASCII == 0 && ICV_DESIGNATION_JISX0208 == 1 && ICV_DESIGNATION_PLANE1_2004 == 2 &&
                  ICV_DESIGNATION_PLANE2 == 3,
              "the runs index their tables by designation");

// run_cell, not restoring, of a code point below U+10000 (what the readers
// give), from the runs' cells.
template <class Sets>
inline uint32_t run_cell_bmp(uint32_t cp) {
    const uint32_t c = _qeb_enc_run_cells[cp];
    if (!Sets::planes && (c & QEB_ENC_SET_PLANE1)) return 0;
    return (c & QEB_ENC_SET_MASK) == 0 && c != 0 ? RUN_ASCII | (c & 0x7F) : c;
}

// The runs by segments (see above), from a plain state with the designation d.
template <class Reader, class Steps, class Sets = jisx0213_sets>
QEB_ENC_AVX2 void enc_segments_avx2(const unsigned char **pp, const unsigned char *end, char **op, char *out_end,
                                    int32_t *dp) {
    const unsigned char *p = *pp;
    char *out = *op;
    int32_t d = *dp;
    for (;;) {
        if constexpr (Steps::fixed_blocks) {
            Steps::blocks(&p, end, &out, out_end, &d);
        } else {
            // A step writes at most an escape sequence and 32 bytes.
            while (static_cast<size_t>(end - p) >= Steps::min_in &&
                   static_cast<size_t>(out_end - out) >= 4 + 32) {
                const bool ascii = Steps::ascii_first(p);
                const int32_t before = d;
                const int32_t set = ascii ? ICV_DESIGNATION_ASCII : ICV_DESIGNATION_JISX0208;
                char *o = out;
                if (d != set) {
                    memcpy(o, ascii ? run_escape<ICV_DESIGNATION_ASCII>() : run_escape<ICV_DESIGNATION_JISX0208>(),
                           RUN_ESCAPE_LEN);
                    o += RUN_ESCAPE_LEN;
                }
                const size_t k = ascii ? Steps::ascii_step(p, o) : Steps::pair_step(p, o);
                const size_t w = ascii ? Steps::ascii_in : Steps::pair_in;
                const size_t full = ascii ? Steps::ascii_block : Steps::pair_block;
                d = set;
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
                    // Perhaps three-byte characters of a plane: a step of theirs.
                    if (Sets::planes && !ascii && Steps::plane_step(&p, end, &out, &d)) continue;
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
                if (run_cell<Sets>(Reader::next(at, end, &n), false) == 0 || n == 0) {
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
        const uint32_t cell = run_cell_bmp<Sets>(Reader::next(p, end, &n));
        if (n == 0 || cell == 0) break;
        const uint32_t cell2 = run_cell_bmp<Sets>(Reader::next(p + n, end, &n2));
        if (n2 == 0 || cell2 == 0 || static_cast<size_t>(out_end - out) < RUN_CELL_OUT) break;
        put_run_cell(cell, &d, &out);
        p += n;
    }
    *pp = p;
    *op = out;
    *dp = d;
}

// The runs of a source with AVX2 steps, from a plain state, restoring nothing.
template <class Reader, class Steps, class Sets = jisx0213_sets>
QEB_ENC_AVX2 inline void segment_runs_avx2(enc_cursors *c, icv_descriptor *cd) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(c->in);
    const unsigned char *const end = p + c->inleft;
    char *out = c->out;
    int32_t designation = cd->designation;
    // Text that changes sets often comes here in front of a character for the
    // unit loop: leave at once, before the vector set-up.
    int n = 0;
    if (run_cell<Sets>(Reader::next(p, end, &n), false) == 0 || n == 0) return;
    enc_segments_avx2<Reader, Steps, Sets>(&p, end, &out, out + c->outleft, &designation);
    enc_runs_commit(c, cd, p, out, designation);
}

}  // namespace qeb

#endif
