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

    // Eight three-byte characters (24 bytes) as pairs at o (16 bytes); a bit
    // for each that is well-formed and JIS X 0208.
    QEB_ENC_AVX2 static uint32_t pairs8(const unsigned char *p, char *o) {
        const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(p + 12),
                                              reinterpret_cast<const __m128i *>(p));
        // Each character's three bytes in a 32-bit lane, lead byte lowest.
        const __m256i w = _mm256_shuffle_epi8(v, _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,
                                                                  -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10,
                                                                  11, -1));
        const __m256i form =
            _mm256_cmpeq_epi32(_mm256_and_si256(w, _mm256_set1_epi32(utf8_reader::three_byte_mask)),
                               _mm256_set1_epi32(utf8_reader::three_byte_form));
        const __m256i cp = _mm256_or_si256(
            _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(w, _mm256_set1_epi32(0x0F)), 12),
                            _mm256_srli_epi32(_mm256_and_si256(w, _mm256_set1_epi32(0x3F00)), 2)),
            _mm256_srli_epi32(_mm256_and_si256(w, _mm256_set1_epi32(0x3F0000)), 16));
        // Overlong forms fall below U+0800; surrogates have no cell. The
        // lookups go one by one: eight-lane gathers were slower.
        alignas(32) uint32_t at[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(at), cp);
        // Put together in registers: a load of what eight stores wrote would wait for them.
        const __m256i cells = _mm256_setr_epi32(
            static_cast<int>(enc_cell_bmp(at[0])), static_cast<int>(enc_cell_bmp(at[1])),
            static_cast<int>(enc_cell_bmp(at[2])), static_cast<int>(enc_cell_bmp(at[3])),
            static_cast<int>(enc_cell_bmp(at[4])), static_cast<int>(enc_cell_bmp(at[5])),
            static_cast<int>(enc_cell_bmp(at[6])), static_cast<int>(enc_cell_bmp(at[7])));
        const __m256i ok = _mm256_and_si256(
            _mm256_and_si256(form, _mm256_cmpgt_epi32(cp, _mm256_set1_epi32(0x7FF))),
            _mm256_cmpeq_epi32(_mm256_and_si256(cells, _mm256_set1_epi32(QEB_ENC_SET_MASK)),
                               _mm256_set1_epi32(QEB_ENC_SET_JISX0208)));
        const __m256i pairs = _mm256_shuffle_epi8(
            _mm256_and_si256(cells, _mm256_set1_epi32(0x7F7F)),
            _mm256_setr_epi8(1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1, 1, 0, 5, 4, 9, 8, 13, 12, -1,
                             -1, -1, -1, -1, -1, -1, -1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o),
                         _mm256_castsi256_si128(_mm256_permute4x64_epi64(pairs, 0x08)));
        return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(ok)));
    }

    QEB_ENC_AVX2 static size_t pair_step(const unsigned char *p, char *o) {
        const uint32_t m = pairs8(p, o);
        if (m != 0xFF) return static_cast<size_t>(__builtin_ctz(~m));
        return 8 + static_cast<size_t>(__builtin_ctz(~pairs8(p + 24, o + 16)));
    }
};

// While restoring, the SSE2 kernel's run loop.
QEB_ENC_AVX2 void encoder_runs_utf8_avx2(enc_cursors *c, icv_descriptor *cd, kernel_sets) {
    if (cd->behavior & ICV_RESTORE_MASK)
        encoder_runs_utf8_sse2(c, cd, kernel_sets{});
    else
        segment_runs_avx2<utf8_reader, utf8_steps_avx2, kernel_sets>(c, cd);
}

}  // namespace qeb
#endif
