// Decoding loop, code tables, UTF-16 writer, dispositions, escape history and
// restoration, as tables of cases. Every case runs in one roomy call; cases whose
// result must not depend on how input and output are cut also run at every input
// split point and with 0 to 16 bytes of output room.
#include <gtest/gtest.h>

#include "support/stream.h"

using namespace qeb_test;

namespace {

const size_t FAIL = ICV_FAILED;
const size_t ROOMY = 4096;

bytes IL(unsigned b) {
    char s[8];
    std::snprintf(s, sizeof s, "IL--%02X", b);
    return U(s);
}
bytes NI(unsigned b) {
    char s[8];
    std::snprintf(s, sizeof s, "NI--%02X", b);
    return U(s);
}

struct decode_case {
    const char *name;
    int32_t behavior;
    bytes setup;  // converted first on the same descriptor, roomy, not checked
    bytes input;
    size_t outsize;
    bytes out;     // committed output of the checked call
    size_t rc;     // result, or FAIL
    int err;       // errno when rc is FAIL
    size_t consumed;
};

// Behaviour words whose output must not depend on how the input and output are cut.
bool split_invariant(int32_t behavior) {
    return (behavior & (ICV_REPLACE_INVALID | ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX |
                        ICV_RESTORE_MASK)) == 0;
}

const bytes P1 = B("1B 24 28 51");  // ESC $ ( Q
const bytes P2 = B("1B 24 28 50");  // ESC $ ( P
const bytes X208 = B("1B 24 42");   // ESC $ B
const bytes ASC = B("1B 28 42");    // ESC ( B

std::vector<decode_case> cases() {
    return {
        // Frame and writer
        {"empty input writes nothing, not even the mark", 0, "", "", ROOMY, "", 0, 0, 0},
        {"first output begins with the mark", 0, "", "A", ROOMY, BOM + U("A"), 0, 0, 1},
        {"three bytes of room cannot take mark and A", 0, "", "A", 3, "", FAIL, E2BIG, 0},
        {"zero bytes of room", 0, "", "A", 0, "", FAIL, E2BIG, 0},
        {"mark only once", 0, "A", "B", ROOMY, U("B"), 0, 0, 1},
        {"open flag 0x0004 changes nothing", 0x0004, "", "A", ROOMY, BOM + U("A"), 0, 0, 1},
        // ASCII state
        {"controls, space, NUL and DEL are ASCII", 0, "", B("20 0D 0A 00 7F 5C 7E"), ROOMY,
         BOM + u16({0x20, 0x0D, 0x0A, 0x00, 0x7F, 0x5C, 0x7E}), 0, 0, 7},
        {"SO is illegal in ASCII", 0, "", B("41 0E"), ROOMY, BOM + U("A"), FAIL, EILSEQ, 1},
        {"SI is illegal in ASCII", 0, "", B("0F"), ROOMY, "", FAIL, EILSEQ, 0},
        {"8-bit byte is illegal", 0, "", B("41 80 42"), ROOMY, BOM + U("A"), FAIL, EILSEQ, 1},
        {"FF is illegal", 0, "", B("FF"), ROOMY, "", FAIL, EILSEQ, 0},
        // Escape sequences
        {"JIS X 0208 then back to ASCII", 0, "", X208 + B("24 22") + ASC + "A", ROOMY,
         BOM + u16({0x3042, 0x41}), 0, 0, 9},
        {"escape sequences alone write nothing", 0, "", X208 + P1 + P2 + ASC + B("1B 24 28 4F"),
         ROOMY, "", 0, 0, 18},
        {"escape prefix at end is EINVAL", 0, "", B("1B 24 28"), ROOMY, "", FAIL, EINVAL, 0},
        {"lone ESC at end is EINVAL", 0, "", "A" + B("1B"), ROOMY, BOM + U("A"), FAIL, EINVAL, 1},
        {"ESC $ at end is EINVAL", 0, "", B("1B 24"), ROOMY, "", FAIL, EINVAL, 0},
        {"ESC ( at end is EINVAL", 0, "", B("1B 28"), ROOMY, "", FAIL, EINVAL, 0},
        {"ESC ( J is illegal", 0, "", B("1B 28 4A 41"), ROOMY, "", FAIL, EILSEQ, 0},
        {"ESC ( I is illegal", 0, "", B("1B 28 49"), ROOMY, "", FAIL, EILSEQ, 0},
        {"ESC $ @ is illegal", 0, "", B("1B 24 40"), ROOMY, "", FAIL, EILSEQ, 0},
        {"ESC $ A is illegal", 0, "", B("1B 24 41"), ROOMY, "", FAIL, EILSEQ, 0},
        {"ESC $ ( B is illegal", 0, "", B("1B 24 28 42"), ROOMY, "", FAIL, EILSEQ, 0},
        {"ESC $ ( D is illegal", 0, "", B("1B 24 28 44"), ROOMY, "", FAIL, EILSEQ, 0},
        {"ESC & @ is illegal", 0, "", B("1B 26 40"), ROOMY, "", FAIL, EILSEQ, 0},
        {"escape sequences work inside a double-byte state", 0, "", X208 + ASC + "A", ROOMY,
         BOM + U("A"), 0, 0, 7},
        {"designation carries over calls", 0, X208, B("30 21"), ROOMY, BOM + u16({0x4E9C}), 0, 0,
         2},
        // Double-byte states
        {"space is illegal in plane 1", 0, "", X208 + B("20"), ROOMY, "", FAIL, EILSEQ, 3},
        {"LF is illegal in plane 1", 0, "", X208 + B("0A"), ROOMY, "", FAIL, EILSEQ, 3},
        {"CR is illegal in plane 2", 0, "", P2 + B("0D"), ROOMY, "", FAIL, EILSEQ, 4},
        {"NUL is illegal in plane 1", 0, "", X208 + B("00"), ROOMY, "", FAIL, EILSEQ, 3},
        {"DEL is illegal in plane 1", 0, "", X208 + B("7F"), ROOMY, "", FAIL, EILSEQ, 3},
        {"8-bit first byte is illegal in plane 1", 0, "", X208 + B("A4 A2"), ROOMY, "", FAIL,
         EILSEQ, 3},
        {"ESC as second byte is illegal", 0, "", X208 + B("30 1B 28 42"), ROOMY, "", FAIL, EILSEQ,
         3},
        {"lone first byte at end is EINVAL", 0, "", X208 + B("30"), ROOMY, "", FAIL, EINVAL, 3},
        {"illegal last byte is EILSEQ, not EINVAL", 0, "", X208 + B("0A"), ROOMY, "", FAIL, EILSEQ,
         3},
        {"plane 1 hiragana", 0, "", P1 + B("24 22"), ROOMY, BOM + u16({0x3042}), 0, 0, 6},
        {"composed character gives two code points", 0, "", P1 + B("24 77"), ROOMY,
         BOM + u16({0x304B, 0x309A}), 0, 0, 6},
        {"composed pair 1-11-69", 0, "", P1 + B("2B 65"), ROOMY, BOM + u16({0x02E9, 0x02E5}), 0,
         0, 6},
        {"composed pair 1-11-70 in the other order", 0, "", P1 + B("2B 66"), ROOMY,
         BOM + u16({0x02E5, 0x02E9}), 0, 0, 6},
        {"plane 1 supplementary character", 0, "", P1 + B("2E 22"), ROOMY,
         BOM + B("40 D8 0B DC"), 0, 0, 6},
        {"plane 2 supplementary character", 0, "", P2 + B("21 21"), ROOMY,
         BOM + B("40 D8 89 DC"), 0, 0, 6},
        {"plane 2 unassigned is U+FFFD and counted", 0, "", P2 + B("22 21"), ROOMY,
         BOM + u16({0xFFFD}), 1, 0, 6},
        {"plane 1 unassigned is U+FFFD", 0, "", X208 + B("24 7C"), ROOMY, BOM + u16({0xFFFD}), 1,
         0, 5},
        {"count persists into later calls", 0, X208 + B("24 7C") + ASC, "A", ROOMY, U("A"), 1, 0,
         1},
        {"outside JIS X 0208 after ESC $ B", 0, "", X208 + B("2E 21"), ROOMY, BOM + u16({0x4FF1}),
         0, 0, 5},
        {"2004 addition after ESC $ ( O", 0, "", B("1B 24 28 4F 2E 21"), ROOMY,
         BOM + u16({0x4FF1}), 0, 0, 6},
        {"fixed positions of rows 1 and 2", 0, "",
         X208 + B("21 3D 21 40 21 41 21 42 21 5D 21 71 21 72 22 2F 22 30 22 31 22 32 22 4C 22 56 22 57"),
         ROOMY,
         BOM + u16({0x2015, 0xFF3C, 0x301C, 0x2016, 0x2212, 0x00A2, 0x00A3, 0x0027, 0x0022,
                    0x002D, 0xFF5E, 0x00AC, 0xFF5F, 0xFF60}),
         0, 0, 31},
        {"composed character at output end commits nothing of it", 0, "", P1 + B("24 77"), 4, "",
         FAIL, E2BIG, 4},
        {"composed character retried with room", 0, P1, B("24 77"), 6,
         BOM + u16({0x304B, 0x309A}), 0, 0, 2},
        {"surrogate pair at output end", 0, "A", P2 + B("21 21"), 3, "", FAIL, E2BIG, 4},

        // Illegal-input dispositions
        {"discard wins over hex and replace", 0x0302, "", B("41 80 42"), ROOMY, BOM + U("AB"), 0,
         0, 3},
        {"hex wins over replace", 0x0202, "", B("41 80 42"), ROOMY, BOM + U("A") + IL(0x80) + U("B"),
         0, 0, 3},
        {"replace writes U+FFFD and counts", 0x0002, "", B("41 80 42"), ROOMY,
         BOM + U("A") + u16({0xFFFD}) + U("B"), 1, 0, 3},
        {"hex notation of an illegal byte is not counted", 0x0200, "", B("41 80 42"), ROOMY,
         BOM + U("A") + IL(0x80) + U("B"), 0, 0, 3},
        {"discarded illegal escape keeps the bytes after ESC", 0x0100, "", B("1B 24 28 5A"), ROOMY,
         BOM + U("$(Z"), 0, 0, 4},
        {"hex of an illegal escape names ESC", 0x0200, "", B("1B 24 28 5A"), ROOMY,
         BOM + IL(0x1B) + U("$(Z"), 0, 0, 4},
        {"replaced illegal escape keeps the bytes after ESC", 0x0002, "", B("1B 24 28 5A"), ROOMY,
         BOM + u16({0xFFFD}) + U("$(Z"), 1, 0, 4},
        {"replacement handed to hex names the last byte read", 0x1002, "", B("1B 24 28 5A"), ROOMY,
         BOM + NI(0x5A) + U("$(Z"), 1, 0, 4},
        {"replacement handed to omit writes nothing", 0x4002, "", B("1B 28 4A 41"), ROOMY,
         BOM + U("(JA"), 1, 0, 4},
        {"ESC & @ discarded", 0x0100, "", B("1B 26 40 41"), ROOMY, BOM + U("&@A"), 0, 0, 4},
        {"ESC ( J discarded keeps J", 0x0100, "", B("1B 28 4A 41"), ROOMY, BOM + U("(JA"), 0, 0, 4},
        {"illegal second byte then its re-read", 0x0200, "", X208 + B("24 22 30 0A"), ROOMY,
         BOM + u16({0x3042}) + IL(0x30) + IL(0x0A), 0, 0, 7},
        {"illegal second byte discarded keeps the second byte as a new first byte", 0x0100, "",
         X208 + B("30 1B 28 42 41"), ROOMY, BOM + U("A"), 0, 0, 8},
        {"truncated escape replaced", 0x0002, "", B("41 1B 24"), ROOMY,
         BOM + U("A") + u16({0xFFFD}), 1, 0, 3},
        {"truncated escape not replaced by hex", 0x0200, "", B("1B 24"), ROOMY, "", FAIL, EINVAL, 0},
        {"truncated escape not replaced by discard", 0x0100, "", B("1B 24"), ROOMY, "", FAIL,
         EINVAL, 0},
        {"truncated character replaced", 0x0002, "", X208 + B("30"), ROOMY, BOM + u16({0xFFFD}), 1,
         0, 4},
        {"truncated character replaced, omitted", 0x4002, "", X208 + B("30"), ROOMY, "", 1, 0, 4},
        {"truncated character replaced by hex names the byte, after the replay", 0x1002, "",
         X208 + B("30"), ROOMY, BOM + NI(0x1B) + NI(0x24) + NI(0x42) + NI(0x30), 1, 0, 4},
        {"every illegal byte replaced converts to the end", 0x0002, "", X208 + B("80 0A 30"), ROOMY,
         BOM + u16({0xFFFD, 0xFFFD, 0xFFFD}), 3, 0, 6},

        // Non-identical dispositions
        {"unassigned pair in hex", 0x1000, P2 + B("21 21"), B("22 21"), ROOMY, NI(0x22) + NI(0x21),
         1, 0, 2},
        {"unassigned pair omitted", 0x4000, P2 + B("21 21"), B("22 21 21 21"), ROOMY,
         B("40 D8 89 DC"), 1, 0, 4},
        {"unassigned pair discarded", 0x0800, P2 + B("21 21"), B("22 21"), ROOMY, "", 1, 0, 2},
        {"discard wins over hex", 0x1800, P2 + B("21 21"), B("22 21"), ROOMY, "", 1, 0, 2},
        {"hex wins over omit", 0x5000, P2 + B("21 21"), B("22 21"), ROOMY, NI(0x22) + NI(0x21), 1,
         0, 2},
        {"pair in hex with room for one notation fails whole", 0x1000, P2 + B("21 21"), B("22 21"),
         12, "", FAIL, E2BIG, 0},
        {"non-identical bits leave identical characters alone", 0x5800, "", P1 + B("24 22"), ROOMY,
         BOM + u16({0x3042}), 0, 0, 6},

        // Escape-sequence replay
        {"replay of the designation before an unassigned pair", 0x1000, "", P2 + B("22 21"), ROOMY,
         BOM + NI(0x1B) + NI(0x24) + NI(0x28) + NI(0x50) + NI(0x22) + NI(0x21), 1, 0, 6},
        {"no replay after another character", 0x1000, "", P2 + B("21 21 22 21"), ROOMY,
         BOM + B("40 D8 89 DC") + NI(0x22) + NI(0x21), 1, 0, 8},
        {"replay before an illegal byte", 0x0200, "", ASC + B("80"), ROOMY,
         BOM + IL(0x1B) + IL(0x28) + IL(0x42) + IL(0x80), 0, 0, 4},
        {"no replay before an illegal escape", 0x0200, "", ASC + B("1B 24 28 5A"), ROOMY,
         BOM + IL(0x1B) + U("$(Z"), 0, 0, 7},
        {"replay before the replaced lone ESC", 0x1002, "", ASC + B("1B"), ROOMY,
         BOM + NI(0x1B) + NI(0x28) + NI(0x42) + NI(0x1B), 1, 0, 4},
        {"the shortest matching sequence is replayed", 0x1200, "", B("1B 26 40") + X208 + B("24 7C"),
         ROOMY, BOM + IL(0x1B) + U("&@") + NI(0x1B) + NI(0x24) + NI(0x42) + NI(0x24) + NI(0x7C), 1,
         0, 8},
        {"replay across calls", 0x1000, P2, B("22 21"), ROOMY,
         BOM + NI(0x1B) + NI(0x24) + NI(0x28) + NI(0x50) + NI(0x22) + NI(0x21), 1, 0, 2},
        {"replay and notations fit exactly", 0x1000, "A", P2 + B("22 21"), 72,
         NI(0x1B) + NI(0x24) + NI(0x28) + NI(0x50) + NI(0x22) + NI(0x21), 1, 0, 6},
        {"second notation after replay does not fit", 0x1000, "A", P2 + B("22 21"), 60, "", FAIL,
         E2BIG, 4},
        {"replay does not fit", 0x1000, "A", P2 + B("22 21"), 12, "", FAIL, E2BIG, 4},

        // Restoration
        {"IL notation restored to its byte, no mark", 0x0400, "", "IL--41", ROOMY, B("41"), 0, 0, 6},
        {"mark comes with the first written character", 0x0400, "", "IL--41A", ROOMY,
         B("41") + BOM + U("A"), 0, 0, 7},
        {"NI notation not restored under IL restoration", 0x0400, "", "NI--41", ROOMY,
         BOM + U("NI--41"), 0, 0, 6},
        {"NI notation restored", 0x2000, "", "NI--E3", ROOMY, B("E3"), 0, 0, 6},
        {"both notations restored", 0x2400, "", "IL--41NI--42", ROOMY, B("41 42"), 0, 0, 12},
        {"lower-case digit is text", 0x0400, "", "IL--4a", ROOMY, BOM + U("IL--4a"), 0, 0, 6},
        {"G is no digit", 0x0400, "", "IL--4G", ROOMY, BOM + U("IL--4G"), 0, 0, 6},
        {"notation cut by the end of input is text", 0x0400, "", "IL--4", ROOMY, BOM + U("IL--4"),
         0, 0, 5},
        {"I before a notation is text", 0x0400, "", "IIL--41", ROOMY, BOM + U("I") + B("41"), 0, 0,
         7},
        {"restoration without room", 0x0400, "", "IL--41", 0, "", FAIL, E2BIG, 0},
        {"restoration of an 8-bit byte", 0x2400, "", "IL--FFIL--00", ROOMY, B("FF 00"), 0, 0, 12},
    };
}

icv_descriptor *open_with_setup(const decode_case &c) {
    icv_descriptor *cd = static_cast<icv_descriptor *>(_icv_open_attr(c.behavior, nullptr));
    if (!c.setup.empty()) {
        bool ok = true;
        call_result r = call_once(cd, c.setup, ROOMY, &ok);
        EXPECT_NE(r.rc, FAIL) << "setup of " << c.name;
        EXPECT_EQ(r.consumed, c.setup.size());
    }
    return cd;
}

TEST(Decoder, CasesInOneCall) {
    for (const decode_case &c : cases()) {
        SCOPED_TRACE(c.name);
        icv_descriptor *cd = open_with_setup(c);
        const int32_t bom_before = cd->bom_written;
        const uint64_t count_before = cd->nonident_count;
        bool guards = false;
        call_result r = call_once(cd, c.input, c.outsize, &guards);
        EXPECT_TRUE(guards);
        EXPECT_EQ(hex(r.out), hex(c.out));
        EXPECT_EQ(r.rc, c.rc);
        if (c.rc == FAIL) {
            EXPECT_EQ(r.err, c.err);
            // Failed-unit rule: a failure that committed no output leaves the mark state and count.
            if (r.out.empty()) {
                EXPECT_EQ(cd->bom_written, bom_before);
                EXPECT_EQ(cd->nonident_count, count_before);
            }
        }
        EXPECT_EQ(r.consumed, c.consumed);
        EXPECT_EQ(cd->esc_history, nullptr);
        _icv_close(cd);
    }
}

// The same text, cut at every input position and given every small output size,
// gives the same bytes, result and stopping point as one roomy call.
TEST(Decoder, CasesAtEverySplitAndOutputSize) {
    int selected = 0, einval_waits = 0, e2big_waits = 0;
    for (const decode_case &c : cases()) {
        if (!split_invariant(c.behavior) || !c.setup.empty() || c.outsize != ROOMY) continue;
        SCOPED_TRACE(c.name);
        ++selected;
        const stream_result whole = convert_stream(c.input, c.behavior, c.input.size(), ROOMY);
        for (size_t split = 0; split <= c.input.size(); ++split) {
            for (size_t room = 0; room <= 16; ++room) {
                const stream_result s = convert_stream(c.input, c.behavior, split, room);
                ASSERT_EQ(hex(s.out), hex(whole.out)) << "split " << split << " room " << room;
                ASSERT_EQ(s.err, whole.err) << "split " << split << " room " << room;
                ASSERT_EQ(s.consumed, whole.consumed) << "split " << split << " room " << room;
                ASSERT_EQ(s.count, whole.count);
                ASSERT_TRUE(s.guards_ok) << s.problem;
                einval_waits += s.einval_waits;
                e2big_waits += s.e2big_waits;
            }
        }
    }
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
    const char *name;
    int32_t behavior;
    bytes setup;
    bytes unit;
    bytes out;
    uint64_t count_delta;
};

TEST(Decoder, FailedUnitLeavesNoTraceAtAnyOutputSize) {
    const std::vector<sweep_case> sweeps = {
        {"ASCII, mark due", 0, "", "A", BOM + U("A"), 0},
        {"composed, mark due", 0, P1, B("24 77"), BOM + u16({0x304B, 0x309A}), 0},
        {"composed, no mark", 0, P1 + B("24 22"), B("24 77"), u16({0x304B, 0x309A}), 0},
        {"surrogate pair, mark due", 0, P2, B("21 21"), BOM + B("40 D8 89 DC"), 0},
        {"unassigned, counted by the writer", 0, P2, B("22 21"), BOM + u16({0xFFFD}), 1},
        {"illegal byte in hex, mark due", 0x0200, "", B("80"), BOM + IL(0x80), 0},
        {"illegal byte replaced", 0x0002, "", B("80"), BOM + u16({0xFFFD}), 1},
        {"illegal byte replaced, handed to hex", 0x1002, "", B("80"), BOM + NI(0x80), 1},
        {"unassigned pair in hex after the escape of an earlier call, mark due", 0x1000, P2, B("22 21"),
         BOM + NI(0x1B) + NI(0x24) + NI(0x28) + NI(0x50) + NI(0x22) + NI(0x21), 1},
        {"unassigned pair in hex", 0x1000, P2 + B("21 21"), B("22 21"), NI(0x22) + NI(0x21), 1},
        {"unassigned pair omitted", 0x4000, P2, B("22 21"), "", 1},
        {"truncated character replaced", 0x0002, X208, B("30"), BOM + u16({0xFFFD}), 1},
        {"truncated character replaced by hex, after the escape of an earlier call", 0x1002, X208,
         B("30"), BOM + NI(0x1B) + NI(0x24) + NI(0x42) + NI(0x30), 1},
        {"restored byte", 0x0400, "", "IL--41", B("41"), 0},
    };
    for (const sweep_case &c : sweeps) {
        SCOPED_TRACE(c.name);
        for (size_t room = 0; room <= c.out.size(); ++room) {
            decode_case dc = {c.name, c.behavior, c.setup, c.unit, room, "", 0, 0, 0};
            icv_descriptor *cd = open_with_setup(dc);
            const int32_t bom_before = cd->bom_written;
            const uint64_t count_before = cd->nonident_count;
            bool guards = false;
            call_result r = call_once(cd, c.unit, room, &guards);
            ASSERT_TRUE(guards) << "room " << room;
            if (room < c.out.size()) {
                ASSERT_EQ(r.rc, FAIL) << "room " << room;
                ASSERT_EQ(r.err, E2BIG);
                ASSERT_EQ(r.consumed, 0u);
                ASSERT_TRUE(r.out.empty());
                ASSERT_EQ(cd->bom_written, bom_before);
                ASSERT_EQ(cd->nonident_count, count_before);
                // The retry with enough room gives what one roomy call gives.
                call_result again = call_once(cd, c.unit, c.out.size(), &guards);
                ASSERT_EQ(hex(again.out), hex(c.out));
                ASSERT_EQ(cd->nonident_count, count_before + c.count_delta);
            } else {
                ASSERT_NE(r.rc, FAIL) << "room " << room;
                ASSERT_EQ(hex(r.out), hex(c.out));
                ASSERT_EQ(r.consumed, c.unit.size());
                ASSERT_EQ(cd->nonident_count, count_before + c.count_delta);
            }
            _icv_close(cd);
        }
    }
}

TEST(Decoder, ResetCallRestartsMarkAndDesignationKeepsCount) {
    icv_descriptor *cd = static_cast<icv_descriptor *>(_icv_open());
    bool guards;
    call_result r = call_once(cd, X208 + B("24 7C"), ROOMY, &guards);
    EXPECT_EQ(r.rc, 1u);
    EXPECT_EQ(cd->designation, 1);
    // Both forms of the reset call: null input pointer, and pointer to a null position.
    EXPECT_EQ(_icv_iconv(cd, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(cd->designation, 0);
    EXPECT_EQ(cd->bom_written, 0);
    EXPECT_EQ(cd->nonident_count, 1u);
    r = call_once(cd, "A", ROOMY, &guards);
    EXPECT_EQ(hex(r.out), hex(BOM + U("A")));
    EXPECT_EQ(r.rc, 1u);
    const char *null_pos = nullptr;
    size_t left = 7;
    char out[4];
    char *op = out;
    size_t ol = sizeof out;
    EXPECT_EQ(_icv_iconv(cd, &null_pos, &left, &op, &ol), 0u);
    EXPECT_EQ(left, 7u);
    EXPECT_EQ(op, out);
    EXPECT_EQ(ol, sizeof out);
    EXPECT_EQ(cd->bom_written, 0);
    _icv_close(cd);
}

TEST(Decoder, RestorationNeverAppliesInDoubleByteState) {
    const bytes text = X208 + "IL--41";
    icv_descriptor *plain = static_cast<icv_descriptor *>(_icv_open_attr(0, nullptr));
    icv_descriptor *restoring = static_cast<icv_descriptor *>(_icv_open_attr(0x2400, nullptr));
    bool guards;
    call_result a = call_once(plain, text, ROOMY, &guards);
    call_result b = call_once(restoring, text, ROOMY, &guards);
    EXPECT_NE(a.rc, FAIL);
    EXPECT_EQ(hex(a.out), hex(b.out));
    EXPECT_EQ(a.out.size(), 2u + 3 * 2);
    _icv_close(plain);
    _icv_close(restoring);
}

}  // namespace
