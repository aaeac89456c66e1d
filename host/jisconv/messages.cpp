// SPDX-License-Identifier: MIT
#include "jisconv/messages.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "family/unicode_forms.h"

namespace jisconv {

namespace {

// Characters that would break or reorder a message line besides the C0
// controls: C1 controls, the line and paragraph separators, the bidirectional
// marks and controls.
bool breaks_the_line(uint32_t cp)
{
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

/*
 * Every name and value a message prints goes through here. A name stays as it
 * is when it holds only printable UTF-8 and no quote; otherwise (and always
 * when asked, for the values of usage errors) it is written in shell quotes as
 * GNU tools write it, 'a'$'\n''b', each control character and each byte that
 * is not UTF-8 as an escape in $'...'. Pasted into a shell it is the name
 * again, and no name can begin a message line of its own or pass for another.
 */
std::string shell_quoted(std::string_view s, bool always)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    // The length of the unit at p[i]; escape says whether it is written as an escape.
    auto unit = [&](size_t i, bool &escape) -> size_t {
        const unsigned char b = p[i];
        escape = b < 0x20 || b == 0x7F;
        if (b < 0x80) return 1;
        const qeb::utf8_read r = qeb::read_utf8(p + i, s.size() - i);
        if (r.status != qeb::UTF8_OK) {
            escape = true;
            return 1;
        }
        escape = breaks_the_line(r.cp);
        return static_cast<size_t>(r.n);
    };
    bool plain = !always && !s.empty();
    for (size_t i = 0; plain && i < s.size();) {
        bool escape;
        size_t n = unit(i, escape);
        plain = !escape && p[i] != '\'';
        i += n;
    }
    if (plain) return std::string(s);

    enum class Quote { None, Single, Dollar } quote = Quote::None;
    std::string out;
    auto enter = [&](Quote q) {
        if (quote == q) return;
        if (quote != Quote::None) out += '\'';
        if (q != Quote::None) out += q == Quote::Single ? "'" : "$'";
        quote = q;
    };
    for (size_t i = 0; i < s.size();) {
        bool escape;
        size_t n = unit(i, escape);
        if (p[i] == '\'') {
            enter(Quote::None);
            out += "\\'";
        } else if (!escape) {
            enter(Quote::Single);
            out.append(s.data() + i, n);
        } else {
            enter(Quote::Dollar);
            for (size_t k = 0; k < n; k++) {
                static const char named[] = "abtnvfr";
                unsigned char b = p[i + k];
                out += '\\';
                if (b >= 7 && b <= 13) {
                    out += named[b - 7];
                } else {
                    out += static_cast<char>('0' + (b >> 6));
                    out += static_cast<char>('0' + (b >> 3 & 7));
                    out += static_cast<char>('0' + (b & 7));
                }
            }
        }
        i += n;
    }
    enter(Quote::None);
    return out.empty() ? std::string("''") : out;
}

}  // namespace

void usage_error(std::string message) { throw UsageError{std::move(message)}; }

void error_msg(std::string_view message)
{
    std::fprintf(stderr, "%s: %.*s\n", kProgram, static_cast<int>(message.size()), message.data());
}

bool module_fault(std::string_view what)
{
    error_msg("the module produced " + std::string(what) + " (a fault in the module)");
    return false;
}

std::string shown(std::string_view name) { return shell_quoted(name, false); }

std::string quoted(std::string_view s) { return shell_quoted(s, true); }

std::string hex_bytes(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n && i < 21; i++) {
        if (i) s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string code_point_name(uint32_t cp)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04" PRIX32, cp);
    return buf;
}

}  // namespace jisconv
