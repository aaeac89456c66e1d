// SPDX-License-Identifier: MIT
// However the caller cuts the input or sizes the output, the result is what one
// roomy call gives, on every decoder: behaviour word x input x room of the first
// call (then a roomy retry), and x the point where the input is cut in two calls.
#include <gtest/gtest.h>

#include "support/params.h"

using namespace qeb_test;

namespace {

const int32_t WORDS[] = {
    0,
    ICV_ILLEGAL_REPLACE_HEX,
    ICV_NONIDENT_REPLACE_HEX,
    ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX,
    ICV_REPLACE_INVALID | ICV_NONIDENT_REPLACE_HEX,
    ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD,
    ICV_REPLACE_INVALID | ICV_NONIDENT_OMIT,
    ICV_ILLEGAL_REPLACE_HEX | ICV_ILLEGAL_RESTORE_HEX,
    ICV_NONIDENT_REPLACE_HEX | ICV_NONIDENT_RESTORE_HEX | ICV_ILLEGAL_DISCARD,
};

const char *const INPUTS[] = {
    "1B 24 42 80",                          // an illegal byte right after an escape
    "1B 24 28 50 22 21 'ab'",               // an unassigned pair right after an escape
    "'x' 1B 28 42 80 1B 24 42 30 21 0A",    // escape, illegal byte; a pair, then LF inside it
    "1B 24 28 51 24 77 2B 65 1B 28 42",     // composed characters
    "1B 24 28 50 21 21 22 21 1B 28 42 'q'", // supplementary, then unassigned
    "1B 26 40 1B 24 42 24 7C 1B 28 42",     // an illegal escape, then the long form's short entry
    "'IL--41NI--E3' 1B 24 42 24 22 1B 28 42 'IL--1B'",  // notations to restore
    "1B 28 4A 'A' 1B 24 40 'B'",            // escapes this decoder does not accept
};

struct outcome {
    bytes out;
    size_t rc;
    int err;
    size_t consumed;
};

class CutInvariance : public on_every_decoder {
protected:
    outcome one_call(int32_t w, const bytes &in) {
        icv_descriptor *cd = open(w);
        const call_result r = call_once(mod(), cd, in, 4096);
        EXPECT_TRUE(r.ok()) << r.problem;
        mod().close(cd);
        return {r.out, r.rc, r.err, r.consumed};
    }

    // Calls until the input is used up or a failure other than E2BIG and EINVAL; a
    // call that cannot move gets the input's rest.
    outcome two_calls(int32_t w, const bytes &in, size_t first_len, size_t first_room) {
        icv_descriptor *cd = open(w);
        outcome o = {"", 0, 0, 0};
        call_result r = call_once(mod(), cd, in.substr(0, first_len), first_room);
        EXPECT_TRUE(r.ok()) << r.problem;
        o.out += r.out;
        o.consumed = r.consumed;
        for (int i = 0; i < 64 && (r.rc == ICV_FAILED ? r.err == E2BIG || r.err == EINVAL : o.consumed < in.size());
             ++i) {
            r = call_once(mod(), cd, in.substr(o.consumed), 4096);
            EXPECT_TRUE(r.ok()) << r.problem;
            o.out += r.out;
            o.consumed += r.consumed;
        }
        o.rc = r.rc;
        o.err = r.rc == ICV_FAILED ? r.err : 0;
        mod().close(cd);
        return o;
    }
};

// The two cuts that differ by design: a notation to be restored is restored only
// when it lies whole in one call, and the replace bit replaces what a call's input
// ends inside of.
bool cut_may_differ(int32_t w, const bytes &in, size_t cut) {
    if (w & ICV_REPLACE_INVALID) return true;
    if (!(w & ICV_RESTORE_MASK)) return false;
    for (size_t i = cut > 6 ? cut - 5 : 0; i < cut && i < in.size(); ++i)
        if (in[i] == 'I' || in[i] == 'N') return true;
    return false;
}

TEST_P(CutInvariance, RetryAfterE2bigAtAnyFirstRoomGivesTheOneCallResult) {
    for (int32_t w : WORDS) {
        for (const char *text : INPUTS) {
            const bytes in = B(text);
            const outcome want = one_call(w, in);
            for (size_t room = 0; room <= want.out.size() + 2; ++room) {
                const outcome got = two_calls(w, in, in.size(), room);
                ASSERT_EQ(hex(got.out), hex(want.out))
                    << "behaviour " << w << " input " << text << " first room " << room;
                ASSERT_EQ(got.rc == ICV_FAILED, want.rc == ICV_FAILED);
                ASSERT_EQ(got.err, want.err);
                ASSERT_EQ(got.consumed, want.consumed);
            }
        }
    }
}

TEST_P(CutInvariance, InputCutAnywhereGivesTheOneCallResult) {
    int compared = 0;
    for (int32_t w : WORDS) {
        for (const char *text : INPUTS) {
            const bytes in = B(text);
            const outcome want = one_call(w, in);
            for (size_t cut = 0; cut <= in.size(); ++cut) {
                if (cut_may_differ(w, in, cut)) continue;
                const outcome got = two_calls(w, in, cut, 4096);
                ASSERT_EQ(hex(got.out), hex(want.out)) << "behaviour " << w << " input " << text << " cut " << cut;
                ASSERT_EQ(got.err, want.err);
                ASSERT_EQ(got.consumed, want.consumed);
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 200);
}

// The case that was wrong: with two bytes of room the first call fails after
// taking the escape, and the retry must still replay it.
TEST_P(CutInvariance, HexReplayOfAnEscapeCommittedBeforeE2big) {
    const bytes in = B("1B 24 42 80");
    const outcome got = two_calls(ICV_ILLEGAL_REPLACE_HEX, in, in.size(), 2);
    EXPECT_EQ(hex(got.out), hex(out(MARK + notations("IL", in))));
}

TEST_P(CutInvariance, ResetForgetsTheHistory) {
    icv_descriptor *cd = open(ICV_ILLEGAL_REPLACE_HEX);
    call_once(mod(), cd, B("1B 24 42"), 4096);
    mod().iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const call_result r = call_once(mod(), cd, B("80"), 4096);
    EXPECT_EQ(hex(r.out), hex(out(MARK + IL(0x80))));
    mod().close(cd);
}

QEB_ON_EVERY_DECODER(CutInvariance);

// Two calls on one descriptor with a behaviour word set before each, through fn.
class ReplayAcrossCalls : public on_every_run_variant {
protected:
    // Whether a replay (of "1B") shows in what the reference loop writes.
    static bool replays(unicode_form f, const std::string &out_hex) {
        return out_hex.find(hex(txt("--1B").in(f))) != std::string::npos;
    }
};

// A behaviour word changed between calls: the history the runs leave must let
// the later replay find what the unit loop would. The module without hex bits
// took "ESC $ B" in its runs, then failed (EINVAL) on the cut pair.
TEST_P(ReplayAcrossCalls, AfterTheBehaviourChangesBetweenCallsMatchesTheReferenceLoop) {
    const struct {
        const char *first, *second;
    } cases[] = {
        {"1B 24 42 24", "24 7C"},
        {"'abc' 1B 24 28 50", "22 21 'x'"},
        {"1B 24 42 30 21 1B 28 42", "80"},
    };
    const module &m = variants();
    auto run = [&m](qeb_iconv_fn fn, const bytes &first, const bytes &second) {
        icv_descriptor *cd = m.open(0);
        bytes outbuf(256, '\0');
        const char *ip = first.data();
        size_t il = first.size(), ol = outbuf.size();
        char *op = &outbuf[0];
        fn(cd, &ip, &il, &op, &ol);
        int32_t word = ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX;
        m.iconvctl(cd, ICVCTL_SET_BEHAVIOR, &word);
        // What the first call left unconsumed is dropped, as a caller may.
        ip = second.data();
        il = second.size();
        fn(cd, &ip, &il, &op, &ol);
        m.close(cd);
        return hex(outbuf.substr(0, outbuf.size() - ol));
    };
    for (const auto &c : cases) {
        const std::string want = run(reference(), B(c.first), B(c.second));
        EXPECT_TRUE(replays(form(), want)) << "the reference replays: " << want;
        EXPECT_EQ(run(runs(), B(c.first), B(c.second)), want) << c.first << " | " << c.second << ": " << runs_name();
    }
}

// The same when the history already ends in the start of a sequence the replay
// knows (a lone ESC taken as one unit): the few bytes a call without hex bits
// then takes may finish it, as the unit loop's history shows.
TEST_P(ReplayAcrossCalls, OfASequenceFinishedAcrossCallsMatchesTheReferenceLoop) {
    const struct {
        const char *first, *second;
    } cases[] = {
        {"'a' 1B", "'$(P'"},
        {"'a' 1B", "'(J'"},
        {"1B 24 42 30 21 1B", "24 21 28 21 51 21"},
    };
    auto run = [](const module &m, qeb_iconv_fn fn, const bytes &first, const bytes &second) {
        icv_descriptor *cd = m.open(ICV_REPLACE_INVALID);
        bytes outbuf(256, '\0');
        char *op = &outbuf[0];
        size_t ol = outbuf.size();
        auto call = [&](int32_t word, const bytes &in) {
            m.iconvctl(cd, ICVCTL_SET_BEHAVIOR, &word);
            const char *ip = in.data();
            size_t il = in.size();
            fn(cd, &ip, &il, &op, &ol);
        };
        call(ICV_REPLACE_INVALID, first);
        call(0, second);
        call(ICV_ILLEGAL_REPLACE_HEX, B("80"));
        m.close(cd);
        return hex(outbuf.substr(0, outbuf.size() - ol));
    };
    for (const auto &c : cases) {
        const std::string want = run(variants(), reference(), B(c.first), B(c.second));
        EXPECT_TRUE(replays(form(), want)) << "the reference replays: " << want;
        EXPECT_EQ(run(variants(), runs(), B(c.first), B(c.second)), want)
            << c.first << " | " << c.second << ": " << runs_name();
        EXPECT_EQ(run(shipped(), shipped().iconv, B(c.first), B(c.second)), want)
            << c.first << " | " << c.second << ": the module";
    }
}

QEB_ON_EVERY_RUN_VARIANT(ReplayAcrossCalls);

}  // namespace
