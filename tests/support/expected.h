// SPDX-License-Identifier: MIT
// What a decoder writes, written once for every target: the UTF-16 mark (which
// UTF-8 has not), code points, hex notations and restored bytes (the same in
// every target), rendered for a target when a case runs on it; and output
// rooms given as the size of such output. No test framework.
#ifndef QEB_SUPPORT_EXPECTED_H
#define QEB_SUPPORT_EXPECTED_H

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "unicode.h"

namespace qeb_test {

class out_spec {
public:
    out_spec() = default;
    bytes in(unicode_form f) const {
        bytes out;
        for (const piece &p : pieces_) {
            switch (p.what) {
            case piece::MARK:
                if (f == UTF16) out += "\xFF\xFE";
                break;
            case piece::CODE_POINTS:
                for (char32_t c : p.cps) f == UTF16 ? put_utf16(&out, c, true) : put_utf8(&out, c);
                break;
            case piece::RAW:
                out += p.raw;
                break;
            case piece::PER_TARGET:
                out += f == UTF16 ? p.raw : p.raw8;
                break;
            }
        }
        return out;
    }
    size_t size(unicode_form f) const { return in(f).size(); }
    out_spec operator+(const out_spec &o) const {
        out_spec s = *this;
        s.pieces_.insert(s.pieces_.end(), o.pieces_.begin(), o.pieces_.end());
        return s;
    }

    static out_spec mark() { return one({piece::MARK, {}, {}, {}}); }
    static out_spec code_points(const text &t) { return one({piece::CODE_POINTS, t, {}, {}}); }
    static out_spec raw(const bytes &b) { return one({piece::RAW, {}, b, {}}); }
    static out_spec per_target(const bytes &utf16, const bytes &utf8) { return one({piece::PER_TARGET, {}, utf16, utf8}); }

private:
    struct piece {
        enum kind { MARK, CODE_POINTS, RAW, PER_TARGET } what;
        text cps;
        bytes raw, raw8;
    };
    static out_spec one(const piece &p) {
        out_spec s;
        s.pieces_.push_back(p);
        return s;
    }
    std::vector<piece> pieces_;
};

// The UTF-16 byte-order mark; nothing in UTF-8.
const out_spec MARK = out_spec::mark();

inline out_spec cps(std::initializer_list<char32_t> c) { return out_spec::code_points(text(c)); }

// ASCII text as its code points.
inline out_spec txt(const std::string &ascii) {
    text t;
    for (char c : ascii) t += static_cast<char32_t>(static_cast<unsigned char>(c));
    return out_spec::code_points(t);
}

// Bytes that go out as they are: restored notations.
inline out_spec raw(const bytes &b) { return out_spec::raw(b); }

inline out_spec notation(const char *kind, unsigned b) {
    char s[8];
    std::snprintf(s, sizeof s, "%s--%02X", kind, b & 0xFF);
    return txt(s);
}
inline out_spec IL(unsigned b) { return notation("IL", b); }
inline out_spec NI(unsigned b) { return notation("NI", b); }

// The notation of each byte in turn.
inline out_spec notations(const char *kind, const bytes &b) {
    out_spec s;
    for (char c : b) s = s + notation(kind, static_cast<unsigned char>(c));
    return s;
}

// An output room: a number of bytes, or the size some output has in the
// target, less a few bytes.
struct room_spec {
    size_t fixed = 0;
    bool sized = false;
    out_spec of;
    size_t less = 0;

    room_spec(size_t n) : fixed(n) {}  // NOLINT: plain sizes read best in tables
    room_spec(const out_spec &o, size_t l) : sized(true), of(o), less(l) {}
    size_t in(unicode_form f) const { return sized ? of.size(f) - less : fixed; }
};

// Exactly the room `o` takes, or `less` bytes short of it.
inline room_spec room_of(const out_spec &o, size_t less = 0) { return room_spec(o, less); }

}  // namespace qeb_test

#endif
