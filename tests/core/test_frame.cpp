// SPDX-License-Identifier: MIT
// Descriptor lifecycle and behaviour control of every module, one-shot
// conversion of every decoder; the UTF-16 and byte-target writers, the escape
// history and the restorations of the family, called directly (linked in).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "support/params.h"

using namespace qeb_test;

namespace {

// Checks a descriptor from open through control requests to close in each module, one-shot
// conversion in the decoders, and the hex, replacement, history and restoration routines through
// direct calls. The parameterized tests take the module from mod() and close through it, while the
// plain tests pair open_cd with _icv_close. Writers get a cursor and a count of room left, and
// both must stay put when a call fails. Several tests therefore try each room from zero up to the
// exact size inside a guarded_buffer, so that a partial write, a moved cursor or a stray byte
// shows.
const size_t FAIL = ICV_FAILED;
// Expected output of the rows that write no byte at all, the byte order mark included.
const out_spec NOTHING;

// Opens through the linked-in routine, not through a loaded module, so the result is closed with
// _icv_close. Tests that want no mark in front of UTF-16 output set bom_written to 1 themselves.
icv_descriptor *open_cd(int32_t flags = 0) {
    return static_cast<icv_descriptor *>(_icv_open_attr(flags, nullptr));
}

// What open must give, byte for byte (padding included): all zero but the
// behaviour word and the fields the module's own open sets.
icv_descriptor fresh_image(module_kind k, int32_t flags) {
    icv_descriptor want;
    // Member initialisation would not promise zero padding, and image() compares the padding too.
    std::memset(static_cast<void *>(&want), 0, sizeof want);
    want.behavior = flags;
    if (k.dir == ENCODER) {
        want.replacement_char = 0x222E;  // the geta mark
    } else {
        // 1 means low byte first and 2 high byte first, as the restoration test further down
        // spells out byte by byte.
        want.byte_order = k.form == UTF16 ? 1 : 0;
        want.bom_written = k.form == UTF16 ? 0 : 1;  // UTF-8 has no mark to write
        want.replacement_char = 0xFFFD;
    }
    return want;
}

// Takes the raw object bytes, so a difference in padding or in a field no test names still shows,
// and a mismatch prints as readable hex.
std::string image(const icv_descriptor *cd) { return hex(bytes(reinterpret_cast<const char *>(cd), sizeof *cd)); }

// Covers encoders as well, so a test that converts must pick its input by direction.
class Frame : public on_every_module {};
class DecoderFrame : public on_every_decoder {};

TEST_P(Frame, OpenGivesInitialStateAndVersionIsOne) {
    // Looked up in the loaded module's handle, so the check is on what the module exports and not
    // on the copy linked into the test.
    const int32_t *version = static_cast<const int32_t *>(dlsym(mod().handle, "_lib_version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(*version, 1);
    typedef void *(*open_fn)(void);
    const open_fn plain_open = reinterpret_cast<open_fn>(dlsym(mod().handle, "_icv_open"));
    ASSERT_NE(plain_open, nullptr);
    icv_descriptor *cd = static_cast<icv_descriptor *>(plain_open());
    ASSERT_NE(static_cast<void *>(cd), ICV_FAILED_OPEN);
    // The open without arguments must match flags 0 exactly.
    const icv_descriptor want = fresh_image(GetParam(), 0);
    EXPECT_EQ(image(cd), image(&want));
    mod().close(cd);

    // Gives open_attr a non-null second argument, where open_cd passes nullptr.
    int dummy;
    cd = static_cast<icv_descriptor *>(mod().open_attr(0x0004 | 0x40000, &dummy));
    EXPECT_EQ(cd->behavior, 0x40004);  // bits outside the table are kept
    mod().close(cd);
}

// The family allocation leaves the target fields for the module's own open.
TEST(FamilyFrame, AllocationLeavesTheTargetFieldsToTheModule) {
    // Stops short of a module's open, so byte_order and replacement_char are still 0 where
    // fresh_image expects, for a UTF-16 decoder, 1 and 0xFFFD.
    icv_descriptor *cd = __icv_open_attr(0x0100);
    EXPECT_EQ(cd->behavior, 0x0100);
    EXPECT_EQ(cd->byte_order, 0);
    EXPECT_EQ(cd->replacement_char, 0u);
    _icv_close(cd);
}

// Input that leaves state, counters and history behind in a module of this kind.
bytes busy_input(module_kind k) {
    // ESC $ ( P with a pair, then the illegal byte 80, then ESC $ B with 24 7C, a pair the decoder
    // tests below expect to be replaced and counted.
    if (k.dir == DECODER) return B("1B 24 28 50 21 21 80 1B 24 42 24 7C");
    return encode_as(k.form, U"\u3042\u304B\uFFFD") + (k.form == UTF8 ? B("80") : B("DC 00"));
}

// The allocator may hand a closed descriptor's memory to the next open (glibc's
// usually does); nothing of its past may show.
TEST_P(Frame, OpenAfterCloseGivesTheStateOfANewDescriptor) {
    for (const int32_t flags : {0, ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX, 0x40004}) {
        SCOPED_TRACE(flags);
        // Under flags 0 the byte 80 would stop the decoder with EILSEQ, as the one-shot table
        // shows, and the second designation after it would not be reached.
        icv_descriptor *used = open(ICV_ILLEGAL_DISCARD);
        call_once(mod(), used, busy_input(GetParam()), 64);  // state, counters, history
        // A non-zero fill makes a field that open forgets to set show as A5 in the image. It also
        // overwrites the esc_history pointer, so this works only while close follows no pointer in
        // the descriptor.
        std::memset(static_cast<void *>(used), 0xA5, sizeof *used);  // and every other byte
        mod().close(used);
        icv_descriptor *cd = open(flags);
        const icv_descriptor want = fresh_image(GetParam(), flags);
        EXPECT_EQ(image(cd), image(&want));
        // The image alone cannot show how the state is used, so one character is converted too.
        // For an encoder U+3042 is 24 22 after ESC $ B; had the old designation survived, the
        // three escape bytes would be missing.
        const call_result r = call_once(mod(), cd, mod().is_decoder() ? B("41") : encode_as(form(), U"\u3042"), 64);
        EXPECT_TRUE(r.ok()) << r.problem;
        // A decoder's mark is due again; an encoder designates anew.
        EXPECT_EQ(hex(r.out), mod().is_decoder() ? hex(out(MARK + txt("A"))) : hex(B("1B 24 42 24 22")));
        mod().close(cd);
    }
}

TEST_P(Frame, CloseOfNullSetsEbadf) {
    // Cleared first, so that EBADF can only come from this close.
    errno = 0;
    mod().close(nullptr);
    EXPECT_EQ(errno, EBADF);
}

// One request on a fresh descriptor opened with behavior. The argument goes in by address, so arg
// is its value before the call and arg_after its value afterwards.
struct ctl_case {
    const char *name;
    int32_t behavior;
    int32_t request;
    int32_t arg;
    int32_t rc;
    int32_t arg_after;
    int32_t behavior_after;
    int err;  // errno after, with errno preset to 0
};

TEST_P(Frame, ControlRequests) {
    // Preset for requests that take no input from arg: a get must overwrite it, and a refused
    // request must leave it as it is.
    const int32_t untouched = 0x5A5A;
    // Discard is the two bits 0x0100 and 0x0800, together 0x0900. Either one makes the get answer
    // 1. Setting it with a non-zero value such as 7 stores 0x0900 and loses the old 0x0002, while
    // setting 0 clears just those bits: 0x1902 becomes 0x1002. Getting the behaviour hands the
    // word back twice, in arg and as the return code.
    const ctl_case cases[] = {
        {"get behavior", 0x1234, ICVCTL_GET_BEHAVIOR, untouched, 0x1234, 0x1234, 0x1234, 0},
        {"get behavior of a fresh descriptor", 0, ICVCTL_GET_BEHAVIOR, untouched, 0, 0, 0, 0},
        {"get discard, illegal bit only", 0x0100, ICVCTL_GET_DISCARD, untouched, 0, 1, 0x0100, 0},
        {"get discard, non-identical bit only", 0x0800, ICVCTL_GET_DISCARD, untouched, 0, 1, 0x0800, 0},
        {"get discard, none", 0x1202, ICVCTL_GET_DISCARD, untouched, 0, 0, 0x1202, 0},
        {"get omit", 0x4000, ICVCTL_GET_OMIT, untouched, 0, 1, 0x4000, 0},
        {"get omit, unset", 0x0800, ICVCTL_GET_OMIT, untouched, 0, 0, 0x0800, 0},
        {"set behavior takes the whole word", 0x0002, ICVCTL_SET_BEHAVIOR, 0x7FFF0001, 0, 0x7FFF0001,
         0x7FFF0001, 0},
        {"set discard replaces the word", 0x0002, ICVCTL_SET_DISCARD, 7, 0, 7, 0x0900, 0},
        {"clear discard keeps the rest", 0x1902, ICVCTL_SET_DISCARD, 0, 0, 0, 0x1002, 0},
        {"set omit is not supported", 0x0002, ICVCTL_SET_OMIT, untouched, -1, untouched, 0x0002,
         ENOTSUP},
        {"query flag", 0x0002, ICVCTL_GET_QUERY_FLAG, untouched, 0, 0, 0x0002, 0},
        {"unknown request 0 fails", 0x0002, 0, untouched, -1, untouched, 0x0002, ENOTSUP},
        {"unknown request 8 fails", 0x0002, 8, untouched, -1, untouched, 0x0002, ENOTSUP},
        {"unknown request -1 fails", 0x0002, -1, untouched, -1, untouched, 0x0002, ENOTSUP},
        {"unknown request INT32_MIN fails", 0x0002, INT32_MIN, untouched, -1, untouched, 0x0002,
         ENOTSUP},
    };
    for (const ctl_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new descriptor for each row, since a set request changes the word the next row would
        // start from.
        icv_descriptor *cd = open(c.behavior);
        int32_t arg = c.arg;
        // Rows with err 0 thereby check that a successful request leaves errno alone.
        errno = 0;
        EXPECT_EQ(mod().iconvctl(cd, c.request, &arg), c.rc);
        EXPECT_EQ(arg, c.arg_after);
        EXPECT_EQ(cd->behavior, c.behavior_after);
        EXPECT_EQ(errno, c.err);
        mod().close(cd);
    }
}

TEST_P(DecoderFrame, ControlChangeTakesEffectOnNextCallAndKeepsState) {
    icv_descriptor *cd = open(0);
    // Selects the two-byte set and leaves it selected; 24 7C is replaced and counted once under
    // behaviour 0.
    call_result r = call_once(mod(), cd, B("1B 24 42 24 7C"), 64);
    EXPECT_EQ(r.rc, 1u);
    int32_t word = ICV_ILLEGAL_DISCARD;
    EXPECT_EQ(mod().iconvctl(cd, ICVCTL_SET_BEHAVIOR, &word), 0);
    EXPECT_EQ(cd->designation, 1);
    // With the two-byte set still designated, 0A is illegal, so the new behaviour drops and counts
    // it, and 24 22 reads as U+3042. Had the designation been lost, the three bytes would come out
    // as a line feed, a dollar sign and a quote. No mark is expected because the first call wrote
    // it, and the count of 1 is this call's own.
    r = call_once(mod(), cd, B("0A 24 22"), 64);
    EXPECT_EQ(hex(r.out), hex(out(cps({0x3042}))));
    EXPECT_EQ(r.rc, 1u);
    mod().close(cd);
}

// inlen is read and written back by the call, so inlen_after is the input left unconverted: AB,
// NUL, CD stops with 3 bytes left, the NUL among them. err is compared only in rows whose rc is
// FAIL.
struct str_case {
    const char *name;
    bytes input;
    size_t inlen;
    room_spec room;
    int32_t flags;
    out_spec out;
    size_t rc;
    int err;
    size_t inlen_after;
};

TEST_P(DecoderFrame, OneShotConversion) {
    // The mark comes with the first character written, so an empty input, a leading NUL or an
    // illegal first byte gives no output at all. In 1B 24 42 30 the 30 is half a pair: with
    // ICV_REPLACE_INVALID it becomes U+FFFD and counts 1, without it the call fails with EINVAL
    // and leaves that one byte. Flags such as 0x0200 or ICV_NONIDENT_DISCARD must change nothing.
    const str_case cases[] = {
        {"stops at NUL", bytes("AB\0CD", 5), 5, 64, 0, MARK + txt("AB"), 0, 0, 3},
        {"NUL as data", bytes("AB\0CD", 5), 5, 64, ICV_NUL_IS_DATA, MARK + txt("AB") + cps({0}) + txt("CD"), 0, 0,
         0},
        {"leading NUL converts nothing", bytes("\0A", 2), 2, 64, 0, NOTHING, 0, 0, 2},
        {"empty input", "", 0, 64, 0, NOTHING, 0, 0, 0},
        {"only two low flag bits reach the descriptor", B("80"), 1, 64, 0x0200, NOTHING, FAIL, EILSEQ, 1},
        {"illegal after text", B("41 80 42"), 3, 64, 0, MARK + txt("A"), FAIL, EILSEQ, 2},
        {"truncated character replaced", B("1B 24 42 30"), 4, 64, ICV_REPLACE_INVALID, MARK + cps({0xFFFD}), 1,
         0, 0},
        {"truncated without replacement", B("41 1B 24 42 30"), 5, 64, 0, MARK + txt("A"), FAIL, EINVAL, 1},
        {"output runs out", "ABC", 3, room_of(MARK + txt("AB"), 1), 0, MARK + txt("A"), FAIL, E2BIG, 2},
        {"count covers this string", B("1B 24 42 24 7C 24 7C"), 7, 64, 0, MARK + cps({0xFFFD, 0xFFFD}), 2, 0, 0},
        {"behaviour bits above the two low ones are ignored", B("1B 24 42 24 7C"), 5, 64, ICV_NONIDENT_DISCARD,
         MARK + cps({0xFFFD}), 1, 0, 0},
    };
    for (const str_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same text takes a different number of bytes in UTF-8 and UTF-16, so the room is
        // worked out for this module's form.
        const size_t room = c.room.in(form());
        guarded_buffer buf(room);
        // Both lengths are written through, so the call gets copies and the table stays usable.
        size_t inlen = c.inlen;
        size_t outleft = room;
        errno = 0;
        const size_t rc = mod().iconvstr(c.input.data(), &inlen, buf.data(), &outleft, c.flags);
        EXPECT_EQ(rc, c.rc);
        if (rc == ICV_FAILED) {
            EXPECT_EQ(errno, c.err);
        }
        EXPECT_EQ(inlen, c.inlen_after);
        // outleft counts the room still free, so the bytes written are room less outleft.
        EXPECT_EQ(hex(bytes(buf.data(), room - outleft)), hex(out(c.out)));
        EXPECT_TRUE(buf.guards_intact());
    }
}

// The hex writers of the UTF-16 target and of byte targets: each notation comes
// out whole with exactly its room, and with any less room the call fails with
// E2BIG and moves nothing.
TEST(HexWriters, WriteTheNotationWholeOrNothing) {
    // Both writers share this signature, which lets one table and one loop drive them.
    typedef int64_t (*hex_writer)(unsigned char, const char **, char **, size_t *, icv_descriptor *, int32_t);
    struct row {
        const char *writer_name;
        hex_writer writer;
        int32_t bom_written;
        unsigned char byte;
        int32_t kind;
        bytes want;
    };
    // Despite its name, the first routine writes two-byte units here, so a notation takes 12 bytes
    // plus the mark if due. The ASCII one takes 6 and writes no mark even with bom_written at 0.
    const hex_writer utf16 = __replace_hex_utf32, ascii = __replace_hex_ascii;
    // In the kinds tried, 0x01 or 0x02 turns IL into NI, while 0x10 alone leaves IL. Digits are
    // upper case and padded to two, so 0A stays 0A.
    const row rows[] = {
        {"UTF-16", utf16, 1, 0x00, 0, U("IL--00")},
        {"UTF-16", utf16, 1, 0x0A, 0, U("IL--0A")},
        {"UTF-16", utf16, 1, 0xA5, 0, U("IL--A5")},
        {"UTF-16", utf16, 1, 0xFF, 0, U("IL--FF")},
        {"UTF-16", utf16, 1, 0x1B, 0x10, U("IL--1B")},
        {"UTF-16", utf16, 1, 0x1B, 0x01, U("NI--1B")},
        {"UTF-16", utf16, 1, 0x1B, 0x11, U("NI--1B")},
        {"UTF-16", utf16, 1, 0x1B, 0x02, U("NI--1B")},
        {"UTF-16, mark due", utf16, 0, 0x80, 0, BOM + U("IL--80")},
        {"UTF-16", utf16, 1, 0x80, 0, U("IL--80")},
        {"ASCII", ascii, 0, 0xA5, 0, "IL--A5"},
        {"ASCII", ascii, 0, 0xA5, ICV_HEX_NONIDENT, "NI--A5"},
        {"ASCII", ascii, 0, 0xA5, ICV_HEX_NONIDENT | ICV_HEX_CONTINUATION, "NI--A5"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.writer_name) + ", byte " + hex(bytes(1, static_cast<char>(r.byte))) +
                     ", kind " + std::to_string(r.kind));
        // The last round has exactly the room needed and must succeed; each one before it must
        // fail.
        for (size_t room = 0; room <= r.want.size(); ++room) {
            // Opened anew each round, so that a mark written in one round cannot count as written
            // in the next.
            icv_descriptor *cd = open_cd();
            cd->bom_written = r.bom_written;
            guarded_buffer buf(room);
            const char *ip = "x";
            char *op = buf.data();
            size_t ol = room;
            errno = 0;
            const int64_t res = r.writer(r.byte, &ip, &op, &ol, cd, r.kind);
            EXPECT_TRUE(buf.guards_intact()) << "room " << room;
            if (room < r.want.size()) {
                EXPECT_EQ(res, -1) << "room " << room;
                EXPECT_EQ(errno, E2BIG);
                // An unmoved cursor and count let the caller try again with more room.
                EXPECT_EQ(op, buf.data());
                EXPECT_EQ(ol, room);
            } else {
                EXPECT_EQ(res, 0);
                EXPECT_EQ(ol, 0u);
                EXPECT_EQ(hex(bytes(buf.data(), room)), hex(r.want));
            }
            _icv_close(cd);
        }
    }
    // Pins the helper itself to literal bytes, low byte first; otherwise an error in U() could
    // hide in the expected values above.
    EXPECT_EQ(hex(U("IL--1B")), "49 00 4C 00 2D 00 2D 00 31 00 42 00");
}

TEST(Writers, ReplacementCharacterInUtf16) {
    struct row {
        int32_t behavior;
        bytes before;  // input bytes before the position
        bytes out;
        uint64_t count;
    };
    // Omit and discard win over the replacement and write nothing, yet the character is still
    // counted. With the hex behaviour only 4B, the last byte before the position, is written as a
    // notation.
    const row rows[] = {
        {ICV_REPLACE_INVALID, "x", u16({0xFFFD}), 1},
        {ICV_REPLACE_INVALID | ICV_NONIDENT_OMIT, "x", "", 1},
        {ICV_REPLACE_INVALID | ICV_NONIDENT_DISCARD, "x", "", 1},
        {ICV_REPLACE_INVALID | ICV_NONIDENT_REPLACE_HEX, B("1B 28 4B"), U("NI--4B"), 1},
    };
    for (const row &r : rows) {
        icv_descriptor *cd = open_cd(r.behavior);
        cd->bom_written = 1;
        guarded_buffer buf(32);
        // Points just past the bytes already consumed, since the hex row needs the byte in front
        // of the position. The routine must not move it.
        const char *ip = r.before.data() + r.before.size();
        char *op = buf.data();
        size_t ol = 32;
        EXPECT_EQ(__replace_invalid_utf32(&ip, &op, &ol, cd), 0);
        EXPECT_EQ(hex(bytes(buf.data(), 32 - ol)), hex(r.out));
        EXPECT_EQ(cd->nonident_count, r.count);
        EXPECT_EQ(ip, r.before.data() + r.before.size());
        _icv_close(cd);
    }
}

TEST(History, PutKeepsTheLastEightAndCompareSkipsTheNewest) {
    icv_esc_history h;
    __clearbuf(&h);
    EXPECT_EQ(h.len, 0);
    const unsigned char esc_b[3] = {0x1B, 0x28, 0x42};
    // The newest entry is skipped in a comparison, so a history of one byte has nothing to match,
    // whatever the length asked.
    __putbuf(&h, 0x41);
    EXPECT_NE(__cmpbuf(&h, esc_b, 1), 0);
    EXPECT_NE(__cmpbuf(&h, esc_b, 3), 0);
    __clearbuf(&h);
    // The history is now 1B 28 42 and then 80; with 80 skipped, the three before it match.
    for (unsigned char b : esc_b) __putbuf(&h, b);
    __putbuf(&h, 0x80);
    EXPECT_EQ(__cmpbuf(&h, esc_b, 3), 0);
    // Asks for four bytes with only three before the newest. esc_b holds three as well, so the
    // length has to be refused before the bytes are read.
    EXPECT_NE(__cmpbuf(&h, esc_b, 4 - 0), 0);

    __clearbuf(&h);
    // Nine puts into eight places: 0x101 to 0x109 are stored as 01 to 09, and 01 falls out.
    // Entries stay oldest first, so data[0] is 02 and data[7] is 09.
    for (int i = 1; i <= 9; ++i) __putbuf(&h, 0x100 + i);  // low eight bits stored
    EXPECT_EQ(h.len, 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(h.data[i], i + 2);
    const unsigned char two_to_eight[7] = {2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(__cmpbuf(&h, two_to_eight, 7), 0);
    // Of the eight stored, seven lie before the newest, so a length of 8 is already too long.
    EXPECT_LT(__cmpbuf(&h, two_to_eight, 8), 0);
    // The largest size_t would wrap to 0 if one were added to it, so a length check written that
    // way would let it through.
    EXPECT_LT(__cmpbuf(&h, two_to_eight, static_cast<size_t>(-1)), 0);  // no read outside
}

TEST(History, ReplayPrefersTheShortEntryOverItsLongForm) {
    icv_esc_history h;
    __clearbuf(&h);
    // ESC & @ ESC $ B followed by 24, the byte in hand, which the comparison skips. Both the
    // six-byte form and its three-byte tail match here, and only the tail may be replayed.
    for (unsigned b : {0x1B, 0x26, 0x40, 0x1B, 0x24, 0x42, 0x24}) __putbuf(&h, b);
    icv_descriptor *cd = open_cd();
    cd->bom_written = 1;
    // The history lives on the stack and is still attached when the descriptor is closed, so close
    // must not free it.
    cd->esc_history = &h;
    guarded_buffer buf(128);
    const char *ip = "x";
    char *op = buf.data();
    size_t ol = 128;
    EXPECT_EQ(__next_of_esc_seq(&ip, &op, &ol, cd, ICV_HEX_NONIDENT), 0);
    EXPECT_EQ(hex(bytes(buf.data(), 128 - ol)), hex(U("NI--1BNI--24NI--42")));
    _icv_close(cd);
}

TEST(Restore, Utf16NotationInEitherByteOrder) {
    for (int order = 0; order <= 1; ++order) {
        icv_descriptor *cd = open_cd();
        cd->byte_order = order ? 1 : 2;
        bytes in;
        // The two trailing x stand for text after the notation that must be left unread.
        for (char ch : std::string("IL--7Fxx")) {
            if (order) in += bytes{ch, '\0'};
            else in += bytes{'\0', ch};
        }
        // The routine is called with the first character already consumed, so the cursor starts at
        // L, 2 bytes in. The six characters of the notation end at byte 12, leaving 4 of the 16.
        const char *ip = in.data() + 2;
        size_t il = in.size() - 2;
        // A restored notation is one raw byte even from UTF-16 input, so room for one is exactly
        // enough.
        char out[1];
        char *op = out;
        size_t ol = 1;
        EXPECT_EQ(__restore_hex_ucs(&ip, &il, &op, &ol, cd), 1);
        EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x7F);
        EXPECT_EQ(ip, in.data() + 12);
        EXPECT_EQ(il, in.size() - 12);
        EXPECT_EQ(ol, 0u);
        // No room: E2BIG and nothing moves.
        ip = in.data() + 2;
        il = in.size() - 2;
        op = out;
        // ol is still 0 from the successful call, which is what leaves no room here.
        EXPECT_EQ(__restore_hex_ucs(&ip, &il, &op, &ol, cd), -1);
        EXPECT_EQ(errno, E2BIG);
        EXPECT_EQ(ip, in.data() + 2);
        _icv_close(cd);
    }
}

TEST(ByteWriters, HexNotationIso2022jp) {
    icv_descriptor *cd = open_cd();
    // Nine is the longest output: three bytes of ESC ( J and six of notation.
    guarded_buffer buf(9);
    const char *ip = nullptr;
    char *op = buf.data();
    size_t ol = 9;
    EXPECT_EQ(__replace_hex_iso2022jp(0x0F, &ip, &op, &ol, cd, 0), 0);
    EXPECT_EQ(hex(bytes(buf.data(), 9 - ol)), "49 4C 2D 2D 30 46");
    // With a two-byte set designated, the notation would be read as pairs, so the writer has to
    // put ESC ( J in front.
    cd->designation = 1;
    for (size_t room = 0; room <= 9; ++room) {
        guarded_buffer b(room);
        op = b.data();
        ol = room;
        const int64_t r = __replace_hex_iso2022jp(0x0F, &ip, &op, &ol, cd, ICV_HEX_NONIDENT);
        EXPECT_TRUE(b.guards_intact());
        if (room < 9) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(op, b.data());
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(hex(bytes(b.data(), 9)), "1B 28 4A 4E 49 2D 2D 30 46");
        }
    }
    // The writer changes neither the designation nor the count, even after it has written ESC ( J.
    EXPECT_EQ(cd->designation, 1);
    EXPECT_EQ(cd->nonident_count, 0u);
    _icv_close(cd);
}

TEST(ByteWriters, ReplacementCharacterBytes) {
    struct row {
        // The replacement character set in the descriptor, not a return code.
        uint32_t rc;
        int32_t designation;
        const char *ascii;    // __replace_invalid_ascii
        const char *iso2022;  // __replace_invalid_iso2022jp
    };
    // The ASCII writer puts out the value high byte first in one, two or three bytes and drops
    // anything above: 0x12345678 gives 34 56 78. The other writes one byte up to 7E, nothing for
    // 7F to FF, and from 0x100 on the low two bytes. It adds an escape only when the designation
    // does not fit: ESC ( J for one byte under 1, ESC $ B for two under 0.
    const row rows[] = {
        {0x3F, 0, "3F", "3F"},
        {0x3F, 1, "3F", "1B 28 4A 3F"},
        {0x7E, 0, "7E", "7E"},
        {0x7F, 1, "7F", ""},
        {0xA0, 0, "A0", ""},
        {0xFF, 0, "FF", ""},
        {0x100, 0, "01 00", "1B 24 42 01 00"},
        {0x100, 1, "01 00", "01 00"},
        {0xFFFD, 0, "FF FD", "1B 24 42 FF FD"},
        {0x10000, 1, "01 00 00", "00 00"},
        {0x12345678, 0, "34 56 78", "1B 24 42 56 78"},
    };
    for (const row &r : rows) {
        for (int which = 0; which < 2; ++which) {
            const bytes want = B(which ? r.iso2022 : r.ascii);
            // Where nothing is expected, as for 7F in the second writer, the loop runs once and
            // must succeed with no room.
            for (size_t room = 0; room <= want.size(); ++room) {
                icv_descriptor *cd = open_cd();
                cd->replacement_char = r.rc;
                cd->designation = r.designation;
                guarded_buffer buf(room);
                char *op = buf.data();
                size_t ol = room;
                const int64_t res = which ? __replace_invalid_iso2022jp(&op, &ol, cd)
                                          : __replace_invalid_ascii(&op, &ol, cd);
                EXPECT_TRUE(buf.guards_intact());
                EXPECT_EQ(cd->nonident_count, 1u);  // counted even when it then fails
                EXPECT_EQ(cd->designation, r.designation);
                if (room < want.size()) {
                    EXPECT_EQ(res, -1);
                    EXPECT_EQ(errno, E2BIG);
                    EXPECT_EQ(op, buf.data());
                    EXPECT_EQ(ol, room);
                } else {
                    EXPECT_EQ(res, 0);
                    EXPECT_EQ(hex(bytes(buf.data(), room - ol)), hex(want)) << std::hex << r.rc;
                }
                _icv_close(cd);
            }
        }
    }
}

// The ASCII hex writer replays through the module's hook (UTF-16 here), so the
// replay comes out in the module's target and the notation itself as bytes.
TEST(ByteWriters, HexAsciiReplaysTheEscapeSequenceFirst) {
    icv_esc_history h;
    __clearbuf(&h);
    // 80 is the byte being written, so the replay covers the three before it.
    for (unsigned b : {0x1B, 0x28, 0x42, 0x80}) __putbuf(&h, b);
    icv_descriptor *cd = open_cd();
    cd->bom_written = 1;
    cd->esc_history = &h;
    guarded_buffer buf(64);
    const char *ip = "x";
    char *op = buf.data();
    size_t ol = 64;
    EXPECT_EQ(__replace_hex_ascii(0x80, &ip, &op, &ol, cd, 0), 0);
    // Three notations of 12 bytes and one of 6 make 42 of the 64 bytes.
    EXPECT_EQ(hex(bytes(buf.data(), 64 - ol)), hex(U("IL--1BIL--28IL--42") + "IL--80"));
    // With the continuation bit there is no replay.
    op = buf.data();
    ol = 64;
    EXPECT_EQ(__replace_hex_ascii(0x80, &ip, &op, &ol, cd, ICV_HEX_CONTINUATION), 0);
    EXPECT_EQ(bytes(buf.data(), 64 - ol), "IL--80");
    _icv_close(cd);
}

// Whatever __replace_hex_iso2022jp writes for a byte, every decoder restores.
TEST_P(DecoderFrame, Iso2022jpHexNotationRestoresToItsByte) {
    for (int designation = 0; designation <= 1; ++designation) {
        for (int32_t kind : {0, ICV_HEX_NONIDENT}) {
            for (unsigned v = 0; v <= 0xFF; ++v) {
                icv_descriptor *w = open_cd();
                w->designation = designation;
                char notation[16];
                char *op = notation;
                size_t ol = sizeof notation;
                // The writer gets no input cursor at all, so it must not look at the input.
                ASSERT_EQ(__replace_hex_iso2022jp(static_cast<unsigned char>(v), nullptr, &op, &ol, w,
                                                  kind),
                          0);
                _icv_close(w);
                char want[16];
                // The hex escape ends at the parenthesis, which is no hex digit, so the prefix is
                // three bytes, matching the 3 skipped below.
                std::snprintf(want, sizeof want, "%s%s--%02X", designation ? "\x1B(J" : "",
                              kind ? "NI" : "IL", v);
                ASSERT_EQ(hex(bytes(notation, op)), hex(want)) << "byte " << v;
                // The module's input starts in ASCII; an ESC ( J in front is not one of
                // its designations, so give the restoring decoder the notation itself.
                const bytes text(notation + (designation ? 3 : 0), op);
                // Both restore bits are set because the loop produces IL and NI notations alike.
                icv_descriptor *cd = open(ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_RESTORE_HEX);
                const call_result r = call_once(mod(), cd, text, 16);
                ASSERT_TRUE(r.ok()) << r.problem;
                ASSERT_EQ(r.rc, 0u);
                // The byte comes back raw, with no mark and no widening: 41 gives the single byte
                // 41 even from a UTF-16 module. It is not counted as a replacement either.
                ASSERT_EQ(r.out, bytes(1, static_cast<char>(v)));
                mod().close(cd);
            }
        }
    }
}

// The TEST_P bodies run only for the parameters instantiated here, so a new fixture needs its own
// line.
QEB_ON_EVERY_MODULE(Frame);
QEB_ON_EVERY_DECODER(DecoderFrame);

}  // namespace
