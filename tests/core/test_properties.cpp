// Properties over arbitrary input: with an illegal-input disposition and
// replacement of truncated input every input converts to its end, and no byte
// after a malformed escape sequence is lost.
#include <gtest/gtest.h>

#include <random>

#include "support/stream.h"

using namespace qeb_test;

namespace {

bytes adversarial(std::mt19937 &rng) {
    static const char alphabet[] = "\x1b\x1b\x1b$$((BBOPQJ@&IN-L0F\x21\x7e\x80\xff\x0e\x0f\x00\x0a\x20\x7f";
    bytes t;
    const size_t n = rng() % 64;
    for (size_t i = 0; i < n; ++i)
        t.push_back(rng() % 2 ? alphabet[rng() % (sizeof alphabet - 1)] : static_cast<char>(rng()));
    return t;
}

TEST(Properties, AnyInputConvertsToItsEndWithADispositionAndReplacement) {
    std::mt19937 rng(7);
    const int32_t illegal[] = {ICV_ILLEGAL_DISCARD, ICV_ILLEGAL_REPLACE_HEX, 0};
    const int32_t extra[] = {0, ICV_NONIDENT_DISCARD, ICV_NONIDENT_REPLACE_HEX, ICV_NONIDENT_OMIT,
                             ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_RESTORE_HEX,
                             ICV_NONIDENT_REPLACE_HEX | ICV_ILLEGAL_RESTORE_HEX};
    int needed_disposition = 0;
    for (int iter = 0; iter < 30000; ++iter) {
        const bytes text = adversarial(rng);
        const int32_t behavior = ICV_REPLACE_INVALID | illegal[iter % 3] | extra[(iter / 3) % 6];
        icv_descriptor *cd = static_cast<icv_descriptor *>(_icv_open_attr(behavior, nullptr));
        bool guards = false;
        // Generous room: the longest output of one input byte is a notation after a replay.
        call_result r = call_once(cd, text, 2 + text.size() * 120, &guards);
        ASSERT_NE(r.rc, ICV_FAILED) << hex(text) << " behavior " << behavior << " errno " << r.err;
        ASSERT_EQ(r.consumed, text.size());
        ASSERT_TRUE(guards);
        _icv_close(cd);
        // Without the dispositions the same text must stop for the property to say anything.
        cd = static_cast<icv_descriptor *>(_icv_open());
        needed_disposition += call_once(cd, text, 2 + text.size() * 120, nullptr).rc == ICV_FAILED;
        _icv_close(cd);
    }
    EXPECT_GT(needed_disposition, 30000 / 2) << "the generator made too few texts with bad input";
}

// Only an illegal escape sequence's ESC is consumed; what follows is read again,
// so text after a malformed escape survives.
TEST(Properties, TextAfterAMalformedEscapeSurvives) {
    struct row {
        const char *name;
        bytes input;
        bytes out_discard;  // ICV_ILLEGAL_DISCARD
    };
    const row rows[] = {
        {"ESC ESC ( B", B("1B 1B 28 42 'ok'"), BOM + U("ok")},
        {"ESC $ ESC $ B", B("1B 24 1B 24 42 24 22"), BOM + U("$") + u16({0x3042})},
        {"ESC ( ESC ( B in plane 1: ( then pairs with ESC", B("1B 24 42 1B 28 1B 28 42 'ok'"), BOM + U("ok")},
        {"ESC $ ( ESC", B("1B 24 28 1B 28 42 'ok'"), BOM + U("$(ok")},
        {"ESC $ ( B is not accepted", B("1B 24 28 42 'ok'"), BOM + U("$(Bok")},
        {"ESC ( J then text", B("1B 28 4A 'Tokyo'"), BOM + U("(JTokyo")},
        {"ESC and a newline", B("1B 0A 'line'"), BOM + u16({0x0A}) + U("line")},
        {"ESC $ A then a designation", B("1B 24 41 1B 24 42 30 21"), BOM + U("$A") + u16({0x4E9C})},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        icv_descriptor *cd = static_cast<icv_descriptor *>(_icv_open_attr(ICV_ILLEGAL_DISCARD, nullptr));
        bool guards;
        call_result res = call_once(cd, r.input, 256, &guards);
        EXPECT_NE(res.rc, ICV_FAILED);
        EXPECT_EQ(res.consumed, r.input.size());
        EXPECT_EQ(hex(res.out), hex(r.out_discard));
        _icv_close(cd);
        // Without a disposition the call stops at the ESC, committing what came before.
        cd = static_cast<icv_descriptor *>(_icv_open());
        res = call_once(cd, r.input, 256, &guards);
        EXPECT_EQ(res.rc, ICV_FAILED);
        EXPECT_EQ(res.err, EILSEQ);
        EXPECT_EQ(static_cast<unsigned char>(r.input[res.consumed]), 0x1B);
        _icv_close(cd);
    }
}

}  // namespace
