// The end of the output, placed right before an inaccessible page, at every size
// from 0 to the full size of the last unit: two-code-point characters (composed
// characters and surrogate pairs), found by converting every position of both
// planes, and the longest output of each disposition. Short of the full size the
// call fails with E2BIG and commits nothing of the unit; at the full size it
// writes exactly the unit's output; a retry after the failure writes the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/call.h"

using namespace qeb_test;

namespace {

const std::string ESC = "\x1B";

icv_descriptor *open(int32_t behavior) {
    return static_cast<icv_descriptor *>(_icv_open_attr(behavior, nullptr));
}

unsigned unit_at(const std::string &s, size_t i) {
    return static_cast<unsigned char>(s[i]) | static_cast<unsigned char>(s[i + 1]) << 8;
}

struct two_code_points {
    std::string esc;
    std::string pair;
    std::string units;  // the four bytes after the mark
    bool surrogates;
};

// Every position of both planes, converted on a fresh descriptor; kept are those
// that give two code points.
std::vector<two_code_points> find_two_code_point_characters(bench &b) {
    std::vector<two_code_points> found;
    const std::string planes[] = {ESC + "$(Q", ESC + "$(P"};
    for (const std::string &esc : planes)
        for (int b1 = 0x21; b1 <= 0x7E; ++b1)
            for (int b2 = 0x21; b2 <= 0x7E; ++b2) {
                icv_descriptor *cd = open(0);
                const std::string pair = {static_cast<char>(b1), static_cast<char>(b2)};
                const call_record r = b.convert(cd, esc + pair, 64);
                _icv_close(cd);
                EXPECT_FALSE(r.failed());
                const std::string out(r.out0, r.written());
                if (out.size() != 6) continue;
                const unsigned hi = unit_at(out, 2), lo = unit_at(out, 4);
                const bool pair_ok = hi >= 0xD800 && hi <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF;
                const bool none = (hi & 0xF800) != 0xD800 && (lo & 0xF800) != 0xD800;
                EXPECT_TRUE(pair_ok || none) << hex_bytes(out.data(), out.size());
                found.push_back({esc, pair, out.substr(2), pair_ok});
            }
    return found;
}

TEST(OutputEnd, TwoCodePointCharactersAtEveryOutputSize) {
    bench b;
    ASSERT_TRUE(b.ready()) << "cannot map guarded buffers";
    const std::vector<two_code_points> chars = find_two_code_point_characters(b);
    size_t composed = 0, supplementary = 0, plane2 = 0;
    for (const two_code_points &c : chars) {
        (c.surrogates ? supplementary : composed)++;
        plane2 += c.esc == ESC + "$(P";
    }
    EXPECT_EQ(composed, 25u);
    EXPECT_EQ(supplementary, 303u);
    EXPECT_EQ(plane2, 277u);

    for (int32_t w : {0, ICV_REPLACE_INVALID | ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX}) {
        for (const two_code_points &c : chars)
            for (bool mark_due : {true, false}) {
                SCOPED_TRACE(hex_bytes(c.esc.data(), c.esc.size()) + " " + hex_bytes(c.pair.data(), c.pair.size()) +
                             (mark_due ? ", mark due" : ", mark written") + ", behaviour " + std::to_string(w));
                const std::string want = mark_due ? BOM + c.units : c.units;
                for (size_t room = 0; room <= want.size(); ++room) {
                    icv_descriptor *cd = open(w);
                    if (!mark_due) b.convert(cd, "A", 4);
                    b.convert(cd, c.esc, 0);
                    const icv_descriptor before = *cd;
                    const call_record r = b.convert(cd, c.pair, room);
                    EXPECT_EQ(check_call(r), nullptr);
                    if (room < want.size()) {
                        EXPECT_EQ(r.err, E2BIG) << "room " << room;
                        EXPECT_EQ(r.consumed(), 0u);
                        EXPECT_EQ(cd->bom_written, before.bom_written);
                        EXPECT_EQ(cd->nonident_count, before.nonident_count);
                        const call_record again = b.convert(cd, c.pair, want.size());
                        EXPECT_EQ(std::string(again.out0, again.written()), want) << "retry after room " << room;
                    } else {
                        EXPECT_FALSE(r.failed());
                        EXPECT_EQ(std::string(r.out0, r.written()), want);
                    }
                    _icv_close(cd);
                }
            }
    }
}

struct longest_case {
    const char *name;
    int32_t behavior;
    std::string setup;      // converted first, in its own call
    std::string input;
    size_t prefix;          // bytes of input committed, with no output, before the last unit
    std::string want;       // the whole output of the last unit
};

std::vector<longest_case> longest_cases() {
    const std::string P1 = ESC + "$(Q", P2 = ESC + "$(P", X208 = ESC + "$B";
    return {
        {"non-identical in hex after its escape sequence", ICV_NONIDENT_REPLACE_HEX, "", P2 + "\"!", 4,
         BOM + U("NI--1BNI--24NI--28NI--50NI--22NI--21")},
        {"plane-1 non-identical in hex after ESC $ B", ICV_NONIDENT_REPLACE_HEX, "", X208 + "$|", 3,
         BOM + U("NI--1BNI--24NI--42NI--24NI--7C")},
        {"illegal byte in hex after its escape sequence", ICV_ILLEGAL_REPLACE_HEX, "", P1 + "\n", 4,
         BOM + U("IL--1BIL--24IL--28IL--51IL--0A")},
        {"truncated character replaced, in hex with replay", ICV_REPLACE_INVALID | ICV_NONIDENT_REPLACE_HEX, "",
         P2 + "0", 4, BOM + U("NI--1BNI--24NI--28NI--50NI--30")},
        {"truncated escape sequence replaced", ICV_REPLACE_INVALID, "", ESC + "$(", 0, BOM + "\xFD\xFF"},
        {"illegal byte replaced, mark written", ICV_REPLACE_INVALID, "A", "\x80", 0, "\xFD\xFF"},
        {"unassigned cell", 0, "", P2 + "\"!", 4, BOM + "\xFD\xFF"},
        {"illegal byte in hex, mark written, replay of the escape of an earlier call",
         ICV_ILLEGAL_REPLACE_HEX, "A" + P2, "\x80", 0, U("IL--1BIL--24IL--28IL--50IL--80")},
        {"hex notation restored", ICV_ILLEGAL_RESTORE_HEX, "", "IL--41", 0, "A"},
        {"non-identical hex notation restored after the mark", ICV_NONIDENT_RESTORE_HEX, "A", "NI--E3", 0, "\xE3"},
    };
}

TEST(OutputEnd, LongestOutputOfEachDispositionAtEveryOutputSize) {
    bench b;
    ASSERT_TRUE(b.ready()) << "cannot map guarded buffers";
    for (const longest_case &c : longest_cases()) {
        SCOPED_TRACE(c.name);
        for (size_t room = 0; room <= c.want.size(); ++room) {
            icv_descriptor *cd = open(c.behavior);
            if (!c.setup.empty()) b.convert(cd, c.setup, 64);
            const uint64_t count = cd->nonident_count;
            const int32_t bom = cd->bom_written;
            const call_record r = b.convert(cd, c.input, room);
            EXPECT_EQ(check_call(r), nullptr);
            if (room < c.want.size()) {
                EXPECT_EQ(r.err, E2BIG) << "room " << room;
                EXPECT_EQ(r.consumed(), c.prefix) << "room " << room;
                EXPECT_EQ(r.written(), 0u) << "room " << room;
                EXPECT_EQ(cd->bom_written, bom);
                EXPECT_EQ(cd->nonident_count, count);
            } else {
                EXPECT_FALSE(r.failed());
                EXPECT_EQ(r.consumed(), c.input.size());
                EXPECT_EQ(hex_bytes(r.out0, r.written()), hex_bytes(c.want.data(), c.want.size()));
            }
            _icv_close(cd);
        }
    }
}

}  // namespace
