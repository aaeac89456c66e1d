// SPDX-License-Identifier: MIT
// What the mail decoders' suites share: files of the source tree, a text
// decoded through a mail decoder (one call and streamed, on every build of
// its runs), and the cells where the family's table and a peer's converter
// write different characters, listed by position.
#ifndef QEB_TESTS_MAIL_SUPPORT_H
#define QEB_TESTS_MAIL_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/params.h"

namespace qeb_mail_test {

using namespace qeb_test;

// A file below the source tree, or a failure that says which is missing.
inline bool source_file(const std::string &relative, bytes *out) {
    const char *dir = std::getenv("QEB_SOURCE_DIR");
    if (dir == nullptr || *dir == 0) {
        ADD_FAILURE() << "QEB_SOURCE_DIR is not set: run the test through ctest";
        return false;
    }
    std::ifstream f(std::string(dir) + "/" + relative, std::ios::binary);
    if (!f) {
        ADD_FAILURE() << "missing " << dir << "/" << relative;
        return false;
    }
    std::ostringstream s;
    s << f.rdbuf();
    *out = s.str();
    return true;
}

// A cell whose character the family's table and a peer give differently:
// the peer's text says `peer`, the mail decoder writes `family`.
struct known_difference {
    const char *cell;  // plane-row-cell
    char32_t family, peer;
};

// The family's table against glibc's and CPython's converters and encoders.
const known_difference KNOWN_DIFFERENCES[] = {
    {"1-1-29", 0x2015, 0x2014},  // glibc's ISO-2022-JP-3 after ESC $ ( Q, and its encoders for U+2014
    {"1-2-15", 0x0027, 0xFF07},
    {"1-2-16", 0x0022, 0xFF02},
    {"1-2-17", 0x002D, 0xFF0D},
    {"1-2-54", 0xFF5F, 0x2985},  // CPython's JIS X 0213 codecs
    {"1-2-55", 0xFF60, 0x2986},
    {"2-93-27", 0x9B1C, 0x9B1D},  // CPython's iso2022_jp_3 writes U+9B1D there
};

// Where `got` differs from `want` other than at the listed cells (each
// allowed only from `allowed`, by its position): empty when they agree.
inline std::string differences(const text &got, const text &want, std::initializer_list<const char *> allowed) {
    if (got.size() != want.size())
        return std::to_string(got.size()) + " code points written, " + std::to_string(want.size()) + " expected";
    std::string why;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] == want[i]) continue;
        bool known = false;
        for (const known_difference &d : KNOWN_DIFFERENCES)
            for (const char *cell : allowed)
                if (std::string(cell) == d.cell && got[i] == d.family && want[i] == d.peer) known = true;
        if (known) continue;
        char line[96];
        std::snprintf(line, sizeof line, "code point %zu: U+%04X written, U+%04X expected\n", i,
                      static_cast<unsigned>(got[i]), static_cast<unsigned>(want[i]));
        why += line;
        if (why.size() > 2000) break;
    }
    return why;
}

// A whole text through a mail decoder: one call, then streamed in pieces into
// a small room on the shipped module, and on every build of the runs held to
// the reference loop. The one call's code points.
inline text decoded(unicode_form form, const bytes &in) {
    const module &m = mail_decoder(form);
    const module &v = mail_decoder_variants(form);
    if (!m.ok() || !v.ok()) {
        ADD_FAILURE() << (m.ok() ? v.error : m.error);
        return text();
    }
    const whole_result w = convert_whole(m, in, 0);
    EXPECT_TRUE(w.ok()) << w.problem;
    EXPECT_NE(w.rc, ICV_FAILED) << "stopped at byte " << w.consumed << " errno " << w.err;
    const stream_result pieces = stream(m, in, 0, 1000, 61, nullptr, 997);
    EXPECT_EQ(pieces.problem, "");
    EXPECT_TRUE(pieces.out == w.out) << "streamed output differs from the one call's";
    const stream_result ref = stream(v, in, 0, 1000, 61, v.reference, 997);
    for (size_t i = 0; i < v.run_count; ++i) {
        if (!v.runs[i].available) continue;
        const stream_result fast = stream(v, in, 0, 1000, 61, v.runs[i].convert, 997);
        EXPECT_TRUE(fast.out == ref.out && fast.results == ref.results)
            << v.runs[i].name << " runs differ from the reference loop";
    }
    return code_points(form, form == UTF16 ? after_mark(w.out) : w.out);
}

const unicode_form BOTH_FORMS[] = {UTF16, UTF8};

}  // namespace qeb_mail_test

#endif
