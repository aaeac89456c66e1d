// SPDX-License-Identifier: MIT
// The UTF-8 decoder's writer: the descriptor's replacement character written as
// UTF-8, and a character stored whole or not at all. (The dispositions of every
// decoder are in tests/core/test_dispositions.cpp.)
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/stream.h"

using namespace qeb_test;

namespace {

// The replacement character is the descriptor's: any code point goes out as
// its UTF-8, and only U+FFFD is counted as non-identical.
TEST(Utf8Dispositions, ReplacementCharacterIsWrittenAsUtf8) {
    const module &m = decoder(UTF8);
    ASSERT_TRUE(m.ok()) << m.error;
    const struct {
        uint32_t replacement;
        const char *output;
        size_t rc;
    } rows[] = {{'?', "3F", 0}, {0xA4, "C2 A4", 0}, {0x3013, "E3 80 93", 0}, {0x1F4A9, "F0 9F 92 A9", 0},
                {0xFFFD, "EF BF BD", 1}, {0xD800, "EF BF BD", 0}, {0x110000, "EF BF BD", 0}};
    for (const auto &row : rows) {
        icv_descriptor *cd = m.open(ICV_REPLACE_INVALID);
        cd->replacement_char = row.replacement;
        const call_result r = call_once(m, cd, B("80"), 8);
        m.close(cd);
        EXPECT_TRUE(r.ok()) << r.problem;
        EXPECT_EQ(hex(r.out), row.output) << std::hex << row.replacement;
        EXPECT_EQ(r.rc, row.rc) << std::hex << row.replacement;
    }
}

// A character goes out whole or not at all: with less room than it needs the
// call fails with E2BIG at the character, and nothing of it is stored (of a
// composed character, the first code point may be: stored, not committed).
TEST(Utf8Dispositions, TooLittleRoomStoresNothingOfTheCharacter) {
    const module &m = decoder(UTF8);
    ASSERT_TRUE(m.ok()) << m.error;
    const struct {
        const char *input;
        size_t need;
        bool one_code_point;
    } rows[] = {{"1B 24 42 26 21", 2, true}, {"1B 24 42 30 21", 3, true}, {"1B 24 28 51 2E 22", 4, true},
                {"1B 24 28 51 24 77", 6, false}, {"80", 3, true}};
    for (const auto &row : rows)
        for (size_t room = 0; room < row.need; ++room) {
            icv_descriptor *cd = m.open(ICV_REPLACE_INVALID);
            guarded_buffer buf(room);
            memset(buf.data(), 0x5A, room);
            const bytes in = B(row.input);
            const char *ip = in.data();
            size_t il = in.size();
            char *op = buf.data();
            size_t ol = room;
            errno = 0;
            EXPECT_EQ(m.iconv(cd, &ip, &il, &op, &ol), ICV_FAILED);
            EXPECT_EQ(errno, E2BIG);
            EXPECT_EQ(op, buf.data());
            EXPECT_EQ(ol, room);
            EXPECT_EQ(il, in[0] == 0x1B ? in.size() - (in[3] == 0x28 || in[2] == 0x28 ? 4 : 3) : in.size());
            for (size_t i = 0; i < room && row.one_code_point; ++i) EXPECT_EQ(static_cast<unsigned char>(buf.data()[i]), 0x5A);
            EXPECT_TRUE(buf.guards_intact());
            m.close(cd);
        }
}

}  // namespace
