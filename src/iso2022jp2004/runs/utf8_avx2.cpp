// The escape-driven runs for UTF-8 output in AVX2 with BMI1 and BMI2, for CPUs that have them.
#include "runs.h"

#if defined(QEB_ESCAPE_DRIVEN_RUNS)
#include <immintrin.h>

#include "avx2.h"
#include "utf8_steps.h"

namespace qeb {

QEB_AVX2 inline uint32_t utf8_ascii_step(const isa_avx2 &k, const unsigned char *in, unsigned char *out) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    // As in ascii_block.
    const __m256i stop =
        _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_andnot_si256(k.bit0, v), k.shift_lo), v);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), v);
    return static_cast<uint32_t>(_mm256_movemask_epi8(stop));
}

// 16 pairs to 48 bytes (52 stored). The bytes of each unit are made in 16-bit
// lanes as in utf8_store_units3, interleaved to a 32-bit lane per unit, and
// each 128-bit lane's four units closed up to 12 bytes by a shuffle.
QEB_AVX2 inline uint32_t utf8_pair_step(const isa_avx2 &k, const unsigned char *in, unsigned char *out,
                                        const uint16_t *table) {
    const __m256i u = _mm256_inserti128_si256(_mm256_castsi128_si256(pair_lookups(in, table)),
                                              pair_lookups(in + 16, table), 1);
    const __m256i lead = _mm256_or_si256(
        _mm256_or_si256(_mm256_srli_epi16(u, 12), _mm256_and_si256(_mm256_slli_epi16(u, 2), _mm256_set1_epi16(0x3F00))),
        _mm256_set1_epi16(static_cast<short>(0x80E0)));
    const __m256i last = _mm256_or_si256(_mm256_and_si256(u, _mm256_set1_epi16(0x3F)), _mm256_set1_epi16(0x80));
    const __m256i close_up = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                              0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    // lo: units 0-3 and 8-11; hi: units 4-7 and 12-15.
    const __m256i lo = _mm256_shuffle_epi8(_mm256_unpacklo_epi16(lead, last), close_up);
    const __m256i hi = _mm256_shuffle_epi8(_mm256_unpackhi_epi16(lead, last), close_up);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(lo));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 12), _mm256_castsi256_si128(hi));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 24), _mm256_extracti128_si256(lo, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 36), _mm256_extracti128_si256(hi, 1));
    const __m256i small = _mm256_and_si256(u, _mm256_set1_epi16(static_cast<short>(UTF8_THREE_BYTE_MASK)));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(small, k.zero)));
}

// Eight pairs to 24 bytes (28 stored), as utf8_pair_step in one 128-bit lane.
QEB_AVX2 inline uint32_t utf8_few_pairs(const isa_avx2 &, const unsigned char *in, unsigned char *out,
                                        const uint16_t *table) {
    const __m128i u = pair_lookups(in, table);
    const __m128i lead = _mm_or_si128(
        _mm_or_si128(_mm_srli_epi16(u, 12), _mm_and_si128(_mm_slli_epi16(u, 2), _mm_set1_epi16(0x3F00))),
        _mm_set1_epi16(static_cast<short>(0x80E0)));
    const __m128i last = _mm_or_si128(_mm_and_si128(u, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
    const __m128i close_up = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_shuffle_epi8(_mm_unpacklo_epi16(lead, last), close_up));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 12), _mm_shuffle_epi8(_mm_unpackhi_epi16(lead, last), close_up));
    return utf8_three_byte_stops(u);
}

QEB_AVX2 void escape_driven_runs_utf8_avx2(run_cursors *rc, const unsigned char *end,
                                           const unsigned char *out_end) {
    escape_driven_entry<isa_avx2, utf8_steps>(rc, end, out_end);
}

}  // namespace qeb
#endif
