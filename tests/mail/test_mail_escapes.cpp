// SPDX-License-Identifier: MIT
// What the mail decoders make of each set and sequence of ISO-2022-JP's
// variants, as one table of cases: every designation, SO and SI, ESC N with
// both G2 sets, control bytes inside the double-byte sets, ESC & @, and
// sequences the grammar does not know under each disposition. Each case also
// at every input split and 0 to 16 bytes of output room, the shipped module
// and every build of the runs against the reference loop call for call and,
// where the behaviour word allows, against the one call.
#include <gtest/gtest.h>

#include "support/params.h"

using namespace qeb_test;

namespace {

// One row: an input given to a fresh descriptor in a single call, and all that must be seen
// afterwards.
struct escape_case {
    const char *what;
    int32_t behavior;
    // Hex bytes mixed with quoted text: 'IL--80' stands for its six characters.
    const char *input;  // B() notation
    out_spec output;    // committed output
    size_t rc;          // ICV_FAILED or the count of non-identical conversions
    // Compared only when rc is ICV_FAILED; rows that succeed put 0 here.
    int err;
    // On failure this is the offset where the offending sequence begins, not where the fault was
    // noticed: "'a' 1B 28 5A 'b'" stops at 1, with the 'a' already converted.
    size_t consumed;
    // The whole state word: the G0 set, joined by | with a G2 set and the shift-out flag where
    // these are in force.
    int32_t designation;  // after the call
};

// Short names keep the rows of the table readable.
const size_t F = ICV_FAILED;
const int32_t RI = ICV_REPLACE_INVALID;
const int32_t HEX = ICV_ILLEGAL_REPLACE_HEX;
const int32_t DROP = ICV_ILLEGAL_DISCARD;
// No output at all, not even the mark. The mark comes with the first character, so a call that
// fails after designations alone writes nothing.
const out_spec NOTHING;
const out_spec FFFD = cps({0xFFFD});
const char32_t A_KANJI = 0x4E9C;  // 1-16-1, the pair 30 21

// These are the G0 sets; the G2 sets and SO below are added to them with |, as in KANJI | LATIN1.
const int32_t ASCII = ICV_DESIGNATION_ASCII, KANJI = ICV_DESIGNATION_PLANE1;
const int32_t LATIN1 = ICV_DESIGNATION_G2_LATIN1, GREEK = ICV_DESIGNATION_G2_GREEK;
const int32_t SO = ICV_DESIGNATION_SHIFT_OUT;

// In the first row three bytes designate kanji, two make the pair, three return to ASCII and three
// are characters, so 11 are consumed. The count in rc rises by one for each U+FFFD written: a
// stray A1 in Roman and then B0 A1 in GB 2312 give 3, as each 8-bit byte is replaced alone. Rows
// that discard or write notations return 0. A sequence ends after four bytes at most, so 1B 24 28
// 28 28 'a' gives one replacement for the first four, then '(' and 'a'.
const escape_case CASES[] = {
    // The sets.
    {"ESC ( B: ASCII, backslash and tilde included", 0, "1B 24 42 30 21 1B 28 42 'a' 5C 7E",
     MARK + cps({A_KANJI, 'a', 0x5C, 0x7E}), 0, 0, 11, ASCII},
    {"ESC ( J: JIS X 0201 Roman, yen sign and overline", 0, "1B 28 4A 'a' 5C 7E 'z'",
     MARK + cps({'a', 0xA5, 0x203E, 'z'}), 0, 0, 7, ICV_DESIGNATION_JISX0201_ROMAN},
    {"ESC $ @: the 1978 set through the plane-1 table", 0, "1B 24 40 30 21 1B 28 42",
     MARK + cps({A_KANJI}), 0, 0, 8, ASCII},
    {"ESC & @ before ESC $ B changes nothing", 0, "1B 26 40 1B 24 42 30 21", MARK + cps({A_KANJI}), 0, 0, 8, KANJI},
    {"ESC & @ alone keeps the set in force", 0, "1B 24 42 30 21 1B 26 40 30 21",
     MARK + cps({A_KANJI, A_KANJI}), 0, 0, 10, KANJI},
    {"ESC $ B reads the JIS X 0213 cells JIS X 0208 leaves empty", 0, "1B 24 42 23 21 2E 22 24 77",
     MARK + cps({0x25B7, 0x2000B, 0x304B, 0x309A}), 0, 0, 9, KANJI},
    {"ESC $ ( B is JIS X 0208 too", 0, "1B 24 28 42 30 21", MARK + cps({A_KANJI}), 0, 0, 6, KANJI},
    {"ESC $ ( Q, ESC $ ( O and ESC $ ( P as in ISO-2022-JP-2004", 0, "1B 24 28 51 21 21 1B 24 28 4F 30 21 1B 24 28 50 7E 76",
     MARK + cps({0x3000, A_KANJI, 0x2A6B2}), 0, 0, 18, ICV_DESIGNATION_PLANE2},
    {"ESC ( I: JIS X 0201 katakana", 0, "1B 28 49 21 31 5F", MARK + cps({0xFF61, 0xFF71, 0xFF9F}), 0, 0, 6,
     ICV_DESIGNATION_JISX0201_KATAKANA},
    {"ESC ( I: the row's empty half is unassigned", 0, "1B 28 49 60", MARK + FFFD, 1, 0, 4,
     ICV_DESIGNATION_JISX0201_KATAKANA},
    {"SO and SI around katakana in ASCII", 0, "'a' 0E 31 5F 0F 'b'", MARK + cps({'a', 0xFF71, 0xFF9F, 'b'}), 0, 0, 6,
     ASCII},
    {"SI returns to the set designated before SO", 0, "1B 24 42 30 21 0E 31 0F 30 21",
     MARK + cps({A_KANJI, 0xFF71, A_KANJI}), 0, 0, 10, KANJI},
    {"a designation under SO waits for SI", 0, "0E 1B 24 42 31 0F 30 21", MARK + cps({0xFF71, A_KANJI}), 0, 0, 8,
     KANJI},
    {"SO stays in force at the end of a call", 0, "0E 31", MARK + cps({0xFF71}), 0, 0, 2, ASCII | SO},
    {"ESC $ ( D: JIS X 0212", 0, "1B 24 28 44 30 21", MARK + cps({0x4E02}), 0, 0, 6, ICV_DESIGNATION_JISX0212},
    {"ESC $ ( D: an empty cell is unassigned", 0, "1B 24 28 44 22 21", MARK + FFFD, 1, 0, 6,
     ICV_DESIGNATION_JISX0212},
    {"ESC $ A: GB 2312", 0, "1B 24 41 30 21", MARK + cps({0x554A}), 0, 0, 5, ICV_DESIGNATION_GB2312},
    {"ESC $ ( A: GB 2312 too", 0, "1B 24 28 41 30 21", MARK + cps({0x554A}), 0, 0, 6, ICV_DESIGNATION_GB2312},
    {"ESC $ ( C: KS X 1001", 0, "1B 24 28 43 30 21", MARK + cps({0xAC00}), 0, 0, 6, ICV_DESIGNATION_KSX1001},
    // G2 and the single shift.
    {"ESC . A then ESC N: ISO-8859-1's upper half", 0, "1B 2E 41 1B 4E 41 1B 4E 20 1B 4E 7F",
     MARK + cps({0xC1, 0xA0, 0xFF}), 0, 0, 12, LATIN1},
    {"ESC . F then ESC N: ISO-8859-7's upper half", 0, "1B 2E 46 1B 4E 61 1B 4E 2F", MARK + cps({0x3B1, 0x2015}),
     0, 0, 9, GREEK},
    {"ESC . F: an unassigned byte", 0, "1B 2E 46 1B 4E 2E", MARK + FFFD, 1, 0, 6, GREEK},
    {"G2 survives designations of G0 and line breaks", 0, "1B 2E 41 1B 24 42 30 21 1B 4E 41 0A 1B 4E 41 30 21",
     MARK + cps({A_KANJI, 0xC1, 0x0A, 0xC1, A_KANJI}), 0, 0, 17, KANJI | LATIN1},
    {"ESC N without a G2 set is illegal", 0, "'a' 1B 4E 41", MARK + txt("a"), F, EILSEQ, 1, ASCII},
    {"ESC N without a G2 set is dropped whole, the byte after it read again", DROP, "1B 4E 41", MARK + txt("A"), 0,
     0, 3, ASCII},
    {"ESC N before a control byte is illegal, the control byte read again", RI, "1B 2E 41 1B 4E 0A",
     MARK + cps({0xFFFD, 0x0A}), 1, 0, 6, LATIN1},
    // Control bytes, SPACE and DEL are themselves in every set, which stays.
    {"line breaks inside kanji", 0, "1B 24 42 30 21 0A 30 21 0D 0A 09 30 21",
     MARK + cps({A_KANJI, 0x0A, A_KANJI, 0x0D, 0x0A, 0x09, A_KANJI}), 0, 0, 13, KANJI},
    {"SPACE and DEL inside kanji", 0, "1B 24 42 30 21 20 30 21 7F", MARK + cps({A_KANJI, 0x20, A_KANJI, 0x7F}), 0,
     0, 9, KANJI},
    {"a line break inside katakana and JIS X 0212", 0, "1B 28 49 31 0A 31 1B 24 28 44 30 21 0A 30 21",
     MARK + cps({0xFF71, 0x0A, 0xFF71, 0x4E02, 0x0A, 0x4E02}), 0, 0, 15, ICV_DESIGNATION_JISX0212},
    {"a control byte as a pair's second byte is illegal", 0, "1B 24 42 30 0A", NOTHING, F, EILSEQ, 3, KANJI},
    {"... dropped, the pair's first byte goes and the line break stays", DROP, "1B 24 42 30 0A 30 21",
     MARK + cps({0x0A, A_KANJI}), 0, 0, 7, KANJI},
    {"an 8-bit byte is illegal in every set", RI, "1B 28 4A 'a' A1 1B 24 41 B0 A1",
     MARK + cps({'a', 0xFFFD, 0xFFFD, 0xFFFD}), 3, 0, 10, ICV_DESIGNATION_GB2312},
    // Sequences the grammar does not know.
    {"an unknown sequence fails at its ESC", 0, "'a' 1B 28 5A 'b'", MARK + txt("a"), F, EILSEQ, 1, ASCII},
    {"an unknown sequence is dropped whole", DROP, "1B 24 42 30 21 1B 28 5A 30 21", MARK + cps({A_KANJI, A_KANJI}),
     0, 0, 10, KANJI},
    {"an unknown sequence becomes one replacement", RI, "1B 24 42 30 21 1B 24 28 5A 30 21",
     MARK + cps({A_KANJI, 0xFFFD, A_KANJI}), 1, 0, 11, KANJI},
    {"an unknown sequence as notation, byte for byte", HEX, "1B 24 42 30 21 1B 28 5A 30 21",
     MARK + cps({A_KANJI}) + notations("IL", B("1B 28 5A")) + cps({A_KANJI}), 0, 0, 10, KANJI},
    {"a two-byte unknown sequence", HEX, "'a' 1B 7A 'b'", MARK + txt("a") + notations("IL", B("1B 7A")) + txt("b"),
     0, 0, 4, ASCII},
    {"ESC before a control byte is illegal alone; the control byte is read again", DROP,
     "1B 24 42 30 21 1B 0A 30 21", MARK + cps({A_KANJI, 0x0A, A_KANJI}), 0, 0, 9, KANJI},
    {"a sequence broken by a control byte: what came before it is dropped", DROP, "1B 24 42 1B 24 0A 30 21",
     MARK + cps({0x0A, A_KANJI}), 0, 0, 8, KANJI},
    {"no sequence is longer than four bytes", RI, "1B 24 28 28 28 'a'", MARK + cps({0xFFFD, '(', 'a'}), 1, 0, 6,
     ASCII},
    {"ESC ) I (a G1 designation) is not known", DROP, "1B 29 49 'a'", MARK + txt("a"), 0, 0, 4, ASCII},
    // Restoration, in the sets whose letters are ASCII's.
    {"a notation is restored in JIS X 0201 Roman", ICV_ILLEGAL_RESTORE_HEX, "1B 28 4A 'IL--80' 5C",
     raw(B("80")) + MARK + cps({0xA5}), 0, 0, 10, ICV_DESIGNATION_JISX0201_ROMAN},
    {"a notation's letters under SO are katakana", ICV_ILLEGAL_RESTORE_HEX, "0E 'IL--' 0F",
     MARK + cps({0xFF89, 0xFF8C, 0xFF6D, 0xFF6D}), 0, 0, 6, ASCII},
    // Truncation.
    {"the input ends inside a sequence", 0, "'a' 1B 24 28", MARK + txt("a"), F, EINVAL, 1, ASCII},
    {"the input ends inside an unknown sequence's intermediates", 0, "1B 20 21", NOTHING, F, EINVAL, 0, ASCII},
    {"the input ends after ESC N", 0, "1B 2E 41 1B 4E", NOTHING, F, EINVAL, 3, LATIN1},
    {"the input ends inside a JIS X 0212 pair", RI, "1B 24 28 44 30", MARK + FFFD, 1, 0, 5,
     ICV_DESIGNATION_JISX0212},
    // The reset call forgets G2 and SO with the set.
};

class MailEscapes : public on_every_decoder {
protected:
    // The module under test for the current parameter; the last test holds it against the separate
    // module of variants.
    const module &mail() const { return mod(); }
};

// Every row opens its own descriptor, so no set or shift carries over from the row before.
TEST_P(MailEscapes, EachSetAndSequenceConvertsAsTheTableSays) {
    for (const escape_case &c : CASES) {
        SCOPED_TRACE(c.what);
        icv_descriptor *cd = mail().open(c.behavior);
        ASSERT_NE(cd, nullptr);
        // 4096 bytes exceed the output of every row, so a failure here comes from the input and
        // not from lack of room.
        const call_result r = call_once(mail(), cd, B(c.input), 4096);
        EXPECT_TRUE(r.ok()) << r.problem;
        // Both sides are turned into hex so that a mismatch prints as readable bytes.
        EXPECT_EQ(hex(r.out), hex(out(c.output)));
        EXPECT_EQ(r.rc, c.rc);
        // errno has a meaning only after a failed call.
        if (c.rc == F) {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(r.consumed, c.consumed);
        // Checked after failures too: designations read before the failing sequence stay in force,
        // as when input that ends after ESC N leaves the Latin-1 G2 set designated.
        EXPECT_EQ(cd->designation, c.designation);
        mail().close(cd);
    }
}

// Sets all three parts of the state, resets, and then checks both the state word and what the next
// bytes turn into.
TEST_P(MailEscapes, TheResetCallForgetsG2AndShiftWithTheSet) {
    icv_descriptor *cd = mail().open(0);
    ASSERT_NE(cd, nullptr);
    // ESC . A fills G2, ESC $ ( D selects JIS X 0212 and 0E shifts out. The shift comes last
    // because a designation made under SO would wait for SI.
    ASSERT_TRUE(call_once(mail(), cd, B("1B 2E 41 1B 24 28 44 0E"), 64).ok());
    ASSERT_EQ(cd->designation, ICV_DESIGNATION_JISX0212 | SO | LATIN1);
    ASSERT_TRUE(end_once(mail(), cd, 64).ok());
    // Equality with the plain ASCII value shows that the G2 and SO bits are gone too, not only the
    // G0 set.
    EXPECT_EQ(cd->designation, ASCII);
    // Each byte would betray a part that was kept: 31 would be katakana under SO or the first half
    // of a JIS X 0212 pair, and ESC N 41 would give U+00C1 with the Latin-1 G2 set. After a true
    // reset they are the digit 1 and an illegal sequence.
    const call_result r = call_once(mail(), cd, B("31 1B 4E 41"), 64);
    EXPECT_EQ(hex(r.out), hex(out(MARK + txt("1"))));
    EXPECT_EQ(r.err, EILSEQ);
    mail().close(cd);
}

// Every split and room, for every case's input under its own behaviour word
// and the hex dispositions (which keep the history the runs then feed).
TEST_P(MailEscapes, EverySplitAndSmallRoomMatchesTheReferenceLoopAndOneCall) {
    // This module carries the reference loop and the builds of the runs, which are passed to
    // stream() as the converter to use.
    const module &v = mail_decoder_variants(GetParam().form);
    QEB_REQUIRE_MODULE(v);
    // The second behaviour word turns what the row's own word may reject into notations, so the
    // input goes on past the place where the row would stop.
    for (const escape_case &c : CASES)
        for (int32_t behavior : {c.behavior, HEX | ICV_NONIDENT_REPLACE_HEX}) {
            const bytes text = B(c.input);
            // The yardstick: all the input in one piece, with room for all the output.
            const stream_result whole = stream(mail(), text, behavior, text.size(), 4096);
            ASSERT_EQ(whole.problem, "") << c.what;
            // Both ends are included, so the cuts before the first byte and after the last are
            // tried as well.
            for (size_t split = 0; split <= text.size(); ++split)
                for (size_t room = 0; room <= 16; ++room) {
                    const stream_result fast = stream(mail(), text, behavior, split, room);
                    const stream_result ref = stream(v, text, behavior, split, room, v.reference);
                    // Names the case and the cut in the messages below, as the loops would
                    // otherwise leave a failure without its place.
                    const std::string where = std::string(c.what) + " behaviour " + std::to_string(behavior) +
                                              " split " + std::to_string(split) + " room " + std::to_string(room);
                    // Both streams are cut in the same way, so they must agree under every
                    // behaviour word, even one whose output depends on the cut.
                    assert_same_stream(fast, ref, split, room, text);
                    // A run not available here is skipped; the others must match the same
                    // reference stream.
                    for (size_t i = 0; i < v.run_count; ++i)
                        if (v.runs[i].available)
                            assert_same_stream(stream(v, text, behavior, split, room, v.runs[i].convert), ref, split,
                                               room, text);
                    // Under replacement a call that ends inside a pair writes U+FFFD at once. With
                    // JIS X 0212 designated, a cut between 30 and 21 gives a replacement where the
                    // one call gives U+4E02. Restoration likewise needs the whole notation in
                    // view.
                    if (behavior & (RI | ICV_RESTORE_MASK)) continue;  // cut-dependent by design
                    // Only the joined output, the final error and the bytes consumed are compared
                    // with the one call, since the results of the single calls vary with the cut.
                    ASSERT_EQ(hex(fast.out), hex(whole.out)) << where;
                    ASSERT_EQ(fast.err, whole.err) << where;
                    ASSERT_EQ(fast.consumed, whole.consumed) << where;
                }
        }
}

}  // namespace

// Tests written with TEST_P run only for the parameters their suite is instantiated with, so
// without this line none of the three would run.
QEB_ON_EVERY_MAIL_DECODER(MailEscapes);
