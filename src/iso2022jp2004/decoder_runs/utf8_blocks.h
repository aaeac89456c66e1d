// SPDX-License-Identifier: MIT
/*
 * Bulk-run pieces for UTF-8 output. ASCII runs are copies. A pair's run-table
 * unit of U+0800 or more is three bytes of UTF-8, made in vector registers
 * (SSE2) or looked up already made (the AVX2 runs' constant cells,
 * _qeb_utf8_pair_cells in tables.h, which hold two-byte sequences too); the
 * rest (one-byte sequences, supplementary characters, and in SSE2 two-byte
 * ones) are the pairs a run writes apart, one at a time. So a plain pair run
 * writes at most three bytes for two, and nothing writes more than two bytes a
 * byte read.
 */
#ifndef QEB_RUNS_UTF8_BLOCKS_H
#define QEB_RUNS_UTF8_BLOCKS_H

#include "iso2022jp2004/decoder_runs/scalar.h"
#include "targets/utf8.h"

#if defined(__SSE2__)
#include <immintrin.h>

#include "iso2022jp2004/decoder_runs/sse2.h"
#endif

namespace qeb {

// Units below this are not three bytes of UTF-8; the table's 0 is among them.
constexpr uint32_t UTF8_THREE_BYTE_MASK = 0xF800;

// The pair at in written apart: a supplementary character (four bytes) or a
// one- or two-byte sequence. Returns the bytes written, 0 for any other pair.
inline size_t utf8_special_pair(const unsigned char *in, unsigned char *out, bool plane1) {
    uint32_t index;
    if (!pair_cell_index(in[0], in[1], &index)) return 0;
    const uint32_t cell = plane_cells(plane1)[index];
    if (qeb_cell_is_nonbmp(cell)) return encode_utf8(plane_supplementary(plane1, index), out);
    if (cell >= 0x800) return 0;  // plain three-byte cells are the runs' own; markers and U+FFFD too
    return encode_utf8(cell, out);
}

template <bool restoring>
inline size_t utf8_ascii_span_tail(const unsigned char *in, unsigned char *out, size_t n, size_t limit) {
    while (n < limit && !ends_ascii_run<restoring>(in[n])) {
        out[n] = in[n];
        ++n;
    }
    return n;
}

// Plain pairs from in[n], up to bytes; returns where the run ends (bytes read;
// the output is three bytes a pair).
inline size_t utf8_pair_span_tail(const unsigned char *in, unsigned char *out, size_t n, size_t bytes,
                                  const uint16_t *table) {
    for (; n < bytes; n += 2) {
        const uint32_t u = table[load16(in + n)];
        if ((u & UTF8_THREE_BYTE_MASK) == 0) break;
        store_utf8_3(out + n / 2 * 3, u);
    }
    return n;
}

#if defined(__SSE2__)
// Sixteen ASCII bytes copied; the mask of the bytes that end the run, as in
// ascii_block. All 16 are stored.
template <bool restoring, bool stop_at_esc = true>
inline unsigned utf8_ascii_block(const isa_sse2 &k, const unsigned char *in, unsigned char *out) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(_mm_andnot_si128(k.bit0, v), k.shift_lo), v);
    if (stop_at_esc) stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, k.esc));
    if (restoring)
        stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('I')),
                                               _mm_cmpeq_epi8(v, _mm_set1_epi8('N'))));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
}

template <bool restoring>
inline size_t utf8_ascii_span(const unsigned char *in, unsigned char *out, size_t limit) {
    size_t n = 0;
    isa_sse2 k;
    init_constants(&k);
    while (n + 32 <= limit) {
        const unsigned mask = utf8_ascii_block<restoring>(k, in + n, out + n) |
                              utf8_ascii_block<restoring>(k, in + n + 16, out + n + 16) << 16;
        if (mask != 0) return n + static_cast<size_t>(__builtin_ctz(mask));
        n += 32;
    }
    if (n + 16 <= limit) {
        const unsigned mask = utf8_ascii_block<restoring>(k, in + n, out + n);
        if (mask != 0) return n + static_cast<size_t>(__builtin_ctz(mask));
        n += 16;
    }
    return utf8_ascii_span_tail<restoring>(in, out, n, limit);
}

// Eight units of U+0800 or more to 24 bytes of UTF-8 (26 stored). In each
// 16-bit lane the lead and first continuation byte, and the last continuation
// byte; interleaved they are a 32-bit lane per unit with three bytes, and
// lanes are closed up in pairs and stored 6 bytes apart.
inline void utf8_store_units3(__m128i u, unsigned char *out) {
    const __m128i lead =
        _mm_or_si128(_mm_or_si128(_mm_srli_epi16(u, 12), _mm_and_si128(_mm_slli_epi16(u, 2), _mm_set1_epi16(0x3F00))),
                     _mm_set1_epi16(static_cast<short>(0x80E0)));
    const __m128i last = _mm_or_si128(_mm_and_si128(u, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
    const __m128i low32 = _mm_set_epi32(0, -1, 0, -1);
    const __m128i from24 = _mm_set_epi32(0xFFFF, static_cast<int>(0xFF000000u), 0xFFFF, static_cast<int>(0xFF000000u));
    for (int half = 0; half < 2; ++half) {
        const __m128i lanes = half ? _mm_unpackhi_epi16(lead, last) : _mm_unpacklo_epi16(lead, last);
        const __m128i closed = _mm_or_si128(_mm_and_si128(lanes, low32), _mm_and_si128(_mm_srli_epi64(lanes, 8), from24));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 12 * half), closed);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 12 * half + 6), _mm_unpackhi_epi64(closed, closed));
    }
}

inline unsigned utf8_three_byte_stops(__m128i units) {
    return static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(UTF8_THREE_BYTE_MASK))),
                        _mm_setzero_si128())));
}

// Eight pairs: their UTF-8 stored, the mask (two bits a pair) of the pairs that end the run.
inline unsigned utf8_pair_block(const unsigned char *in, unsigned char *out, const uint16_t *table) {
    const __m128i units = pair_lookups(in, table);
    utf8_store_units3(units, out);
    return utf8_three_byte_stops(units);
}

inline size_t utf8_pair_span(const unsigned char *in, unsigned char *out, size_t pairs, const uint16_t *table) {
    size_t n = 0;
    const size_t bytes = 2 * pairs;
    while (n + 16 <= bytes) {
        const unsigned mask = utf8_pair_block(in + n, out + n / 2 * 3, table);
        if (mask != 0) return n + static_cast<size_t>(__builtin_ctz(mask));
        n += 16;
    }
    return utf8_pair_span_tail(in, out, n, bytes, table);
}
#else
template <bool restoring>
inline size_t utf8_ascii_span(const unsigned char *in, unsigned char *out, size_t limit) {
    return utf8_ascii_span_tail<restoring>(in, out, 0, limit);
}

inline size_t utf8_pair_span(const unsigned char *in, unsigned char *out, size_t pairs, const uint16_t *table) {
    return utf8_pair_span_tail(in, out, 0, 2 * pairs, table);
}
#endif

}  // namespace qeb

#endif
