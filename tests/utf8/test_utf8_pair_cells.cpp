// SPDX-License-Identifier: MIT
// The UTF-8 AVX2 runs' pre-encoded pair cells against the unit loop, for every
// index of both planes.
#include <dlfcn.h>

#include <cstdio>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/stream.h"

using namespace qeb_test;

namespace {

const char *const kPlane1_2004 = "\x1b$(Q";
const char *const kPlane2 = "\x1b$(P";

std::string join(const std::vector<std::string> &v) {
    std::string s;
    for (size_t i = 0; i < v.size() && i < 40; ++i) s += "  " + v[i] + "\n";
    return s;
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
TEST(Utf8PairCells, PreEncodedPairCellsAreTheUnitLoopsTwoAndThreeByteCharacters) {
    const module &v = decoder_variants(UTF8);
    ASSERT_TRUE(v.ok()) << v.error;
    typedef const uint32_t *(*cells_fn)(int);
    const cells_fn cells_of = reinterpret_cast<cells_fn>(dlsym(v.handle, "qeb_utf8_pair_cells"));
    ASSERT_NE(cells_of, nullptr) << "the variants library lacks qeb_utf8_pair_cells";
    std::vector<std::string> problems;
    const struct {
        int plane;
        const char *esc;
        int three_byte, two_byte;
    } planes[] = {{1, kPlane1_2004, 8340, 403}, {2, kPlane2, 2159, 0}};
    for (const auto &p : planes) {
        const uint32_t *cells = cells_of(p.plane);
        int three_byte = 0, two_byte = 0;
        for (uint32_t index = 0; index < 0x10000; ++index) {
            const unsigned b1 = index & 0xFF, b2 = index >> 8;
            uint32_t want = 0;
            if (b1 >= 0x21 && b1 <= 0x7E && b2 >= 0x21 && b2 <= 0x7E) {
                bytes in = p.esc;
                in.push_back(static_cast<char>(b1));
                in.push_back(static_cast<char>(b2));
                icv_descriptor *cd = v.open(0);
                const call_result c = call_once(v, cd, in, 16, v.reference);
                v.close(cd);
                if (c.rc == 0 && c.consumed == in.size() && c.out.size() == 3) {
                    want = 0xFF000000u | static_cast<unsigned char>(c.out[2]) << 16 |
                           static_cast<unsigned char>(c.out[1]) << 8 | static_cast<unsigned char>(c.out[0]);
                    ++three_byte;
                } else if (c.rc == 0 && c.consumed == in.size() && c.out.size() == 2) {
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
        EXPECT_EQ(three_byte, p.three_byte) << "plane " << p.plane;
        EXPECT_EQ(two_byte, p.two_byte) << "plane " << p.plane;
    }
    EXPECT_TRUE(problems.empty()) << problems.size() << " differences:\n" << join(problems);
}

}  // namespace
