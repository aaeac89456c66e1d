// SPDX-License-Identifier: MIT
// Code-point strings and the Unicode forms on the other side of the modules,
// written here and not taken from the modules: UTF-8, UTF-16 in either byte
// order with or without a mark, and back. No test framework.
#ifndef QEB_SUPPORT_UNICODE_H
#define QEB_SUPPORT_UNICODE_H

#include <cstdint>
#include <string>

#include "bytes.h"

namespace qeb_test {

using text = std::u32string;

// The Unicode side of a module: a decoder's target, an encoder's source.
enum unicode_form { UTF16, UTF8 };

inline const char *form_name(unicode_form f) { return f == UTF16 ? "UTF16" : "UTF8"; }

inline void put_utf8(bytes *out, uint32_t cp) {
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | cp >> 6);
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | cp >> 12);
        *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | cp >> 18);
        *out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

inline bytes utf8(const text &t) {
    bytes out;
    for (char32_t c : t) put_utf8(&out, c);
    return out;
}

inline void put16(bytes *out, uint32_t u, bool le) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    *out += le ? lo : hi;
    *out += le ? hi : lo;
}

inline void put_utf16(bytes *out, uint32_t cp, bool le) {
    if (cp >= 0x10000) {
        put16(out, 0xD800 + ((cp - 0x10000) >> 10), le);
        put16(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), le);
    } else {
        put16(out, cp, le);
    }
}

// UTF-16 without a mark (big-endian unless le) or with one when bom is set.
inline bytes utf16(const text &t, bool le = false, bool bom = false) {
    bytes out;
    if (bom) put16(&out, 0xFEFF, le);
    for (char32_t c : t) put_utf16(&out, c, le);
    return out;
}

// The text as an encoder of that form takes it (UTF-16 big-endian, no mark).
inline bytes encode_as(unicode_form f, const text &t) { return f == UTF8 ? utf8(t) : utf16(t); }

// UTF-16LE (a leading mark skipped) as code points; a lone surrogate stays as it is.
inline text from_utf16le(const bytes &b) {
    text t;
    size_t i = 0;
    if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE) i = 2;
    for (; i + 1 < b.size(); i += 2) {
        uint32_t u = static_cast<unsigned char>(b[i]) | static_cast<unsigned char>(b[i + 1]) << 8;
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
            const uint32_t lo = static_cast<unsigned char>(b[i + 2]) | static_cast<unsigned char>(b[i + 3]) << 8;
            if (lo >= 0xDC00 && lo < 0xE000) {
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            }
        }
        t += static_cast<char32_t>(u);
    }
    return t;
}

// Well-formed UTF-8 as code points (lead bytes tell the lengths).
inline text from_utf8(const bytes &s) {
    text t;
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        uint32_t cp = n == 1 ? b : b & (0x7F >> n);
        for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = cp << 6 | (s[i + k] & 0x3F);
        t += static_cast<char32_t>(cp);
        i += n;
    }
    return t;
}

// A UTF-16 decoder's output without its leading mark.
inline bytes after_mark(const bytes &utf16) {
    return utf16.compare(0, 2, "\xFF\xFE") == 0 ? utf16.substr(2) : utf16;
}

// A decoder's output as code points.
inline text code_points(unicode_form f, const bytes &out) { return f == UTF16 ? from_utf16le(out) : from_utf8(out); }

}  // namespace qeb_test

#endif
