/*
 * What every target's AVX2 kernel shares: the constants record, the window
 * mask of the ESC bytes and the step cut. Only kernel files include this; they
 * are built for x86-64, and their functions run only on CPUs that have AVX2
 * and BMI2.
 */
#ifndef QEB_RUNS_AVX2_H
#define QEB_RUNS_AVX2_H

#include <immintrin.h>

#include "sse2.h"

namespace qeb {

// The AVX2 twin of isa_sse2.
struct isa_avx2 {
    __m256i esc, bit0, shift_lo, zero;
};

#define QEB_AVX2 __attribute__((target("avx2,bmi,bmi2")))

QEB_AVX2 inline uint32_t low_bits(const isa_avx2 &, uint32_t mask, size_t n) {
    return _bzhi_u32(mask, static_cast<unsigned>(n));
}

QEB_AVX2 inline void init_constants(isa_avx2 *k) {
    k->esc = _mm256_set1_epi8(ESC);
    k->bit0 = _mm256_set1_epi8(1);
    k->shift_lo = _mm256_set1_epi8(SHIFT_OUT);
    k->zero = _mm256_setzero_si256();
    __asm__("" : "+x"(k->esc), "+x"(k->bit0), "+x"(k->shift_lo), "+x"(k->zero));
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
