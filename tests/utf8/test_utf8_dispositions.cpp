// What each behaviour word makes of bad input, written as UTF-8: one table of
// cases, each also held to the UTF-16 module's output transcoded wherever
// that output is UTF-16 (restoration writes raw bytes into both).
#include <string>

#include "utf8_support.h"

namespace {

using qeb_test::B;
using qeb_test::bytes;
using qeb_test::hex;

// One conversion and everything it must leave behind. The rows below are initialised by position,
// so a field added or moved here shifts the meaning of every number in them.
struct disposition_case {
    const char *what;
    int32_t behavior;
    const char *input;   // B() notation
    const char *output;  // hex of the committed UTF-8
    // Counts non-identical conversions, not bad bytes: an illegal byte replaced by U+FFFD gives 1,
    // the same byte dropped gives 0, and a dropped unassigned position still gives 1.
    size_t rc;           // ICV_FAILED or the count
    int err;
    // Where the call stopped. On failure the offending character is left unread but an escape
    // before it is taken: 1B 24 42 30 stops at 3, with the lone first byte still in the input.
    size_t consumed;
    // counters after the call
    uint64_t illegal_discarded, illegal_replaced, illegal_hex, truncated_replaced;
    uint64_t nonident_replaced, nonident_discarded, nonident_hex;
    // Tells apart two failures that share EILSEQ: 1 when the fail bit stopped at an unassigned
    // position, 0 when the input itself was illegal.
    int32_t failed_nonident;
};

const size_t F = ICV_FAILED;
const int32_t RI = ICV_REPLACE_INVALID;

// In the second-byte row, 30 7F is illegal, so 30 alone is replaced; 7F is then read as a new
// first byte and replaced too, and 30 21 converts, giving a result of 2. In the row that replays
// the escape, 1B 28 42 is written as notation ahead of 0E, yet illegal_hex rises by 1, not 4.
const disposition_case kCases[] = {
    {"illegal byte fails", 0, "'ab' 80 'c'", "61 62", F, EILSEQ, 2, 0, 0, 0, 0, 0, 0, 0, 0},
    {"illegal byte replaced by EF BF BD", RI, "'ab' 80 'c'", "61 62 EF BF BD 63", 1, 0, 4,
     0, 1, 0, 0, 0, 0, 0, 0},
    {"illegal byte dropped", ICV_ILLEGAL_DISCARD, "'ab' 80 'c'", "61 62 63", 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0},
    {"illegal byte as IL-- notation", ICV_ILLEGAL_REPLACE_HEX, "'ab' 80 'c'", "61 62 49 4C 2D 2D 38 30 63",
     0, 0, 4, 0, 0, 1, 0, 0, 0, 0, 0},
    {"notation replays the escape before it", ICV_ILLEGAL_REPLACE_HEX, "1B 24 42 30 21 1B 28 42 0E",
     "E4 BA 9C 49 4C 2D 2D 31 42 49 4C 2D 2D 32 38 49 4C 2D 2D 34 32 49 4C 2D 2D 30 45", 0, 0, 9,
     0, 0, 1, 0, 0, 0, 0, 0},
    {"illegal second byte: one byte consumed, the rest read again", RI, "1B 24 42 30 7F 30 21",
     "EF BF BD EF BF BD E4 BA 9C", 2, 0, 7, 0, 2, 0, 0, 0, 0, 0, 0},
    {"truncated pair fails with EINVAL", 0, "1B 24 42 30", "", F, EINVAL, 3, 0, 0, 0, 0, 0, 0, 0, 0},
    {"truncated pair replaced", RI, "1B 24 42 30", "EF BF BD", 1, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0},
    {"truncated escape replaced", RI, "'x' 1B 24 28", "78 EF BF BD", 1, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0},
    {"unassigned position as EF BF BD", 0, "1B 24 28 50 22 21", "EF BF BD", 1, 0, 6, 0, 0, 0, 0, 1, 0, 0, 0},
    {"unassigned position dropped", ICV_NONIDENT_DISCARD, "1B 24 28 50 22 21 1B 28 42 'a'", "61", 1, 0, 10,
     0, 0, 0, 0, 0, 1, 0, 0},
    {"unassigned position omitted", ICV_NONIDENT_OMIT, "1B 24 28 50 22 21", "", 1, 0, 6, 0, 0, 0, 0, 0, 1, 0, 0},
    {"unassigned position as NI-- notation after its escape", ICV_NONIDENT_REPLACE_HEX, "1B 24 28 50 22 21",
     "4E 49 2D 2D 31 42 4E 49 2D 2D 32 34 4E 49 2D 2D 32 38 4E 49 2D 2D 35 30 "
     "4E 49 2D 2D 32 32 4E 49 2D 2D 32 31",
     1, 0, 6, 0, 0, 0, 0, 0, 0, 1, 0},
    {"unassigned position fails at its first byte", ICV_NONIDENT_FAIL, "1B 24 28 50 7E 76 22 21",
     "F0 AA 9A B2", F, EILSEQ, 6, 0, 0, 0, 0, 0, 0, 0, 1},
    {"the fail bit wins over the other non-identical bits", ICV_NONIDENT_FAIL | ICV_NONIDENT_REPLACE_HEX,
     "1B 24 28 50 22 21", "", F, EILSEQ, 4, 0, 0, 0, 0, 0, 0, 0, 1},
    {"a replacement for illegal input never trips the fail bit", ICV_NONIDENT_FAIL | RI, "80 'a'",
     "EF BF BD 61", 1, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0},
    {"illegal input under the fail bit is still illegal", ICV_NONIDENT_FAIL, "'a' 80", "61", F, EILSEQ, 1,
     0, 0, 0, 0, 0, 0, 0, 0},
    {"replacement handed to the non-identical disposition", RI | ICV_NONIDENT_DISCARD, "'a' 80 'b'", "61 62",
     1, 0, 3, 0, 1, 0, 0, 0, 0, 0, 0},
    {"IL-- restored to its raw byte", ICV_ILLEGAL_RESTORE_HEX, "'xIL--41yIL--E3'", "78 41 79 E3", 0, 0, 14,
     0, 0, 0, 0, 0, 0, 0, 0},
    {"NI-- restored only with its own bit", ICV_NONIDENT_RESTORE_HEX, "'IL--41NI--42'", "49 4C 2D 2D 34 31 42",
     0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0},
    {"a cut notation is text", ICV_ILLEGAL_RESTORE_HEX, "'IL--4'", "49 4C 2D 2D 34", 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0},
    {"composed character: two code points", 0, "1B 24 28 51 24 77", "E3 81 8B E3 82 9A", 0, 0, 6,
     0, 0, 0, 0, 0, 0, 0, 0},
    {"supplementary, two-byte and one-byte sequences", 0, "1B 24 28 51 2E 22 26 21 22 30 1B 28 42 'a'",
     "F0 A0 80 8B CE 91 22 61", 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0},
};

TEST(Utf8Dispositions, EachCaseWritesItsUtf8AndCountsIt) {
    QEB_REQUIRE_MODULE(qeb_utf8::utf8_module());
    for (const disposition_case &c : kCases) {
        const bytes in = B(c.input);
        const qeb_utf8::one_call r = qeb_utf8::utf8_module_once(in, c.behavior);
        // Names the row in any failure below, since all rows share the same lines of checks.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hex(r.out), c.output);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.consumed, c.consumed);
        EXPECT_EQ(r.after.illegal_discarded, c.illegal_discarded);
        EXPECT_EQ(r.after.illegal_replaced, c.illegal_replaced);
        EXPECT_EQ(r.after.illegal_hex, c.illegal_hex);
        EXPECT_EQ(r.after.truncated_replaced, c.truncated_replaced);
        EXPECT_EQ(r.after.nonident_replaced, c.nonident_replaced);
        EXPECT_EQ(r.after.nonident_discarded, c.nonident_discarded);
        EXPECT_EQ(r.after.nonident_hex, c.nonident_hex);
        EXPECT_EQ(r.after.failed_nonident, c.failed_nonident);
        // The checks above have already run for restoring rows; only the comparison between
        // modules is skipped.
        if (c.behavior & ICV_RESTORE_MASK) continue;
        const qeb_utf8::one_call u16 = qeb_utf8::utf16_module_once(in, c.behavior);
        bytes want;
        // A failed transcoding leaves nothing to compare with, so it ends the whole test, later
        // rows included.
        ASSERT_TRUE(qeb_utf8::utf16le_to_utf8(u16.out, &want));
        // Rows that fail are compared as well, through whatever both modules committed before
        // stopping.
        EXPECT_EQ(hex(r.out), hex(want)) << "differs from the UTF-16 module";
    }
}

// The replacement character is the descriptor's: any code point goes out as
// its UTF-8, and only U+FFFD is counted as non-identical.
TEST(Utf8Dispositions, ReplacementCharacterIsWrittenAsUtf8) {
    const qeb_utf8::module_api &m = qeb_utf8::utf8_module();
    QEB_REQUIRE_MODULE(m);
    // The last two values, a surrogate and a number past 10FFFF, have no UTF-8 form and go out as
    // EF BF BD. Their result stays 0, because the count follows the value set in the descriptor
    // and not the bytes written.
    const struct {
        uint32_t replacement;
        const char *output;
        size_t rc;
    } rows[] = {{'?', "3F", 0}, {0xA4, "C2 A4", 0}, {0x3013, "E3 80 93", 0}, {0x1F4A9, "F0 9F 92 A9", 0},
                {0xFFFD, "EF BF BD", 1}, {0xD800, "EF BF BD", 0}, {0x110000, "EF BF BD", 0}};
    for (const auto &row : rows) {
        icv_descriptor *cd = m.open(ICV_REPLACE_INVALID);
        cd->replacement_char = row.replacement;
        bool guards = false;
        // The input 80 is illegal and so calls for the replacement; 8 bytes of room hold even the
        // longest, which takes 4.
        const qeb_test::call_result r = qeb_test::call_once(cd, B("80"), 8, &guards, m.iconv);
        m.close(cd);
        EXPECT_TRUE(guards);
        EXPECT_EQ(hex(r.out), row.output) << std::hex << row.replacement;
        EXPECT_EQ(r.rc, row.rc) << std::hex << row.replacement;
    }
}

// A character goes out whole or not at all: with less room than it needs the
// call fails with E2BIG at the character, and nothing of it is stored (of a
// composed character, the first code point may be: stored, not committed).
TEST(Utf8Dispositions, TooLittleRoomStoresNothingOfTheCharacter) {
    const qeb_utf8::module_api &m = qeb_utf8::utf8_module();
    QEB_REQUIRE_MODULE(m);
    // Each input is tried with every room from 0 to need - 1. The composed character is two code
    // points of 3 bytes, so with 3 to 5 bytes of room its first may already be stored, and its row
    // is excused from the fill check.
    const struct {
        const char *input;
        size_t need;
        bool one_code_point;
    } rows[] = {{"1B 24 42 26 21", 2, true}, {"1B 24 42 30 21", 3, true}, {"1B 24 28 51 2E 22", 4, true},
                {"1B 24 28 51 24 77", 6, false}, {"80", 3, true}};
    for (const auto &row : rows)
        for (size_t room = 0; room < row.need; ++room) {
            // A new descriptor for each room, because the failed call still consumes the escape
            // and would leave its designation behind for the next try.
            icv_descriptor *cd = m.open(ICV_REPLACE_INVALID);
            qeb_test::guarded_buffer buf(room);
            // A known fill makes a stray store visible even when the call reports that it wrote
            // nothing.
            memset(buf.data(), 0x5A, room);
            const bytes in = B(row.input);
            const char *ip = in.data();
            size_t il = in.size();
            char *op = buf.data();
            size_t ol = room;
            errno = 0;
            EXPECT_EQ(m.iconv(cd, &ip, &il, &op, &ol), ICV_FAILED);
            EXPECT_EQ(errno, E2BIG);
            // The output pointer and the remaining room must not move, since they tell the caller
            // what was committed.
            EXPECT_EQ(op, buf.data());
            EXPECT_EQ(ol, room);
            // The escape counts as consumed although its character is not: 4 bytes when 28 is the
            // third byte, otherwise 3. So 1B 24 28 51 2E 22 leaves 6 - 4 = 2. The test for 1B
            // comes first because the input 80 has a single byte and no in[2] or in[3] to read.
            EXPECT_EQ(il, in[0] == 0x1B ? in.size() - (in[3] == 0x28 || in[2] == 0x28 ? 4 : 3) : in.size());
            for (size_t i = 0; i < room && row.one_code_point; ++i) EXPECT_EQ(static_cast<unsigned char>(buf.data()[i]), 0x5A);
            // The fill check covers only the room itself; this one catches a write outside it,
            // which is all there is to catch when room is 0.
            EXPECT_TRUE(buf.guards_intact());
            m.close(cd);
        }
}

}  // namespace
