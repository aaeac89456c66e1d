/*
 * ISO-2022-JP-2004 to UTF-16 (little-endian, with byte-order mark).
 *
 * The decoder's state is the designation in the descriptor. Each pass of the
 * loop takes one unit (a character or an escape sequence), writes its code
 * points and commits the caller's cursors; a unit that fails commits nothing
 * and puts back bom_written and nonident_count, so a retry with more input or
 * more room produces exactly what a single call would have.
 */
#include <errno.h>
#include <string.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "qeb_iconv_common.h"
#include "qeb_internal.h"
#include "tables.h"

extern "C" {
const int32_t _lib_version = 1;
}

namespace {

const unsigned char ESC = 0x1B;

// The loop's working copies of the caller's four cursors.
struct cursors {
    const char *in;
    size_t inleft;
    char *out;
    size_t outleft;
};

// Results of one unit.
enum unit_result { UNIT_DONE, UNIT_FAILED };

inline void store16(unsigned char *p, uint32_t unit, bool little_endian) {
    if (little_endian) {
        p[0] = static_cast<unsigned char>(unit);
        p[1] = static_cast<unsigned char>(unit >> 8);
    } else {
        p[0] = static_cast<unsigned char>(unit >> 8);
        p[1] = static_cast<unsigned char>(unit);
    }
}

// Every code point outside the bulk runs is stored here. On E2BIG the bytes that
// fitted stay stored beyond the caller's position; they are not output.
inline int64_t write_unicode(uint32_t cp, char **outbuf, size_t *outleft, icv_descriptor *cd) {
    const bool le = cd->byte_order == 1;
    unsigned char bytes[6];
    size_t n = 0;
    if (!cd->bom_written) {
        store16(bytes, 0xFEFF, le);
        n = 2;
    }
    if (cp > 0xFFFF) {
        const uint32_t v = cp - 0x10000;
        store16(bytes + n, 0xD800 + (v >> 10), le);
        store16(bytes + n + 2, 0xDC00 + (v & 0x3FF), le);
        n += 4;
    } else {
        store16(bytes + n, cp, le);
        n += 2;
    }
    if (*outleft < n) {
        memcpy(*outbuf, bytes, *outleft);
        errno = E2BIG;
        return -1;
    }
    memcpy(*outbuf, bytes, n);
    *outbuf += n;
    *outleft -= n;
    cd->bom_written = 1;
    if (cp == 0xFFFD) ++cd->nonident_count;
    return static_cast<int64_t>(n);
}

uint32_t _qeb_lookup_x0213_nonbmp(uint32_t key, uint32_t high_surrogate) {
    const uint16_t k = static_cast<uint16_t>(key);
    for (const qeb_nonbmp_entry *e = _qeb_x0213_nonbmp_tbl; e->key != 0; ++e) {
        if (e->high_surrogate < high_surrogate) continue;
        if (e->high_surrogate > high_surrogate) return 0;
        if (e->key == k) return e->ucs4;
    }
    return 0;
}

uint32_t _qeb_lookup_x0213_compose(uint32_t key, uint32_t *second) {
    const uint16_t k = static_cast<uint16_t>(key);
    for (const qeb_compose_entry *e = _qeb_x0213_compose_tbl; e->key != 0; ++e) {
        if (e->key == k) {
            *second = e->ucs4_second;
            return e->ucs4_first;
        }
    }
    return 0;
}

inline unsigned char take_byte(cursors *c) {
    const unsigned char b = static_cast<unsigned char>(*c->in);
    ++c->in;
    --c->inleft;
    return b;
}

inline void history_feed(icv_descriptor *cd, unsigned char b) { __putbuf(cd->esc_history, b); }

unit_result illegal_point(cursors *c, icv_descriptor *cd, int32_t n) {
    if (cd->behavior & ICV_ILLEGAL_MASK) {
        if (__icv_illegal(&c->in, &c->inleft, &c->out, &c->outleft, cd, n) == -1)
            return UNIT_FAILED;
        return UNIT_DONE;
    }
    errno = EILSEQ;
    return UNIT_FAILED;
}

// The input ended inside a sequence. Replacing it consumes the rest of the input.
unit_result truncation_point(cursors *c, icv_descriptor *cd) {
    if (cd->behavior & ICV_REPLACE_INVALID) {
        if (__icv_invalid(&c->in, &c->out, &c->outleft, cd) == -1) return UNIT_FAILED;
        c->inleft = 0;
        return UNIT_DONE;
    }
    errno = EINVAL;
    return UNIT_FAILED;
}

inline unit_result write_point(cursors *c, icv_descriptor *cd, uint32_t cp, int32_t n) {
    if (cp == 0xFFFD && (cd->behavior & ICV_NONIDENT_MASK)) {
        if (__icv_non_identical(&c->in, &c->out, &c->outleft, cd, n) == -1) return UNIT_FAILED;
        return UNIT_DONE;
    }
    if (write_unicode(cp, &c->out, &c->outleft, cd) == -1) return UNIT_FAILED;
    return UNIT_DONE;
}

unit_result double_byte(cursors *c, icv_descriptor *cd, int32_t designation, uint32_t b1,
                        uint32_t b2) {
    const uint32_t index = (b1 - 0x21) * 94 + (b2 - 0x21);
    if (designation == ICV_DESIGNATION_PLANE1) {
        const uint32_t cell = _qeb_tbl_jisx0208_to_ucs2[index];
        const uint32_t key = qeb_key_plane1(b1, b2);
        if (qeb_cell_is_nonbmp(cell))
            return write_point(c, cd, _qeb_lookup_x0213_nonbmp(key, cell), 2);
        if (cell == QEB_CELL_COMPOSED) {
            uint32_t second = 0;
            const uint32_t first = _qeb_lookup_x0213_compose(key, &second);
            if (write_point(c, cd, first, 2) == UNIT_FAILED) return UNIT_FAILED;
            return write_point(c, cd, second, 2);
        }
        return write_point(c, cd, cell, 2);
    }
    const uint32_t cell = _qeb_tbl_jisx0213p2_to_ucs2[index];
    if (qeb_cell_is_nonbmp(cell))
        return write_point(c, cd, _qeb_lookup_x0213_nonbmp(qeb_key_plane2(b1, b2), cell), 2);
    return write_point(c, cd, cell, 2);
}

// ESC has been taken; designation changes only once a whole sequence is read.
unit_result escape_sequence(cursors *c, icv_descriptor *cd) {
    if (c->inleft == 0) return truncation_point(c, cd);
    const unsigned char b1 = take_byte(c);
    history_feed(cd, b1);
    if (b1 == '$') {
        if (c->inleft == 0) return truncation_point(c, cd);
        const unsigned char b2 = take_byte(c);
        history_feed(cd, b2);
        if (b2 == '(') {
            if (c->inleft == 0) return truncation_point(c, cd);
            const unsigned char b3 = take_byte(c);
            history_feed(cd, b3);
            if (b3 == 'O' || b3 == 'Q') {
                cd->designation = ICV_DESIGNATION_PLANE1;
                return UNIT_DONE;
            }
            if (b3 == 'P') {
                cd->designation = ICV_DESIGNATION_PLANE2;
                return UNIT_DONE;
            }
            return illegal_point(c, cd, 4);
        }
        if (b2 == 'B') {
            cd->designation = ICV_DESIGNATION_PLANE1;
            return UNIT_DONE;
        }
        return illegal_point(c, cd, 3);
    }
    if (b1 == '(') {
        if (c->inleft == 0) return truncation_point(c, cd);
        const unsigned char b2 = take_byte(c);
        history_feed(cd, b2);
        if (b2 == 'B') {
            cd->designation = ICV_DESIGNATION_ASCII;
            return UNIT_DONE;
        }
        return illegal_point(c, cd, 3);
    }
    return illegal_point(c, cd, 2);
}

inline bool in_double_byte_range(unsigned char b) { return b >= 0x21 && b <= 0x7E; }

unit_result one_unit(cursors *c, icv_descriptor *cd) {
    const unsigned char b = take_byte(c);
    history_feed(cd, b);
    if (b == ESC) return escape_sequence(c, cd);

    if (cd->designation == ICV_DESIGNATION_ASCII) {
        if (b == 0x0E || b == 0x0F || b >= 0x80) return illegal_point(c, cd, 1);
        if ((cd->behavior & ICV_RESTORE_MASK) && c->inleft >= 5 && (b == 'I' || b == 'N')) {
            const int64_t r = __restore_hex_ascii(&c->in, &c->inleft, &c->out, &c->outleft, cd);
            if (r == 1) return UNIT_DONE;
            if (r == -1) return UNIT_FAILED;
        }
        return write_point(c, cd, _qeb_tbl_jisx0201roman_to_ucs2[b], 1);
    }

    if (!in_double_byte_range(b)) return illegal_point(c, cd, 1);
    if (c->inleft == 0) return truncation_point(c, cd);
    const unsigned char b2 = take_byte(c);  // the second byte never feeds the history
    if (!in_double_byte_range(b2)) return illegal_point(c, cd, 2);
    return double_byte(c, cd, cd->designation, b, b2);
}

// Bulk runs. The history is read only by a replay in front of a hex notation,
// so runs keep it only when a hex disposition is chosen; then they push each
// unit's first byte as the unit loop does (only the last eight can matter).
inline bool run_needs_history(const icv_descriptor *cd) {
    return (cd->behavior & (ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX)) != 0;
}

inline void feed_run_history(icv_esc_history *h, const unsigned char *first, size_t count,
                             size_t stride) {
    const size_t skip = count > 8 ? count - 8 : 0;
    for (size_t i = skip; i < count; ++i) __putbuf(h, first[i * stride]);
}

// Bytes that end an ASCII run: escape sequences, illegal bytes, and the letters
// that may start a hex notation while restoration is on.
template <bool restoring>
inline bool ascii_run_byte(unsigned char b) {
    if (b >= 0x80 || b == 0x0E || b == 0x0F || b == ESC) return false;
    return !(restoring && (b == 'I' || b == 'N'));
}

#if defined(__SSE2__)
// The vector constants of the SSE2 steps (an AVX2 twin comes with the
// escape-driven runs).
struct isa_sse2 {
    __m128i esc, bit0, shift_lo;
};

// The empty asm makes the constants opaque values, kept in registers: left as
// constants, they are rebuilt at every change of run.
inline void init_constants(isa_sse2 *k) {
    k->esc = _mm_set1_epi8(ESC);
    k->bit0 = _mm_set1_epi8(1);
    k->shift_lo = _mm_set1_epi8(0x0E);
    __asm__("" : "+x"(k->esc), "+x"(k->bit0), "+x"(k->shift_lo));
}

// Sixteen ASCII bytes widened to 32 output bytes; returns a mask of the bytes
// that end the run. All 32 bytes are stored; those past the run are not
// committed.
template <bool restoring, bool stop_at_esc = true>
inline unsigned ascii_block(const isa_sse2 &k, const unsigned char *in, unsigned char *out) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    // 0x0E and 0x0F are the bytes whose value with bit 0 cleared is 0x0E;
    // bytes from 0x80 carry their own top bit into the mask.
    __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(_mm_andnot_si128(k.bit0, v), k.shift_lo), v);
    if (stop_at_esc) stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, k.esc));
    if (restoring)
        stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('I')),
                                               _mm_cmpeq_epi8(v, _mm_set1_epi8('N'))));
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), _mm_unpackhi_epi8(v, zero));
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#endif

// ASCII bytes from in, at most limit of them; returns how many were written.
// Most runs in real text are shorter than 32 bytes, so a run is taken 32 bytes
// to a branch: its end is then mostly in the first step, which predicts well.
template <bool restoring>
inline size_t ascii_span(const unsigned char *in, unsigned char *out, size_t limit) {
    size_t n = 0;
#if defined(__SSE2__)
    isa_sse2 k;
    init_constants(&k);
    while (n + 32 <= limit) {
        const unsigned mask = ascii_block<restoring>(k, in + n, out + 2 * n) |
                              ascii_block<restoring>(k, in + n + 16, out + 2 * n + 32) << 16;
        if (mask != 0) return n + static_cast<size_t>(__builtin_ctz(mask));
        n += 32;
    }
    if (n + 16 <= limit) {
        const unsigned mask = ascii_block<restoring>(k, in + n, out + 2 * n);
        if (mask != 0) return n + static_cast<size_t>(__builtin_ctz(mask));
        n += 16;
    }
#endif
    while (n < limit && ascii_run_byte<restoring>(in[n])) {
        out[2 * n] = in[n];
        out[2 * n + 1] = 0;
        ++n;
    }
    return n;
}

// The run tables are indexed by a pair loaded as a little-endian value, and runs
// store code units in host order: they serve little-endian hosts only.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool runs_supported = true;
#else
constexpr bool runs_supported = false;
#endif

inline uint16_t load16(const unsigned char *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

#if defined(__SSE2__)
// Eight pairs through the run table at once. Two half-vectors keep the chain of
// inserts short.
inline __m128i pair_lookups(const unsigned char *in, const uint16_t *table) {
    __m128i lo = _mm_cvtsi32_si128(table[load16(in)]);
    __m128i hi = _mm_cvtsi32_si128(table[load16(in + 8)]);
    lo = _mm_insert_epi16(lo, table[load16(in + 2)], 1);
    hi = _mm_insert_epi16(hi, table[load16(in + 10)], 1);
    lo = _mm_insert_epi16(lo, table[load16(in + 4)], 2);
    hi = _mm_insert_epi16(hi, table[load16(in + 12)], 2);
    lo = _mm_insert_epi16(lo, table[load16(in + 6)], 3);
    hi = _mm_insert_epi16(hi, table[load16(in + 14)], 3);
    return _mm_unpacklo_epi64(lo, hi);
}

// The eight pairs stored; returns a mask, two bits a pair, of the pairs that end
// the run. All 16 output bytes are stored; those past the run are not committed.
inline unsigned pair_block(const unsigned char *in, unsigned char *out, const uint16_t *table) {
    const __m128i units = pair_lookups(in, table);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), units);
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(units, _mm_setzero_si128())));
}
#endif

// Plain pairs from in, at most pairs of them; returns how many bytes were read
// (as many were written). The run table is 0 for every pair that ends a run,
// 8-bit bytes included, so a pair needs no test of its own. As with ASCII, 16
// pairs go to a branch.
inline size_t pair_span(const unsigned char *in, unsigned char *out, size_t pairs,
                        const uint16_t *table) {
    size_t n = 0;
    const size_t bytes = 2 * pairs;
#if defined(__SSE2__)
    // The branch, not the mask, moves n on, so the next step's loads need not
    // wait for this step's lookups.
    while (n + 32 <= bytes) {
        const unsigned mask =
            pair_block(in + n, out + n, table) | pair_block(in + n + 16, out + n + 16, table) << 16;
        if (mask != 0) return n + static_cast<size_t>(__builtin_ctz(mask));
        n += 32;
    }
    if (n + 16 <= bytes) {
        const unsigned mask = pair_block(in + n, out + n, table);
        if (mask != 0) return n + static_cast<size_t>(__builtin_ctz(mask));
        n += 16;
    }
#endif
    for (; n < bytes; n += 2) {
        const uint16_t u = table[load16(in + n)];
        if (u == 0) break;
        memcpy(out + n, &u, 2);  // runs are entered only for little-endian output
    }
    return n;
}

// The pair at in, when it is a supplementary character, stored as its surrogate
// pair (four bytes); false for any other pair.
inline bool supplementary_pair(const unsigned char *in, unsigned char *out, bool plane1) {
    const uint32_t b1 = in[0] - 0x21u, b2 = in[1] - 0x21u;
    if (b1 >= 94 || b2 >= 94) return false;
    const uint32_t index = b1 * 94 + b2;
    const uint32_t high = (plane1 ? _qeb_tbl_jisx0208_to_ucs2 : _qeb_tbl_jisx0213p2_to_ucs2)[index];
    if (!qeb_cell_is_nonbmp(high)) return false;
    store16(out, high, true);
    store16(out + 2, (plane1 ? _qeb_run_low_plane1 : _qeb_run_low_plane2)[index], true);
    return true;
}

// Accepted escape sequences are ESC ( B, ESC $ B and ESC $ ( O/P/Q; returns the
// length of the one at in (0 for none) and its designation.
inline size_t accepted_escape(const unsigned char *in, size_t avail, int32_t *designation) {
    if (avail < 4) {
        // Too short for a four-byte sequence: compare byte by byte.
        if (avail < 3 || in[0] != ESC || in[2] != 'B' || (in[1] != '(' && in[1] != '$')) return 0;
        *designation = in[1] == '(' ? ICV_DESIGNATION_ASCII : ICV_DESIGNATION_PLANE1;
        return 3;
    }
    uint32_t x;
    memcpy(&x, in, 4);
    switch (x & 0xFFFFFF) {
    case 0x42281B:  // ESC ( B
        *designation = ICV_DESIGNATION_ASCII;
        return 3;
    case 0x42241B:  // ESC $ B
        *designation = ICV_DESIGNATION_PLANE1;
        return 3;
    case 0x28241B:  // ESC $ (
        if ((x >> 24) == 'Q' || (x >> 24) == 'O') {
            *designation = ICV_DESIGNATION_PLANE1;
            return 4;
        }
        if ((x >> 24) == 'P') {
            *designation = ICV_DESIGNATION_PLANE2;
            return 4;
        }
        return 0;
    default:
        return 0;
    }
}

#if defined(__SSE2__)
// Escape-driven runs. In real text a designation changes every few dozen bytes,
// and a run loop that finds its own end mispredicts that branch at almost every
// run. Here the ends come from a bit mask of the ESC bytes ahead, so finding the
// next run costs a bit scan; each run is converted 32 bytes to a step, which
// most runs fit in, and only a byte the run may not hold takes a branch that is
// seldom taken. Lookups then feed no address of a later step.
//
// The steps come in two instruction sets, picked once per process: SSE2, which
// every x86-64 has, and AVX2.
constexpr size_t ESC_WINDOW = 64;
// Room the escape-driven loop leaves before the end: a run's last step reads up
// to 31 bytes past the ESC that ends it, and an escape is read four bytes at once.
constexpr size_t ESC_LOOKAHEAD = 64;

// The AVX2 twin of isa_sse2.
struct isa_avx2 {
    __m256i esc, bit0, shift_lo, zero;
};

inline uint64_t esc_bits(const isa_sse2 &k, const unsigned char *p) {
    uint64_t bits = 0;
    for (size_t i = 0; i < ESC_WINDOW; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        bits |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, k.esc))))
                << i;
    }
    return bits;
}

// 32 ASCII bytes to 64 output bytes; the mask of the bytes other than ESC that
// end the run (the window masks already end it at its ESC).
inline uint32_t ascii_step(const isa_sse2 &k, const unsigned char *in, unsigned char *out) {
    return ascii_block<false, false>(k, in, out) | ascii_block<false, false>(k, in + 16, out + 32) << 16;
}

// 16 pairs to 32 output bytes; the mask, two bits a pair, of pairs that end the run.
inline uint32_t pair_step(const isa_sse2 &, const unsigned char *in, unsigned char *out,
                          const uint16_t *table) {
    return pair_block(in, out, table) | pair_block(in + 16, out + 16, table) << 16;
}

// The first n bits of a step's mask (n at most 32).
inline uint32_t low_bits(const isa_sse2 &, uint32_t mask, size_t n) {
    return mask & static_cast<uint32_t>((uint64_t{1} << n) - 1);
}

#define QEB_AVX2 __attribute__((target("avx2,bmi,bmi2")))

QEB_AVX2 inline uint32_t low_bits(const isa_avx2 &, uint32_t mask, size_t n) {
    return _bzhi_u32(mask, static_cast<unsigned>(n));
}

QEB_AVX2 inline void init_constants(isa_avx2 *k) {
    k->esc = _mm256_set1_epi8(ESC);
    k->bit0 = _mm256_set1_epi8(1);
    k->shift_lo = _mm256_set1_epi8(0x0E);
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
    return static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi16(units, k.zero)));
}

#define QEB_ALWAYS_INLINE __attribute__((always_inline)) inline

// Large conversions leave the caches; the hardware's prefetchers alone leave
// the runs waiting for lines of input and, above all, of output. Each input
// line is prefetched as its window is scanned; output, once an ASCII run.
// Prefetches never fault, so they may point past either end.
constexpr size_t PREFETCH_DISTANCE = 2048;

QEB_ALWAYS_INLINE void prefetch_output(const unsigned char *out) {
    __builtin_prefetch(out + PREFETCH_DISTANCE, 1);
}

// The run from in to stop (an ESC), of pairs or of ASCII bytes. Returns false,
// with in at the byte, when something before stop ends the run; a pair cut by
// stop does too.
template <class isa, bool pairs>
QEB_ALWAYS_INLINE bool run_to(const isa &k, const unsigned char *&in, unsigned char *&out,
                              const unsigned char *stop, const uint16_t *table) {
    constexpr size_t out_per_in = pairs ? 1 : 2;
    size_t left = static_cast<size_t>(stop - in);
    uint32_t stops;
    for (;;) {
        stops = pairs ? pair_step(k, in, out, table) : ascii_step(k, in, out);
        if (__builtin_expect(left <= 32, 1)) break;
        if (__builtin_expect(stops != 0, 0)) goto ended;
        in += 32;
        out += 32 * out_per_in;
        left -= 32;
        if (!pairs) prefetch_output(out);  // a long ASCII run's output line
    }
    // Only the first left bytes of the last step belong to the run.
    stops = low_bits(k, stops, left);
    if (__builtin_expect(stops == 0, 1)) {
        in = stop;
        out += left * out_per_in;
        return true;
    }
ended:
    const size_t first = static_cast<unsigned>(__builtin_ctz(stops));
    in += first;
    out += first * out_per_in;
    return false;
}

// The end of the run at in: the next ESC from the window masks, or a cut where a
// long run has been scanned far enough ahead (a multiple of 32 bytes from in, so
// no pair is split, and never an ESC; the scan then does not run out of the
// cache before the run is converted). False once the next window would reach into the lookahead.
template <class isa>
QEB_ALWAYS_INLINE bool next_esc(const isa &k, const unsigned char *in, const unsigned char *&window,
                                uint64_t &escs, const unsigned char *last_window,
                                const unsigned char **stop) {
    while (__builtin_expect(escs == 0, 0)) {
        window += ESC_WINDOW;
        if (__builtin_expect(window > last_window, 0)) return false;
        escs = esc_bits(k, window);
        __builtin_prefetch(window + PREFETCH_DISTANCE, 0);
        // After an escape at a window's end, in can lie past the window start.
        // The cut lies before the window, whose first byte may be an ESC that
        // would then be taken without its bit being cleared.
        const ptrdiff_t ahead = window - in;
        if (__builtin_expect(ahead >= static_cast<ptrdiff_t>(4 * ESC_WINDOW), 0)) {
            *stop = in + ((ahead - 1) & ~ptrdiff_t{31});
            return true;
        }
    }
    *stop = window + static_cast<unsigned>(__builtin_ctzll(escs));
    escs &= escs - 1;
    // Every ESC before in has been taken; should one be left, the careful runs
    // take over rather than a run of negative length.
    return __builtin_expect(*stop >= in, 1);
}

inline uint32_t load24(const unsigned char *p) {
    uint32_t x;
    memcpy(&x, p, 4);
    return x & 0xFFFFFF;
}

// Where the runs are. The loop works on copies: a store through out may alias
// anything, so cursors left in memory would be reloaded after every step.
struct run_cursors {
    const unsigned char *in;
    unsigned char *out;
    int32_t designation;
};

// Runs and accepted escapes while a whole window and its lookahead lie before
// end; stops, cursors at a unit boundary, at anything else. Each kind of run
// tests first for the escape that usually ends it: text goes back and forth
// between ASCII and JIS X 0208.
template <class isa>
QEB_ALWAYS_INLINE void escape_driven_loop(run_cursors *rc, const unsigned char *end) {
    const unsigned char *in = rc->in;
    unsigned char *out = rc->out;
    if (static_cast<size_t>(end - in) < ESC_WINDOW + ESC_LOOKAHEAD) return;
    const unsigned char *const last_window = end - ESC_WINDOW - ESC_LOOKAHEAD;
    isa k;
    init_constants(&k);
    const unsigned char *window = in;
    uint64_t escs = esc_bits(k, window);
    const unsigned char *stop;
    const uint16_t *table;
    int32_t d = rc->designation;
    if (d != ICV_DESIGNATION_ASCII) goto pairs;
ascii:
    prefetch_output(out);  // once for an ASCII run and the pairs that follow it
    if (!next_esc(k, in, window, escs, last_window, &stop) || !run_to<isa, false>(k, in, out, stop, nullptr))
        goto done;
    if (__builtin_expect(load24(in) == 0x42241B, 1)) {  // ESC $ B
        in += 3;
        d = ICV_DESIGNATION_PLANE1;
        table = _qeb_run_tbl_plane1;
        goto pair_run;
    }
    goto other_escape;
pairs:
    table = d == ICV_DESIGNATION_PLANE1 ? _qeb_run_tbl_plane1 : _qeb_run_tbl_plane2;
pair_run:
    if (!next_esc(k, in, window, escs, last_window, &stop)) goto done;
    // A supplementary character holds a run up only for its surrogate pair,
    // which keeps to the output bound (four bytes for two).
    while (!run_to<isa, true>(k, in, out, stop, table)) {
        if (stop - in < 2 || !supplementary_pair(in, out, d == ICV_DESIGNATION_PLANE1)) goto done;
        in += 2;
        out += 4;
    }
    if (__builtin_expect(load24(in) == 0x42281B, 1)) {  // ESC ( B
        in += 3;
        d = ICV_DESIGNATION_ASCII;
        goto ascii;
    }
other_escape: {
    // A long run cut short goes on.
    if (*in != ESC) {
        if (d == ICV_DESIGNATION_ASCII) goto ascii;
        goto pair_run;
    }
    const size_t len = accepted_escape(in, 4, &d);
    if (len == 0) goto done;
    in += len;
    if (d == ICV_DESIGNATION_ASCII) goto ascii;
    goto pairs;
}
done:
    rc->in = in;
    rc->out = out;
    rc->designation = d;
}

void escape_driven_runs_sse2(run_cursors *rc, const unsigned char *end) {
    escape_driven_loop<isa_sse2>(rc, end);
}

QEB_AVX2 void escape_driven_runs_avx2(run_cursors *rc, const unsigned char *end) {
    escape_driven_loop<isa_avx2>(rc, end);
}

bool avx2_usable() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
}

int g_run_isa = avx2_usable() ? QEB_RUN_ISA_AVX2 : QEB_RUN_ISA_SSE2;

inline void escape_driven_runs(const unsigned char *&in, unsigned char *&out,
                               const unsigned char *end, int32_t *designation) {
    run_cursors rc = {in, out, *designation};
    if (g_run_isa == QEB_RUN_ISA_AVX2)
        escape_driven_runs_avx2(&rc, end);
    else
        escape_driven_runs_sse2(&rc, end);
    in = rc.in;
    out = rc.out;
    *designation = rc.designation;
}
#endif

// Runs of plain characters, supplementary characters and accepted escape
// sequences, until something needs the unit loop. None of them can fail, write
// U+FFFD or reach a disposition, so stopping anywhere leaves what the unit loop
// would have committed.
template <bool keep_history, bool restoring>
void bulk_runs(cursors *c, icv_descriptor *cd) {
    const unsigned char *in = reinterpret_cast<const unsigned char *>(c->in);
    unsigned char *out = reinterpret_cast<unsigned char *>(c->out);
    // A run writes at most two bytes for each byte it reads, so ending the runs
    // at half the output room lets no step check the output.
    const size_t out_half = c->outleft / 2;
    const unsigned char *const end = in + (c->inleft < out_half ? c->inleft : out_half);
    int32_t designation = cd->designation;
    icv_esc_history *const history = cd->esc_history;
#if defined(__SSE2__)
    constexpr bool escape_driven = !keep_history && !restoring;
#else
    constexpr bool escape_driven = false;
#endif

runs:
#if defined(__SSE2__)
    if (escape_driven) escape_driven_runs(in, out, end, &designation);
#endif
    if (designation != ICV_DESIGNATION_ASCII) goto pairs;
ascii: {
    const size_t n = ascii_span<restoring>(in, out, static_cast<size_t>(end - in));
    if (keep_history && n != 0) feed_run_history(history, in, n, 1);
    in += n;
    out += 2 * n;
    goto escape;
}
pairs: {
    const bool plane1 = designation == ICV_DESIGNATION_PLANE1;
    const uint16_t *const table = plane1 ? _qeb_run_tbl_plane1 : _qeb_run_tbl_plane2;
    for (;;) {
        const size_t n = pair_span(in, out, static_cast<size_t>(end - in) / 2, table);
        if (keep_history && n != 0) feed_run_history(history, in, n / 2, 2);
        in += n;
        out += n;
        // A supplementary character: its surrogate pair, and the run goes on.
        if (end - in < 2 || !supplementary_pair(in, out, plane1)) break;
        if (keep_history) __putbuf(history, in[0]);
        in += 2;
        out += 4;
    }
}
escape: {
    const size_t len = accepted_escape(in, static_cast<size_t>(end - in), &designation);
    if (len != 0) {
        if (keep_history)
            for (size_t i = 0; i < len; ++i) __putbuf(history, in[i]);
        in += len;
        if (escape_driven) goto runs;
        if (designation == ICV_DESIGNATION_ASCII) goto ascii;
        goto pairs;
    }
}
    cd->designation = designation;
    c->inleft -= static_cast<size_t>(reinterpret_cast<const char *>(in) - c->in);
    c->in = reinterpret_cast<const char *>(in);
    c->outleft -= static_cast<size_t>(reinterpret_cast<char *>(out) - c->out);
    c->out = reinterpret_cast<char *>(out);
}

void bulk_units(cursors *c, icv_descriptor *cd) {
    const bool restoring = (cd->behavior & ICV_RESTORE_MASK) != 0;
    if (run_needs_history(cd))
        restoring ? bulk_runs<true, true>(c, cd) : bulk_runs<true, false>(c, cd);
    else
        restoring ? bulk_runs<false, true>(c, cd) : bulk_runs<false, false>(c, cd);
}

inline void commit(const cursors &c, const char **inbuf, size_t *inleft, char **outbuf,
                   size_t *outleft) {
    *inbuf = c.in;
    *inleft = c.inleft;
    *outbuf = c.out;
    *outleft = c.outleft;
}

inline void reset_call(icv_descriptor *cd) {
    cd->designation = ICV_DESIGNATION_ASCII;
    _icv_reset_unicode(cd);
}

// One conversion call. With bulk runs, runs of plain characters are converted
// between units; a run is entered only once the mark is written and stops
// before anything that could reach a disposition, a restoration, an escape
// sequence it does not accept, or the end of the input or output, so every
// observable result is the one the unit-at-a-time loop gives.
template <bool bulk>
size_t convert_call(icv_descriptor *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                    size_t *outbytesleft) {
    if (inbuf == nullptr || *inbuf == nullptr) {
        reset_call(cd);
        return 0;
    }
    cursors c = {*inbuf, *inbytesleft, *outbuf, *outbytesleft};
    icv_esc_history history;
    __clearbuf(&history);
    cd->esc_history = &history;

    size_t result = cd->nonident_count;
    while (c.inleft != 0) {
        if (bulk && runs_supported && cd->bom_written && cd->byte_order == 1) {
            bulk_units(&c, cd);
            commit(c, inbuf, inbytesleft, outbuf, outbytesleft);
            if (c.inleft == 0) break;
        }
        const int32_t bom_before = cd->bom_written;
        const uint64_t count_before = cd->nonident_count;
        if (one_unit(&c, cd) == UNIT_FAILED) {
            cd->bom_written = bom_before;
            cd->nonident_count = count_before;
            result = ICV_FAILED;
            break;
        }
        commit(c, inbuf, inbytesleft, outbuf, outbytesleft);
        result = cd->nonident_count;
    }
    cd->esc_history = nullptr;
    return result;
}

}  // namespace

int qeb_set_run_isa(int isa) {
#if defined(__SSE2__)
    g_run_isa = isa == QEB_RUN_ISA_AVX2 && avx2_usable() ? QEB_RUN_ISA_AVX2 : QEB_RUN_ISA_SSE2;
    return g_run_isa;
#else
    (void)isa;
    return QEB_RUN_ISA_SSE2;
#endif
}

extern "C" {

void *_icv_open_attr(int32_t flags, void *reserved) {
    (void)reserved;
    icv_descriptor *cd = __icv_open_attr(flags);
    if (cd == ICV_FAILED_OPEN) return cd;
    _icv_reset_unicode(cd);
    cd->designation = ICV_DESIGNATION_ASCII;
    return cd;
}

void _icv_reset_unicode(icv_descriptor *cd) {
    cd->byte_order = 1;
    cd->bom_written = 0;
    cd->replacement_char = 0xFFFD;
}

size_t qeb_iconv_reference(icv_descriptor *cd, const char **inbuf, size_t *inbytesleft,
                           char **outbuf, size_t *outbytesleft) {
    return convert_call<false>(cd, inbuf, inbytesleft, outbuf, outbytesleft);
}

size_t _icv_iconv(icv_descriptor *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                  size_t *outbytesleft) {
    return convert_call<true>(cd, inbuf, inbytesleft, outbuf, outbytesleft);
}

int64_t __replace_hex_utf32(unsigned char byte, const char **inbuf, char **outbuf,
                            size_t *outbytesleft, icv_descriptor *cd, int32_t kind) {
    const char *ip = *inbuf;
    char *op = *outbuf;
    size_t ol = *outbytesleft;
    // The replay goes into the same working copies, so it is committed with the notation or not at all.
    if (!qeb_replay_escape(&ip, &op, &ol, cd, kind)) return -1;
    unsigned char notation[6];
    qeb_hex_notation(byte, kind, notation);
    for (unsigned char ch : notation)
        if (write_unicode(ch, &op, &ol, cd) == -1) return -1;
    *outbuf = op;
    *outbytesleft = ol;
    return 0;
}

int64_t __replace_invalid_utf32(const char **inbuf, char **outbuf, size_t *outbytesleft,
                                icv_descriptor *cd) {
    const char *ip = *inbuf;
    char *op = *outbuf;
    size_t ol = *outbytesleft;
    int64_t r;
    if ((cd->behavior & ICV_NONIDENT_MASK) && cd->replacement_char == 0xFFFD)
        r = __icv_non_identical(&ip, &op, &ol, cd, 1);
    else
        r = write_unicode(cd->replacement_char, &op, &ol, cd);
    if (r == -1) return -1;
    *outbuf = op;
    *outbytesleft = ol;
    return 0;
}

int64_t __restore_hex_ucs(const char **inbuf, size_t *inbytesleft, char **outbuf,
                          size_t *outbytesleft, icv_descriptor *cd) {
    const unsigned char *w = reinterpret_cast<const unsigned char *>(*inbuf) - 2;
    const bool le = cd->byte_order == 1;
    uint32_t u[6];
    for (int i = 0; i < 6; ++i)
        u[i] = le ? (w[2 * i] | static_cast<uint32_t>(w[2 * i + 1]) << 8)
                  : (static_cast<uint32_t>(w[2 * i]) << 8 | w[2 * i + 1]);
    const bool il = u[0] == 'I' && u[1] == 'L';
    const bool ni = u[0] == 'N' && u[1] == 'I';
    if (!(il || ni) || u[2] != '-' || u[3] != '-') return 0;
    const int hi = u[4] <= 0xFF ? qeb_hex_digit_value(static_cast<unsigned char>(u[4])) : -1;
    const int lo = u[5] <= 0xFF ? qeb_hex_digit_value(static_cast<unsigned char>(u[5])) : -1;
    if (hi < 0 || lo < 0) return 0;
    return qeb_restored_byte(inbuf, inbytesleft, outbuf, outbytesleft, hi * 16 + lo, 10);
}

const icv_target_hooks qeb_target_hooks = {__replace_hex_utf32, __replace_invalid_utf32};

}  // extern "C"
