// Every double-byte position of both planes through the UTF-8 module, against
// the C library's ISO-2022-JP-3 to UTF-8 converter and against the UTF-16
// module's output transcoded to UTF-8 by the C library.
#include <dlfcn.h>
#include <errno.h>
#include <iconv.h>

#include <cstdio>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/libc_iconv.h"
#include "support/stream.h"
#include "support/unicode.h"

using namespace qeb_test;

namespace {

// Escape sequences that designate one double-byte set each. pair_input puts one of them in front
// of every pair, so each input stands on its own and a position's result never depends on the
// position tried before it.
const char *const kPlane1_2004 = "\x1b$(Q";
const char *const kPlane1_2000 = "\x1b$(O";
const char *const kJisX0208 = "\x1b$B";
const char *const kPlane2 = "\x1b$(P";

// Row and cell run from 1 to 94 and become bytes 0x21 to 0x7E by adding 0x20. Row 1, cell 29 after
// kPlane1_2004 gives 1B 24 28 51 21 3D.
bytes pair_input(const char *esc, int row, int cell) {
    bytes in = esc;
    in.push_back(static_cast<char>(0x20 + row));
    in.push_back(static_cast<char>(0x20 + cell));
    return in;
}

std::string position(int plane, int row, int cell) {
    return std::to_string(plane) + "-" + std::to_string(row) + "-" + std::to_string(cell);
}

// One position through the shipped module with 32 bytes of room between sentinels.
struct module_out {
    // Empty when the conversion passed. Callers test it before they rely on rc, which holds
    // ICV_FAILED after a failed call instead of a count.
    std::string failure;
    bytes out;
    size_t rc = 0;
};

module_out utf8_position(const bytes &in) {
    const module &m = decoder(UTF8);
    module_out r;
    // A new descriptor for each position keeps the designation left by one input from reaching the
    // next.
    icv_descriptor *cd = m.open(0);
    const call_result c = call_once(m, cd, in, 32);
    m.close(cd);
    // The failed result is tested first because errno explains it best; leftover input and the
    // harness's own finding come after. Output and result are copied in all cases, so a message
    // can show what was written before the failure.
    if (c.rc == ICV_FAILED) r.failure = std::string("failed: ") + strerror(c.err);
    else if (c.consumed != in.size()) r.failure = "input not consumed";
    else if (!c.ok()) r.failure = c.problem;
    r.out = c.out;
    r.rc = c.rc;
    return r;
}

struct libc_utf8 {
    iconv_t cd = iconv_open("UTF-8", "ISO-2022-JP-3");
    ~libc_utf8() {
        // iconv_open reports failure as -1, which is not a descriptor and must not reach
        // iconv_close.
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
    // False when the C library rejects the position (EILSEQ).
    bool convert(const bytes &in, bytes *out, std::string *failure) {
        // The descriptor is reused for a whole plane, so it is put back into its initial state
        // first. The previous input left it in a double-byte set, or stopped on an error.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // iconv takes a pointer to non-const input, hence the private copy.
        bytes copy = in;
        char *ip = &copy[0];
        size_t il = copy.size();
        char buf[64];
        char *op = buf;
        size_t ol = sizeof buf;
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
            // EILSEQ is an expected answer and leaves failure empty. Any other error fills it, and
            // since both cases return false, the caller has to look at failure before it reads
            // false as a rejection.
            if (errno != EILSEQ) *failure = std::string("iconv: ") + strerror(errno);
            return false;
        }
        // A call without input makes the converter write any character it still holds back. It
        // must come before the length is taken from ol, or the end of the output could be lost.
        iconv(cd, nullptr, nullptr, &op, &ol);
        out->assign(buf, sizeof buf - ol);
        return true;
    }
};

// U+FFFD in UTF-8, expected with result 1 where the C library rejects the position.
const bytes kFFFD = "\xEF\xBF\xBD";

// Where the module deliberately differs from the C library (as the UTF-16 module does).
const struct {
    // Positions in plane 1. Both outputs are kept as text in the form hex() produces, since they
    // are compared as strings.
    int row, cell;
    const char *module, *libc;
} kChosen[] = {
    {1, 29, "E2 80 95", "E2 80 94"},
    {2, 15, "27", "EF BC 87"},
    {2, 16, "22", "EF BC 82"},
    {2, 17, "2D", "EF BC 8D"},
};

struct plane_counts {
    // The tallies may overlap: a position can count as chosen and also by its code points.
    int unassigned = 0, supplementary = 0, two_code_points = 0, chosen = 0;
};

// Converts all 94 x 94 positions of a plane both ways and returns one line per difference. The
// counts are only added to, so the caller passes a fresh plane_counts.
std::vector<std::string> compare_with_libc(int plane, const char *esc, plane_counts *counts) {
    std::vector<std::string> problems;
    libc_utf8 libc;
    if (libc.cd == reinterpret_cast<iconv_t>(-1)) {
        // A missing converter is returned as a problem, so the test fails instead of passing with
        // nothing compared.
        problems.push_back("the C library has no ISO-2022-JP-3 to UTF-8 converter");
        return problems;
    }
    for (int row = 1; row <= 94; ++row)
        for (int cell = 1; cell <= 94; ++cell) {
            const std::string name = position(plane, row, cell);
            const bytes in = pair_input(esc, row, cell);
            const module_out m = utf8_position(in);
            if (!m.failure.empty()) {
                problems.push_back(name + ": module " + m.failure);
                continue;
            }
            bytes ref;
            std::string failure;
            const bool accepted = libc.convert(in, &ref, &failure);
            if (!failure.empty()) {
                problems.push_back(name + ": " + failure);
                continue;
            }
            // The result counts non-identical conversions: 1 for U+FFFD, otherwise 0. A wrong
            // result is noted without leaving the position, so its bytes are still compared.
            if (m.rc != (m.out == kFFFD ? 1u : 0u))
                problems.push_back(name + ": result " + std::to_string(m.rc) + " for " + hex(m.out));
            if (!accepted) {
                if (m.out == kFFFD) ++counts->unassigned;
                else problems.push_back(name + ": module " + hex(m.out) + ", C library EILSEQ");
                continue;
            }
            const text cps = from_utf8(m.out);
            // Tallied from the module's output before the comparison, so a position that differs
            // from the C library is counted too.
            if (cps.size() == 1 && cps[0] > 0xFFFF) ++counts->supplementary;
            if (cps.size() == 2) ++counts->two_code_points;
            if (m.out == ref) continue;
            // A difference is excused only if position, module bytes and library bytes all match
            // one entry. At 1-1-29 that means E2 80 95 against E2 80 94; a change on either side
            // becomes a problem again.
            bool chosen = false;
            for (const auto &c : kChosen)
                if (plane == 1 && c.row == row && c.cell == cell && hex(m.out) == c.module &&
                    hex(ref) == c.libc)
                    chosen = true;
            if (chosen) ++counts->chosen;
            else problems.push_back(name + ": module " + hex(m.out) + ", C library " + hex(ref));
        }
    return problems;
}

std::string join(const std::vector<std::string> &v) {
    std::string s;
    // At most 40 lines are printed; the callers print the full number beside them.
    for (size_t i = 0; i < v.size() && i < 40; ++i) s += "  " + v[i] + "\n";
    return s;
}

TEST(Utf8WholeTable, Plane1MatchesTheCLibraryExceptTheFourChosenCodePoints) {
    ASSERT_TRUE(decoder(UTF8).ok()) << decoder(UTF8).error;
    plane_counts counts;
    const std::vector<std::string> problems = compare_with_libc(1, kPlane1_2004, &counts);
    EXPECT_TRUE(problems.empty()) << problems.size() << " differences:\n" << join(problems);
    EXPECT_EQ(counts.unassigned, 39);
    EXPECT_EQ(counts.supplementary, 26);
    EXPECT_EQ(counts.two_code_points, 25);
    EXPECT_EQ(counts.chosen, 4);
}

TEST(Utf8WholeTable, Plane2MatchesTheCLibrary) {
    ASSERT_TRUE(decoder(UTF8).ok()) << decoder(UTF8).error;
    plane_counts counts;
    const std::vector<std::string> problems = compare_with_libc(2, kPlane2, &counts);
    EXPECT_TRUE(problems.empty()) << problems.size() << " differences:\n" << join(problems);
    EXPECT_EQ(counts.unassigned, 6400);
    EXPECT_EQ(counts.supplementary, 277);
    EXPECT_EQ(counts.chosen, 0);
}

// Every designation, every position: byte for byte what the UTF-16 module
// writes, transcoded, with the same result (U+FFFD included).
TEST(Utf8WholeTable, EveryDesignationMatchesTheUtf16ModuleTranscoded) {
    ASSERT_TRUE(decoder(UTF8).ok()) << decoder(UTF8).error;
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
                // Three designations share plane 1, so the escape sequence is needed to tell their
                // positions apart.
                const std::string name = position(d.plane, row, cell) + " after " + hex(bytes(d.esc));
                const module_out m = utf8_position(in);
                const whole_result u16 = convert_whole(decoder(UTF16), in, 0);
                bytes want;
                ++compared;
                // The UTF-16 output starts with a mark that the UTF-8 output lacks, so it is
                // dropped before transcoding.
                if (!u16.ok() || !utf16le_to_utf8(after_mark(u16.out), &want))
                    problems.push_back(name + ": the UTF-16 output does not transcode");
                else if (!m.failure.empty() || m.out != want || m.rc != u16.rc)
                    problems.push_back(name + ": module " + hex(m.out) + " " + m.failure +
                                       ", UTF-16 module " + hex(want));
            }
    // 35344 positions. The count rises before any check, so a shortened loop shows up even when
    // nothing differs.
    EXPECT_EQ(compared, 4 * 94 * 94);
    EXPECT_TRUE(problems.empty()) << problems.size() << " differences:\n" << join(problems);
}

// The AVX2 runs' table of pre-encoded pairs, for every 16-bit index of both
// planes, against the unit loop (the reference, which reads the plane tables
// and writes UTF-8 itself): each pair the loop turns into one three-byte
// character, counting nothing as non-identical, is that character with 0xFF
// above it, and one two-byte character is its two bytes with 0x7F00 above
// them; every other index (one- or four-byte UTF-8, two code points,
// unassigned, bytes outside 0x21-0x7E) is 0, where a run stops. The counts of
// three-byte characters are Python's iso2022_jp_2004 codec's, less
// 1-2-15..17 (ASCII here) and plus 1-2-18 (U+FF5E here, U+007E there).
TEST(Utf8WholeTable, PreEncodedPairCellsAreTheUnitLoopsTwoAndThreeByteCharacters) {
    const module &v = decoder_variants(UTF8);
    ASSERT_TRUE(v.ok()) << v.error;
    // The symbol is found by name at run time, so the compiler cannot check this signature; it has
    // to be kept in step with the library by hand.
    typedef const uint32_t *(*cells_fn)(int);
    const cells_fn cells_of = reinterpret_cast<cells_fn>(dlsym(v.handle, "qeb_utf8_pair_cells"));
    ASSERT_NE(cells_of, nullptr) << "the variants library lacks qeb_utf8_pair_cells";
    std::vector<std::string> problems;
    // The totals fit the whole-plane tests. Plane 1: 8340 + 403 + 26 supplementary + 25 two code
    // points + 39 unassigned + 3 ASCII = 8836 = 94 x 94. Plane 2: 2159 + 277 + 6400 = 8836.
    const struct {
        int plane;
        const char *esc;
        int three_byte, two_byte;
    } planes[] = {{1, kPlane1_2004, 8340, 403}, {2, kPlane2, 2159, 0}};
    for (const auto &p : planes) {
        const uint32_t *cells = cells_of(p.plane);
        int three_byte = 0, two_byte = 0;
        for (uint32_t index = 0; index < 0x10000; ++index) {
            // The first byte of the pair is the low half of the index, as in a little-endian
            // 16-bit load: the pair 30 21 has index 0x2130.
            const unsigned b1 = index & 0xFF, b2 = index >> 8;
            uint32_t want = 0;
            if (b1 >= 0x21 && b1 <= 0x7E && b2 >= 0x21 && b2 <= 0x7E) {
                bytes in = p.esc;
                in.push_back(static_cast<char>(b1));
                in.push_back(static_cast<char>(b2));
                icv_descriptor *cd = v.open(0);
                // Passing v.reference runs the unit loop, so the table is not checked against code
                // that reads it.
                const call_result c = call_once(v, cd, in, 16, v.reference);
                v.close(cd);
                // The result must be 0 because U+FFFD also takes three bytes; an unassigned pair
                // returns 1 and keeps want at 0.
                if (c.rc == 0 && c.consumed == in.size() && c.out.size() == 3) {
                    // The first output byte goes lowest: E3 81 82 becomes 0xFF8281E3. Without the
                    // casts to unsigned char, a signed char of 0x80 or more would spread its sign
                    // over the higher bytes.
                    want = 0xFF000000u | static_cast<unsigned char>(c.out[2]) << 16 |
                           static_cast<unsigned char>(c.out[1]) << 8 | static_cast<unsigned char>(c.out[0]);
                    ++three_byte;
                } else if (c.rc == 0 && c.consumed == in.size() && c.out.size() == 2) {
                    // The same order for two bytes: CE B1 becomes 0x7F00B1CE.
                    want = 0x7F000000u | static_cast<unsigned char>(c.out[1]) << 8 | static_cast<unsigned char>(c.out[0]);
                    ++two_byte;
                }
            }
            if (cells[index] != want) {
                char line[96];
                std::snprintf(line, sizeof line, "plane %d index %04X: cell %08X, unit loop %08X", p.plane,
                              index, cells[index], want);
                problems.push_back(line);
            }
        }
        // These totals come from the unit loop, not from the table, so they also catch an error
        // that both share.
        EXPECT_EQ(three_byte, p.three_byte) << "plane " << p.plane;
        EXPECT_EQ(two_byte, p.two_byte) << "plane " << p.plane;
    }
    EXPECT_TRUE(problems.empty()) << problems.size() << " differences:\n" << join(problems);
}

}  // namespace
