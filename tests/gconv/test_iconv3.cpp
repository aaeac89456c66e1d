// SPDX-License-Identifier: MIT
// The C library's iconv(3) with GCONV_PATH naming the build's gconv folder:
// every result must be the module's own conversion, whatever the target, the
// input split or the output size.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include "gconv_support.h"

using namespace qeb_gconv_test;
using qeb_test::B;
using qeb_test::guarded_buffer;
using qeb_test::hex;

namespace {

// Default source charset for every descriptor below, so descriptor d("UTF-8") decodes this charset
// into UTF-8. Only a second constructor argument changes the source.
const char CHARSET[] = "ISO-2022-JP-2004";
// iconv_open reports failure with the value -1, not with a null pointer, so both the destructor
// and ok() compare against this constant.
const iconv_t FAILED_CD = reinterpret_cast<iconv_t>(-1);

// Owns one conversion descriptor for the length of a scope. Conversion state lives in the
// descriptor, so the tests open a new one for each run that must start in ASCII with nothing
// waiting, and keep one open where the carried state is the point.
struct descriptor {
    iconv_t cd;
    descriptor(const std::string &to, const std::string &from = CHARSET)
        : cd(iconv_open(to.c_str(), from.c_str())) {}
    ~descriptor() {
        // A failed open leaves nothing to close, and -1 is not a valid argument for iconv_close.
        if (cd != FAILED_CD) iconv_close(cd);
    }
    bool ok() const { return cd != FAILED_CD; }
};

// rc is the return value of the converting call alone. err is 0 on success, the errno of that call
// on failure, or -1 when the closing flush failed, whatever the conversion itself had reported.
struct one_shot_result {
    bytes out;
    size_t rc;
    int err;
    size_t consumed;
};

// Converts all input with a single iconv call and then flushes, which also puts cd back in its
// initial state, so the same descriptor can be used again afterwards.
one_shot_result one_shot(iconv_t cd, const bytes &in) {
    // The output must never be what stops the call. A two-byte composed character becomes two code
    // points, 8 bytes in UTF-32, or 4 per input byte; a factor of 8 leaves ample room, and the 64
    // covers a byte order mark even for empty input.
    std::vector<char> buf(in.size() * 8 + 64);
    // iconv takes a non-const input pointer by its signature; it moves the pointer but does not
    // write to the text.
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = buf.data();
    size_t ol = buf.size();
    errno = 0;
    one_shot_result r;
    r.rc = iconv(cd, &ip, &il, &op, &ol);
    // errno means something only when rc is -1, and it has to be saved here because the flush two
    // lines on may change it.
    r.err = r.rc == static_cast<size_t>(-1) ? errno : 0;
    r.consumed = in.size() - il;
    // A null input with an output buffer writes out whatever the state still holds. The output is
    // measured only after this call, so r.out includes those bytes.
    if (iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) r.err = -1;
    r.out.assign(buf.data(), buf.size() - ol);
    return r;
}

// Besides the errors noted at err, two values mark a run that broke down: E2BIG when even a
// 4096-byte buffer brought no progress, and -1 when the final flush failed. guards_ok also turns
// false when the call limit is reached.
struct drive_result {
    bytes out;
    int err = 0;  // error that ended the conversion (EILSEQ, or EINVAL at the end)
    size_t consumed = 0;
    bool guards_ok = true;
};

// Feeds `in` through cd as a program would: the input arrives in two pieces
// split at `split`, every call gets exactly `room` bytes of output (more only
// while a call cannot make progress), and a flush with an output buffer ends
// it. Under `ignore`, EILSEQ after progress is not the end.
drive_result drive(iconv_t cd, const bytes &in, size_t split, size_t room, bool ignore = false) {
    drive_result d;
    // The bytes from pos up to avail are what the next call is offered, and pos <= avail <=
    // in.size() holds throughout. avail takes two values only: the end of the first piece, then
    // the end of the input.
    size_t pos = 0;
    // A split at or beyond the end gives the whole input at once. A split of 0 makes the first
    // call one with no input, which must succeed and change nothing.
    size_t avail = std::min(split, in.size());
    size_t size = room;
    for (int calls = 0;; ++calls) {
        // A converter that keeps reporting progress without finishing would loop forever; the
        // limit turns that into a failed guards_ok instead of a hung test.
        if (calls > 1000000) {
            d.guards_ok = false;
            break;
        }
        // The buffer has exactly the size announced to iconv and is new for each call, so
        // guards_intact() judges this one call.
        guarded_buffer buf(size);
        char *ip = const_cast<char *>(in.data()) + pos;
        size_t il = avail - pos;
        char *op = buf.data();
        size_t ol = size;
        errno = 0;
        const size_t rc = iconv(cd, &ip, &il, &op, &ol);
        const int err = rc == static_cast<size_t>(-1) ? errno : 0;
        const size_t produced = size - ol;
        // The pointer and the remaining count are two separate reports of the same thing: op must
        // have moved by exactly the number of bytes that ol went down.
        d.guards_ok = d.guards_ok && buf.guards_intact() && op == buf.data() + produced;
        d.out.append(buf.data(), produced);
        const size_t taken = (avail - pos) - il;
        pos += taken;
        // Either side counts. An escape sequence takes input and writes nothing, while a waiting
        // second code point writes output and takes nothing.
        const bool progress = taken != 0 || produced != 0;
        // The piece is done, or iconv skipped something under //IGNORE and said so with EILSEQ. In
        // both cases go on with the rest of this piece, then with the second piece. An EILSEQ
        // without progress would repeat forever, so it falls through and ends the run.
        if (err == 0 || (err == EILSEQ && ignore && progress)) {
            size = room;
            if (pos < avail) continue;
            if (avail < in.size()) {
                avail = in.size();
                continue;
            }
            if (err == 0 || pos == in.size()) break;
            continue;
        }
        if (err == E2BIG) {
            // Grow only while nothing moves, and return to the requested size after any progress.
            // With room 1, a three-byte UTF-8 character is tried with 1, 2 and 4 bytes, and the
            // next call gets 1 again.
            size = progress ? room : size * 2;
            if (size > 4096) {
                d.err = E2BIG;
                break;
            }
            continue;
        }
        // The split cut a sequence in two. The bytes that were not taken are still at pos, so the
        // next call sees them again together with the second piece. When the whole input has been
        // offered already, EINVAL is the real result and is recorded below.
        if (err == EINVAL && avail < in.size()) {
            avail = in.size();
            size = room;
            continue;
        }
        d.err = err;
        break;
    }
    // Taken before the flush, which reads no input, so this is the position where the conversion
    // stopped.
    d.consumed = pos;
    // Flush: whatever waits in the state comes out now.
    for (size = room;; size *= 2) {
        guarded_buffer buf(size);
        char *op = buf.data();
        size_t ol = size;
        const size_t rc = iconv(cd, nullptr, nullptr, &op, &ol);
        d.guards_ok = d.guards_ok && buf.guards_intact();
        // Bytes written before an E2BIG count as delivered, so each round appends its share and
        // the next, with twice the size, brings only the remainder.
        d.out.append(buf.data(), size - ol);
        if (rc != static_cast<size_t>(-1)) break;
        // A failed flush replaces the conversion's own error. A test that expects EILSEQ therefore
        // also proves that the flush after the error succeeded.
        if (errno != E2BIG || size > 4096) {
            d.err = -1;
            break;
        }
    }
    return d;
}

// ---- Opening ----------------------------------------------------------------

TEST(GconvOpen, CharsetAndAliasesOpenForEveryTargetTheLibraryKnows) {
    const char *names[] = {"ISO-2022-JP-2004", "iso-2022-jp-2004", "ISO2022JP2004",
                           "CSISO2022JP2004", "csISO2022JP2004"};
    const char *targets[] = {"UTF-8",          "UTF-16",  "UTF-16LE",      "UTF-16BE",
                             "UTF-32",         "UCS-4",   "WCHAR_T",       "EUC-JISX0213",
                             "SHIFT_JISX0213", "GB18030", "UTF-8//IGNORE", "UTF-8//TRANSLIT"};
    int opened = 0;
    for (const char *name : names)
        for (const char *target : targets) {
            descriptor d(target, name);
            EXPECT_TRUE(d.ok()) << name << " -> " << target << ": " << strerror(errno);
            opened += d.ok();
        }
    // Five names times twelve targets, 60 opens. The literals must follow the two arrays above;
    // they catch an entry that was added or dropped by accident.
    EXPECT_EQ(opened, 5 * 12);
}

// ---- Whole texts in one call ------------------------------------------------

struct corpus_entry {
    std::string name;
    bytes text;
};

// Built on first use and kept for the rest of the run, because the texts are large and each is
// converted to several targets.
const std::vector<corpus_entry> &corpus() {
    static const std::vector<corpus_entry> c = [] {
        std::vector<corpus_entry> v = {
            {"every position", every_position_text()},
            {"large text", large_text(1 << 20)},
            {"feature text", feature_text()},
        };
        for (const std::string &f : sample_files()) v.push_back({f, read_file(f)});
        return v;
    }();
    return c;
}

TEST(GconvOneShot, TextsConvertToWhatTheModuleWritesForEveryUnicodeTarget) {
    const char *targets[] = {"UTF-8",  "UTF-16",  "UTF-16LE", "UTF-16BE",
                             "UTF-32", "UCS-4LE", "GB18030"};
    // Three texts are generated, so more than three means that at least one sample file was found.
    // A missing folder fails the test here but still lets the generated texts be checked.
    EXPECT_GT(corpus().size(), 3u) << "no samples/*.jis found in " << env_or_empty("QEB_SOURCE_DIR");
    for (const corpus_entry &c : corpus()) {
        for (const char *target : targets) {
            const expected_result e = expected(c.text, target);
            // If the target could not hold some character, the expected bytes would be no valid
            // measure, so this is settled before iconv runs.
            ASSERT_TRUE(e.representable) << c.name << " " << target;
            descriptor d(target);
            ASSERT_TRUE(d.ok()) << target;
            const one_shot_result r = one_shot(d.cd, c.text);
            ASSERT_EQ(r.err, e.err) << c.name << " " << target;
            ASSERT_EQ(r.consumed, e.consumed) << c.name << " " << target;
            // Compared as a plain condition, with only the sizes in the message: a mismatch in a
            // text of a megabyte would otherwise print both texts.
            ASSERT_TRUE(r.out == e.out) << c.name << " -> " << target << ": " << r.out.size()
                                        << " bytes, expected " << e.out.size();
            // After an error rc is -1 and no longer a count, so the counts are compared for
            // complete conversions only.
            if (e.err == 0) {
                ASSERT_EQ(r.rc, e.count) << c.name << " " << target;
            }
        }
    }
}

TEST(GconvOneShot, JapaneseTargetsGetTheSameCharacters) {
    for (const char *target : {"EUC-JISX0213", "SHIFT_JISX0213", "ISO-2022-JP-3"}) {
        int kept = 0;
        const bytes text = representable_positions(target, &kept);
        // Keeps the test from passing on a nearly empty text: of the 28827 positions at most 26
        // may be missing from a target.
        EXPECT_GT(kept, 28800) << target;  // of 28827 assigned positions
        const expected_result e = expected(text, target);
        ASSERT_TRUE(e.representable) << target;
        descriptor d(target);
        ASSERT_TRUE(d.ok()) << target;
        const one_shot_result r = one_shot(d.cd, text);
        ASSERT_EQ(r.err, 0) << target;
        ASSERT_TRUE(r.out == e.out) << target;
    }
}

// An unassigned position is an illegal input sequence, as in the library's own
// decoders: EILSEQ at its first byte; //IGNORE skips both bytes of the pair.
TEST(GconvUnassigned, IsIllegalInputAtItsFirstByteAndIgnoreSkipsThePair) {
    struct row {
        const char *name;
        bytes in;
        // Offset of the unassigned pair, counted with the escape sequences before it. In the first
        // row 'a' is 1 byte, the escape 3 and the character 30 21 another 2, so the pair 24 7C
        // starts at 6.
        size_t at;
        const char *ignored;  // UTF-8 under //IGNORE
    } rows[] = {
        {"plane 1", B("'a' 1B 24 42 30 21 24 7C 30 21"), 6, "61 E4 BA 9C E4 BA 9C"},
        {"plane 2, after an escape", B("1B 24 28 50 22 21 1B 28 42 'x'"), 4, "78"},
        {"two in a row", B("1B 24 28 51 24 7D 24 7C 1B 28 42 'y'"), 4, "79"},
    };
    for (const row &r : rows) {
        for (const char *target : {"UTF-8", "UTF-16", "UTF-16LE", "UTF-32", "EUC-JISX0213"}) {
            descriptor d(target);
            const one_shot_result o = one_shot(d.cd, r.in);
            EXPECT_EQ(o.err, EILSEQ) << r.name << " " << target;
            EXPECT_EQ(o.consumed, r.at) << r.name << " " << target;
        }
        descriptor ig("UTF-8//IGNORE");
        const one_shot_result o = one_shot(ig.cd, r.in);
        // Skipping is not silent: the call takes the whole input and still returns EILSEQ.
        EXPECT_EQ(o.err, EILSEQ) << r.name;
        EXPECT_EQ(o.consumed, r.in.size()) << r.name;
        EXPECT_EQ(hex(o.out), r.ignored) << r.name;
        const expected_result e = expected(r.in, "UTF-8", ICV_NONIDENT_OMIT);
        EXPECT_EQ(hex(o.out), hex(e.out)) << r.name << ": not what the module omits";
    }
}

// Where a conversion stops at bad input does not depend on the caller's output
// size: an escape sequence before the bad character is read in every case.
TEST(GconvErrors, ReportedPositionDoesNotDependOnTheOutputSize) {
    struct row {
        bytes in;
        // Offset of the bad character, past the escape sequence in front of it. In the first row
        // 'abc' ends at 3, the first escape at 6, the two characters at 10 and the second escape
        // at 14, so the answer is 14 and not 10.
        size_t at;
    } rows[] = {
        {B("'abc' 1B 24 42 30 21 30 22 1B 24 28 51 24 7C"), 14},
        {B("'abc' 1B 24 28 51 24 77 1B 24 42 80"), 12},
        {B("1B 24 28 50 21 21 7E 76 1B 28 42 'd' 1B 24 28 50 22 21"), 16},
        {B("'A' 1B 24 42 30 21 1B 28 42 0E"), 9},
    };
    for (const row &r : rows)
        for (const char *target : {"UTF-8", "UTF-16", "UTF-16LE", "UTF-32", "EUC-JISX0213"}) {
            const expected_result e = expected(r.in, target);
            ASSERT_EQ(e.consumed, r.at) << hex(r.in);
            for (size_t room = 1; room <= 64; ++room) {
                descriptor d(target);
                // The split equals the input size, so the input comes in one piece and only the
                // output size varies.
                const drive_result c = drive(d.cd, r.in, r.in.size(), room);
                ASSERT_EQ(c.err, EILSEQ) << hex(r.in) << " " << target << " room " << room;
                ASSERT_EQ(c.consumed, r.at) << hex(r.in) << " " << target << " room " << room;
                ASSERT_EQ(hex(c.out), hex(e.out)) << hex(r.in) << " " << target << " room " << room;
            }
        }
}

// ---- Every split, tiny output buffers -----------------------------------------

TEST(GconvChunked, EverySplitAndOutputSizeGivesTheOneShotResult) {
    const bytes text = feature_text();
    struct target_case {
        const char *target;
        const bytes *in;
    } cases[] = {{"UTF-8", &text},
                 {"UTF-16", &text},
                 {"UTF-32", &text},
                 {"UTF-16BE", &text},
                 {"EUC-JISX0213", &text}};
    for (const target_case &tc : cases) {
        const expected_result e = expected(*tc.in, tc.target);
        ASSERT_TRUE(e.representable) << tc.target;
        ASSERT_EQ(e.err, 0);
        // Both ends are included: 0 starts with an empty call and size() gives no second piece.
        // Every position between them is tried too, so cuts also fall inside escape sequences and
        // between the two bytes of a character.
        for (size_t split = 0; split <= tc.in->size(); ++split) {
            for (size_t room = 1; room <= 16; ++room) {
                descriptor d(tc.target);
                const drive_result r = drive(d.cd, *tc.in, split, room);
                ASSERT_EQ(r.err, 0) << tc.target << " split " << split << " room " << room;
                ASSERT_EQ(hex(r.out), hex(e.out))
                    << tc.target << " split " << split << " room " << room;
                ASSERT_TRUE(r.guards_ok) << tc.target << " split " << split << " room " << room;
            }
        }
    }
}

TEST(GconvChunked, ShippedSamplesInPiecesGiveTheOneShotResult) {
    const std::vector<std::string> files = sample_files();
    ASSERT_FALSE(files.empty()) << "no samples/*.jis in " << env_or_empty("QEB_SOURCE_DIR");
    for (const std::string &f : files) {
        const bytes text = read_file(f);
        for (const char *target : {"UTF-8", "UTF-16"}) {
            const expected_result e = expected(text, target);
            ASSERT_EQ(e.err, 0) << f;
            // The full set of splits would take too long on whole files. The step is odd, so the
            // splits 0, 37, 74, 111 alternate between even and odd offsets.
            for (size_t split = 0; split <= text.size(); split += 37)
                for (size_t room = 1; room <= 16; ++room) {
                    descriptor d(target);
                    const drive_result r = drive(d.cd, text, split, room);
                    ASSERT_EQ(r.err, 0) << f << " split " << split << " room " << room;
                    ASSERT_TRUE(r.out == e.out) << f << " split " << split << " room " << room;
                    ASSERT_TRUE(r.guards_ok);
                }
        }
    }
}

TEST(GconvChunked, LargeTextInSmallPiecesGivesTheOneShotResult) {
    // Each call with a tiny buffer re-converts a round: the small sizes get a shorter text.
    const bytes large = large_text(300000, 777), small = large_text(8000, 778);
    for (const char *target : {"UTF-8", "UTF-16LE"}) {
        const expected_result el = expected(large, target), es = expected(small, target);
        for (size_t room : {1, 5, 7, 64, 1000}) {
            // Rooms 1, 5 and 7 use the short text, 64 and 1000 the long one. The expected result
            // below is picked by the same condition, and the two must stay in step.
            const bytes &text = room < 64 ? small : large;
            descriptor d(target);
            const drive_result r = drive(d.cd, text, text.size() / 3, room);
            ASSERT_EQ(r.err, 0);
            ASSERT_TRUE(r.out == (room < 64 ? es : el).out) << target << " room " << room;
            ASSERT_TRUE(r.guards_ok);
        }
    }
}

// A composed character is two code points. When the output has room for the
// first only, the second must come out of the next call, or of the flush.
TEST(GconvChunked, ComposedCharacterAtOutputEndCompletesInTheNextCallOrFlush) {
    const bytes in = B("1B 24 28 51 24 77");  // U+304B U+309A
    for (int how = 0; how < 3; ++how) {
        descriptor d("UTF-8");
        char out[16];
        char *ip = const_cast<char *>(in.data());
        size_t il = in.size();
        char *op = out;
        // U+304B takes exactly three bytes in UTF-8, so the first code point fits and the second,
        // three bytes as well, does not.
        size_t ol = 3;
        errno = 0;
        EXPECT_EQ(iconv(d.cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
        EXPECT_EQ(errno, E2BIG);
        EXPECT_EQ(hex(bytes(out, op)), "E3 81 8B");
        // op is left where it was, so the new output follows the first three bytes in out, and the
        // checks below see both parts joined.
        ol = 3;
        size_t rc;
        if (how == 0) {
            rc = iconv(d.cd, &ip, &il, &op, &ol);  // no input left, but more room
        } else if (how == 1) {
            rc = iconv(d.cd, nullptr, nullptr, &op, &ol);  // flush
        } else {
            const bytes more = B("1B 28 42 'z'");
            char *mp = const_cast<char *>(more.data());
            size_t ml = more.size();
            // Three bytes for the waiting U+309A plus one for 'z'. The waiting code point must
            // come out before anything from the new input.
            ol = 4;
            rc = iconv(d.cd, &mp, &ml, &op, &ol);
        }
        EXPECT_NE(rc, static_cast<size_t>(-1)) << how;
        EXPECT_EQ(hex(bytes(out, op)), how == 2 ? "E3 81 8B E3 82 9A 7A" : "E3 81 8B E3 82 9A")
            << how;
    }
}

// The target cannot hold the second code point: the error comes after the
// first, which has been delivered, and the state keeps the second.
TEST(GconvChunked, TargetWithoutTheSecondCodePointStopsBetweenThem) {
    const bytes in = B("1B 24 28 51 24 77 1B 28 42 'x'");
    descriptor d("EUC-JP");
    ASSERT_TRUE(d.ok());
    char out[16];
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out;
    size_t ol = sizeof out;
    errno = 0;
    EXPECT_EQ(iconv(d.cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    EXPECT_EQ(errno, EILSEQ);
    // Four bytes of escape and two of the pair: the composed character counts as consumed although
    // only half of it was delivered. The other half exists only in the state.
    EXPECT_EQ(in.size() - il, 6u);
    EXPECT_EQ(hex(bytes(out, op)), "A4 AB");
    // The flush cannot deliver it either; the reset drops it.
    EXPECT_EQ(iconv(d.cd, nullptr, nullptr, &op, &ol), static_cast<size_t>(-1));
    EXPECT_EQ(errno, EILSEQ);
    // Without an output buffer the call only resets, so it succeeds where the flush above failed.
    EXPECT_EQ(iconv(d.cd, nullptr, nullptr, nullptr, nullptr), 0u);
    // ip and il still point behind the pair, so this converts the remaining escape sequence and
    // 'x'. Only 78 is added, which shows that the second code point is gone.
    EXPECT_EQ(iconv(d.cd, &ip, &il, &op, &ol), 0u);
    EXPECT_EQ(hex(bytes(out, op)), "A4 AB 78");

    descriptor ignoring("EUC-JP//IGNORE");
    const one_shot_result i = one_shot(ignoring.cd, in);
    EXPECT_EQ(i.consumed, in.size());
    EXPECT_EQ(hex(i.out), "A4 AB 78");
}

// ---- Errors ---------------------------------------------------------------------

struct error_row {
    const char *name;
    bytes in;
    int err;
    size_t at;  // first byte of the offending sequence
};

// Shared by the test of plain errors and the //IGNORE test, which takes the EILSEQ rows and adds a
// tail. The offset names the start of a sequence, not the byte that spoils it: in 1B 24 42 30 0A
// it is 3, the lead byte 30, not 4.
const std::vector<error_row> &error_rows() {
    static const std::vector<error_row> rows = {
        {"byte 80 in ASCII", B("'AB' 80 'CD'"), EILSEQ, 2},
        {"shift-out in ASCII", B("'A' 0E 'B'"), EILSEQ, 1},
        {"ESC and a byte that starts no sequence", B("'A' 1B 26 40"), EILSEQ, 1},
        {"ESC $ and a wrong final byte", B("'A' 1B 24 40 30 21"), EILSEQ, 1},
        {"ESC ( J", B("1B 24 42 30 21 1B 28 4A 'y'"), EILSEQ, 5},
        {"ESC $ ( D", B("1B 24 28 51 24 77 1B 24 28 44"), EILSEQ, 6},
        {"space in plane 1", B("1B 24 42 30 21 20 30 21"), EILSEQ, 5},
        {"line feed as second byte", B("1B 24 42 30 0A"), EILSEQ, 3},
        {"ESC as second byte", B("1B 24 42 30 1B 28 42"), EILSEQ, 3},
        {"byte 80 in plane 2 after supplementary", B("1B 24 28 50 21 21 80 21"), EILSEQ, 6},
        {"input ends after ESC", B("'A' 1B"), EINVAL, 1},
        {"input ends after ESC $", B("'A' 1B 24"), EINVAL, 1},
        {"input ends after ESC $ (", B("'A' 1B 24 28"), EINVAL, 1},
        {"input ends after ESC (", B("1B 24 42 30 21 1B 28"), EINVAL, 5},
        {"input ends inside a character", B("1B 24 42 30"), EINVAL, 3},
        {"input ends inside one after a composed one", B("1B 24 28 51 24 77 24"), EINVAL, 6},
    };
    return rows;
}

TEST(GconvErrors, IllegalAndIncompleteInputStopAtTheFirstByteOfTheSequence) {
    for (const error_row &row : error_rows()) {
        const expected_result e = expected(row.in, "UTF-8");
        // The table is first checked against the module itself, so a wrong row is told apart from
        // a fault in the path through iconv.
        ASSERT_EQ(e.err, row.err) << row.name << ": the module disagrees with the table";
        ASSERT_EQ(e.consumed, row.at) << row.name << ": the module disagrees with the table";
        for (const char *target : {"UTF-8", "UTF-16"}) {
            // Computed again for each target because the bytes written before the error differ,
            // while the error and its position do not.
            const expected_result et = expected(row.in, target);
            descriptor d(target);
            const one_shot_result r = one_shot(d.cd, row.in);
            EXPECT_EQ(r.err, row.err) << row.name << " " << target;
            EXPECT_EQ(r.consumed, row.at) << row.name << " " << target;
            EXPECT_EQ(hex(r.out), hex(et.out)) << row.name << " " << target;
            for (size_t split = 0; split <= row.in.size(); ++split)
                for (size_t room = 1; room <= 8; ++room) {
                    descriptor dc(target);
                    const drive_result c = drive(dc.cd, row.in, split, room);
                    // For the incomplete rows this also shows that an EINVAL at the split is not
                    // final: drive() offers the second piece and reports only the one at the real
                    // end.
                    ASSERT_EQ(c.err, row.err) << row.name << " split " << split << " room " << room;
                    ASSERT_EQ(c.consumed, row.at) << row.name << " split " << split;
                    ASSERT_EQ(hex(c.out), hex(et.out))
                        << row.name << " split " << split << " room " << room;
                    ASSERT_TRUE(c.guards_ok);
                }
        }
    }
}

TEST(GconvErrors, FullOutputIsE2BigWithNothingLost) {
    const bytes in = B("'A' 1B 24 42 30 21");
    descriptor d("UTF-8");
    char out[8];
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out;
    // 'A' takes one byte, and the one left over is too small for E4 BA 9C. The call must stop
    // without writing part of the character.
    size_t ol = 2;  // room for "A" only
    errno = 0;
    EXPECT_EQ(iconv(d.cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(hex(bytes(out, op)), "41");
    // Exactly the three bytes the character needs. The escape sequence may already have been read
    // by the first call, so its effect must have been kept in the state.
    ol = 3;
    EXPECT_EQ(iconv(d.cd, &ip, &il, &op, &ol), 0u);
    EXPECT_EQ(il, 0u);
    EXPECT_EQ(hex(bytes(out, op)), "41 E4 BA 9C");
}

TEST(GconvErrors, UnrepresentableCharacterStopsAtItsFirstByte) {
    const bytes in = B("'A' 1B 24 42 30 21 'B'");
    descriptor d("ASCII");
    const one_shot_result r = one_shot(d.cd, in);
    EXPECT_EQ(r.err, EILSEQ);
    EXPECT_EQ(r.consumed, 4u);  // the escape sequence is consumed, the character is not
    EXPECT_EQ(hex(r.out), "41");
}

// //IGNORE skips each illegal sequence's first byte, as the module's discard
// disposition does, converts the rest and still reports EILSEQ at the end.
TEST(GconvErrors, IgnoreSkipsIllegalInputAndReportsItAtTheEnd) {
    bytes text = feature_text();
    text.insert(10, B("80"));
    text.insert(20, B("1B 28 4A"));
    // Inserted last but in front of the others, which moves them by two: the 80 ends up at offset
    // 12 and the 1B 28 4A at 22.
    text.insert(3, B("0E 0F"));
    std::vector<bytes> inputs = {text};
    // The tail starts with the escape back to ASCII, so that whatever plane a row leaves active,
    // the word behind it shows that conversion went on after the skipped bytes.
    for (const error_row &row : error_rows())
        if (row.err == EILSEQ) inputs.push_back(row.in + B("1B 28 42 'tail'"));
    for (const bytes &in : inputs) {
        const expected_result e = expected(in, "UTF-8", ICV_ILLEGAL_DISCARD);
        descriptor d("UTF-8//IGNORE");
        const one_shot_result r = one_shot(d.cd, in);
        // The module counts discarded bytes as a success, while iconv reports them with EILSEQ at
        // the end, so err 0 on one side matches EILSEQ on the other. Any other error must be the
        // same on both.
        if (e.err == 0) {
            EXPECT_EQ(r.err, EILSEQ) << hex(in);
            EXPECT_EQ(r.consumed, in.size()) << hex(in);
        } else {
            EXPECT_EQ(r.err, e.err) << hex(in);
            EXPECT_EQ(r.consumed, e.consumed) << hex(in);
        }
        EXPECT_EQ(hex(r.out), hex(e.out)) << hex(in);
        for (size_t split = 0; split <= in.size(); split += 3)
            for (size_t room = 1; room <= 7; room += 3) {
                descriptor dc("UTF-8//IGNORE");
                // With the ignore argument set, drive() goes on after each EILSEQ that made
                // progress, so its final err is compared with the module's directly, without the
                // translation needed above.
                const drive_result c = drive(dc.cd, in, split, room, true);
                ASSERT_EQ(c.err, e.err) << hex(in) << " split " << split << " room " << room;
                ASSERT_EQ(hex(c.out), hex(e.out))
                    << hex(in) << " split " << split << " room " << room;
            }
    }
}

// ---- Reset and flush ----------------------------------------------------------

TEST(GconvReset, ResetReturnsToAsciiAndDropsWhatWaits) {
    // Runs once with a plain reset and once with a flush that has an output buffer; both must
    // return the state to ASCII.
    for (int flush_with_buffer = 0; flush_with_buffer < 2; ++flush_with_buffer) {
        descriptor d("UTF-8");
        const bytes first = B("1B 24 42 30 21");
        one_shot_result r = one_shot(d.cd, first);  // one_shot ends with a flush
        EXPECT_EQ(hex(r.out), "E4 BA 9C");
        // Designation survives calls without a reset...
        const bytes des = B("1B 24 42");
        char out[16];
        char *ip = const_cast<char *>(des.data());
        size_t il = des.size();
        char *op = out;
        size_t ol = sizeof out;
        // An escape sequence alone writes nothing, so op is still at the start of out and the
        // check below sees only what follows the reset.
        ASSERT_EQ(iconv(d.cd, &ip, &il, &op, &ol), 0u);
        if (flush_with_buffer)
            ASSERT_EQ(iconv(d.cd, nullptr, nullptr, &op, &ol), 0u);
        else
            ASSERT_EQ(iconv(d.cd, nullptr, nullptr, nullptr, nullptr), 0u);
        // ...and "0!" after the reset is ASCII again.
        const bytes ascii = B("'0!'");
        ip = const_cast<char *>(ascii.data());
        il = ascii.size();
        ASSERT_EQ(iconv(d.cd, &ip, &il, &op, &ol), 0u);
        // The bytes 30 21 gave E4 BA 9C at the top of this loop while the two-byte set was active.
        // Coming out unchanged, they prove that the designation is gone.
        EXPECT_EQ(hex(bytes(out, op)), "30 21") << flush_with_buffer;
    }
    // A composed character's waiting second code point is dropped by a reset.
    descriptor d("UTF-8");
    const bytes composed = B("1B 24 28 51 24 77");
    char out[16];
    char *ip = const_cast<char *>(composed.data());
    size_t il = composed.size();
    char *op = out;
    size_t ol = 3;
    EXPECT_EQ(iconv(d.cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    EXPECT_EQ(iconv(d.cd, nullptr, nullptr, nullptr, nullptr), 0u);
    const bytes a = B("'a'");
    ip = const_cast<char *>(a.data());
    il = a.size();
    // Enough for the dropped code point as well as the 'a', so a second code point that survived
    // the reset would show up in the output and not hide behind E2BIG.
    ol = 8;
    EXPECT_EQ(iconv(d.cd, &ip, &il, &op, &ol), 0u);
    EXPECT_EQ(hex(bytes(out, op)), "E3 81 8B 61");
}

// Five conversions of "A", with a reset call after the third and a flush after the fourth.
std::vector<bytes> convert_with_resets(iconv_t cd, const bytes &in) {
    std::vector<bytes> outputs;
    for (int i = 0; i < 5; ++i) {
        char out[16];
        char *ip = const_cast<char *>(in.data());
        size_t il = in.size();
        char *op = out;
        size_t ol = sizeof out;
        EXPECT_EQ(iconv(cd, &ip, &il, &op, &ol), 0u);
        if (i == 2) {
            EXPECT_EQ(iconv(cd, nullptr, nullptr, nullptr, nullptr), 0u);
        }
        if (i == 3) {
            EXPECT_EQ(iconv(cd, nullptr, nullptr, &op, &ol), 0u);
        }
        // Taken after the reset or flush, so bytes written by the flush would be part of the
        // fourth result.
        outputs.push_back(bytes(out, op));
    }
    return outputs;
}

TEST(GconvReset, Utf16TargetWritesAByteOrderMarkAgainAfterEachReset) {
    const bytes in = B("'A'");
    descriptor d("UTF-16");
    const std::vector<bytes> outputs = convert_with_resets(d.cd, in);
    // Compared with the C library's own stateful decoder on the same input.
    descriptor g("UTF-16", "ISO-2022-JP-3");
    const std::vector<bytes> glibc = convert_with_resets(g.cd, in);
    ASSERT_EQ(outputs.size(), 5u);
    // The byte order is read from the first result, a two-byte mark and one two-byte unit, so the
    // test holds whichever order the library writes.
    const bool le = outputs[0].size() == 4 && outputs[0][0] == '\xFF';
    const bytes bom_a = le ? B("FF FE 41 00") : B("FE FF 00 41");
    const bytes a = le ? B("41 00") : B("00 41");
    EXPECT_EQ(hex(outputs[0]), hex(bom_a));
    EXPECT_EQ(hex(outputs[1]), hex(a));
    EXPECT_EQ(hex(outputs[2]), hex(a));
    EXPECT_EQ(hex(outputs[3]), hex(bom_a));  // after the reset call
    EXPECT_EQ(hex(outputs[4]), hex(bom_a));  // after the flush
    for (int i = 0; i < 5; ++i) EXPECT_EQ(hex(outputs[i]), hex(glibc[i])) << i;
}

TEST(GconvReset, ReusedDescriptorGivesTheSameResultAfterEachReset) {
    const bytes text = feature_text();
    const expected_result e = expected(text, "UTF-8");
    descriptor d("UTF-8");
    // One descriptor serves all sixteen sizes. drive() ends with a flush and a reset follows, so
    // anything left over from one round would spoil the output of the next.
    for (size_t room = 1; room <= 16; ++room) {
        const drive_result r = drive(d.cd, text, text.size() / 2, room);
        ASSERT_EQ(hex(r.out), hex(e.out)) << room;
        ASSERT_EQ(iconv(d.cd, nullptr, nullptr, nullptr, nullptr), 0u);
    }
}

// ---- Many descriptors at once -------------------------------------------------

TEST(GconvThreads, ManyDescriptorsOnManyThreadsAtOnce) {
    const bytes text = large_text(20000, 99);
    const char *targets[] = {"UTF-8", "UTF-16", "UTF-32", "UTF-16LE"};
    // Filled before the first thread starts and only read afterwards, so the threads share it
    // without a lock.
    std::vector<bytes> wanted;
    for (const char *t : targets) wanted.push_back(expected(text, t).out);
    const int threads = 16;
    std::atomic<int> ready{0}, good{0}, runs{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        // Everything is captured by reference except i, which the loop goes on changing. The
        // referenced locals outlive the threads because all are joined before the test returns.
        pool.emplace_back([&, i] {
            // Each thread reports in and then waits until all 16 have done so, which makes their
            // iconv_open calls and conversions overlap.
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            bool all = true;
            for (int k = 0; k < 4; ++k) {
                // Over its four rounds a thread goes through all four targets, and b always uses
                // the one after a's. Thread 1 runs a on 1, 2, 3, 0 and b on 2, 3, 0, 1.
                const int t = (i + k) % 4;
                descriptor a(targets[t]), b(targets[(t + 1) % 4]);
                // Two descriptors of one thread interleaved, different chunkings.
                const drive_result ra =
                    drive(a.cd, text, text.size() / (i + 2), 3 + (i * 7 + k) % 13);
                const drive_result rb = drive(b.cd, text, text.size() / (k + 2), 64 + i);
                all = all && ra.out == wanted[t] && rb.out == wanted[(t + 1) % 4] && ra.guards_ok;
                runs += 2;
            }
            // Threads only count their successes; the checks are made on the main thread after the
            // join.
            if (all) ++good;
        });
    }
    for (std::thread &t : pool) t.join();
    // Sixteen threads, four rounds and two conversions each make 128, so no thread left its loop
    // early.
    EXPECT_EQ(runs.load(), threads * 8);
    EXPECT_EQ(good.load(), threads);
}

}  // namespace
