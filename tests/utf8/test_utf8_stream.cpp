// The UTF-8 module through the streaming protocol of the shared driver: every
// split point of the input and every output room from 0 to 16 bytes, each
// call's input ending at a read-only area's guard page and its output at a
// PROT_NONE page with sentinel bytes in front, each call checked. The shipped module must give, call for call, what
// its reference loop gives, and where the behaviour word makes the output
// independent of the cuts, what one call gives.
#include <string>
#include <vector>

#include "support/call.h"
#include "utf8_support.h"

namespace {

using qeb_test::B;
using qeb_test::bytes;
using qeb_test::hex;

using streamed = qeb_test::stream_result;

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

const int32_t kBehaviours[] = {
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
bool cut_invariant(int32_t behavior) {
    return (behavior & (ICV_REPLACE_INVALID | ICV_RESTORE_MASK)) == 0;
}

TEST(Utf8Stream, EverySplitAndSmallRoomMatchesTheReferenceLoopAndOneCall) {
    const qeb_utf8::module_api &m = qeb_utf8::utf8_module();
    const qeb_utf8::module_api &v = qeb_utf8::utf8_variants();
    QEB_REQUIRE_MODULE(m);
    QEB_REQUIRE_MODULE(v);
    for (const bytes &text : texts())
        for (int32_t behavior : kBehaviours) {
            const streamed whole = qeb_utf8::stream(m, m.iconv, text, behavior, text.size(), 4096);
            ASSERT_EQ(whole.problem, "") << hex(text);
            for (size_t split = 0; split <= text.size(); ++split)
                for (size_t room = 0; room <= 16; ++room) {
                    const streamed fast = qeb_utf8::stream(m, m.iconv, text, behavior, split, room);
                    const streamed ref = qeb_utf8::stream(m, v.reference, text, behavior, split, room);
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

// Without restoration the output is well-formed UTF-8 and, in one call, the
// UTF-16 module's output transcoded, with the same result, errno and input used.
TEST(Utf8Stream, OneCallIsTheUtf16ModuleTranscoded) {
    QEB_REQUIRE_MODULE(qeb_utf8::utf8_module());
    for (const bytes &text : texts())
        for (int32_t behavior : kBehaviours) {
            if (behavior & ICV_RESTORE_MASK) continue;
            const qeb_utf8::one_call u8 = qeb_utf8::utf8_module_once(text, behavior);
            const qeb_utf8::one_call u16 = qeb_utf8::utf16_module_once(text, behavior);
            bytes want;
            ASSERT_TRUE(qeb_utf8::utf16le_to_utf8(u16.out, &want)) << hex(u16.out);
            const std::string where = "text " + hex(text) + " behaviour " + std::to_string(behavior);
            EXPECT_EQ(hex(u8.out), hex(want)) << where;
            EXPECT_EQ(u8.rc, u16.rc) << where;
            EXPECT_EQ(u8.err, u16.err) << where;
            EXPECT_EQ(u8.consumed, u16.consumed) << where;
            EXPECT_EQ(u8.after.illegal_replaced, u16.after.illegal_replaced) << where;
            EXPECT_EQ(u8.after.nonident_discarded, u16.after.nonident_discarded) << where;
            EXPECT_EQ(u8.after.failed_nonident, u16.after.failed_nonident) << where;
        }
}

}  // namespace
