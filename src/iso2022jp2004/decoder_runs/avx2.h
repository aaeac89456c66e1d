// SPDX-License-Identifier: MIT
/*
 * What every target's AVX2 kernel shares: the constants record, the window
 * mask of the ESC bytes, the step cut, and the copy of a short input. Only kernel files include this; they
 * are built for x86-64, and their functions run only on CPUs that have AVX2
 * and BMI2.
 */
#ifndef QEB_RUNS_AVX2_H
#define QEB_RUNS_AVX2_H

#include <immintrin.h>
#include <string.h>

#include "iso2022jp2004/decoder_runs/escape_driven.h"
#include "iso2022jp2004/decoder_runs/sse2.h"

namespace qeb {

// The AVX2 twin of isa_sse2.
struct isa_avx2 {
    __m256i esc, bit0, shift_lo, zero;
};

#define QEB_AVX2 __attribute__((target("avx2,bmi,bmi2")))

QEB_AVX2 inline uint32_t low_bits(const isa_avx2 &, uint32_t mask, size_t n) {
    return _bzhi_u32(mask, static_cast<unsigned>(n));
}

// The first ESC of a window mask (never 0). GCC puts a zeroing move in front of
// each tzcnt, for a false dependence of CPUs before Skylake; this is one
// instruction of every run.
QEB_AVX2 inline size_t first_esc(const isa_avx2 &, uint64_t escs) {
    uint64_t n;
    __asm__("tzcnt %1, %0" : "=r"(n) : "r"(escs) : "cc");
    return static_cast<size_t>(n);
}

struct alignas(32) byte_vector {
    unsigned char bytes[32];
};

constexpr byte_vector splat(unsigned char b) {
    byte_vector v{};
    for (unsigned char &x : v.bytes) x = b;
    return v;
}

// Loaded through a pointer the compiler cannot see through: as constants they
// are built from immediates, three instructions each.
QEB_AVX2 inline void init_constants(isa_avx2 *k) {
    static constexpr byte_vector constants[3] = {splat(ESC), splat(1), splat(SHIFT_OUT)};
    const byte_vector *c = constants;
    __asm__("" : "+r"(c));
    k->esc = _mm256_load_si256(reinterpret_cast<const __m256i *>(c[0].bytes));
    k->bit0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(c[1].bytes));
    k->shift_lo = _mm256_load_si256(reinterpret_cast<const __m256i *>(c[2].bytes));
    k->zero = _mm256_setzero_si256();
    __asm__("" : "+x"(k->esc), "+x"(k->bit0), "+x"(k->shift_lo), "+x"(k->zero));
}

// As the SSE2 copy_short, 32 bytes to a step.
QEB_AVX2 inline void copy_short(const isa_avx2 &, unsigned char *dst, const unsigned char *src, size_t n) {
    if (n < 32) {
        if (n < 16) {
            memcpy(dst, src, n);
            return;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i *>(src)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + n - 16),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + n - 16)));
        return;
    }
    for (size_t i = 0, last = n - 32; i < last; i += 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i)));
        __asm__("" : "+r"(i));  // else the compiler makes the loop a rep movs, slow to start
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + n - 32),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + n - 32)));
}

QEB_AVX2 inline void fill_escapes(const isa_avx2 &k, unsigned char *p) {
    for (size_t i = 0; i < COPY_PADDING; i += 32) _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + i), k.esc);
}

QEB_AVX2 inline uint64_t esc_bits(const isa_avx2 &k, const unsigned char *p) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, k.esc))) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, k.esc))))
               << 32;
}

}  // namespace qeb

#endif
