// SPDX-License-Identifier: MIT
// The end of the output, placed right before an inaccessible page, at every size
// from 0 to the full size of the last unit, on every decoder: two-code-point
// characters (composed characters, and surrogate pairs in UTF-16), found by
// converting every position of both planes, and the longest output of each
// disposition. Short of the full size the call fails with E2BIG and commits
// nothing of the unit; at the full size it writes exactly the unit's output; a
// retry after the failure writes the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/params.h"

using namespace qeb_test;

namespace {

// Drives conversions into an output area whose last byte lies right before a page that cannot be
// accessed, so a write past the granted room faults at once. A first pass collects the inputs that
// give two code points; the tests then repeat each input with the room growing byte by byte up to
// the expected output. A new descriptor is opened for each room, so no attempt inherits state from
// a smaller one. Escape sequences give no output of their own, so they may be consumed even where
// the unit after them does not fit.
const std::string ESC = "\x1B";

struct wide_character {
    std::string esc;
    std::string pair;
    text cps;  // its code points
};

class OutputEnd : public on_every_decoder {};

// Every position of both planes, converted on a fresh descriptor; kept are those
// that give two code points or one beyond the BMP.
std::vector<wide_character> find_wide_characters(const module &m, bench &b) {
    std::vector<wide_character> found;
    const std::string planes[] = {ESC + "$(Q", ESC + "$(P"};
    for (const std::string &esc : planes)
        for (int b1 = 0x21; b1 <= 0x7E; ++b1)
            for (int b2 = 0x21; b2 <= 0x7E; ++b2) {
                icv_descriptor *cd = m.open(0);
                const std::string pair = {static_cast<char>(b1), static_cast<char>(b2)};
                const call_record r = b.convert(cd, esc + pair, 64);
                m.close(cd);
                EXPECT_FALSE(r.failed());
                EXPECT_EQ(check_call(r), nullptr);
                EXPECT_EQ(check_form(m.kind.form, r.output()), nullptr) << hex(r.output());
                const text cps = code_points(m.kind.form, after_mark(r.output()));
                if (cps.size() == 2 || (cps.size() == 1 && cps[0] > 0xFFFF)) found.push_back({esc, pair, cps});
            }
    return found;
}

TEST_P(OutputEnd, TwoCodePointCharactersAtEveryOutputSize) {
    bench b(mod());
    ASSERT_TRUE(b.ready()) << "cannot map guarded buffers";
    const std::vector<wide_character> chars = find_wide_characters(mod(), b);
    size_t composed = 0, supplementary = 0, plane2 = 0;
    for (const wide_character &c : chars) {
        (c.cps.size() == 2 ? composed : supplementary)++;
        plane2 += c.esc == ESC + "$(P";
    }
    EXPECT_EQ(composed, 25u);
    EXPECT_EQ(supplementary, 303u);
    EXPECT_EQ(plane2, 277u);

    for (int32_t w : {0, ICV_REPLACE_INVALID | ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX}) {
        for (const wide_character &c : chars)
            for (bool mark_due : {true, false}) {
                SCOPED_TRACE(hex(c.esc) + " " + hex(c.pair) + (mark_due ? ", mark due" : ", mark written") +
                             ", behaviour " + std::to_string(w));
                const std::string want = out((mark_due ? MARK : out_spec()) + out_spec::code_points(c.cps));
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
                        EXPECT_EQ(hex(again.output()), hex(want)) << "retry after room " << room;
                    } else {
                        EXPECT_FALSE(r.failed());
                        EXPECT_EQ(hex(r.output()), hex(want));
                    }
                    mod().close(cd);
                }
            }
    }
}

struct longest_case {
    const char *name;
    int32_t behavior;
    std::string setup;  // converted first, in its own call
    std::string input;
    size_t prefix;      // bytes of input committed, with no output, before the last unit
    out_spec want;      // the whole output of the last unit
};

std::vector<longest_case> longest_cases() {
    const std::string P1 = ESC + "$(Q", P2 = ESC + "$(P", X208 = ESC + "$B";
    return {
        {"non-identical in hex after its escape sequence", ICV_NONIDENT_REPLACE_HEX, "", P2 + "\"!", 4,
         MARK + txt("NI--1BNI--24NI--28NI--50NI--22NI--21")},
        {"plane-1 non-identical in hex after ESC $ B", ICV_NONIDENT_REPLACE_HEX, "", X208 + "$|", 3,
         MARK + txt("NI--1BNI--24NI--42NI--24NI--7C")},
        {"illegal byte in hex after its escape sequence", ICV_ILLEGAL_REPLACE_HEX, "", P1 + "\n", 4,
         MARK + txt("IL--1BIL--24IL--28IL--51IL--0A")},
        {"truncated character replaced, in hex with replay", ICV_REPLACE_INVALID | ICV_NONIDENT_REPLACE_HEX, "",
         P2 + "0", 4, MARK + txt("NI--1BNI--24NI--28NI--50NI--30")},
        {"truncated escape sequence replaced", ICV_REPLACE_INVALID, "", ESC + "$(", 0, MARK + cps({0xFFFD})},
        {"illegal byte replaced, mark written", ICV_REPLACE_INVALID, "A", "\x80", 0, cps({0xFFFD})},
        {"unassigned cell", 0, "", P2 + "\"!", 4, MARK + cps({0xFFFD})},
        {"illegal byte in hex, mark written, replay of the escape of an earlier call",
         ICV_ILLEGAL_REPLACE_HEX, "A" + P2, "\x80", 0, txt("IL--1BIL--24IL--28IL--50IL--80")},
        {"hex notation restored", ICV_ILLEGAL_RESTORE_HEX, "", "IL--41", 0, raw("A")},
        {"non-identical hex notation restored after the mark", ICV_NONIDENT_RESTORE_HEX, "A", "NI--E3", 0,
         raw("\xE3")},
    };
}

TEST_P(OutputEnd, LongestOutputOfEachDispositionAtEveryOutputSize) {
    bench b(mod());
    ASSERT_TRUE(b.ready()) << "cannot map guarded buffers";
    for (const longest_case &c : longest_cases()) {
        SCOPED_TRACE(c.name);
        const bytes want = out(c.want);
        for (size_t room = 0; room <= want.size(); ++room) {
            icv_descriptor *cd = open(c.behavior);
            if (!c.setup.empty()) b.convert(cd, c.setup, 64);
            const uint64_t count = cd->nonident_count;
            const int32_t bom = cd->bom_written;
            const call_record r = b.convert(cd, c.input, room);
            EXPECT_EQ(check_call(r), nullptr);
            if (room < want.size()) {
                EXPECT_EQ(r.err, E2BIG) << "room " << room;
                EXPECT_EQ(r.consumed(), c.prefix) << "room " << room;
                EXPECT_EQ(r.written(), 0u) << "room " << room;
                EXPECT_EQ(cd->bom_written, bom);
                EXPECT_EQ(cd->nonident_count, count);
            } else {
                EXPECT_FALSE(r.failed());
                EXPECT_EQ(r.consumed(), c.input.size());
                EXPECT_EQ(hex(r.output()), hex(want));
            }
            mod().close(cd);
        }
    }
}

QEB_ON_EVERY_DECODER(OutputEnd);

}  // namespace
