// SPDX-License-Identifier: MIT
// Streams through every decoder: a mixed text (all five designations, composed
// and supplementary characters, unassigned positions) gives the same bytes
// however it is cut, and texts with bad input give, call for call, what the
// reference loop gives. Each call's input ends at a read-only area's guard page
// and its output at a PROT_NONE page with sentinel bytes in front.
#include <gtest/gtest.h>

#include "support/libc_iconv.h"
#include "support/params.h"

using namespace qeb_test;

namespace {

const bytes mixed_text() {
    return B("'Tokyo: ' 1B 24 42 45 6C 35 7E 1B 28 42 ', ' "
             "1B 24 28 51 24 77 24 78 2E 22 4F 7E 2B 65 1B 28 42 0D 0A "
             "1B 24 28 50 21 21 7E 76 22 21 21 22 1B 28 42 ' / ' "
             "1B 24 28 4F 2E 21 24 7C 1B 24 42 30 21 21 3D 1B 28 42 'end' 0A");
}

class Stream : public on_every_decoder {};

TEST_P(Stream, MixedTextAtEverySplitAndSmallOutputSize) {
    const bytes text = mixed_text();
    const stream_result whole = stream(mod(), text, 0, text.size(), 4096);
    ASSERT_EQ(whole.rc, 2u);  // two unassigned positions
    ASSERT_EQ(whole.consumed, text.size());
    ASSERT_EQ(whole.calls, 1);
    ASSERT_EQ(hex(whole.out.substr(0, out(MARK + txt("T")).size())), hex(out(MARK + txt("T"))));
    int einval_waits = 0, e2big_waits = 0;
    for (size_t split = 0; split <= text.size(); ++split) {
        for (size_t room = 0; room <= 16; ++room) {
            const stream_result s = stream(mod(), text, 0, split, room);
            ASSERT_EQ(hex(s.out), hex(whole.out)) << "split " << split << " room " << room;
            ASSERT_EQ(s.rc, whole.rc);
            ASSERT_EQ(s.count, whole.count);
            ASSERT_TRUE(s.guards_ok) << "split " << split << " room " << room << ": " << s.problem;
            einval_waits += s.einval_waits;
            e2big_waits += s.e2big_waits;
        }
    }
    // Cuts fell inside units and small rooms ran out: both answers were exercised.
    EXPECT_GT(einval_waits, 0);
    EXPECT_GT(e2big_waits, 0);
}

// Bytes of `text` that are not the last of their unit: each of them, fed one at a
// time, must make one call end in EINVAL. Read from the text's own structure.
int bytes_before_unit_ends(const bytes &text) {
    int n = 0;
    bool double_byte = false;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '\x1b') {
            const size_t len = text[i + 1] == '$' && text[i + 2] == '(' ? 4 : 3;
            double_byte = text[i + 1] == '$';
            n += static_cast<int>(len - 1);
            i += len;
        } else if (double_byte) {
            n += 1;
            i += 2;
        } else {
            i += 1;
        }
    }
    return n;
}

// Many calls with one byte of input each: EINVAL for every incomplete piece, never
// a lost or doubled byte.
TEST_P(Stream, ByteAtATimeWithCarryOver) {
    const bytes text = mixed_text();
    const stream_result whole = stream(mod(), text, 0, text.size(), 4096);
    icv_descriptor *cd = open(0);
    bytes got;
    size_t pos = 0, avail = 1;
    int einval = 0;
    while (pos < text.size()) {
        const call_result r = call_once(mod(), cd, text.substr(pos, avail - pos), 64);
        ASSERT_TRUE(r.ok()) << r.problem;
        got += r.out;
        pos += r.consumed;
        if (r.rc == ICV_FAILED) {
            ASSERT_EQ(r.err, EINVAL);
            ++einval;
        }
        if (avail < text.size()) ++avail;
    }
    EXPECT_EQ(hex(got), hex(whole.out));
    EXPECT_EQ(einval, bytes_before_unit_ends(text));
    mod().close(cd);
}

std::vector<bytes> texts() {
    return {
        B("'Hello, ' 1B 24 42 46 7C 4B 5C 1B 28 42 '!' 0A"),
        // 2-byte UTF-8 (Greek, x), supplementary and composed characters, unassigned cells
        B("1B 24 28 51 26 21 21 5F 2E 22 24 77 2B 44 1B 24 28 50 21 21 22 21 7E 76 1B 28 42 'z'"),
        // illegal bytes and sequences, a notation, a truncated tail
        B("'a' 80 0E 1B 28 4A 'b' 1B 24 42 30 21 7F 30 22 1B 28 42 'IL--41 NI--E3' 1B 24 42 30"),
        B("1B 24 42 30 21 30 1B 28 42 'x' 1B 24 28"),
    };
}

const int32_t BEHAVIOURS[] = {
    0,
    ICV_REPLACE_INVALID,
    ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD,
    ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX,
    ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_RESTORE_HEX | ICV_ILLEGAL_DISCARD,
    ICV_NONIDENT_FAIL,
    ICV_NONIDENT_FAIL | ICV_REPLACE_INVALID,
    ICV_REPLACE_INVALID | ICV_NONIDENT_OMIT,
};

// The cuts change nothing unless a truncation is replaced or a notation is
// restored (a notation cut by the input's end is not one).
bool cut_invariant(int32_t behavior) { return (behavior & (ICV_REPLACE_INVALID | ICV_RESTORE_MASK)) == 0; }

// Every split point of the input and every output room from 0 to 16 bytes: the
// shipped module gives, call for call, what its reference loop gives, and where
// the behaviour word makes the output independent of the cuts, what one call gives.
TEST_P(Stream, EverySplitAndSmallRoomMatchesTheReferenceLoopAndOneCall) {
    const module &v = decoder_variants(form());
    QEB_REQUIRE_MODULE(v);
    for (const bytes &text : texts())
        for (int32_t behavior : BEHAVIOURS) {
            const stream_result whole = stream(mod(), text, behavior, text.size(), 4096);
            ASSERT_EQ(whole.problem, "") << hex(text);
            for (size_t split = 0; split <= text.size(); ++split)
                for (size_t room = 0; room <= 16; ++room) {
                    const stream_result fast = stream(mod(), text, behavior, split, room);
                    const stream_result ref = stream(v, text, behavior, split, room, v.reference);
                    const std::string where = "text " + hex(text) + " behaviour " + std::to_string(behavior) +
                                              " split " + std::to_string(split) + " room " + std::to_string(room);
                    ASSERT_EQ(fast.problem, "") << where;
                    ASSERT_EQ(ref.problem, "") << where;
                    ASSERT_EQ(hex(fast.out), hex(ref.out)) << where;
                    ASSERT_EQ(fast.results, ref.results) << where;
                    ASSERT_EQ(fast.consumed, ref.consumed) << where;
                    ASSERT_EQ(fast.count, ref.count) << where;
                    if (!cut_invariant(behavior)) continue;
                    ASSERT_EQ(hex(fast.out), hex(whole.out)) << where;
                    ASSERT_EQ(fast.err, whole.err) << where;
                    ASSERT_EQ(fast.consumed, whole.consumed) << where;
                    ASSERT_EQ(fast.count, whole.count) << where;
                }
        }
}

QEB_ON_EVERY_DECODER(Stream);

// Without restoration the UTF-8 decoder's output is, in one call, the UTF-16
// decoder's output transcoded by the C library, with the same result, errno,
// input used and counts.
TEST(Targets, Utf8OneCallIsTheUtf16OutputTranscoded) {
    QEB_REQUIRE_MODULE(decoder(UTF8));
    QEB_REQUIRE_MODULE(decoder(UTF16));
    for (const bytes &text : texts())
        for (int32_t behavior : BEHAVIOURS) {
            if (behavior & ICV_RESTORE_MASK) continue;
            const whole_result u8 = convert_whole(decoder(UTF8), text, behavior);
            const whole_result u16 = convert_whole(decoder(UTF16), text, behavior);
            const std::string where = "text " + hex(text) + " behaviour " + std::to_string(behavior);
            ASSERT_TRUE(u8.ok()) << u8.problem << ", " << where;
            ASSERT_TRUE(u16.ok()) << u16.problem << ", " << where;
            EXPECT_EQ(check_utf8(u8.out), nullptr) << where;
            bytes want;
            ASSERT_TRUE(utf16le_to_utf8(after_mark(u16.out), &want)) << hex(u16.out);
            EXPECT_EQ(hex(u8.out), hex(want)) << where;
            EXPECT_EQ(u8.rc, u16.rc) << where;
            EXPECT_EQ(u8.err, u16.err) << where;
            EXPECT_EQ(u8.consumed, u16.consumed) << where;
            EXPECT_TRUE(same_counters(u8.after, u16.after)) << where;
            EXPECT_EQ(u8.after.failed_nonident, u16.after.failed_nonident) << where;
        }
}

}  // namespace
