// SPDX-License-Identifier: MIT
// The in-place widening over UTF-8 or UTF-16 bytes; included by katakana.h.
#ifndef JISCONV_KATAKANA_IMPL_H
#define JISCONV_KATAKANA_IMPL_H

#include "family/unicode_forms.h"

namespace jisconv {

template <typename Joined>
size_t widen_katakana(unsigned char *p, size_t n, Input input, bool le, bool eof, size_t &stop, Joined joined_at)
{
    const bool utf16 = is_utf16(input);
    const size_t unit = utf16 ? 2 : 3;  // every katakana, half or full width, is one unit of this size
    auto read = [&](size_t at, size_t &len) -> uint32_t {
        if (utf16) {
            len = 2;
            return at + 2 <= n ? utf16_unit(p + at, le) : 0xFFFFFFFFu;
        }
        // Half-width katakana are EF BD A1..EF BE 9F; any other byte is passed over.
        len = 1;
        if (p[at] != 0xEF) return p[at];
        if (at + 3 > n) return 0xFFFFFFFFu;
        len = 3;
        const qeb::utf8_read r = qeb::read_utf8(p + at, 3);
        if (r.status != qeb::UTF8_OK) {
            len = 1;
            return p[at];
        }
        return r.cp;
    };
    auto store = [&](size_t at, uint32_t cp) {
        if (utf16) {
            p[at + (le ? 0 : 1)] = static_cast<unsigned char>(cp);
            p[at + (le ? 1 : 0)] = static_cast<unsigned char>(cp >> 8);
        } else {
            qeb::store_utf8_3(p + at, cp);
        }
    };
    size_t in = 0, out = 0;
    stop = n;
    while (in < n) {
        size_t len;
        uint32_t cp = read(in, len);
        if (cp == 0xFFFFFFFFu) break;  // incomplete: left for the bytes after it
        if (!is_half_width_katakana(cp)) {
            if (out != in)
                for (size_t k = 0; k < len; k++) p[out + k] = p[in + k];
            in += len;
            out += len;
            continue;
        }
        size_t next_len = 0;
        uint32_t next = in + unit < n ? read(in + unit, next_len) : 0xFFFFFFFFu;
        if (next == 0xFFFFFFFFu && !eof && (joined(cp, 0xFF9E) || joined(cp, 0xFF9F))) break;
        uint32_t one = next != 0xFFFFFFFFu ? joined(cp, next) : 0;
        store(out, one ? one : full_width(cp));
        if (one) {
            joined_at(out, unit);
            in += unit;
        }
        in += unit;
        out += unit;
    }
    // What was not looked at moves down behind the widened text.
    stop = out;
    for (size_t k = in; k < n; k++) p[out++] = p[k];
    return out;
}

}  // namespace jisconv

#endif
