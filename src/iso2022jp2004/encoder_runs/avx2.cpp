// SPDX-License-Identifier: MIT
// The encoder's runs over UTF-16 in AVX2, for CPUs that have it.
#include "iso2022jp2004/encoder_runs/runs.h"

#if defined(QEB_ENCODER_VECTOR_RUNS)
#include "iso2022jp2004/encoder_runs/avx2.h"
#include "iso2022jp2004/encoder_runs/sse2.h"

namespace qeb {

// ASCII units packed to bytes at out, 32 units (64 bytes) a step, up to max
// input bytes (output room for them checked); the input bytes taken.
template <bool LittleEndian>
QEB_ENC_AVX2 inline size_t utf16_ascii_blocks_avx2(const unsigned char *p, size_t max, char *out, bool restoring) {
    size_t done = 0;
    const __m256i high = _mm256_set1_epi16(static_cast<short>(0xFF80));
    const __m256i e8 = _mm256_set1_epi8(ESC), one = _mm256_set1_epi8(1), f8 = _mm256_set1_epi8(SHIFT_OUT | 1);
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4,
                                          7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    while (done + 64 <= max) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + done));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + done + 32));
        if (!LittleEndian) {
            a = _mm256_shuffle_epi8(a, swap);
            b = _mm256_shuffle_epi8(b, swap);
        }
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
        __m256i bad = _mm256_or_si256(_mm256_and_si256(a, high), _mm256_and_si256(b, high));
        bad = _mm256_or_si256(bad, _mm256_or_si256(_mm256_cmpeq_epi8(packed, e8),
                                                   _mm256_cmpeq_epi8(_mm256_or_si256(packed, one), f8)));
        if (restoring)
            bad = _mm256_or_si256(bad, _mm256_or_si256(_mm256_cmpeq_epi8(packed, _mm256_set1_epi8('I')),
                                                       _mm256_cmpeq_epi8(packed, _mm256_set1_epi8('N'))));
        if (!_mm256_testz_si256(bad, bad)) break;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + done / 2), packed);
        done += 64;
    }
    return done;
}

template <bool LittleEndian, class Sets>
struct utf16_steps_avx2 {
    static const bool fixed_blocks = true;

    QEB_ENC_AVX2 static __m256i load(const unsigned char *p) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        if (LittleEndian) return v;
        return _mm256_shuffle_epi8(v, _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3,
                                                       2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
    }

    // The most a block moves the output on (16 units of an escape sequence and
    // a pair), and what its last segment's stores reach beyond that.
    static constexpr size_t block_room = 16 * RUN_CELL_OUT + 4 + 32;

    // UTF-16 in fixed blocks of 16 units, whatever they hold: no block waits
    // for the one before it to tell where it starts. A unit's cell (gathered)
    // gives its set; a block in one set, the one in force, is stored whole (16
    // bytes or 32). Otherwise it goes by segments, the units between two
    // changes of set: the escape sequence, then the whole block's bytes in the
    // segment's form from its first unit on, the output moved on by the
    // segment alone. A block whose units (or the unit after them) are not all
    // ones the runs take gives only the units before the one in front of the
    // first that is not, and ends the blocks.
    QEB_ENC_AVX2 static void blocks(const unsigned char **pp, const unsigned char *end, char **op, char *out_end,
                                    int32_t *dp) {
        const unsigned char *p = *pp;
        char *out = *op;
        int32_t d = *dp;
        // The block's ASCII form (16 bytes), then its pairs (32), with room for
        // a segment's stores from its last unit.
        alignas(32) unsigned char forms[96];
        alignas(32) uint16_t sets[16];
        const __m256i pair_order = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2,
                                                    5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
        while (static_cast<size_t>(end - p) >= 34 && static_cast<size_t>(out_end - out) >= block_room) {
            const __m256i v = load(p);
            __m256i cells = enc_run_cells16_avx2(v);
            // Without the planes their units are as if they had no cell.
            if (!Sets::planes) cells = _mm256_andnot_si256(_mm256_srai_epi16(cells, 15), cells);
            const __m256i set = _mm256_and_si256(cells, _mm256_set1_epi16(static_cast<short>(QEB_ENC_SET_MASK)));
            // The set in front of each unit: the one before it, for the first
            // the designation in force.
            const __m256i prev = _mm256_or_si256(
                _mm256_alignr_epi8(set, _mm256_permute2x128_si256(set, set, 0x08), 14),
                _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(run_set_bits[d]))));
            const uint32_t same = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(set, prev)));
            const uint32_t bad =
                static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(cells, _mm256_setzero_si256())));
            const uint32_t next = _qeb_enc_run_cells[utf16_reader<LittleEndian>::unit(p + 32)];
            const bool next_ok = next != 0 && (Sets::planes || !(next & QEB_ENC_SET_PLANE1));
            if ((same & ~bad) == 0xFFFFFFFFu && next_ok) {
                if (d == ICV_DESIGNATION_ASCII) {
                    const __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(b));
                    p += 32;
                    out += 16;
                    // Long ASCII in wider steps; their last unit waits for the unit after it.
                    size_t max = static_cast<size_t>(end - p);
                    if (max / 2 > static_cast<size_t>(out_end - out)) max = static_cast<size_t>(out_end - out) * 2;
                    size_t bytes = utf16_ascii_blocks_avx2<LittleEndian>(p, max, out, false);
                    if (bytes != 0) {
                        bytes -= 2;
                        p += bytes;
                        out += bytes / 2;
                    }
                    continue;
                }
                const __m256i pairs =
                    _mm256_shuffle_epi8(_mm256_and_si256(cells, _mm256_set1_epi16(0x7F7F)), pair_order);
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), pairs);
                p += 32;
                out += 32;
                continue;
            }
            // Units that may go: those before the first that may not, less the
            // one in front of it.
            size_t count = 16;
            if (bad != 0 || !next_ok) {
                const size_t first_bad = bad != 0 ? static_cast<size_t>(__builtin_ctz(bad)) / 2 : 16;
                count = first_bad == 0 ? 0 : first_bad - 1;
            }
            if (count == 0) break;
            _mm_store_si128(reinterpret_cast<__m128i *>(forms),
                            _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08)));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(forms + 16),
                                _mm256_shuffle_epi8(_mm256_and_si256(cells, _mm256_set1_epi16(0x7F7F)), pair_order));
            _mm256_store_si256(reinterpret_cast<__m256i *>(sets), set);
            // Two bits a unit: where a segment starts in another set than the
            // one before it.
            const uint32_t starts = ~same & (count == 16 ? 0xFFFFFFFFu : (1u << (2 * count)) - 1);
            size_t i = 0;
            int32_t seg = d;
            while (i < count) {
                seg = run_set_designation(sets[i]);
                if (starts >> (2 * i) & 1) {
                    memcpy(out, &run_escape_words[seg], 4);
                    out += run_escape_lens[seg];
                }
                const uint32_t rest = starts >> (2 * i) >> 2;
                const size_t j = rest != 0 ? i + 1 + static_cast<size_t>(__builtin_ctz(rest)) / 2 : count;
                if (seg == ICV_DESIGNATION_ASCII) {
                    memcpy(out, forms + i, 16);
                    out += j - i;
                } else {
                    memcpy(out, forms + 16 + 2 * i, 32);
                    out += 2 * (j - i);
                }
                i = j;
            }
            d = seg;
            p += 2 * count;
            if (count != 16) break;
        }
        *pp = p;
        *op = out;
        *dp = d;
    }
};

// While restoring, the run loop with ASCII in 64-byte steps, then 32-byte ones.
template <bool LittleEndian>
struct utf16_blocks_avx2 {
    static size_t ascii_blocks(const unsigned char *p, size_t max, char *out, size_t max_out, bool restoring) {
        size_t done = 0;
        if (max / 2 > max_out) max = max_out * 2;
        if (max >= 64) done = utf16_ascii_blocks_avx2<LittleEndian>(p, max, out, restoring);
        return utf16_ascii_blocks_sse2<LittleEndian>(p, max, out, restoring, done);
    }
};

template <bool LittleEndian>
QEB_ENC_AVX2 inline void utf16_runs_avx2(enc_cursors *c, icv_descriptor *cd) {
    if (cd->behavior & ICV_RESTORE_MASK)
        portable_runs<utf16_reader<LittleEndian>, utf16_blocks_avx2<LittleEndian>, kernel_sets>(c, cd);
    else
        segment_runs_avx2<utf16_reader<LittleEndian>, utf16_steps_avx2<LittleEndian, kernel_sets>, kernel_sets>(c, cd);
}

QEB_ENC_AVX2 void encoder_runs_utf16_avx2(enc_cursors *c, icv_descriptor *cd, kernel_sets) {
    cd->byte_order == 1 ? utf16_runs_avx2<true>(c, cd) : utf16_runs_avx2<false>(c, cd);
}

}  // namespace qeb
#endif
