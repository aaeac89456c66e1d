// SPDX-License-Identifier: MIT
// Decoding loop, code tables, target writers, dispositions, escape history and
// restoration, as tables of cases run on every decoder: expected outputs are
// written once (code points, notations, restored bytes, the UTF-16 mark) and
// rendered for the target. Every case runs in one roomy call; cases whose
// result must not depend on how input and output are cut also run at every
// input split point and with 0 to 16 bytes of output room.
#include <gtest/gtest.h>

#include "support/params.h"

using namespace qeb_test;

namespace {

// Drives a decoder through tables of inputs and compares output, result, errno and consumed length
// with written-down values. Each row opens its own descriptor, may first convert a setup text to
// reach a state, then makes the checked call; out() and room() turn the target-neutral
// expectations into bytes and sizes for the decoder under test. One test runs the rows whole, a
// second repeats the suitable ones with cut input and small output, and a third retries single
// units after each possible shortage of room. The last two tests cover the reset call and
// restoration in a double-byte state, looking at descriptor fields as well as output.
const size_t FAIL = ICV_FAILED;
// Besides being ample room, this value marks a row as fit for cutting: the split test skips rows
// that ask for another size.
const size_t ROOMY = 4096;
// A default out_spec, for rows in which the checked call commits no bytes.
const out_spec NOTHING;

// One row of the table. The expectations describe the checked call alone, except that the result
// also carries what the setup counted: in "count persists into later calls" the setup holds an
// unassigned pair, so converting a plain A returns 1.
struct decode_case {
    const char *name;
    // Going by the rows, 0x0100, 0x0200 and 0x0002 choose discard, hex and replace for illegal
    // input; 0x0800, 0x1000 and 0x4000 choose discard, hex and omit for non-identical characters;
    // 0x0400 and 0x2000 restore IL and NI notations. Bits may be combined, and several rows fix
    // which one wins.
    int32_t behavior;
    bytes setup;  // converted first on the same descriptor, roomy, not checked
    bytes input;
    // Given as a spec because the size in bytes depends on the target. room_of(x, n) is the
    // rendered size of x less n bytes: for the mark and A in UTF-16, with n = 1, that is 4 - 1 =
    // 3.
    room_spec room;
    out_spec out;  // committed output of the checked call
    // On success this is the descriptor's running count of non-identical conversions, not a number
    // of characters. Replacing an illegal byte raises it; writing that byte as an IL notation does
    // not.
    size_t rc;     // result, or FAIL
    int err;       // errno when rc is FAIL
    // Counted from the start of input, without the setup. On failure it is the offset of the unit
    // that failed, so escapes accepted before it are included: ESC $ B followed by an illegal 20
    // gives 3.
    size_t consumed;
};

// Behaviour words whose output must not depend on how the input and output are cut.
bool split_invariant(int32_t behavior) {
    // The replace bit turns a unit cut off by the end of a call's input into U+FFFD, so a split
    // inside a unit would change the output; restoration needs the six characters of a notation in
    // one call. Rows with hex bits are left out too. Plain, discard and omit rows remain.
    return (behavior & (ICV_REPLACE_INVALID | ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX |
                        ICV_RESTORE_MASK)) == 0;
}

// Four bytes that select plane 1. After them 24 77 is the composed case, one pair giving the two
// code points U+304B U+309A, which must be committed together or not at all.
const bytes P1 = B("1B 24 28 51");  // ESC $ ( Q
// Selects plane 2, where 22 21 is unassigned and 21 21 is U+20089. Setups append 21 21 when a row
// needs the mark already written and no escape directly before the checked unit, which would
// otherwise be replayed in hex.
const bytes P2 = B("1B 24 28 50");  // ESC $ ( P
// Selects plane 1 as well, three bytes long. The pair 2E 21 lies outside JIS X 0208 and yet gives
// U+4FF1 after it, the same as after ESC $ ( O.
const bytes X208 = B("1B 24 42");   // ESC $ B
// Returns to the ASCII state, in which LF, space and the IL and NI notations can be read again.
const bytes ASC = B("1B 28 42");    // ESC ( B

// Builds the table afresh on each call. A row traced, "the shortest matching sequence is
// replayed": 1B 26 40 is no known escape, so ESC becomes IL--1B and the bytes & and @ are read
// again as text. ESC $ B is then accepted silently. The pair 24 7C is unassigned, so the escape
// just before it is replayed as NI--1B NI--24 NI--42, followed by NI--24 NI--7C. All 8 bytes are
// consumed and the result is 1, as IL notations are not counted.
std::vector<decode_case> cases() {
    // Rows on illegal pairs depend on how far the decoder steps. With 1B 24 42 30 1B 28 42 and no
    // behaviour bits it stops at offset 3, before the 30. With discard only the 30 is dropped: 1B
    // is read again, ESC ( B is accepted, and a following 41 comes out as A, 8 bytes in total.
    return {
        // Frame and writer
        {"empty input writes nothing, not even the mark", 0, "", "", ROOMY, NOTHING, 0, 0, 0},
        {"first output begins with the mark", 0, "", "A", ROOMY, MARK + txt("A"), 0, 0, 1},
        {"one byte short of room for mark and A", 0, "", "A", room_of(MARK + txt("A"), 1), NOTHING, FAIL, E2BIG, 0},
        {"zero bytes of room", 0, "", "A", 0, NOTHING, FAIL, E2BIG, 0},
        {"mark only once", 0, "A", "B", ROOMY, txt("B"), 0, 0, 1},
        {"open flag 0x0004 changes nothing", 0x0004, "", "A", ROOMY, MARK + txt("A"), 0, 0, 1},
        // ASCII state
        {"controls, space, NUL and DEL are ASCII", 0, "", B("20 0D 0A 00 7F 5C 7E"), ROOMY,
         MARK + cps({0x20, 0x0D, 0x0A, 0x00, 0x7F, 0x5C, 0x7E}), 0, 0, 7},
        {"SO is illegal in ASCII", 0, "", B("41 0E"), ROOMY, MARK + txt("A"), FAIL, EILSEQ, 1},
        {"SI is illegal in ASCII", 0, "", B("0F"), ROOMY, NOTHING, FAIL, EILSEQ, 0},
        {"8-bit byte is illegal", 0, "", B("41 80 42"), ROOMY, MARK + txt("A"), FAIL, EILSEQ, 1},
        {"FF is illegal", 0, "", B("FF"), ROOMY, NOTHING, FAIL, EILSEQ, 0},
        // Escape sequences
        {"JIS X 0208 then back to ASCII", 0, "", X208 + B("24 22") + ASC + "A", ROOMY,
         MARK + cps({0x3042, 0x41}), 0, 0, 9},
        {"escape sequences alone write nothing", 0, "", X208 + P1 + P2 + ASC + B("1B 24 28 4F"),
         ROOMY, NOTHING, 0, 0, 18},
        {"escape prefix at end is EINVAL", 0, "", B("1B 24 28"), ROOMY, NOTHING, FAIL, EINVAL, 0},
        {"lone ESC at end is EINVAL", 0, "", "A" + B("1B"), ROOMY, MARK + txt("A"), FAIL, EINVAL, 1},
        {"ESC $ at end is EINVAL", 0, "", B("1B 24"), ROOMY, NOTHING, FAIL, EINVAL, 0},
        {"ESC ( at end is EINVAL", 0, "", B("1B 28"), ROOMY, NOTHING, FAIL, EINVAL, 0},
        {"ESC ( J is illegal", 0, "", B("1B 28 4A 41"), ROOMY, NOTHING, FAIL, EILSEQ, 0},
        {"ESC ( I is illegal", 0, "", B("1B 28 49"), ROOMY, NOTHING, FAIL, EILSEQ, 0},
        {"ESC $ @ is illegal", 0, "", B("1B 24 40"), ROOMY, NOTHING, FAIL, EILSEQ, 0},
        {"ESC $ A is illegal", 0, "", B("1B 24 41"), ROOMY, NOTHING, FAIL, EILSEQ, 0},
        {"ESC $ ( B is illegal", 0, "", B("1B 24 28 42"), ROOMY, NOTHING, FAIL, EILSEQ, 0},
        {"ESC $ ( D is illegal", 0, "", B("1B 24 28 44"), ROOMY, NOTHING, FAIL, EILSEQ, 0},
        {"ESC & @ is illegal", 0, "", B("1B 26 40"), ROOMY, NOTHING, FAIL, EILSEQ, 0},
        {"escape sequences work inside a double-byte state", 0, "", X208 + ASC + "A", ROOMY,
         MARK + txt("A"), 0, 0, 7},
        {"designation carries over calls", 0, X208, B("30 21"), ROOMY, MARK + cps({0x4E9C}), 0, 0,
         2},
        // Double-byte states
        {"space is illegal in plane 1", 0, "", X208 + B("20"), ROOMY, NOTHING, FAIL, EILSEQ, 3},
        {"LF is illegal in plane 1", 0, "", X208 + B("0A"), ROOMY, NOTHING, FAIL, EILSEQ, 3},
        {"CR is illegal in plane 2", 0, "", P2 + B("0D"), ROOMY, NOTHING, FAIL, EILSEQ, 4},
        {"NUL is illegal in plane 1", 0, "", X208 + B("00"), ROOMY, NOTHING, FAIL, EILSEQ, 3},
        {"DEL is illegal in plane 1", 0, "", X208 + B("7F"), ROOMY, NOTHING, FAIL, EILSEQ, 3},
        {"8-bit first byte is illegal in plane 1", 0, "", X208 + B("A4 A2"), ROOMY, NOTHING, FAIL,
         EILSEQ, 3},
        {"ESC as second byte is illegal", 0, "", X208 + B("30 1B 28 42"), ROOMY, NOTHING, FAIL, EILSEQ,
         3},
        {"lone first byte at end is EINVAL", 0, "", X208 + B("30"), ROOMY, NOTHING, FAIL, EINVAL, 3},
        {"illegal last byte is EILSEQ, not EINVAL", 0, "", X208 + B("0A"), ROOMY, NOTHING, FAIL, EILSEQ,
         3},
        {"plane 1 hiragana", 0, "", P1 + B("24 22"), ROOMY, MARK + cps({0x3042}), 0, 0, 6},
        {"composed character gives two code points", 0, "", P1 + B("24 77"), ROOMY,
         MARK + cps({0x304B, 0x309A}), 0, 0, 6},
        {"composed pair 1-11-69", 0, "", P1 + B("2B 65"), ROOMY, MARK + cps({0x02E9, 0x02E5}), 0,
         0, 6},
        {"composed pair 1-11-70 in the other order", 0, "", P1 + B("2B 66"), ROOMY,
         MARK + cps({0x02E5, 0x02E9}), 0, 0, 6},
        {"plane 1 supplementary character", 0, "", P1 + B("2E 22"), ROOMY,
         MARK + cps({0x2000B}), 0, 0, 6},
        {"plane 2 supplementary character", 0, "", P2 + B("21 21"), ROOMY,
         MARK + cps({0x20089}), 0, 0, 6},
        {"plane 2 unassigned is U+FFFD and counted", 0, "", P2 + B("22 21"), ROOMY,
         MARK + cps({0xFFFD}), 1, 0, 6},
        {"plane 1 unassigned is U+FFFD", 0, "", X208 + B("24 7C"), ROOMY, MARK + cps({0xFFFD}), 1,
         0, 5},
        {"count persists into later calls", 0, X208 + B("24 7C") + ASC, "A", ROOMY, txt("A"), 1, 0,
         1},
        {"outside JIS X 0208 after ESC $ B", 0, "", X208 + B("2E 21"), ROOMY, MARK + cps({0x4FF1}),
         0, 0, 5},
        {"2004 addition after ESC $ ( O", 0, "", B("1B 24 28 4F 2E 21"), ROOMY,
         MARK + cps({0x4FF1}), 0, 0, 6},
        {"fixed positions of rows 1 and 2", 0, "",
         X208 + B("21 3D 21 40 21 41 21 42 21 5D 21 71 21 72 22 2F 22 30 22 31 22 32 22 4C 22 56 22 57"),
         ROOMY,
         MARK + cps({0x2015, 0xFF3C, 0x301C, 0x2016, 0x2212, 0x00A2, 0x00A3, 0x0027, 0x0022,
                    0x002D, 0xFF5E, 0x00AC, 0xFF5F, 0xFF60}),
         0, 0, 31},
        {"composed character at output end commits nothing of it", 0, "", P1 + B("24 77"),
         room_of(MARK + cps({0x304B, 0x309A}), 2), NOTHING, FAIL, E2BIG, 4},
        {"composed character retried with room", 0, P1, B("24 77"), room_of(MARK + cps({0x304B, 0x309A})),
         MARK + cps({0x304B, 0x309A}), 0, 0, 2},
        {"surrogate pair at output end", 0, "A", P2 + B("21 21"), room_of(cps({0x20089}), 1), NOTHING, FAIL,
         E2BIG, 4},

        // Illegal-input dispositions
        {"discard wins over hex and replace", 0x0302, "", B("41 80 42"), ROOMY, MARK + txt("AB"), 0,
         0, 3},
        {"hex wins over replace", 0x0202, "", B("41 80 42"), ROOMY, MARK + txt("A") + IL(0x80) + txt("B"),
         0, 0, 3},
        {"replace writes U+FFFD and counts", 0x0002, "", B("41 80 42"), ROOMY,
         MARK + txt("A") + cps({0xFFFD}) + txt("B"), 1, 0, 3},
        {"hex notation of an illegal byte is not counted", 0x0200, "", B("41 80 42"), ROOMY,
         MARK + txt("A") + IL(0x80) + txt("B"), 0, 0, 3},
        {"discarded illegal escape keeps the bytes after ESC", 0x0100, "", B("1B 24 28 5A"), ROOMY,
         MARK + txt("$(Z"), 0, 0, 4},
        {"hex of an illegal escape names ESC", 0x0200, "", B("1B 24 28 5A"), ROOMY,
         MARK + IL(0x1B) + txt("$(Z"), 0, 0, 4},
        {"replaced illegal escape keeps the bytes after ESC", 0x0002, "", B("1B 24 28 5A"), ROOMY,
         MARK + cps({0xFFFD}) + txt("$(Z"), 1, 0, 4},
        {"replacement handed to hex names the last byte read", 0x1002, "", B("1B 24 28 5A"), ROOMY,
         MARK + NI(0x5A) + txt("$(Z"), 1, 0, 4},
        {"replacement handed to omit writes nothing", 0x4002, "", B("1B 28 4A 41"), ROOMY,
         MARK + txt("(JA"), 1, 0, 4},
        {"ESC & @ discarded", 0x0100, "", B("1B 26 40 41"), ROOMY, MARK + txt("&@A"), 0, 0, 4},
        {"ESC ( J discarded keeps J", 0x0100, "", B("1B 28 4A 41"), ROOMY, MARK + txt("(JA"), 0, 0, 4},
        {"illegal second byte then its re-read", 0x0200, "", X208 + B("24 22 30 0A"), ROOMY,
         MARK + cps({0x3042}) + IL(0x30) + IL(0x0A), 0, 0, 7},
        {"illegal second byte discarded keeps the second byte as a new first byte", 0x0100, "",
         X208 + B("30 1B 28 42 41"), ROOMY, MARK + txt("A"), 0, 0, 8},
        {"truncated escape replaced", 0x0002, "", B("41 1B 24"), ROOMY,
         MARK + txt("A") + cps({0xFFFD}), 1, 0, 3},
        {"truncated escape not replaced by hex", 0x0200, "", B("1B 24"), ROOMY, NOTHING, FAIL, EINVAL, 0},
        {"truncated escape not replaced by discard", 0x0100, "", B("1B 24"), ROOMY, NOTHING, FAIL,
         EINVAL, 0},
        {"truncated character replaced", 0x0002, "", X208 + B("30"), ROOMY, MARK + cps({0xFFFD}), 1,
         0, 4},
        {"truncated character replaced, omitted", 0x4002, "", X208 + B("30"), ROOMY, NOTHING, 1, 0, 4},
        {"truncated character replaced by hex names the byte, after the replay", 0x1002, "",
         X208 + B("30"), ROOMY, MARK + NI(0x1B) + NI(0x24) + NI(0x42) + NI(0x30), 1, 0, 4},
        {"every illegal byte replaced converts to the end", 0x0002, "", X208 + B("80 0A 30"), ROOMY,
         MARK + cps({0xFFFD, 0xFFFD, 0xFFFD}), 3, 0, 6},

        // Non-identical dispositions
        {"unassigned pair in hex", 0x1000, P2 + B("21 21"), B("22 21"), ROOMY, NI(0x22) + NI(0x21),
         1, 0, 2},
        {"unassigned pair omitted", 0x4000, P2 + B("21 21"), B("22 21 21 21"), ROOMY,
         cps({0x20089}), 1, 0, 4},
        {"unassigned pair discarded", 0x0800, P2 + B("21 21"), B("22 21"), ROOMY, NOTHING, 1, 0, 2},
        {"discard wins over hex", 0x1800, P2 + B("21 21"), B("22 21"), ROOMY, NOTHING, 1, 0, 2},
        {"hex wins over omit", 0x5000, P2 + B("21 21"), B("22 21"), ROOMY, NI(0x22) + NI(0x21), 1,
         0, 2},
        {"pair in hex with room for one notation fails whole", 0x1000, P2 + B("21 21"), B("22 21"),
         room_of(NI(0x22)), NOTHING, FAIL, E2BIG, 0},
        {"non-identical bits leave identical characters alone", 0x5800, "", P1 + B("24 22"), ROOMY,
         MARK + cps({0x3042}), 0, 0, 6},

        // Escape-sequence replay
        {"replay of the designation before an unassigned pair", 0x1000, "", P2 + B("22 21"), ROOMY,
         MARK + NI(0x1B) + NI(0x24) + NI(0x28) + NI(0x50) + NI(0x22) + NI(0x21), 1, 0, 6},
        {"no replay after another character", 0x1000, "", P2 + B("21 21 22 21"), ROOMY,
         MARK + cps({0x20089}) + NI(0x22) + NI(0x21), 1, 0, 8},
        {"replay before an illegal byte", 0x0200, "", ASC + B("80"), ROOMY,
         MARK + IL(0x1B) + IL(0x28) + IL(0x42) + IL(0x80), 0, 0, 4},
        {"no replay before an illegal escape", 0x0200, "", ASC + B("1B 24 28 5A"), ROOMY,
         MARK + IL(0x1B) + txt("$(Z"), 0, 0, 7},
        {"replay before the replaced lone ESC", 0x1002, "", ASC + B("1B"), ROOMY,
         MARK + NI(0x1B) + NI(0x28) + NI(0x42) + NI(0x1B), 1, 0, 4},
        {"the shortest matching sequence is replayed", 0x1200, "", B("1B 26 40") + X208 + B("24 7C"),
         ROOMY, MARK + IL(0x1B) + txt("&@") + NI(0x1B) + NI(0x24) + NI(0x42) + NI(0x24) + NI(0x7C), 1,
         0, 8},
        {"replay across calls", 0x1000, P2, B("22 21"), ROOMY,
         MARK + NI(0x1B) + NI(0x24) + NI(0x28) + NI(0x50) + NI(0x22) + NI(0x21), 1, 0, 2},
        {"replay and notations fit exactly", 0x1000, "A", P2 + B("22 21"),
         room_of(notations("NI", B("1B 24 28 50 22 21"))),
         NI(0x1B) + NI(0x24) + NI(0x28) + NI(0x50) + NI(0x22) + NI(0x21), 1, 0, 6},
        {"second notation after replay does not fit", 0x1000, "A", P2 + B("22 21"),
         room_of(notations("NI", B("1B 24 28 50 22"))), NOTHING, FAIL, E2BIG, 4},
        {"replay does not fit", 0x1000, "A", P2 + B("22 21"), room_of(NI(0x1B)), NOTHING, FAIL, E2BIG, 4},

        // Restoration
        {"IL notation restored to its byte, no mark", 0x0400, "", "IL--41", ROOMY, raw(B("41")), 0, 0, 6},
        {"mark comes with the first written character", 0x0400, "", "IL--41A", ROOMY,
         raw(B("41")) + MARK + txt("A"), 0, 0, 7},
        {"NI notation not restored under IL restoration", 0x0400, "", "NI--41", ROOMY,
         MARK + txt("NI--41"), 0, 0, 6},
        {"NI notation restored", 0x2000, "", "NI--E3", ROOMY, raw(B("E3")), 0, 0, 6},
        {"both notations restored", 0x2400, "", "IL--41NI--42", ROOMY, raw(B("41 42")), 0, 0, 12},
        {"lower-case digit is text", 0x0400, "", "IL--4a", ROOMY, MARK + txt("IL--4a"), 0, 0, 6},
        {"G is no digit", 0x0400, "", "IL--4G", ROOMY, MARK + txt("IL--4G"), 0, 0, 6},
        {"notation cut by the end of input is text", 0x0400, "", "IL--4", ROOMY, MARK + txt("IL--4"),
         0, 0, 5},
        {"I before a notation is text", 0x0400, "", "IIL--41", ROOMY, MARK + txt("I") + raw(B("41")), 0, 0,
         7},
        {"restoration without room", 0x0400, "", "IL--41", 0, NOTHING, FAIL, E2BIG, 0},
        {"restoration of an 8-bit byte", 0x2400, "", "IL--FFIL--00", ROOMY, raw(B("FF 00")), 0, 0, 12},
    };
}

// Adds to the common decoder fixture a way to start a call from a prepared state, such as a
// selected plane, a mark already written or an escape still in the history.
class Decoder : public on_every_decoder {
protected:
    // The setup runs under the same behaviour word as the checked call, and its output is dropped.
    // The caller owns the descriptor and must close it.
    icv_descriptor *open_with_setup(int32_t behavior, const bytes &setup) {
        icv_descriptor *cd = open(behavior);
        // Without a setup no conversion call is made, so the descriptor stays as it was opened.
        if (!setup.empty()) {
            const call_result r = call_once(mod(), cd, setup, ROOMY);
            // A setup that fails or stops early would leave a state other than the row assumes.
            // These are EXPECT checks because an ASSERT can only be used in a function returning
            // void.
            EXPECT_NE(r.rc, FAIL) << "setup " << hex(setup);
            EXPECT_EQ(r.consumed, setup.size());
        }
        return cd;
    }
};

// Walks the table once per decoder, with a new descriptor for each row so that designation, mark,
// count and history cannot pass from one row to the next.
TEST_P(Decoder, CasesInOneCall) {
    for (const decode_case &c : cases()) {
        SCOPED_TRACE(c.name);
        icv_descriptor *cd = open_with_setup(c.behavior, c.setup);
        // Taken after the setup, so the later comparison is with the state the checked call
        // started from, not with that of a new descriptor.
        const int32_t bom_before = cd->bom_written;
        const uint64_t count_before = cd->nonident_count;
        // The row's room is turned into bytes here, so a row that is short by one byte is short by
        // one byte for this target.
        const call_result r = call_once(mod(), cd, c.input, room(c.room));
        EXPECT_TRUE(r.ok()) << r.problem;
        EXPECT_EQ(hex(r.out), hex(out(c.out)));
        EXPECT_EQ(r.rc, c.rc);
        if (c.rc == FAIL) {
            EXPECT_EQ(r.err, c.err);
            // Failed-unit rule: a failure that committed no output leaves the mark state and count.
            if (r.out.empty()) {
                // In "surrogate pair at output end" the setup has written the mark, so it must
                // still be noted as written; in "zero bytes of room" it must still be due, or the
                // retry would lose it.
                EXPECT_EQ(cd->bom_written, bom_before);
                EXPECT_EQ(cd->nonident_count, count_before);
            }
        }
        // Checked after failures too, since this is where a caller resumes. When a composed pair
        // lacks room after ESC $ ( Q the value is 4: the escape is taken and the pair stays in the
        // input.
        EXPECT_EQ(r.consumed, c.consumed);
        mod().close(cd);
    }
}

// The same text, cut at every input position and given every small output size,
// gives the same bytes, result and stopping point as one roomy call.
TEST_P(Decoder, CasesAtEverySplitAndOutputSize) {
    // Totals over the whole table, tested at the end so that the loops cannot pass without having
    // exercised anything.
    int selected = 0, einval_waits = 0, e2big_waits = 0;
    for (const decode_case &c : cases()) {
        // The helper opens its own descriptor and takes no setup, so rows with one are skipped.
        // Rows with limited room are skipped because they describe a single call that runs short,
        // whereas here the caller retries until the text is done.
        if (!split_invariant(c.behavior) || !c.setup.empty() || room(c.room) != ROOMY) continue;
        SCOPED_TRACE(c.name);
        ++selected;
        // The reference run: a split at the input's length means no cut, and the room is ample. It
        // is held against the table first, so the cut runs below are compared with a checked
        // result and not merely with each other.
        const stream_result whole = stream(mod(), c.input, c.behavior, c.input.size(), ROOMY);
        ASSERT_EQ(hex(whole.out), hex(out(c.out)));
        // Both ends are included: 0 gives an empty first piece and the full length gives no second
        // one. A nine-byte input thus has 10 splits, and with 17 rooms each makes 170 runs.
        for (size_t split = 0; split <= c.input.size(); ++split) {
            // Starts at 0, where a call with something to write cannot progress, and goes past the
            // size of single units so that a shortage falls at different places in the text.
            for (size_t r = 0; r <= 16; ++r) {
                const stream_result s = stream(mod(), c.input, c.behavior, split, r);
                ASSERT_EQ(hex(s.out), hex(whole.out)) << "split " << split << " room " << r;
                // Zero for a text that converts to its end; otherwise the same EILSEQ, or EINVAL
                // for a text that ends inside a unit, as in the uncut run.
                ASSERT_EQ(s.err, whole.err) << "split " << split << " room " << r;
                ASSERT_EQ(s.consumed, whole.consumed) << "split " << split << " room " << r;
                // A unit tried again after a shortage or a cut must be counted once: for 24 7C
                // split between its bytes the count is still 1.
                ASSERT_EQ(s.count, whole.count);
                ASSERT_TRUE(s.guards_ok) << s.problem;
                // Sums how often a run met each of the two recoverable answers, for the checks
                // after the loop.
                einval_waits += s.einval_waits;
                e2big_waits += s.e2big_waits;
            }
        }
    }
    // Fails if the filter above ever rejects every row, in which case the loop would have compared
    // nothing.
    EXPECT_GT(selected, 0);
    // The cuts fell inside units and the small rooms ran out, so both answers of
    // the protocol were taken.
    EXPECT_GT(einval_waits, 0);
    EXPECT_GT(e2big_waits, 0);
}

// A unit that fails for lack of room leaves nothing behind: with every output size
// below what the unit needs, the call fails with E2BIG, commits nothing of the
// unit and keeps the mark state and count; the size it needs succeeds.
struct sweep_case {
    // Shown by SCOPED_TRACE, so a failure inside the loop over rooms can be tied to its row.
    const char *name;
    int32_t behavior;
    // Holds the escapes a unit depends on. Were they in the unit itself, a failed call would
    // already have consumed them and the expected 0 would be wrong; the table row "replay does not
    // fit" consumes 4 in that way.
    bytes setup;
    // Must be consumed as a whole or not at all, for instance one pair, one illegal byte or one
    // six-character notation.
    bytes unit;
    // The complete output, including a mark that is due and a replayed escape. Its rendered size
    // is the smallest room that must succeed.
    out_spec out;
    // Growth of the count relative to its value after the setup, over both attempts together when
    // the first one fails.
    uint64_t count_delta;
};

// Tries each room from 0 up to the exact size on a new descriptor. Below that size it checks that
// the failed call changed neither mark state nor count, then retries on the same descriptor.
TEST_P(Decoder, FailedUnitLeavesNoTraceAtAnyOutputSize) {
    // The longest replay row in UTF-16: the mark takes 2 bytes and six notations of six characters
    // take 72, so rooms 0 to 73 must fail and 74 must succeed. The omitted pair writes nothing, so
    // its only room is 0 and the call has to succeed there while still counting 1.
    const std::vector<sweep_case> sweeps = {
        {"ASCII, mark due", 0, "", "A", MARK + txt("A"), 0},
        {"composed, mark due", 0, P1, B("24 77"), MARK + cps({0x304B, 0x309A}), 0},
        {"composed, no mark", 0, P1 + B("24 22"), B("24 77"), cps({0x304B, 0x309A}), 0},
        {"surrogate pair, mark due", 0, P2, B("21 21"), MARK + cps({0x20089}), 0},
        {"unassigned, counted by the writer", 0, P2, B("22 21"), MARK + cps({0xFFFD}), 1},
        {"illegal byte in hex, mark due", 0x0200, "", B("80"), MARK + IL(0x80), 0},
        {"illegal byte replaced", 0x0002, "", B("80"), MARK + cps({0xFFFD}), 1},
        {"illegal byte replaced, handed to hex", 0x1002, "", B("80"), MARK + NI(0x80), 1},
        {"unassigned pair in hex after the escape of an earlier call, mark due", 0x1000, P2, B("22 21"),
         MARK + NI(0x1B) + NI(0x24) + NI(0x28) + NI(0x50) + NI(0x22) + NI(0x21), 1},
        {"unassigned pair in hex", 0x1000, P2 + B("21 21"), B("22 21"), NI(0x22) + NI(0x21), 1},
        {"unassigned pair omitted", 0x4000, P2, B("22 21"), NOTHING, 1},
        {"truncated character replaced", 0x0002, X208, B("30"), MARK + cps({0xFFFD}), 1},
        {"truncated character replaced by hex, after the escape of an earlier call", 0x1002, X208,
         B("30"), MARK + NI(0x1B) + NI(0x24) + NI(0x42) + NI(0x30), 1},
        {"restored byte", 0x0400, "", "IL--41", raw(B("41")), 0},
    };
    for (const sweep_case &c : sweeps) {
        SCOPED_TRACE(c.name);
        const bytes want = out(c.out);
        // The upper bound is included because the exact size is the one case in which the first
        // call must succeed.
        for (size_t room = 0; room <= want.size(); ++room) {
            // Opened again for each room, since the retry below moves the descriptor past the
            // unit.
            icv_descriptor *cd = open_with_setup(c.behavior, c.setup);
            const int32_t bom_before = cd->bom_written;
            const uint64_t count_before = cd->nonident_count;
            const call_result r = call_once(mod(), cd, c.unit, room);
            ASSERT_TRUE(r.ok()) << r.problem << ", room " << room;
            if (room < want.size()) {
                ASSERT_EQ(r.rc, FAIL) << "room " << room;
                ASSERT_EQ(r.err, E2BIG);
                // The unit stays in the input whole, so passing it again from its first byte is
                // the correct retry.
                ASSERT_EQ(r.consumed, 0u);
                ASSERT_TRUE(r.out.empty());
                // If a failed call noted the mark as written, the retry would leave it out and the
                // comparison with the full output would fail.
                ASSERT_EQ(cd->bom_written, bom_before);
                ASSERT_EQ(cd->nonident_count, count_before);
                // The retry with enough room gives what one roomy call gives.
                const call_result again = call_once(mod(), cd, c.unit, want.size());
                ASSERT_EQ(hex(again.out), hex(want));
                // The delta is added once although the unit was attempted twice, which shows that
                // the failed attempt left no count behind.
                ASSERT_EQ(cd->nonident_count, count_before + c.count_delta);
            } else {
                // Exactly enough room must do; a decoder that asked for spare bytes would fail
                // here.
                ASSERT_NE(r.rc, FAIL) << "room " << room;
                ASSERT_EQ(hex(r.out), hex(want));
                ASSERT_EQ(r.consumed, c.unit.size());
                ASSERT_EQ(cd->nonident_count, count_before + c.count_delta);
            }
            mod().close(cd);
        }
    }
}

// Brings a descriptor away from its initial state, resets it in two ways and converts A after
// each. Output shows whether mark and designation started over, and the result shows whether the
// count survived.
TEST_P(Decoder, ResetCallRestartsMarkAndDesignationKeepsCount) {
    icv_descriptor *cd = open(0);
    // Selects plane 1 and converts the unassigned 24 7C, so designation, mark and count have all
    // left their initial values before the reset.
    call_result r = call_once(mod(), cd, X208 + B("24 7C"), ROOMY);
    EXPECT_EQ(r.rc, 1u);
    EXPECT_EQ(cd->designation, 1);
    // Both forms of the reset call: null input pointer, and pointer to a null position.
    EXPECT_EQ(mod().iconv(cd, nullptr, nullptr, nullptr, nullptr), 0u);
    // Back to the ASCII state. Otherwise the A converted below would be taken as the first byte of
    // a pair and end in EINVAL.
    EXPECT_EQ(cd->designation, 0);
    // Only a UTF-16 target has a mark to write again; for the others the field stays 1, meaning
    // that none is due.
    EXPECT_EQ(cd->bom_written, form() == UTF16 ? 0 : 1);
    EXPECT_EQ(cd->nonident_count, 1u);
    r = call_once(mod(), cd, "A", ROOMY);
    EXPECT_EQ(hex(r.out), hex(out(MARK + txt("A"))));
    // The result is the kept count from before the reset, as A itself adds nothing to it.
    EXPECT_EQ(r.rc, 1u);
    // The second form: the input pointer is valid but what it points to is null. Real output
    // arguments are passed as well, to show that the reset writes nothing through them.
    const char *null_pos = nullptr;
    // Any non-zero length would serve; it must come back unchanged because no input is read.
    size_t left = 7;
    char buf[4];
    char *op = buf;
    size_t ol = sizeof buf;
    EXPECT_EQ(mod().iconv(cd, &null_pos, &left, &op, &ol), 0u);
    EXPECT_EQ(left, 7u);
    EXPECT_EQ(op, buf);
    EXPECT_EQ(ol, sizeof buf);
    EXPECT_EQ(cd->bom_written, form() == UTF16 ? 0 : 1);
    // The mark appears a second time on this descriptor, so the second form resets as fully as the
    // first.
    r = call_once(mod(), cd, "A", ROOMY);
    EXPECT_EQ(hex(r.out), hex(out(MARK + txt("A"))));
    mod().close(cd);
}

// Converts the same bytes with and without the restore bits while plane 1 is selected and expects
// equal output, because there the characters of a notation are halves of pairs.
TEST_P(Decoder, RestorationNeverAppliesInDoubleByteState) {
    // After the escape the decoder reads the pairs 49 4C, 2D 2D and 34 31.
    const bytes text = X208 + "IL--41";
    icv_descriptor *plain = open(0);
    icv_descriptor *restoring = open(ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_RESTORE_HEX);
    const call_result a = call_once(mod(), plain, text, ROOMY);
    const call_result b = call_once(mod(), restoring, text, ROOMY);
    // Needed because two calls that both failed with the same output would satisfy the comparison
    // below.
    EXPECT_NE(a.rc, FAIL);
    EXPECT_EQ(hex(a.out), hex(b.out));
    // "IL", "--" and "41" are three pairs.
    EXPECT_EQ(code_points(form(), after_mark(a.out)).size(), 3u);
    mod().close(plain);
    mod().close(restoring);
}

// Without an instantiation the TEST_P bodies above would have no parameter to run with.
QEB_ON_EVERY_DECODER(Decoder);

}  // namespace
