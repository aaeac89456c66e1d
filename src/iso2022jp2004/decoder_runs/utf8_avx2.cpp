// SPDX-License-Identifier: MIT
// The escape-driven runs for UTF-8 output in AVX2 with BMI1 and BMI2, for CPUs that have them.
#include "iso2022jp2004/decoder_runs/runs.h"

#if defined(QEB_ESCAPE_DRIVEN_RUNS)
#include <immintrin.h>

#include "iso2022jp2004/decoder_runs/avx2.h"
#include "iso2022jp2004/decoder_runs/utf8_steps.h"

namespace qeb {

QEB_AVX2 inline uint32_t utf8_ascii_step(const isa_avx2 &k, const unsigned char *in, unsigned char *out) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    // As in ascii_block.
    const __m256i stop =
        _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_andnot_si256(k.bit0, v), k.shift_lo), v);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), v);
    return static_cast<uint32_t>(_mm256_movemask_epi8(stop));
}

QEB_AVX2 inline const uint32_t *utf8_pair_table(const isa_avx2 *, bool plane1) {
    return _qeb_utf8_pair_cells[plane1 ? 0 : 1];
}

// Four pairs' cells (_qeb_utf8_pair_cells).
QEB_AVX2 inline __m128i utf8_cells4(const unsigned char *in, const uint32_t *cells) {
    __m128i v = _mm_cvtsi32_si128(static_cast<int>(cells[load16(in)]));
    v = _mm_insert_epi32(v, static_cast<int>(cells[load16(in + 2)]), 1);
    v = _mm_insert_epi32(v, static_cast<int>(cells[load16(in + 4)]), 2);
    return _mm_insert_epi32(v, static_cast<int>(cells[load16(in + 6)]), 3);
}

// Shuffles that close up a 128-bit lane's four cells, by which of them are
// three bytes long (bit j for cell j), and two lanes to an entry: indexed by
// the eight cells of a vector.
struct utf8_close_up_masks {
    alignas(32) signed char mask[256][32];
};

constexpr utf8_close_up_masks make_close_up_masks() {
    utf8_close_up_masks t{};
    for (int m = 0; m < 256; ++m)
        for (int lane = 0; lane < 2; ++lane) {
            signed char *mask = t.mask[m] + 16 * lane;
            int n = 0;
            for (int cell = 0; cell < 4; ++cell) {
                const int bytes = (m >> (4 * lane + cell) & 1) ? 3 : 2;
                for (int b = 0; b < bytes; ++b) mask[n++] = static_cast<signed char>(4 * cell + b);
            }
            while (n < 16) mask[n++] = -1;
        }
    return t;
}

constexpr utf8_close_up_masks utf8_close_up_table = make_close_up_masks();

// Each 128-bit lane's four cells closed up to their 12 bytes.
QEB_AVX2 inline __m256i utf8_close_up(__m256i cells) {
    return _mm256_shuffle_epi8(cells, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                                       0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
}

// The same for cells of either length. Returns the bit mask of three-byte
// cells, whose signs are set.
QEB_AVX2 inline __m256i utf8_close_up_mixed(__m256i cells, unsigned *long_cells) {
    *long_cells = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(cells)));
    return _mm256_shuffle_epi8(cells, _mm256_load_si256(reinterpret_cast<const __m256i *>(utf8_close_up_table.mask[*long_cells])));
}

// The run's stops, two bits a pair in text order, from lanes of cells that
// hold pairs 0-3 and 8-11 (a) and 4-7 and 12-15 (b). Saturating each cell's
// two 16-bit halves to bytes keeps their sign: set in both for a cell that
// holds three bytes of UTF-8, clear in both for the 0 of a stop, and clear
// only in the high half (the pair's second bit) for two bytes.
QEB_AVX2 inline uint32_t utf8_cell_stops(__m256i a, __m256i b) {
    return ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(a, b)));
}

// Kanji-dense text has an ASCII run (where the loop prefetches output) only
// every line or so, and its output grows by half again over its input: long
// pair runs prefetch their own output, further ahead than the loop does.
constexpr size_t PAIR_OUTPUT_PREFETCH = 4096;

// 16 pairs to 48 bytes (52 stored), each written as three bytes. The stops
// (utf8_cell_stops) mark a two-byte character too, on its pair's second bit
// alone: the loop then takes the step again with utf8_short_pair_step.
QEB_AVX2 inline uint32_t utf8_pair_step(const isa_avx2 &, const unsigned char *in, unsigned char *out,
                                        const uint32_t *cells, bool prefetch) {
    const __m256i a = _mm256_inserti128_si256(_mm256_castsi128_si256(utf8_cells4(in, cells)),
                                              utf8_cells4(in + 16, cells), 1);
    const __m256i b = _mm256_inserti128_si256(_mm256_castsi128_si256(utf8_cells4(in + 8, cells)),
                                              utf8_cells4(in + 24, cells), 1);
    const __m256i lo = utf8_close_up(a), hi = utf8_close_up(b);
    if (prefetch) __builtin_prefetch(out + PAIR_OUTPUT_PREFETCH, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(lo));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 12), _mm256_castsi256_si128(hi));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 24), _mm256_extracti128_si256(lo, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 36), _mm256_extracti128_si256(hi, 1));
    return utf8_cell_stops(a, b);
}

constexpr bool utf8_has_short_pairs(const isa_avx2 *) { return true; }

// The same 16 pairs with their two-byte characters closed up: 32 to 48 bytes
// (at most 52 stored). Returns the stops alone, and in shorts the marks of
// the two-byte characters before the first of them. A run takes it from its
// first two-byte character on, so the run's other steps keep their constant
// layout and the loop its registers.
QEB_AVX2 inline uint32_t utf8_short_pair_step(const isa_avx2 &, const unsigned char *in, unsigned char *out,
                                              const uint32_t *cells, uint32_t &shorts) {
    const __m256i a = _mm256_inserti128_si256(_mm256_castsi128_si256(utf8_cells4(in, cells)),
                                              utf8_cells4(in + 16, cells), 1);
    const __m256i b = _mm256_inserti128_si256(_mm256_castsi128_si256(utf8_cells4(in + 8, cells)),
                                              utf8_cells4(in + 24, cells), 1);
    unsigned a_long, b_long;
    const __m256i lo = utf8_close_up_mixed(a, &a_long), hi = utf8_close_up_mixed(b, &b_long);
    unsigned char *const out1 = out + 8 + __builtin_popcount(a_long & 15);
    unsigned char *const out2 = out1 + 8 + __builtin_popcount(b_long & 15);
    unsigned char *const out3 = out2 + 8 + __builtin_popcount(a_long >> 4);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(lo));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out1), _mm256_castsi256_si128(hi));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out2), _mm256_extracti128_si256(lo, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out3), _mm256_extracti128_si256(hi, 1));
    const uint32_t marks = utf8_cell_stops(a, b);
    const uint32_t stops = marks & 0x55555555u;
    shorts = marks & ~(marks << 1) & 0xAAAAAAAAu & (stops ^ (stops - 1));
    return stops | stops << 1;
}

// Short pair runs take the whole step: a choice between two steps is a
// branch on the run's length, mispredicted at a good share of the runs of
// real text, which costs more than the eight pairs' lookups it saves (short
// inputs take it all the same: copy_steps).
constexpr bool utf8_has_few_pairs(const isa_avx2 *) { return false; }

// Eight pairs to 24 bytes (28 stored), for the short pair runs of a short
// input's copy; the stops as the first 16 bits of utf8_pair_step's.
QEB_AVX2 inline uint32_t utf8_few_pairs(const isa_avx2 &, const unsigned char *in, unsigned char *out,
                                        const uint32_t *cells) {
    const __m128i a = utf8_cells4(in, cells), b = utf8_cells4(in + 8, cells);
    const __m128i close_up = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_shuffle_epi8(a, close_up));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 12), _mm_shuffle_epi8(b, close_up));
    return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
}

QEB_AVX2 QEB_KERNEL_ENTRY void escape_driven_runs_utf8_avx2(run_cursors *rc, const unsigned char *end,
                                           const unsigned char *out_end) {
    escape_driven_entry<isa_avx2, utf8_steps>(rc, end, out_end);
}

QEB_AVX2 QEB_KERNEL_ENTRY size_t escape_driven_call_utf8_avx2(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf,
                                             size_t *outleft, call_fallback fallback) {
    return escape_driven_call<isa_avx2, utf8_steps, false>(cd, inbuf, inleft, outbuf, outleft, fallback);
}

}  // namespace qeb
#endif
