// SPDX-License-Identifier: MIT
/*
 * The encoders' ASCII blocks in SSE2, which every x86-64 has: 16 characters a
 * step, for the run loop of scalar.h.
 */
#ifndef QEB_ENCODER_RUNS_SSE2_H
#define QEB_ENCODER_RUNS_SSE2_H

#include <emmintrin.h>

#include "iso2022jp2004/encoder_runs/scalar.h"

namespace qeb {

struct utf8_blocks_sse2 {
    static size_t ascii_blocks(const unsigned char *p, size_t max, char *out, size_t max_out, bool restoring) {
        size_t done = 0;
        if (max > max_out) max = max_out;
        const __m128i esc = _mm_set1_epi8(ESC), so_si = _mm_set1_epi8(SHIFT_OUT | 1), one = _mm_set1_epi8(1);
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
        return done;
    }
};

// UTF-16 units in blocks of 16 (32 bytes) packed to bytes at out, from the
// input byte done on, up to max input bytes (output room for them checked);
// the input bytes taken, done included.
template <bool LittleEndian>
inline size_t utf16_ascii_blocks_sse2(const unsigned char *p, size_t max, char *out, bool restoring, size_t done) {
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i e8 = _mm_set1_epi8(ESC), one = _mm_set1_epi8(1), f8 = _mm_set1_epi8(SHIFT_OUT | 1);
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
    return done;
}

template <bool LittleEndian>
struct utf16_blocks_sse2 {
    static size_t ascii_blocks(const unsigned char *p, size_t max, char *out, size_t max_out, bool restoring) {
        if (max / 2 > max_out) max = max_out * 2;
        return utf16_ascii_blocks_sse2<LittleEndian>(p, max, out, restoring, 0);
    }
};

}  // namespace qeb

#endif
