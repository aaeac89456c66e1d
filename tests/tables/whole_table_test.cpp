// SPDX-License-Identifier: MIT
// Every double-byte position of both planes through each decoder, against the
// C library's ISO-2022-JP-3 converter to that decoder's target, as the
// independent reference; and the UTF-8 decoder against the UTF-16 one.
#include <dlfcn.h>
#include <errno.h>
#include <iconv.h>

#include <cstdio>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/libc_iconv.h"
#include "support/params.h"
#include "support/unicode.h"

using namespace qeb_test;

namespace {

// A fresh descriptor starts in ASCII, so each test input opens with one of these escapes; without
// it the two bytes after it would be read as ASCII.
const char *const kPlane1_2004 = "\x1b$(Q";
const char *const kPlane1_2000 = "\x1b$(O";
const char *const kJisX0208 = "\x1b$B";
const char *const kPlane2 = "\x1b$(P";

// Rows and cells run from 1 to 94, which puts both bytes in 21 to 7E. Row 2, cell 15 after ESC $ (
// Q becomes 1B 24 28 51 22 2F. No return to ASCII follows, so the output holds the one position
// and nothing else.
bytes pair_input(const char *esc, int row, int cell) {
    bytes in = esc;
    in.push_back(static_cast<char>(0x20 + row));
    in.push_back(static_cast<char>(0x20 + cell));
    return in;
}

std::string position(int plane, int row, int cell) {
    return std::to_string(plane) + "-" + std::to_string(row) + "-" + std::to_string(cell);
}

// UTF-16 comes without a mark here, to compare equal with what convert_position leaves after
// stripping it.
bytes in_target(unicode_form f, const text &t) { return f == UTF8 ? utf8(t) : utf16(t, true); }

// One position with a fresh descriptor, behaviour word 0, in one call with 32
// bytes of room between guards; out is without the UTF-16 mark.
struct module_out {
    // Empty when the conversion succeeded; out and rc count as a result only then.
    std::string failure;
    bytes out;
    size_t rc = 0;
};

// Opens and closes a descriptor for each position, so no designation or mark state carries over
// from the one before. The first check that fails names the problem.
module_out convert_position(const module &m, const bytes &in) {
    module_out r;
    icv_descriptor *cd = m.open(0);
    if (cd == nullptr) {
        r.failure = "_icv_open failed";
        return r;
    }
    const call_result c = call_once(m, cd, in, 32);
    m.close(cd);
    // The order matters: the error code means something only when the call failed, and the general
    // check comes last so that the more specific messages win.
    if (c.rc == ICV_FAILED) r.failure = std::string("failed: ") + strerror(c.err);
    else if (c.consumed != in.size()) r.failure = "input not consumed";
    else if (!c.ok()) r.failure = c.problem;
    r.out = c.out;
    r.rc = c.rc;
    // A fresh UTF-16 descriptor begins its output with FF FE. For 30 21 it writes FF FE 9C 4E, and
    // 9C 4E is kept; the C library's UTF-16LE has no mark, so the two could not be compared
    // otherwise.
    if (r.failure.empty() && m.kind.form == UTF16) {
        if (r.out.compare(0, 2, "\xFF\xFE") != 0) r.failure = "output does not begin with FF FE";
        else if (r.out.size() % 2 != 0) r.failure = "odd number of output bytes";
        else r.out = after_mark(r.out);
    }
    return r;
}

// Owns one C library descriptor, which serves all positions of a plane; the caller must check cd
// before calling convert.
struct libc_converter {
    iconv_t cd;
    explicit libc_converter(unicode_form f) : cd(iconv_open(f == UTF8 ? "UTF-8" : "UTF-16LE", "ISO-2022-JP-3")) {}
    ~libc_converter() {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
    // False when the C library rejects the position (EILSEQ).
    bool convert(const bytes &in, bytes *out, std::string *failure) {
        // Back to the initial state: the previous position left its designation in force, and a
        // rejected one may have stopped halfway.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // iconv takes a pointer to non-const input, hence the copy.
        bytes copy = in;
        char *ip = &copy[0];
        size_t il = copy.size();
        char buf[64];
        char *op = buf;
        size_t ol = sizeof buf;
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
            if (errno != EILSEQ) *failure = std::string("iconv: ") + strerror(errno);
            return false;
        }
        // The flush writes whatever the converter still holds back, so it must come before the
        // length is taken from ol. An error here is reported through *failure although the
        // function returns true, so callers look at *failure first.
        if (iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1))
            *failure = std::string("iconv flush: ") + strerror(errno);
        out->assign(buf, sizeof buf - ol);
        return true;
    }
};

// Plane 1 positions where the decoders deliberately write another code point
// than the C library.
const struct {
    // Position 2-17, for example, is the pair 22 31: the decoders write U+002D where the C library
    // writes U+FF0D.
    int row, cell;
    char32_t module, libc;
} kChosen[] = {
    {1, 29, 0x2015, 0x2014},
    {2, 15, 0x0027, 0xFF07},
    {2, 16, 0x0022, 0xFF02},
    {2, 17, 0x002D, 0xFF0D},
};
const size_t kChosenCount = sizeof kChosen / sizeof kChosen[0];

// Tallies of one run over a plane, starting from zero. Positions that end in a failure are left
// out, so the expected totals in the tests miss them too.
struct plane_counts {
    int unassigned = 0, supplementary = 0, two_code_points = 0;
    std::set<std::string> chosen_seen;
};

// Walks the plane's 94 * 94 = 8836 positions and returns one line for each problem, so an empty
// result means agreement. Differences listed in kChosen go to counts->chosen_seen instead.
std::vector<std::string> compare_with_libc(const module &m, int plane, const char *esc, plane_counts *counts) {
    const unicode_form f = m.kind.form;
    const bytes fffd = in_target(f, text(1, 0xFFFD));
    std::vector<std::string> problems;
    libc_converter libc(f);
    if (libc.cd == reinterpret_cast<iconv_t>(-1)) {
        problems.push_back(std::string("the C library has no ISO-2022-JP-3 to ") + form_name(f) +
                           " converter: iconv_open: " + strerror(errno) + " (the libc6 gconv modules are missing)");
        return problems;
    }
    for (int row = 1; row <= 94; ++row)
        for (int cell = 1; cell <= 94; ++cell) {
            const std::string name = position(plane, row, cell);
            const bytes in = pair_input(esc, row, cell);
            const module_out o = convert_position(m, in);
            if (!o.failure.empty()) {
                problems.push_back(name + ": module " + o.failure);
                continue;
            }
            bytes ref;
            std::string failure;
            const bool accepted = libc.convert(in, &ref, &failure);
            if (!failure.empty()) {
                problems.push_back(name + ": " + failure);
                continue;
            }
            // The result counts non-identical conversions: 1 when U+FFFD was written, otherwise 0.
            // A wrong count is noted without skipping the position, whose bytes are still compared
            // below.
            if (o.rc != (o.out == fffd ? 1u : 0u))
                problems.push_back(name + ": result " + std::to_string(o.rc) + " for " + hex(o.out));
            // An unassigned position needs both sides to agree: U+FFFD from the module and EILSEQ
            // from the C library. Only one of the two is a problem. Past this block both sides
            // gave characters.
            if (!accepted || o.out == fffd) {
                if (!accepted && o.out == fffd) ++counts->unassigned;
                else problems.push_back(name + ": module " + hex(o.out) + ", C library " + (accepted ? hex(ref) : "EILSEQ"));
                continue;
            }
            const text cps = code_points(f, o.out);
            // Counted in code points, not code units, so a surrogate pair is one and the same
            // totals hold for UTF-8 and UTF-16.
            if (cps.size() == 1 && cps[0] > 0xFFFF) ++counts->supplementary;
            if (cps.size() == 2) ++counts->two_code_points;
            // A chosen position where both sides agree also leaves here, unrecorded, and the plane
            // 1 test then reports that the difference did not occur.
            if (o.out == ref) continue;
            bool chosen = false;
            // Both sides must match the entry: at 1-29 only U+2015 against U+2014 is excused, and
            // any other difference there is a problem.
            for (const auto &c : kChosen)
                if (plane == 1 && c.row == row && c.cell == cell && o.out == in_target(f, text(1, c.module)) &&
                    ref == in_target(f, text(1, c.libc)))
                    chosen = true;
            if (chosen) counts->chosen_seen.insert(name);
            else problems.push_back(name + ": module " + hex(o.out) + ", C library " + hex(ref));
        }
    return problems;
}

std::string join(const std::vector<std::string> &v) {
    std::string s;
    // Keeps a broken table from flooding the log: 100 problems print 60 lines and "... 40 more".
    for (size_t i = 0; i < v.size() && i < 60; ++i) s += "  " + v[i] + "\n";
    if (v.size() > 60) s += "  ... " + std::to_string(v.size() - 60) + " more\n";
    return s;
}

class WholeTable : public on_every_decoder {};

TEST_P(WholeTable, Plane1MatchesTheCLibraryExceptTheFourChosenCodePoints) {
    plane_counts counts;
    const std::vector<std::string> problems = compare_with_libc(mod(), 1, kPlane1_2004, &counts);
    EXPECT_TRUE(problems.empty()) << problems.size() << " unexpected differences:\n" << join(problems);
    // Fixed totals catch what comparison alone cannot, such as a position empty on both sides.
    // With 39 unassigned, 8836 - 39 = 8797 positions hold a character.
    EXPECT_EQ(counts.unassigned, 39);
    EXPECT_EQ(counts.supplementary, 26);
    EXPECT_EQ(counts.two_code_points, 25);
    for (const auto &c : kChosen)
        EXPECT_TRUE(counts.chosen_seen.count(position(1, c.row, c.cell)))
            << position(1, c.row, c.cell) << ": expected the module's U+" << std::hex << unsigned(c.module)
            << " against the C library's U+" << unsigned(c.libc) << "; that difference did not occur";
    EXPECT_EQ(counts.chosen_seen.size(), kChosenCount);
}

TEST_P(WholeTable, Plane2MatchesTheCLibrary) {
    plane_counts counts;
    const std::vector<std::string> problems = compare_with_libc(mod(), 2, kPlane2, &counts);
    EXPECT_TRUE(problems.empty()) << problems.size() << " unexpected differences:\n" << join(problems);
    // That leaves 8836 - 6400 = 2436 assigned positions.
    EXPECT_EQ(counts.unassigned, 6400);
    EXPECT_EQ(counts.supplementary, 277);
    EXPECT_EQ(counts.two_code_points, 0);
    EXPECT_TRUE(counts.chosen_seen.empty());
}

// ESC $ B and ESC $ ( O select the same table as ESC $ ( Q, including the
// positions JIS X 0208 or the 2000 edition leave empty.
TEST_P(WholeTable, EveryPlane1DesignationConvertsEveryPositionAlike) {
    int unassigned = 0;
    std::vector<std::string> problems;
    for (const char *esc : {kJisX0208, kPlane1_2000})
        for (int row = 1; row <= 94; ++row)
            for (int cell = 1; cell <= 94; ++cell) {
                const std::string name = position(1, row, cell) + " after " + hex(bytes(esc));
                const module_out q = convert_position(mod(), pair_input(kPlane1_2004, row, cell));
                const module_out o = convert_position(mod(), pair_input(esc, row, cell));
                // Adds 1 for a position that converted with a nonzero result, which is how U+FFFD
                // shows up.
                unassigned += o.failure.empty() && o.rc != 0;
                if (!q.failure.empty() || !o.failure.empty())
                    problems.push_back(name + ": module " + q.failure + o.failure);
                else if (q.out != o.out || q.rc != o.rc)
                    problems.push_back(name + ": " + hex(o.out) + ", after ESC $ ( Q: " + hex(q.out));
            }
    // Plane 1's 39 unassigned positions, after each of the two designations.
    EXPECT_EQ(unassigned, 2 * 39);
    EXPECT_TRUE(problems.empty()) << problems.size() << " differences:\n" << join(problems);
}

QEB_ON_EVERY_DECODER(WholeTable);

// Every designation, every position: byte for byte what the UTF-16 decoder
// writes, transcoded by the C library, with the same result (U+FFFD included).
TEST(WholeTableAcrossTargets, Utf8DecoderWritesTheUtf16DecodersOutputTranscoded) {
    const module &u8 = decoder(UTF8), &u16 = decoder(UTF16);
    QEB_REQUIRE_MODULE(u8);
    QEB_REQUIRE_MODULE(u16);
    std::vector<std::string> problems;
    int compared = 0;
    const struct {
        int plane;
        const char *esc;
    } designations[] = {{1, kPlane1_2004}, {1, kPlane1_2000}, {1, kJisX0208}, {2, kPlane2}};
    for (const auto &d : designations)
        for (int row = 1; row <= 94; ++row)
            for (int cell = 1; cell <= 94; ++cell) {
                const bytes in = pair_input(d.esc, row, cell);
                const std::string name = position(d.plane, row, cell) + " after " + hex(bytes(d.esc));
                const module_out m = convert_position(u8, in);
                const whole_result w = convert_whole(u16, in, 0);
                bytes want;
                // Counted before any check, so the total of 4 * 8836 = 35344 holds whether or not
                // positions differ.
                ++compared;
                // convert_whole's output still carries the mark, unlike convert_position's, so it
                // is removed before transcoding.
                if (!w.ok() || !utf16le_to_utf8(after_mark(w.out), &want))
                    problems.push_back(name + ": the UTF-16 output does not transcode");
                else if (!m.failure.empty() || m.out != want || m.rc != w.rc)
                    problems.push_back(name + ": module " + hex(m.out) + " " + m.failure + ", UTF-16 module " +
                                       hex(want));
            }
    EXPECT_EQ(compared, 4 * 94 * 94);
    EXPECT_TRUE(problems.empty()) << problems.size() << " differences:\n" << join(problems);
}

}  // namespace
