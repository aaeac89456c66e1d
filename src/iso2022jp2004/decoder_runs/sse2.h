// SPDX-License-Identifier: MIT
/*
 * SSE2 blocks of the bulk runs (every x86-64 has them): ASCII widened sixteen
 * bytes at a time, pairs looked up eight at a time. The careful runs use them
 * directly; the escape-driven runs build their steps from them.
 */
#ifndef QEB_RUNS_SSE2_H
#define QEB_RUNS_SSE2_H

#if defined(__SSE2__)
#include <immintrin.h>

#include "iso2022jp2004/decoder_runs/scalar.h"

namespace qeb {

// The vector constants of the SSE2 steps (an AVX2 twin comes with the
// escape-driven runs).
struct isa_sse2 {
    __m128i esc, bit0, shift_lo;
};

// The empty asm makes the constants opaque values, kept in registers: left as
// constants, they are rebuilt at every change of run.
inline void init_constants(isa_sse2 *k) {
    k->esc = _mm_set1_epi8(ESC);
    k->bit0 = _mm_set1_epi8(1);
    k->shift_lo = _mm_set1_epi8(SHIFT_OUT);
    __asm__("" : "+x"(k->esc), "+x"(k->bit0), "+x"(k->shift_lo));
}

// Sixteen ASCII bytes widened to 32 output bytes; returns a mask of the bytes
// that end the run. All 32 bytes are stored; those past the run are not
// committed.
template <bool restoring, bool stop_at_esc = true>
inline unsigned ascii_block(const isa_sse2 &k, const unsigned char *in, unsigned char *out) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    // SO and SI are the bytes whose value with bit 0 cleared is SHIFT_OUT;
    // bytes from 0x80 carry their own top bit into the mask (ends_ascii_run).
    __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(_mm_andnot_si128(k.bit0, v), k.shift_lo), v);
    if (stop_at_esc) stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, k.esc));
    if (restoring)
        stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('I')),
                                               _mm_cmpeq_epi8(v, _mm_set1_epi8('N'))));
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), _mm_unpackhi_epi8(v, zero));
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
}

// ASCII bytes from in, at most limit of them; returns how many were written.
// Most runs in real text are shorter than 32 bytes, so a run is taken 32 bytes
// to a branch: its end is then mostly in the first step, which predicts well.
template <bool restoring>
inline size_t ascii_span(const unsigned char *in, unsigned char *out, size_t limit) {
    size_t n = 0;
    isa_sse2 k;
    init_constants(&k);
    while (n + 32 <= limit) {
        const unsigned mask = ascii_block<restoring>(k, in + n, out + 2 * n) |
                              ascii_block<restoring>(k, in + n + 16, out + 2 * n + 32) << 16;
        if (mask != 0) return n + static_cast<size_t>(__builtin_ctz(mask));
        n += 32;
    }
    if (n + 16 <= limit) {
        const unsigned mask = ascii_block<restoring>(k, in + n, out + 2 * n);
        if (mask != 0) return n + static_cast<size_t>(__builtin_ctz(mask));
        n += 16;
    }
    return ascii_span_tail<restoring>(in, out, n, limit);
}

// Eight pairs through the run table at once, in one chain of inserts: two
// half-vectors kept the chain short but took an unpack to join, no faster.
// It starts as an insert into a zero the compiler cannot see through: one
// instruction, where a load and a move to the vector are two.
__attribute__((always_inline)) inline __m128i pair_lookups(const unsigned char *in, const uint16_t *table) {
    __m128i zero = _mm_setzero_si128();
    __asm__("" : "+x"(zero));
    __m128i v = _mm_insert_epi16(zero, table[load16(in)], 0);
    v = _mm_insert_epi16(v, table[load16(in + 2)], 1);
    v = _mm_insert_epi16(v, table[load16(in + 4)], 2);
    v = _mm_insert_epi16(v, table[load16(in + 6)], 3);
    v = _mm_insert_epi16(v, table[load16(in + 8)], 4);
    v = _mm_insert_epi16(v, table[load16(in + 10)], 5);
    v = _mm_insert_epi16(v, table[load16(in + 12)], 6);
    return _mm_insert_epi16(v, table[load16(in + 14)], 7);
}

// The eight pairs stored; returns a mask, two bits a pair, of the pairs that end
// the run. All 16 output bytes are stored; those past the run are not committed.
__attribute__((always_inline)) inline unsigned pair_block(const unsigned char *in, unsigned char *out, const uint16_t *table) {
    const __m128i units = pair_lookups(in, table);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), units);
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(units, _mm_setzero_si128())));
}

// Plain pairs from in, at most pairs of them; returns how many bytes were read
// (as many were written). As with ASCII, 16 pairs go to a branch.
inline size_t pair_span(const unsigned char *in, unsigned char *out, size_t pairs,
                        const uint16_t *table) {
    size_t n = 0;
    const size_t bytes = 2 * pairs;
    // The branch, not the mask, moves n on, so the next step's loads need not
    // wait for this step's lookups.
    while (n + 32 <= bytes) {
        const unsigned mask =
            pair_block(in + n, out + n, table) | pair_block(in + n + 16, out + n + 16, table) << 16;
        if (mask != 0) return n + static_cast<size_t>(__builtin_ctz(mask));
        n += 32;
    }
    if (n + 16 <= bytes) {
        const unsigned mask = pair_block(in + n, out + n, table);
        if (mask != 0) return n + static_cast<size_t>(__builtin_ctz(mask));
        n += 16;
    }
    return pair_span_tail(in, out, n, bytes, table);
}

}  // namespace qeb

#endif
#endif
