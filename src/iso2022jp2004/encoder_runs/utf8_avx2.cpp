// SPDX-License-Identifier: MIT
// The encoder's runs over UTF-8 in AVX2, for CPUs that have it.
#include "iso2022jp2004/encoder_runs/runs.h"

#if defined(QEB_ENCODER_VECTOR_RUNS)
#include "iso2022jp2004/encoder_runs/avx2.h"

namespace qeb {

struct utf8_steps_avx2 {
    static const size_t min_in = 52;  // 16 three-byte characters, read as four 16-byte loads; 33 ASCII
    static const size_t ascii_in = 1, pair_in = 3;
    static const bool fixed_blocks = false;
    static const size_t ascii_block = 32, pair_block = 16;

    static bool ascii_first(const unsigned char *p) { return p[0] < 0x80; }
    // Whether the byte at p, which lies before the input's end, is ASCII.
    static bool ascii_at(const unsigned char *p) { return p[0] < 0x80; }

    // 32 bytes copied to o; how many lead that the runs may take.
    QEB_ENC_AVX2 static size_t ascii_step(const unsigned char *p, char *o) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), v);
        const uint64_t bad = static_cast<uint32_t>(_mm256_movemask_epi8(enc_ascii_bad_avx2(v)));
        return static_cast<size_t>(__builtin_ctzll(bad | 1ull << 32));
    }

    // ASCII the runs may take copied in 64-byte steps, up to max input and
    // max_out output bytes; the bytes copied.
    QEB_ENC_AVX2 static size_t ascii_blocks(const unsigned char *p, size_t max, char *o, size_t max_out) {
        if (max > max_out) max = max_out;
        size_t done = 0;
        while (done + 64 <= max) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + done));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + done + 32));
            const __m256i bad = _mm256_or_si256(enc_ascii_bad_avx2(a), enc_ascii_bad_avx2(b));
            if (_mm256_movemask_epi8(bad) != 0) break;
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + done), a);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + done + 32), b);
            done += 64;
        }
        return done;
    }

    // The constants of pairs8, read from memory: left to itself, the compiler
    // builds each anew from an immediate wherever it is used, three
    // instructions each time.
    struct pair_consts {
        alignas(32) int8_t order[32];
        alignas(32) int32_t form_mask[8], form[8], madd1[8], madd2[8], form_bits[8], low16[8], max_overlong[8],
            set_mask[8], pair_bits[8];
        alignas(32) int32_t want[4][8];  // each double-byte designation's set bits
        alignas(32) int8_t pair_order[32];
    };
    static const pair_consts pair_k;

    // Eight three-byte characters (24 bytes) as pairs at o (16 bytes); a bit
    // for each that is well-formed with a cell of the set (a designation).
    QEB_ENC_AVX2 static uint32_t pairs8(const unsigned char *p, char *o, int32_t set) {
        const pair_consts *k = &pair_k;
        __asm__("" : "+r"(k));
#define QEB_K(field) _mm256_load_si256(reinterpret_cast<const __m256i *>(k->field))
        const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(p + 12),
                                              reinterpret_cast<const __m128i *>(p));
        // Each character's three bytes in a 32-bit lane, lead byte lowest.
        const __m256i w = _mm256_shuffle_epi8(v, QEB_K(order));
        const __m256i form = _mm256_cmpeq_epi32(_mm256_and_si256(w, QEB_K(form_mask)), QEB_K(form));
        // The code point by two multiply-adds of the bytes as they stand:
        // (lead * 64 + second) * 64 + third, which is the code point plus what
        // the form's fixed bits add. Kept to sixteen bits, so that the runs'
        // cells, gathered, are in reach whatever the bytes are (each lane's
        // high half holds the next cell, which the masks below clear).
        const __m256i cp = _mm256_and_si256(
            _mm256_sub_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(w, QEB_K(madd1)), QEB_K(madd2)), QEB_K(form_bits)),
            QEB_K(low16));
        const __m256i cells = _mm256_i32gather_epi32(reinterpret_cast<const int *>(_qeb_enc_run_cells), cp, 2);
        // Overlong forms fall below U+0800; surrogates have no cell, and every
        // other cell a three-byte character has has set bits.
        const __m256i formed = _mm256_and_si256(form, _mm256_cmpgt_epi32(cp, QEB_K(max_overlong)));
        const __m256i bits = _mm256_and_si256(cells, QEB_K(set_mask));
        const __m256i ok = _mm256_and_si256(formed, _mm256_cmpeq_epi32(bits, QEB_K(want[set])));
        const __m256i pairs = _mm256_shuffle_epi8(_mm256_and_si256(cells, QEB_K(pair_bits)), QEB_K(pair_order));
#undef QEB_K
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o),
                         _mm256_castsi256_si128(_mm256_permute4x64_epi64(pairs, 0x08)));
        return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(ok)));
    }

    // Up to 16 three-byte characters of the set (a designation) as pairs at
    // o; how many lead.
    QEB_ENC_AVX2 static size_t pairs16(const unsigned char *p, char *o, int32_t set) {
        const uint32_t m = pairs8(p, o, set);
        if (m != 0xFF) return static_cast<size_t>(__builtin_ctz(~m));
        return 8 + static_cast<size_t>(__builtin_ctz(~pairs8(p + 24, o + 16, set)));
    }

    QEB_ENC_AVX2 static size_t pair_step(const unsigned char *p, char *o) {
        return pairs16(p, o, ICV_DESIGNATION_JISX0208);
    }

    // Three-byte characters of the plane of the one at *pp, behind its escape
    // sequence, each once the one after it is one the runs take; false when
    // none goes.
    QEB_ENC_AVX2 static bool plane_step(const unsigned char **pp, const unsigned char *end, char **op, int32_t *dp) {
        const unsigned char *p = *pp;
        uint32_t w, cp;
        memcpy(&w, p, 4);
        if (!utf8_reader::three_bytes(w, &cp)) return false;
        const int32_t set = run_set_designation(_qeb_enc_run_cells[cp] & QEB_ENC_SET_MASK);
        if (set == ICV_DESIGNATION_ASCII) return false;  // no cell
        char *o = *op;
        if (*dp != set) {
            memcpy(o, &run_escape_words[set], 4);
            o += run_escape_lens[set];
        }
        size_t k = pairs16(p, o, set);
        if (k == 16) {
            k = p[48] < 0x80 ? 16 : 15;
        } else {
            int n = 0;
            if (run_cell_bmp<jisx0213_sets>(utf8_reader::next(p + 3 * k, end, &n)) == 0 || n == 0) --k;
        }
        if (k == 0) return false;
        *pp = p + 3 * k;
        *op = o + 2 * k;
        *dp = set;
        return true;
    }
};

#define QEB_ENC_EIGHT(v) {v, v, v, v, v, v, v, v}
alignas(32) const utf8_steps_avx2::pair_consts utf8_steps_avx2::pair_k = {
    {0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1},
    QEB_ENC_EIGHT(static_cast<int32_t>(utf8_reader::three_byte_mask)),
    QEB_ENC_EIGHT(static_cast<int32_t>(utf8_reader::three_byte_form)),
    QEB_ENC_EIGHT(0x00010140),
    QEB_ENC_EIGHT(0x00010040),
    QEB_ENC_EIGHT(((0xE0 * 64 + 0x80) * 64) + 0x80),
    QEB_ENC_EIGHT(0xFFFF),
    QEB_ENC_EIGHT(0x7FF),
    QEB_ENC_EIGHT(static_cast<int32_t>(QEB_ENC_SET_MASK)),
    QEB_ENC_EIGHT(0x7F7F),
    {QEB_ENC_EIGHT(-1), QEB_ENC_EIGHT(static_cast<int32_t>(QEB_ENC_SET_JISX0208)),
     QEB_ENC_EIGHT(static_cast<int32_t>(QEB_ENC_SET_PLANE1)), QEB_ENC_EIGHT(static_cast<int32_t>(QEB_ENC_SET_PLANE2))},
    {1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1, 1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1},
};
#undef QEB_ENC_EIGHT

// While restoring, the SSE2 kernel's run loop.
QEB_ENC_AVX2 void encoder_runs_utf8_avx2(enc_cursors *c, icv_descriptor *cd, kernel_sets) {
    if (cd->behavior & ICV_RESTORE_MASK)
        encoder_runs_utf8_sse2(c, cd, kernel_sets{});
    else
        segment_runs_avx2<utf8_reader, utf8_steps_avx2, kernel_sets>(c, cd);
}

}  // namespace qeb
#endif
