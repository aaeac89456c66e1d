// SPDX-License-Identifier: MIT
/*
 * The Unicode forms every part of the family writes or reads: surrogates, the
 * UTF-8 sequences and the one UTF-8 reader. Header-only and free of the
 * family's types, so that host tools use the same definitions as the modules.
 */
#ifndef QEB_FAMILY_UNICODE_FORMS_H
#define QEB_FAMILY_UNICODE_FORMS_H

#include <stddef.h>
#include <stdint.h>

namespace qeb {

constexpr uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

constexpr bool is_surrogate(uint32_t u) { return (u & 0xFFFFF800u) == 0xD800; }
constexpr bool is_high_surrogate(uint32_t u) { return (u & 0xFFFFFC00u) == 0xD800; }
constexpr bool is_low_surrogate(uint32_t u) { return (u & 0xFFFFFC00u) == 0xDC00; }
// A code point that may be encoded: not a surrogate, not past U+10FFFF.
constexpr bool is_scalar_value(uint32_t cp) { return cp <= 0x10FFFF && !is_surrogate(cp); }

constexpr uint32_t join_surrogates(uint32_t high, uint32_t low) {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

inline void split_surrogates(uint32_t cp, uint32_t *high, uint32_t *low) {
    const uint32_t v = cp - 0x10000;
    *high = 0xD800 + (v >> 10);
    *low = 0xDC00 + (v & 0x3FF);
}

// Code points whose UTF-8 is three bytes: U+0800..U+FFFF without surrogates.
constexpr bool is_utf8_three_bytes(uint32_t cp) { return cp >= 0x800 && cp < 0x10000 && !is_surrogate(cp); }

inline void store_utf8_2(unsigned char *p, uint32_t cp) {
    p[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
    p[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
}

inline void store_utf8_3(unsigned char *p, uint32_t cp) {
    p[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
    p[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    p[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
}

inline void store_utf8_4(unsigned char *p, uint32_t cp) {
    p[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
    p[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    p[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    p[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
}

// The bytes of cp (at most 4); returns how many. A value that is not a scalar
// value is written as U+FFFD, so the output stays well-formed.
inline size_t encode_utf8(uint32_t cp, unsigned char *p) {
    if (cp < 0x80) {
        p[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        store_utf8_2(p, cp);
        return 2;
    }
    if (!is_scalar_value(cp)) cp = REPLACEMENT_CHARACTER;
    if (cp < 0x10000) {
        store_utf8_3(p, cp);
        return 3;
    }
    store_utf8_4(p, cp);
    return 4;
}

enum utf8_read_status { UTF8_OK, UTF8_ILLEGAL, UTF8_TRUNCATED };

struct utf8_read {
    utf8_read_status status;
    // UTF8_OK: the sequence's length. UTF8_ILLEGAL: the bytes up to and
    // including the first that cannot belong (1 for a bad lead byte).
    // UTF8_TRUNCATED: 0.
    int32_t n;
    uint32_t cp;  // UTF8_OK only
};

// The one UTF-8 reader. A bad lead or continuation byte, an overlong form, a
// surrogate or a value past U+10FFFF is illegal; input ending inside a
// sequence that could still be well-formed is truncated. left >= 1.
inline utf8_read read_utf8(const unsigned char *p, size_t left) {
    const uint32_t b0 = p[0];
    if (b0 < 0x80) return {UTF8_OK, 1, b0};
    int32_t need;
    uint32_t cp, lo = 0x80, hi = 0xBF;
    if (b0 < 0xC2) {
        return {UTF8_ILLEGAL, 1, 0};
    } else if (b0 < 0xE0) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 < 0xF0) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 < 0xF5) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
        return {UTF8_ILLEGAL, 1, 0};
    }
    for (int32_t i = 1; i <= need; ++i) {
        if (static_cast<size_t>(i) >= left) return {UTF8_TRUNCATED, 0, 0};
        const uint32_t b = p[i];
        if (b < lo || b > hi) return {UTF8_ILLEGAL, i + 1, 0};
        lo = 0x80;
        hi = 0xBF;
        cp = cp << 6 | (b & 0x3F);
    }
    return {UTF8_OK, need + 1, cp};
}

}  // namespace qeb

#endif
