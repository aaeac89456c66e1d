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

// Units from lo to hi marked.
QEB_ENC_AVX2 inline __m256i in_range(__m256i v, uint16_t lo, uint16_t hi) {
    const __m256i off = _mm256_sub_epi16(v, _mm256_set1_epi16(static_cast<short>(lo)));
    return _mm256_cmpeq_epi16(_mm256_min_epu16(off, _mm256_set1_epi16(static_cast<short>(hi - lo))), off);
}

template <bool LittleEndian>
struct utf16_steps_avx2 {
    static const bool fixed_blocks = true;

    QEB_ENC_AVX2 static __m256i load(const unsigned char *p) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        if (LittleEndian) return v;
        return _mm256_shuffle_epi8(v, _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3,
                                                       2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
    }

    // The words and lengths of a block's units (sets: their designations) and
    // how many may go. Without a unit of the planes, no escape sequence is 4
    // bytes and no unit with a cell is a mark that may join the one before it.
    template <bool Planes>
    QEB_ENC_AVX2 static size_t unit_words(__m256i v, __m256i cells, __m256i set, __m256i ascii, bool next_ok,
                                          int32_t d, uint64_t *words, unsigned char *lens, uint16_t *sets) {
        const __m256i lane0 = _mm256_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        const __m256i esc_a = _mm256_set1_epi64x(escape_word(designation_escape(ICV_DESIGNATION_ASCII)));
        const __m256i esc_j = _mm256_set1_epi64x(escape_word(designation_escape(ICV_DESIGNATION_JISX0208)));
        const __m256i esc_q = _mm256_set1_epi64x(escape_word(designation_escape(ICV_DESIGNATION_PLANE1_2004)));
        const __m256i esc_p = _mm256_set1_epi64x(escape_word(designation_escape(ICV_DESIGNATION_PLANE2)));
        // A unit may go if it is ASCII the runs take, or has a cell and is no
        // mark that may join the unit in front of it (run_may_join).
        __m256i ok = _mm256_andnot_si256(_mm256_cmpeq_epi16(cells, _mm256_setzero_si256()), _mm256_set1_epi16(-1));
        if (Planes)
            ok = _mm256_andnot_si256(
                _mm256_or_si256(_mm256_or_si256(in_range(v, 0x2E5, 0x2E9), in_range(v, 0x300, 0x36F)),
                                in_range(v, 0x3099, 0x309A)),
                ok);
        const uint32_t ok_bits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(ascii, ok)));
        // Units that may go: those before the first that may not, less the
        // one in front of it.
        size_t count = 16;
        if (ok_bits != 0xFFFFFFFFu || !next_ok) {
            const size_t first_bad = static_cast<size_t>(__builtin_ctzll(~static_cast<uint64_t>(ok_bits))) / 2;
            count = first_bad == 0 ? 0 : first_bad - 1;
        }
        // Where the set changes: the unit's set differs from the one before
        // it (for the first, the designation in force).
        const __m256i prev = _mm256_or_si256(_mm256_alignr_epi8(set, _mm256_permute2x128_si256(set, set, 0x08), 14),
                                             _mm256_and_si256(lane0, _mm256_set1_epi16(static_cast<short>(d))));
        const __m256i change = _mm256_andnot_si256(_mm256_cmpeq_epi16(set, prev), _mm256_set1_epi16(-1));
        // A unit's bytes in its 16-bit lane, in output order: the ASCII byte,
        // or the pair (cells hold the first byte high).
        const __m256i pairs = _mm256_shuffle_epi8(
            _mm256_and_si256(cells, _mm256_set1_epi16(0x7F7F)),
            _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11,
                             10, 13, 12, 15, 14));
        const __m256i bytes = _mm256_blendv_epi8(pairs, v, ascii);
        // 1 or 2 bytes, and where the set changes 3 (ASCII, JIS X 0208) or 4 (the planes) more.
        __m256i esc_len = _mm256_set1_epi16(static_cast<short>(RUN_ESCAPE_LEN));
        if (Planes) esc_len = _mm256_add_epi16(esc_len, _mm256_srli_epi16(set, 1));
        const __m256i len =
            _mm256_add_epi16(_mm256_add_epi16(_mm256_set1_epi16(1), _mm256_min_epu16(set, _mm256_set1_epi16(1))),
                             _mm256_and_si256(change, esc_len));
        _mm_store_si128(reinterpret_cast<__m128i *>(lens),
                        _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(len, len), 0x08)));
        _mm256_store_si256(reinterpret_cast<__m256i *>(sets), set);
        const __m128i b_half[2] = {_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1)};
        const __m128i c_half[2] = {_mm256_castsi256_si128(change), _mm256_extracti128_si256(change, 1)};
        const __m128i s_half[2] = {_mm256_castsi256_si128(set), _mm256_extracti128_si256(set, 1)};
        for (int q = 0; q < 4; ++q) {
            const __m128i b4 = q & 1 ? _mm_srli_si128(b_half[q >> 1], 8) : b_half[q >> 1];
            const __m128i c4 = q & 1 ? _mm_srli_si128(c_half[q >> 1], 8) : c_half[q >> 1];
            const __m128i s4 = q & 1 ? _mm_srli_si128(s_half[q >> 1], 8) : s_half[q >> 1];
            const __m256i ch = _mm256_cvtepu16_epi64(b4);
            const __m256i s64 = _mm256_cvtepu16_epi64(s4);
            __m256i esc = _mm256_blendv_epi8(esc_a, esc_j, _mm256_cmpeq_epi64(s64, _mm256_set1_epi64x(1)));
            __m256i shifted = _mm256_slli_epi64(ch, static_cast<int>(8 * RUN_ESCAPE_LEN));
            if (Planes) {
                const __m256i is_plane = _mm256_cmpgt_epi64(s64, _mm256_set1_epi64x(1));
                esc = _mm256_blendv_epi8(
                    esc, _mm256_blendv_epi8(esc_q, esc_p, _mm256_cmpeq_epi64(s64, _mm256_set1_epi64x(3))), is_plane);
                shifted = _mm256_blendv_epi8(shifted, _mm256_slli_epi64(ch, static_cast<int>(8 * RUN_ESCAPE_LEN + 8)),
                                             is_plane);
            }
            _mm256_store_si256(reinterpret_cast<__m256i *>(words + 4 * q),
                               _mm256_blendv_epi8(ch, _mm256_or_si256(shifted, esc), _mm256_cvtepi16_epi64(c4)));
        }
        return count;
    }

    // UTF-16 in fixed blocks of 16 units, whatever they hold: no block waits
    // for the one before it to tell where it starts. Each unit becomes an 8-byte
    // word (its escape sequence where the set changes, then its byte or pair) and
    // a length; the words are stored one after another, each moving the output on
    // by its length. A block whose units (or the unit after them) are not all
    // ones the runs take gives only the units before the one in front of the
    // first such, and ends the blocks.
    QEB_ENC_AVX2 static void blocks(const unsigned char **pp, const unsigned char *end, char **op, char *out_end,
                                    int32_t *dp) {
        const unsigned char *p = *pp;
        char *out = *op;
        int32_t d = *dp;
        alignas(32) uint64_t words[16];
        alignas(16) unsigned char lens[16];
        // A block writes at most 16 units of an escape sequence and a pair,
        // the last word 8 bytes wide.
        static_assert(RUN_CELL_OUT <= 8, "a unit's word holds its escape sequence and pair");
        while (static_cast<size_t>(end - p) >= 34 &&
               static_cast<size_t>(out_end - out) >= 16 * RUN_CELL_OUT + 3) {
            const __m256i v = load(p);
            const __m256i ascii = _mm256_andnot_si256(
                _mm256_or_si256(_mm256_cmpeq_epi16(v, _mm256_set1_epi16(ESC)),
                                _mm256_cmpeq_epi16(_mm256_or_si256(v, _mm256_set1_epi16(1)), _mm256_set1_epi16(SHIFT_OUT | 1))),
                _mm256_cmpeq_epi16(_mm256_min_epu16(v, _mm256_set1_epi16(0x7F)), v));
            const uint32_t ascii_bits = static_cast<uint32_t>(_mm256_movemask_epi8(ascii));
            const uint32_t next = utf16_reader<LittleEndian>::unit(p + 32);
            if (ascii_bits == 0xFFFFFFFFu && d == ICV_DESIGNATION_ASCII && next < 0x80) {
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
            alignas(32) uint16_t looked_up[16];
            for (size_t i = 0; i < 16; ++i)
                looked_up[i] = static_cast<uint16_t>(enc_cell_bmp(utf16_reader<LittleEndian>::unit(p + 2 * i)));
            const __m256i cells = _mm256_load_si256(reinterpret_cast<const __m256i *>(looked_up));
            // A unit's set as its designation (ASCII 0: its cell is 0).
            const __m256i set = _mm256_or_si256(
                _mm256_and_si256(_mm256_srli_epi16(cells, 14), _mm256_set1_epi16(2)),
                _mm256_and_si256(_mm256_srli_epi16(cells, 7), _mm256_set1_epi16(1)));
            alignas(32) uint16_t sets[16];
            const bool next_ok = run_cell(next, false) != 0;
            const size_t count =
                _mm256_testz_si256(set, _mm256_set1_epi16(2))
                    ? unit_words<false>(v, cells, set, ascii, next_ok, d, words, lens, sets)
                    : unit_words<true>(v, cells, set, ascii, next_ok, d, words, lens, sets);
            if (count == 16) {
                for (size_t i = 0; i < 16; ++i) {
                    memcpy(out, &words[i], 8);
                    out += lens[i];
                }
                d = sets[15];
                p += 32;
                continue;
            }
            for (size_t i = 0; i < count; ++i) {
                memcpy(out, &words[i], 8);
                out += lens[i];
            }
            if (count != 0) {
                d = sets[count - 1];
                p += 2 * count;
            }
            break;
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
        portable_runs<utf16_reader<LittleEndian>, utf16_blocks_avx2<LittleEndian>>(c, cd);
    else
        segment_runs_avx2<utf16_reader<LittleEndian>, utf16_steps_avx2<LittleEndian>>(c, cd);
}

QEB_ENC_AVX2 void encoder_runs_utf16_avx2(enc_cursors *c, icv_descriptor *cd) {
    cd->byte_order == 1 ? utf16_runs_avx2<true>(c, cd) : utf16_runs_avx2<false>(c, cd);
}

}  // namespace qeb
#endif
