// SPDX-License-Identifier: MIT
// Byte strings for inputs and expectations: hex pairs and quoted ASCII, UTF-16LE
// of ASCII text, and a hex dump for messages. No test framework.
#ifndef QEB_SUPPORT_BYTES_H
#define QEB_SUPPORT_BYTES_H

#include <cstdio>
#include <initializer_list>
#include <string>

namespace qeb_test {

using bytes = std::string;

// "1B 24 42 'AB'" style: hex pairs and quoted ASCII runs.
inline bytes B(const char *text) {
    bytes out;
    for (const char *p = text; *p;) {
        if (*p == ' ') {
            ++p;
        } else if (*p == '\'') {
            for (++p; *p && *p != '\''; ++p) out.push_back(*p);
            if (*p) ++p;
        } else {
            unsigned v = 0;
            std::sscanf(p, "%2x", &v);
            out.push_back(static_cast<char>(v));
            p += 2;
        }
    }
    return out;
}

inline std::string hex_bytes(const void *p, size_t n) {
    std::string s;
    char tmp[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(tmp, sizeof tmp, "%s%02X", i ? " " : "", static_cast<const unsigned char *>(p)[i]);
        s += tmp;
    }
    return s;
}

inline std::string hex(const bytes &b) { return hex_bytes(b.data(), b.size()); }

// UTF-16LE of ASCII text, for readable expectations.
inline bytes U(const std::string &ascii) {
    bytes out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

inline bytes u16(std::initializer_list<unsigned> units) {
    bytes out;
    for (unsigned u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

const bytes BOM = "\xFF\xFE";

}  // namespace qeb_test

#endif
