// SPDX-License-Identifier: MIT
// The escape-driven runs in AVX2 with BMI1 and BMI2, for CPUs that have them.
#include "iso2022jp2004/decoder_runs/runs.h"

#if defined(QEB_ESCAPE_DRIVEN_RUNS)
#include <immintrin.h>

#include "iso2022jp2004/decoder_runs/avx2.h"
#include "iso2022jp2004/decoder_runs/escape_driven.h"

namespace qeb {

// Supplies the 32-byte steps that the shared loop calls through utf16le_steps, and instantiates
// that loop in two flattened entry points. Each step writes its full output and returns a mask of
// the input bytes that stop the run; the loop then advances its cursors only over what precedes
// the first stop.
QEB_AVX2 inline uint32_t ascii_step(const isa_avx2 &k, const unsigned char *in, unsigned char *out) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    // As in ascii_block.
    const __m256i stop =
        _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_andnot_si256(k.bit0, v), k.shift_lo), v);
    // Stored before the stops are known: with a first stop at byte 5 the loop moves out by 10, and
    // later output overwrites the rest.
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
    // A zero unit marks a pair the run cannot take. It sets both of the pair's bits, so a zero
    // fourth unit gives bits 6 and 7, and the lowest, 6, leaves in on a pair boundary.
    return static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi16(units, k.zero)));
}

QEB_AVX2 QEB_KERNEL_ENTRY void escape_driven_runs_avx2(run_cursors *rc, const unsigned char *end, const unsigned char *out_end) {
    escape_driven_entry<isa_avx2, utf16le_steps>(rc, end, out_end);
}

QEB_AVX2 QEB_KERNEL_ENTRY size_t escape_driven_call_avx2(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf,
                                        size_t *outleft, call_fallback fallback) {
    // With true, a byte-order mark still due is placed before the first output, and byte orders
    // other than 1 go to fallback.
    return escape_driven_call<isa_avx2, utf16le_steps, true>(cd, inbuf, inleft, outbuf, outleft, fallback);
}

}  // namespace qeb
#endif
