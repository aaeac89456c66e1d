// SPDX-License-Identifier: MIT
/*
 * What every target's SSE2 kernel of the escape-driven runs shares: the window
 * mask of the ESC bytes, the step cut, and the copy of a short input. Only
 * kernel files include this.
 */
#ifndef QEB_RUNS_SSE2_KERNEL_H
#define QEB_RUNS_SSE2_KERNEL_H

#include "iso2022jp2004/decoder_runs/escape_driven.h"
#include "iso2022jp2004/decoder_runs/sse2.h"

namespace qeb {

inline uint64_t esc_bits(const isa_sse2 &k, const unsigned char *p) {
    uint64_t bits = 0;
    for (size_t i = 0; i < ESC_WINDOW; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        bits |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, k.esc))))
                << i;
    }
    return bits;
}

// n bytes (fewer than COPY_LIMIT), 16 to a step and the last 16 once more; a
// call to memcpy costs as much again for inputs this short.
inline void copy_short(const isa_sse2 &, unsigned char *dst, const unsigned char *src, size_t n) {
    if (n < 16) {
        memcpy(dst, src, n);
        return;
    }
    for (size_t i = 0, last = n - 16; i < last; i += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)));
        __asm__("" : "+r"(i));  // else the compiler makes the loop a rep movs, slow to start
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + n - 16),
                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + n - 16)));
}

// COPY_PADDING bytes of ESC.
inline void fill_escapes(const isa_sse2 &k, unsigned char *p) {
    for (size_t i = 0; i < COPY_PADDING; i += 16) _mm_storeu_si128(reinterpret_cast<__m128i *>(p + i), k.esc);
}

// The first ESC of a window mask (never 0).
inline size_t first_esc(const isa_sse2 &, uint64_t escs) { return static_cast<unsigned>(__builtin_ctzll(escs)); }

// The first n bits of a step's mask (n at most 32).
inline uint32_t low_bits(const isa_sse2 &, uint32_t mask, size_t n) {
    return mask & static_cast<uint32_t>((uint64_t{1} << n) - 1);
}

}  // namespace qeb

#endif
