// SPDX-License-Identifier: MIT
// What each behaviour word makes of bad input, on every decoder: one table of
// cases with the counters each disposition keeps; on the UTF-8 decoder also
// held to the UTF-16 decoder's output transcoded by the C library wherever
// that output is UTF-16 (restoration writes raw bytes into both).
#include <gtest/gtest.h>

#include "support/libc_iconv.h"
#include "support/params.h"

using namespace qeb_test;

namespace {

// Rows fill this by position, so a new field or a changed order shifts the values of each row in
// CASES; the last eight are the counters in the order declared here. `rc` and `err` go together: a
// row with ICV_FAILED names an errno, the others expect 0.
struct disposition_case {
    const char *what;
    int32_t behavior;
    const char *input;  // B() notation
    out_spec output;    // the committed output
    size_t rc;          // ICV_FAILED or the count
    int err;
    size_t consumed;
    // counters after the call
    uint64_t illegal_discarded, illegal_replaced, illegal_hex, truncated_replaced;
    uint64_t nonident_replaced, nonident_discarded, nonident_hex;
    int32_t failed_nonident;
};

const size_t F = ICV_FAILED;
const int32_t RI = ICV_REPLACE_INVALID;
// The expected output when no character was written: such rows leave out MARK as well, because the
// mark is due only with the first output.
const out_spec NOTHING;
const out_spec FFFD = cps({0xFFFD});

// Worked row: in `1B 24 42 30 7F 30 21` the escape takes 3 bytes, 30 is illegal because 7F cannot
// follow it, 7F is then read afresh and is illegal too, and 30 21 gives U+4E9C. That makes two
// U+FFFD, a count of 2 and all 7 bytes consumed.
const disposition_case CASES[] = {
    {"illegal byte fails", 0, "'ab' 80 'c'", MARK + txt("ab"), F, EILSEQ, 2, 0, 0, 0, 0, 0, 0, 0, 0},
    {"illegal byte replaced by U+FFFD", RI, "'ab' 80 'c'", MARK + txt("ab") + FFFD + txt("c"), 1, 0, 4,
     0, 1, 0, 0, 0, 0, 0, 0},
    {"illegal byte dropped", ICV_ILLEGAL_DISCARD, "'ab' 80 'c'", MARK + txt("abc"), 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0},
    {"illegal byte as IL-- notation", ICV_ILLEGAL_REPLACE_HEX, "'ab' 80 'c'", MARK + txt("ab") + IL(0x80) + txt("c"),
     0, 0, 4, 0, 0, 1, 0, 0, 0, 0, 0},
    {"notation replays the escape before it", ICV_ILLEGAL_REPLACE_HEX, "1B 24 42 30 21 1B 28 42 0E",
     MARK + cps({0x4E9C}) + notations("IL", B("1B 28 42 0E")), 0, 0, 9, 0, 0, 1, 0, 0, 0, 0, 0},
    {"illegal second byte: one byte consumed, the rest read again", RI, "1B 24 42 30 7F 30 21",
     MARK + cps({0xFFFD, 0xFFFD, 0x4E9C}), 2, 0, 7, 0, 2, 0, 0, 0, 0, 0, 0},
    {"truncated pair fails with EINVAL", 0, "1B 24 42 30", NOTHING, F, EINVAL, 3, 0, 0, 0, 0, 0, 0, 0, 0},
    {"truncated pair replaced", RI, "1B 24 42 30", MARK + FFFD, 1, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0},
    {"truncated escape replaced", RI, "'x' 1B 24 28", MARK + txt("x") + FFFD, 1, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0},
    {"unassigned position as U+FFFD", 0, "1B 24 28 50 22 21", MARK + FFFD, 1, 0, 6, 0, 0, 0, 0, 1, 0, 0, 0},
    {"unassigned position dropped", ICV_NONIDENT_DISCARD, "1B 24 28 50 22 21 1B 28 42 'a'", MARK + txt("a"), 1, 0,
     10, 0, 0, 0, 0, 0, 1, 0, 0},
    {"unassigned position omitted", ICV_NONIDENT_OMIT, "1B 24 28 50 22 21", NOTHING, 1, 0, 6, 0, 0, 0, 0, 0, 1, 0, 0},
    {"unassigned position as NI-- notation after its escape", ICV_NONIDENT_REPLACE_HEX, "1B 24 28 50 22 21",
     MARK + notations("NI", B("1B 24 28 50 22 21")), 1, 0, 6, 0, 0, 0, 0, 0, 0, 1, 0},
    {"unassigned position fails at its first byte", ICV_NONIDENT_FAIL, "1B 24 28 50 7E 76 22 21",
     MARK + cps({0x2A6B2}), F, EILSEQ, 6, 0, 0, 0, 0, 0, 0, 0, 1},
    {"the fail bit wins over the other non-identical bits", ICV_NONIDENT_FAIL | ICV_NONIDENT_REPLACE_HEX,
     "1B 24 28 50 22 21", NOTHING, F, EILSEQ, 4, 0, 0, 0, 0, 0, 0, 0, 1},
    {"a replacement for illegal input never trips the fail bit", ICV_NONIDENT_FAIL | RI, "80 'a'",
     MARK + FFFD + txt("a"), 1, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0},
    {"illegal input under the fail bit is still illegal", ICV_NONIDENT_FAIL, "'a' 80", MARK + txt("a"), F, EILSEQ,
     1, 0, 0, 0, 0, 0, 0, 0, 0},
    {"replacement handed to the non-identical disposition", RI | ICV_NONIDENT_DISCARD, "'a' 80 'b'",
     MARK + txt("ab"), 1, 0, 3, 0, 1, 0, 0, 0, 0, 0, 0},
    {"IL-- restored to its raw byte", ICV_ILLEGAL_RESTORE_HEX, "'xIL--41yIL--E3'",
     MARK + txt("x") + raw(B("41")) + txt("y") + raw(B("E3")), 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0},
    {"NI-- restored only with its own bit", ICV_NONIDENT_RESTORE_HEX, "'IL--41NI--42'",
     MARK + txt("IL--41") + raw(B("42")), 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0},
    {"a cut notation is text", ICV_ILLEGAL_RESTORE_HEX, "'IL--4'", MARK + txt("IL--4"), 0, 0, 5, 0, 0, 0, 0, 0, 0,
     0, 0},
    {"composed character: two code points", 0, "1B 24 28 51 24 77", MARK + cps({0x304B, 0x309A}), 0, 0, 6,
     0, 0, 0, 0, 0, 0, 0, 0},
    {"supplementary, two-byte and one-byte UTF-8", 0, "1B 24 28 51 2E 22 26 21 22 30 1B 28 42 'a'",
     MARK + cps({0x2000B, 0x391, 0x22}) + txt("a"), 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0},
};

class Dispositions : public on_every_decoder {};

// Most checks are EXPECTs, so one wrong counter does not hide the others or stop the later rows;
// the trace names the row that failed.
TEST_P(Dispositions, EachCaseWritesItsOutputAndCountsIt) {
    for (const disposition_case &c : CASES) {
        SCOPED_TRACE(c.what);
        const bytes in = B(c.input);
        const whole_result r = convert_whole(mod(), in, c.behavior);
        EXPECT_TRUE(r.ok()) << r.problem;
        EXPECT_EQ(hex(r.out), hex(out(c.output)));
        // Not every disposition raises the count: illegal input adds 1 when replaced but 0 when
        // dropped or written as notation, while an unassigned position adds 1 even when dropped,
        // omitted or written as notation.
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.err, c.err);
        // On failure this stops before the offending unit but after a complete escape: `1B 24 42
        // 30` fails with 3 consumed, leaving the lone 30.
        EXPECT_EQ(r.consumed, c.consumed);
        EXPECT_EQ(r.after.illegal_discarded, c.illegal_discarded);
        // Counted even when the non-identical disposition then drops the U+FFFD; that drop leaves
        // nonident_discarded at 0.
        EXPECT_EQ(r.after.illegal_replaced, c.illegal_replaced);
        // Counts illegal inputs, not notations: replaying `1B 28 42` before 0E writes four
        // notations and counts 1.
        EXPECT_EQ(r.after.illegal_hex, c.illegal_hex);
        EXPECT_EQ(r.after.truncated_replaced, c.truncated_replaced);
        EXPECT_EQ(r.after.nonident_replaced, c.nonident_replaced);
        // Discard and omit share this counter; the rows tell them apart by their output.
        EXPECT_EQ(r.after.nonident_discarded, c.nonident_discarded);
        EXPECT_EQ(r.after.nonident_hex, c.nonident_hex);
        // Both kinds of failure give EILSEQ, so this flag tells them apart: 1 for an unassigned
        // position, 0 for an illegal byte.
        EXPECT_EQ(r.after.failed_nonident, c.failed_nonident);
        // Restored raw bytes are not UTF-16 code units, so transcoding them could not give the
        // UTF-8 decoder's bytes.
        if (form() != UTF8 || (c.behavior & ICV_RESTORE_MASK)) continue;
        const whole_result u16 = convert_whole(decoder(UTF16), in, c.behavior);
        bytes want;
        // An ASSERT, since without a transcoded text there is nothing to compare; a failure here
        // ends the test and leaves the remaining rows unrun.
        ASSERT_TRUE(utf16le_to_utf8(after_mark(u16.out), &want));
        // The mark was taken off the UTF-16 side only, so this also holds the UTF-8 output to
        // carrying none.
        EXPECT_EQ(hex(r.out), hex(want)) << "differs from the UTF-16 decoder's output";
    }
}

QEB_ON_EVERY_DECODER(Dispositions);

}  // namespace
