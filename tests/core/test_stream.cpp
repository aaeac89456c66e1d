// A mixed text (all five designations, composed and supplementary characters,
// unassigned positions) gives the same bytes however it is cut.
#include <gtest/gtest.h>

#include "support/stream.h"

using namespace qeb_test;

namespace {

const bytes mixed_text() {
    return B("'Tokyo: ' 1B 24 42 45 6C 35 7E 1B 28 42 ', ' "
             "1B 24 28 51 24 77 24 78 2E 22 4F 7E 2B 65 1B 28 42 0D 0A "
             "1B 24 28 50 21 21 7E 76 22 21 21 22 1B 28 42 ' / ' "
             "1B 24 28 4F 2E 21 24 7C 1B 24 42 30 21 21 3D 1B 28 42 'end' 0A");
}

TEST(Stream, MixedTextAtEverySplitAndSmallOutputSize) {
    const bytes text = mixed_text();
    const stream_result whole = convert_stream(text, 0, text.size(), 4096);
    ASSERT_EQ(whole.rc, 2u);  // two unassigned positions
    ASSERT_EQ(whole.consumed, text.size());
    ASSERT_EQ(whole.calls, 1);
    ASSERT_EQ(hex(whole.out.substr(0, 2)), "FF FE");
    int einval_waits = 0, e2big_waits = 0;
    for (size_t split = 0; split <= text.size(); ++split) {
        for (size_t room = 0; room <= 16; ++room) {
            const stream_result s = convert_stream(text, 0, split, room);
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
TEST(Stream, ByteAtATimeWithCarryOver) {
    const bytes text = mixed_text();
    const stream_result whole = convert_stream(text, 0, text.size(), 4096);
    icv_descriptor *cd = static_cast<icv_descriptor *>(_icv_open());
    bytes out;
    size_t pos = 0, avail = 1;
    int einval = 0;
    while (pos < text.size()) {
        bool guards;
        call_result r = call_once(cd, text.substr(pos, avail - pos), 64, &guards);
        ASSERT_TRUE(guards);
        out += r.out;
        pos += r.consumed;
        if (r.rc == ICV_FAILED) {
            ASSERT_EQ(r.err, EINVAL);
            ++einval;
        }
        if (avail < text.size()) ++avail;
    }
    EXPECT_EQ(hex(out), hex(whole.out));
    EXPECT_EQ(einval, bytes_before_unit_ends(text));
    _icv_close(cd);
}

}  // namespace
