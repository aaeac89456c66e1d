// The escape-driven runs in AVX2 with BMI1 and BMI2, for CPUs that have them.
#include "runs.h"

#if defined(QEB_ESCAPE_DRIVEN_RUNS)
#include <immintrin.h>

#include "escape_driven.h"
#include "sse2.h"

namespace qeb {

// The AVX2 twin of isa_sse2.
struct isa_avx2 {
    __m256i esc, bit0, shift_lo, zero;
};

// Set on each function, so AVX2 code is generated without the whole file being built for AVX2.
#define QEB_AVX2 __attribute__((target("avx2,bmi,bmi2")))

// n may be 32, which keeps the whole mask; a shift by 32 would be undefined. With n = 5, bits 0 to
// 4 stay.
QEB_AVX2 inline uint32_t low_bits(const isa_avx2 &, uint32_t mask, size_t n) {
    return _bzhi_u32(mask, static_cast<unsigned>(n));
}

QEB_AVX2 inline void init_constants(isa_avx2 *k) {
    k->esc = _mm256_set1_epi8(ESC);
    k->bit0 = _mm256_set1_epi8(1);
    k->shift_lo = _mm256_set1_epi8(SHIFT_OUT);
    k->zero = _mm256_setzero_si256();
    // The empty asm makes the values opaque to the compiler, so it keeps them in registers instead
    // of rebuilding constants.
    __asm__("" : "+x"(k->esc), "+x"(k->bit0), "+x"(k->shift_lo), "+x"(k->zero));
}

QEB_AVX2 inline uint64_t esc_bits(const isa_avx2 &k, const unsigned char *p) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
    // Without the inner cast, a hit at byte 31 would sign-extend into the upper half.
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, k.esc))) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, k.esc))))
               << 32;
}

// ESC is not tested, since run_to's stop is never past the next one. All 64 output bytes are
// written; the caller advances only over the valid ones.
QEB_AVX2 inline uint32_t ascii_step(const isa_avx2 &k, const unsigned char *in, unsigned char *out) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    // As in ascii_block.
    const __m256i stop =
        _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_andnot_si256(k.bit0, v), k.shift_lo), v);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in))));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32),
                        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16))));
    return static_cast<uint32_t>(_mm256_movemask_epi8(stop));
}

QEB_AVX2 inline uint32_t pair_step(const isa_avx2 &k, const unsigned char *in, unsigned char *out,
                                   const uint16_t *table) {
    const __m256i units = _mm256_inserti128_si256(_mm256_castsi128_si256(pair_lookups(in, table)),
                                                  pair_lookups(in + 16, table), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), units);
    // A zero unit sets two bits, so the lowest is even: a zero fourth unit gives bits 6 and 7, and
    // run_to advances 6 bytes.
    return static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi16(units, k.zero)));
}

QEB_AVX2 void escape_driven_runs_avx2(run_cursors *rc, const unsigned char *end) {
    escape_driven_loop<isa_avx2>(rc, end);
}

}  // namespace qeb
#endif
