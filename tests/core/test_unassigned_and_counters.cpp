// The fail bit for unassigned positions and the per-disposition counters: what
// they report, that a U+FFFD written for bad input never trips the fail bit,
// and that counts do not depend on how input and output are cut.
#include <gtest/gtest.h>

#include "support/stream.h"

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

icv_descriptor *open_with(int32_t behavior) {
    return static_cast<icv_descriptor *>(_icv_open_attr(behavior, nullptr));
}

// Unassigned positions: 2-2-1 in plane 2, 1-4-92 in plane 1.
const bytes UNASSIGNED_P2 = B("1B 24 28 50 22 21");
const bytes UNASSIGNED_P1 = B("1B 24 28 51 24 7C");

TEST(NonidentFail, UnassignedPositionFailsAtItsFirstByte) {
    for (const bytes &text : {UNASSIGNED_P2, UNASSIGNED_P1}) {
        for (int32_t others : {0, ICV_NONIDENT_DISCARD, ICV_NONIDENT_REPLACE_HEX, ICV_NONIDENT_OMIT,
                               ICV_ILLEGAL_DISCARD | ICV_REPLACE_INVALID}) {
            icv_descriptor *cd = open_with(ICV_NONIDENT_FAIL | others);
            const bytes in = B("'a'") + text + B("'b'");
            bool guards = false;
            const call_result r = call_once(cd, in, 4096, &guards);
            EXPECT_EQ(r.rc, ICV_FAILED) << hex(in) << " with " << others;
            EXPECT_EQ(r.err, EILSEQ);
            EXPECT_EQ(r.consumed, 5u) << "the input stops at the pair's first byte";
            EXPECT_EQ(hex(r.out), hex(BOM + U("a")));
            EXPECT_EQ(cd->failed_nonident, 1);
            EXPECT_EQ(cd->nonident_count, 0u) << "a failed unit counts nothing";
            EXPECT_TRUE(guards);
            _icv_close(cd);
        }
    }
}

TEST(NonidentFail, IllegalInputStillReportsAsIllegal) {
    icv_descriptor *cd = open_with(ICV_NONIDENT_FAIL);
    // An earlier unassigned failure must not colour the next report.
    call_once(cd, UNASSIGNED_P2, 4096, nullptr);
    ASSERT_EQ(cd->failed_nonident, 1);
    const call_result r = call_once(cd, B("22 21 0A"), 4096, nullptr);  // LF inside plane 2
    EXPECT_EQ(r.rc, ICV_FAILED);
    EXPECT_EQ(r.err, EILSEQ);
    EXPECT_EQ(cd->failed_nonident, 1) << "the unassigned pair is met first";
    const call_result r2 = call_once(cd, B("0A"), 4096, nullptr);
    EXPECT_EQ(r2.err, EILSEQ);
    EXPECT_EQ(cd->failed_nonident, 0);
    _icv_close(cd);
}

// The replacement of bad input is a U+FFFD of its own, not an unassigned position.
TEST(NonidentFail, ReplacementOfBadInputIsNotStopped) {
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
        icv_descriptor *cd = open_with(ICV_NONIDENT_FAIL | ICV_REPLACE_INVALID);
        const call_result r = call_once(cd, c.in, 4096, nullptr);
        EXPECT_NE(r.rc, ICV_FAILED) << c.name;
        EXPECT_NE(r.out.find("\xFD\xFF"), bytes::npos) << c.name;
        EXPECT_EQ(counts_of(cd), c.want) << c.name;
        _icv_close(cd);
    }
}

// Two illegal bytes, one unassigned position in each plane, a truncated pair at the end.
const bytes MIXED = B("'x' 80 'y' 1B 24 28 50 22 21 21 21 1B 24 28 51 24 7C 0A 24 22 1B 28 42 FF 1B 24 42 30");

TEST(Counters, EachDispositionIsCountedOnce) {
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
        icv_descriptor *cd = open_with(c.behavior);
        const call_result r = call_once(cd, MIXED, 4096, nullptr);
        EXPECT_NE(r.rc, ICV_FAILED) << c.name;
        EXPECT_EQ(counts_of(cd), c.want) << c.name;
        _icv_close(cd);
    }
}

// Every split point and every small output size give the counts of one roomy call:
// a unit that fails with E2BIG must not have counted.
TEST(Counters, SameCountsHoweverInputAndOutputAreCut) {
    const int32_t words[] = {
        ICV_REPLACE_INVALID,
        ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD | ICV_REPLACE_INVALID,
        ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX,
        ICV_ILLEGAL_DISCARD | ICV_NONIDENT_OMIT,
    };
    const bytes text = MIXED.substr(0, MIXED.size() - 4);  // no truncation: it depends on the cut
    for (int32_t behavior : words) {
        icv_descriptor *one = open_with(behavior);
        call_once(one, text, 4096, nullptr);
        const counts want = counts_of(one);
        _icv_close(one);
        // The replace bit replaces whatever a call's input ends inside of, by design.
        const size_t first_split = behavior & ICV_REPLACE_INVALID ? text.size() : 0;
        for (size_t split = first_split; split <= text.size(); ++split) {
            for (size_t room = 1; room <= 16; ++room) {
                const stream_result r = convert_stream(text, behavior, split, room);
                ASSERT_EQ(r.consumed, text.size()) << "behavior " << behavior << " split " << split;
                ASSERT_TRUE(r.guards_ok) << r.problem;
                ASSERT_EQ(counts_of(&r.end), want)
                    << "behavior " << behavior << " split " << split << " room " << room;
            }
        }
    }
}

}  // namespace
