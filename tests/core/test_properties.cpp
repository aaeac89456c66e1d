// SPDX-License-Identifier: MIT
// Properties over arbitrary input: with an illegal-input disposition and
// replacement of truncated input every input converts to its end, and no byte
// after a malformed escape sequence is lost; on every decoder.
#include <gtest/gtest.h>

#include <random>

#include "support/params.h"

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

class Properties : public on_every_decoder {};

TEST_P(Properties, AnyInputConvertsToItsEndWithADispositionAndReplacement) {
    std::mt19937 rng(7);
    const int32_t illegal[] = {ICV_ILLEGAL_DISCARD, ICV_ILLEGAL_REPLACE_HEX, 0};
    const int32_t extra[] = {0, ICV_NONIDENT_DISCARD, ICV_NONIDENT_REPLACE_HEX, ICV_NONIDENT_OMIT,
                             ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_RESTORE_HEX,
                             ICV_NONIDENT_REPLACE_HEX | ICV_ILLEGAL_RESTORE_HEX};
    int needed_disposition = 0;
    for (int iter = 0; iter < 30000; ++iter) {
        const bytes text = adversarial(rng);
        const int32_t behavior = ICV_REPLACE_INVALID | illegal[iter % 3] | extra[(iter / 3) % 6];
        icv_descriptor *cd = open(behavior);
        // Generous room: the longest output of one input byte is a notation after a replay.
        const call_result r = call_once(mod(), cd, text, 2 + text.size() * 120);
        ASSERT_NE(r.rc, ICV_FAILED) << hex(text) << " behavior " << behavior << " errno " << r.err;
        ASSERT_EQ(r.consumed, text.size());
        ASSERT_TRUE(r.ok()) << r.problem;
        mod().close(cd);
        // Without the dispositions the same text must stop for the property to say anything.
        cd = open(0);
        needed_disposition += call_once(mod(), cd, text, 2 + text.size() * 120).rc == ICV_FAILED;
        mod().close(cd);
    }
    EXPECT_GT(needed_disposition, 30000 / 2) << "the generator made too few texts with bad input";
}

// Only an illegal escape sequence's ESC is consumed; what follows is read again,
// so text after a malformed escape survives.
TEST_P(Properties, TextAfterAMalformedEscapeSurvives) {
    struct row {
        const char *name;
        bytes input;
        out_spec out_discard;  // ICV_ILLEGAL_DISCARD
    };
    const row rows[] = {
        {"ESC ESC ( B", B("1B 1B 28 42 'ok'"), MARK + txt("ok")},
        {"ESC $ ESC $ B", B("1B 24 1B 24 42 24 22"), MARK + txt("$") + cps({0x3042})},
        {"ESC ( ESC ( B in plane 1: ( then pairs with ESC", B("1B 24 42 1B 28 1B 28 42 'ok'"), MARK + txt("ok")},
        {"ESC $ ( ESC", B("1B 24 28 1B 28 42 'ok'"), MARK + txt("$(ok")},
        {"ESC $ ( B is not accepted", B("1B 24 28 42 'ok'"), MARK + txt("$(Bok")},
        {"ESC ( J then text", B("1B 28 4A 'Tokyo'"), MARK + txt("(JTokyo")},
        {"ESC and a newline", B("1B 0A 'line'"), MARK + cps({0x0A}) + txt("line")},
        {"ESC $ A then a designation", B("1B 24 41 1B 24 42 30 21"), MARK + txt("$A") + cps({0x4E9C})},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        icv_descriptor *cd = open(ICV_ILLEGAL_DISCARD);
        call_result res = call_once(mod(), cd, r.input, 256);
        EXPECT_NE(res.rc, ICV_FAILED);
        EXPECT_EQ(res.consumed, r.input.size());
        EXPECT_EQ(hex(res.out), hex(out(r.out_discard)));
        mod().close(cd);
        // Without a disposition the call stops at the ESC, committing what came before.
        cd = open(0);
        res = call_once(mod(), cd, r.input, 256);
        EXPECT_EQ(res.rc, ICV_FAILED);
        EXPECT_EQ(res.err, EILSEQ);
        EXPECT_EQ(static_cast<unsigned char>(r.input[res.consumed]), 0x1B);
        mod().close(cd);
    }
}

QEB_ON_EVERY_DECODER(Properties);

}  // namespace
