// SPDX-License-Identifier: MIT
// The fail bit for unassigned positions and the per-disposition counters: what
// they report, that a U+FFFD written for bad input never trips the fail bit,
// and that counts do not depend on how input and output are cut; on every
// decoder.
#include <gtest/gtest.h>

#include "support/params.h"

using namespace qeb_test;

namespace {

struct counts {
    uint64_t illegal_discarded, illegal_replaced, illegal_hex, truncated_replaced;
    uint64_t nonident_replaced, nonident_discarded, nonident_hex;
    bool operator==(const counts &o) const {
        return illegal_discarded == o.illegal_discarded && illegal_replaced == o.illegal_replaced &&
               illegal_hex == o.illegal_hex && truncated_replaced == o.truncated_replaced &&
               nonident_replaced == o.nonident_replaced &&
               nonident_discarded == o.nonident_discarded && nonident_hex == o.nonident_hex;
    }
};

std::ostream &operator<<(std::ostream &os, const counts &c) {
    return os << "{illegal discarded " << c.illegal_discarded << " replaced " << c.illegal_replaced
              << " hex " << c.illegal_hex << ", truncated replaced " << c.truncated_replaced
              << ", nonident replaced " << c.nonident_replaced << " discarded "
              << c.nonident_discarded << " hex " << c.nonident_hex << "}";
}

counts counts_of(const icv_descriptor *cd) {
    return {cd->illegal_discarded,  cd->illegal_replaced,  cd->illegal_hex, cd->truncated_replaced,
            cd->nonident_replaced, cd->nonident_discarded, cd->nonident_hex};
}

// Unassigned positions: 2-2-1 in plane 2, 1-4-92 in plane 1.
const bytes UNASSIGNED_P2 = B("1B 24 28 50 22 21");
const bytes UNASSIGNED_P1 = B("1B 24 28 51 24 7C");

class NonidentFail : public on_every_decoder {};
class Counters : public on_every_decoder {};

TEST_P(NonidentFail, UnassignedPositionFailsAtItsFirstByte) {
    for (const bytes &text : {UNASSIGNED_P2, UNASSIGNED_P1}) {
        for (int32_t others : {0, ICV_NONIDENT_DISCARD, ICV_NONIDENT_REPLACE_HEX, ICV_NONIDENT_OMIT,
                               ICV_ILLEGAL_DISCARD | ICV_REPLACE_INVALID}) {
            icv_descriptor *cd = open(ICV_NONIDENT_FAIL | others);
            const bytes in = B("'a'") + text + B("'b'");
            const call_result r = call_once(mod(), cd, in, 4096);
            EXPECT_EQ(r.rc, ICV_FAILED) << hex(in) << " with " << others;
            EXPECT_EQ(r.err, EILSEQ);
            EXPECT_EQ(r.consumed, 5u) << "the input stops at the pair's first byte";
            EXPECT_EQ(hex(r.out), hex(out(MARK + txt("a"))));
            EXPECT_EQ(cd->failed_nonident, 1);
            EXPECT_EQ(cd->nonident_count, 0u) << "a failed unit counts nothing";
            EXPECT_TRUE(r.ok()) << r.problem;
            mod().close(cd);
        }
    }
}

TEST_P(NonidentFail, IllegalInputStillReportsAsIllegal) {
    icv_descriptor *cd = open(ICV_NONIDENT_FAIL);
    // An earlier unassigned failure must not colour the next report.
    call_once(mod(), cd, UNASSIGNED_P2, 4096);
    ASSERT_EQ(cd->failed_nonident, 1);
    const call_result r = call_once(mod(), cd, B("22 21 0A"), 4096);  // LF inside plane 2
    EXPECT_EQ(r.rc, ICV_FAILED);
    EXPECT_EQ(r.err, EILSEQ);
    EXPECT_EQ(cd->failed_nonident, 1) << "the unassigned pair is met first";
    const call_result r2 = call_once(mod(), cd, B("0A"), 4096);
    EXPECT_EQ(r2.err, EILSEQ);
    EXPECT_EQ(cd->failed_nonident, 0);
    mod().close(cd);
}

// The replacement of bad input is a U+FFFD of its own, not an unassigned position.
TEST_P(NonidentFail, ReplacementOfBadInputIsNotStopped) {
    const struct {
        const char *name;
        bytes in;
        counts want;
    } cases[] = {
        {"illegal byte replaced", B("'a' 80 'b'"), {0, 1, 0, 0, 0, 0, 0}},
        {"truncated pair replaced", B("1B 24 42 30"), {0, 0, 0, 1, 0, 0, 0}},
        {"truncated escape replaced", B("'a' 1B 24"), {0, 0, 0, 1, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        icv_descriptor *cd = open(ICV_NONIDENT_FAIL | ICV_REPLACE_INVALID);
        const call_result r = call_once(mod(), cd, c.in, 4096);
        EXPECT_NE(r.rc, ICV_FAILED) << c.name;
        EXPECT_EQ(count_fffd(form(), r.out), 1u) << c.name;
        EXPECT_EQ(counts_of(cd), c.want) << c.name;
        mod().close(cd);
    }
}

// Two illegal bytes, one unassigned position in each plane, a truncated pair at the end.
const bytes MIXED = B("'x' 80 'y' 1B 24 28 50 22 21 21 21 1B 24 28 51 24 7C 0A 24 22 1B 28 42 FF 1B 24 42 30");

TEST_P(Counters, EachDispositionIsCountedOnce) {
    const struct {
        const char *name;
        int32_t behavior;
        counts want;
    } cases[] = {
        {"replace all", ICV_REPLACE_INVALID, {0, 3, 0, 1, 2, 0, 0}},
        {"discard all (-c)", ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD | ICV_REPLACE_INVALID,
         {3, 0, 0, 1, 0, 2, 0}},
        {"hex all", ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX | ICV_REPLACE_INVALID,
         {0, 0, 3, 1, 0, 0, 2}},
        {"omit", ICV_NONIDENT_OMIT | ICV_ILLEGAL_DISCARD | ICV_REPLACE_INVALID, {3, 0, 0, 1, 0, 2, 0}},
        {"discard wins over hex", ICV_NONIDENT_DISCARD | ICV_NONIDENT_REPLACE_HEX | ICV_ILLEGAL_DISCARD |
                                      ICV_REPLACE_INVALID,
         {3, 0, 0, 1, 0, 2, 0}},
    };
    for (const auto &c : cases) {
        icv_descriptor *cd = open(c.behavior);
        const call_result r = call_once(mod(), cd, MIXED, 4096);
        EXPECT_NE(r.rc, ICV_FAILED) << c.name;
        EXPECT_EQ(counts_of(cd), c.want) << c.name;
        mod().close(cd);
    }
}

// Every split point and every small output size give the counts of one roomy call:
// a unit that fails with E2BIG must not have counted.
TEST_P(Counters, SameCountsHoweverInputAndOutputAreCut) {
    const int32_t words[] = {
        ICV_REPLACE_INVALID,
        ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD | ICV_REPLACE_INVALID,
        ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX,
        ICV_ILLEGAL_DISCARD | ICV_NONIDENT_OMIT,
    };
    const bytes text = MIXED.substr(0, MIXED.size() - 4);  // no truncation: it depends on the cut
    for (int32_t behavior : words) {
        icv_descriptor *one = open(behavior);
        call_once(mod(), one, text, 4096);
        const counts want = counts_of(one);
        mod().close(one);
        // The replace bit replaces whatever a call's input ends inside of, by design.
        const size_t first_split = behavior & ICV_REPLACE_INVALID ? text.size() : 0;
        for (size_t split = first_split; split <= text.size(); ++split) {
            for (size_t room = 1; room <= 16; ++room) {
                const stream_result r = stream(mod(), text, behavior, split, room);
                ASSERT_EQ(r.consumed, text.size()) << "behavior " << behavior << " split " << split;
                ASSERT_TRUE(r.guards_ok) << r.problem;
                ASSERT_EQ(counts_of(&r.end), want)
                    << "behavior " << behavior << " split " << split << " room " << room;
            }
        }
    }
}

QEB_ON_EVERY_DECODER(NonidentFail);
QEB_ON_EVERY_DECODER(Counters);

}  // namespace
