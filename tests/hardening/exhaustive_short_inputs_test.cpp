// Every input of 1, 2 and 3 bytes, after each designation, with the mark still
// due and with it written (so that the bulk runs may take the input), under five
// behaviour words: each call passes the checks every call must pass (it consumes input,
// or fails with EILSEQ or EINVAL where that is allowed, never E2BIG with this
// much room) and agrees with the reference loop. The input ends at an
// inaccessible page and so does the output. One descriptor per designation and
// word is reset for every input; the combinations run on threads of their own.
// One case for every build of the bulk runs and designation, each a test of its
// own for CTest, so the cases run in parallel.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/call.h"
#include "support/run_variant_params.h"
#include "sanitizer_mode.h"

using namespace qeb_test;

namespace {

struct designation_case {
    const char *name;
    std::string esc;
};

const designation_case designations[] = {
    {"ESC ( B", "\x1B(B"},
    {"ESC $ B", "\x1B$B"},
    {"ESC $ ( Q", "\x1B$(Q"},
    {"ESC $ ( P", "\x1B$(P"},
};

const int32_t words[] = {
    0,
    ICV_REPLACE_INVALID,
    ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD,
    ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX,
    ICV_REPLACE_INVALID | ICV_NONIDENT_REPLACE_HEX | ICV_ILLEGAL_RESTORE_HEX,
};

const size_t ROOM = 256;

// What an input of one byte, or a pair in a double-byte state, must give, worked
// out from the encoding rather than from the decoder: 0 (it converts), EILSEQ or
// EINVAL; -1 for the inputs this does not cover.
int expected_outcome(bool double_byte, int32_t behavior, const unsigned char *in, size_t n) {
    const auto graphic = [](unsigned char b) { return b >= 0x21 && b <= 0x7E; };
    if (n == 2) return double_byte && graphic(in[0]) && graphic(in[1]) ? 0 : -1;
    if (n != 1) return -1;
    const unsigned char b = in[0];
    if (b == 0x1B || (double_byte && graphic(b))) return behavior & ICV_REPLACE_INVALID ? 0 : EINVAL;
    if (double_byte || b >= 0x80 || b == 0x0E || b == 0x0F) return behavior & ICV_ILLEGAL_MASK ? 0 : EILSEQ;
    return 0;
}

struct sweep_result {
    uint64_t inputs = 0;
    uint64_t failures_seen = 0;  // EILSEQ or EINVAL, allowed ones
    uint64_t foreseen = 0;       // inputs whose outcome expected_outcome() gives
    std::string problem;
};

struct sweeper {
    qeb_iconv_fn runs;
    icv_descriptor *fast, *ref;
    guarded_area input, out_fast, out_ref;
    const std::string *esc;
    bool double_byte;
    bool mark_written;

    bool designate(icv_descriptor *cd, const guarded_area &out, const char **why) {
        char *op = reinterpret_cast<char *>(out.tail(0));
        size_t il = 0, ol = 0;
        _icv_iconv(cd, nullptr, &il, &op, &ol);
        const char *ip = esc->data();
        il = esc->size();
        if (_icv_iconv(cd, &ip, &il, &op, &ol) != cd->nonident_count || il != 0) {
            *why = "escape sequence alone did not convert with no output room";
            return false;
        }
        if (mark_written) {
            // "!!" is assigned in both planes, and two characters in ASCII.
            ip = "!!";
            il = 2;
            op = reinterpret_cast<char *>(out.tail(16));
            ol = 16;
            if (_icv_iconv(cd, &ip, &il, &op, &ol) == ICV_FAILED || !cd->bom_written) {
                *why = "could not write a first character";
                return false;
            }
        }
        return true;
    }

    // One input; returns nullptr or what went wrong.
    const char *one(const unsigned char *in, size_t n, int32_t behavior, bool *failed, bool *foreseen) {
        const char *why = nullptr;
        if (!designate(fast, out_fast, &why) || !designate(ref, out_ref, &why)) return why;
        const twin_record t = twin_call(runs, fast, ref, in, n, out_fast, out_ref, ROOM);
        if (t.problem) return t.problem;
        if (t.fast.failed() && t.fast.err == E2BIG) return "E2BIG with ample room";
        *failed = t.fast.failed();
        const int want = expected_outcome(double_byte, behavior, in, n);
        *foreseen = want != -1;
        if (*foreseen && want != (t.fast.failed() ? t.fast.err : 0))
            return want == 0 ? "failed where it must convert"
                             : want == EILSEQ ? "did not fail with EILSEQ on illegal input"
                                              : "did not fail with EINVAL on a truncated unit";
        return nullptr;
    }
};

// All inputs of 1 and 2 bytes, and the 3-byte inputs whose value is `offset`
// modulo `stride`.
sweep_result sweep(qeb_iconv_fn runs, const std::string &esc, bool mark_written, int32_t behavior,
                   unsigned stride, unsigned offset) {
    sweep_result res;
    sweeper s;
    s.runs = runs;
    s.esc = &esc;
    s.double_byte = esc != "\x1B(B";
    s.mark_written = mark_written;
    s.fast = static_cast<icv_descriptor *>(_icv_open_attr(behavior, nullptr));
    s.ref = static_cast<icv_descriptor *>(_icv_open_attr(behavior, nullptr));
    if (!s.input.init(1) || !s.out_fast.init(ROOM) || !s.out_ref.init(ROOM)) {
        res.problem = "cannot map guarded buffers";
        return res;
    }
    for (size_t len = 1; len <= 3 && res.problem.empty(); ++len) {
        const uint32_t total = 1u << (8 * len);
        const uint32_t step = len == 3 ? stride : 1;
        unsigned char *in = s.input.tail(len);
        for (uint32_t v = len == 3 ? offset : 0; v < total; v += step) {
            for (size_t i = 0; i < len; ++i) in[i] = static_cast<unsigned char>(v >> (8 * (len - 1 - i)));
            bool failed = false, foreseen = false;
            if (const char *why = s.one(in, len, behavior, &failed, &foreseen)) {
                res.problem = std::string(why) + " at input " + hex_bytes(in, len);
                break;
            }
            ++res.inputs;
            res.failures_seen += failed;
            res.foreseen += foreseen;
        }
    }
    _icv_close(s.fast);
    _icv_close(s.ref);
    s.input.release();
    s.out_fast.release();
    s.out_ref.release();
    return res;
}

struct sweep_param {
    run_variant_param runs;
    const designation_case *designation;
};

std::vector<sweep_param> all_sweeps() {
    std::vector<sweep_param> out;
    for (const run_variant_param &r : all_run_variants())
        for (const designation_case &d : designations) out.push_back({r, &d});
    return out;
}

// sse2_ESC_dollar_lparen_Q and the like, as CTest names them.
std::string sweep_name(const testing::TestParamInfo<sweep_param> &info) {
    std::string name = std::string(info.param.runs.variant.name) + "_";
    for (const char *p = info.param.designation->name; *p; ++p) {
        switch (*p) {
        case ' ': name += '_'; break;
        case '$': name += "dollar"; break;
        case '(': name += "lparen"; break;
        default: name += *p;
        }
    }
    return name;
}

class ExhaustiveShortInputs : public testing::TestWithParam<sweep_param> {
protected:
    void SetUp() override {
        if (!GetParam().runs.variant.available)
            GTEST_SKIP() << "this CPU lacks " << GetParam().runs.variant.name
                         << ": its build of the bulk runs is not tested here";
    }
};

TEST_P(ExhaustiveShortInputs, EveryInputOfUpToThreeBytesAfterTheDesignation) {
    // Under a sanitizer every 7th three-byte input is taken, a different seventh
    // with the mark due and with it written; the plain build takes all of them.
    const unsigned stride = QEB_UNDER_SANITIZER ? 7 : 1;
    if (stride != 1)
        std::printf("sanitizer build: every %uth three-byte input; the plain build runs all\n", stride);
    const designation_case &d = *GetParam().designation;
    struct job {
        bool mark_written;
        int32_t behavior;
        sweep_result result;
    };
    std::vector<job> jobs;
    for (bool mark_written : {false, true})
        for (int32_t w : words) jobs.push_back({mark_written, w, {}});
    const qeb_iconv_fn fn = GetParam().runs.variant.convert;
    // One call before the threads start, so that a build chosen by a switch of
    // the whole process is chosen before they run.
    {
        icv_descriptor *cd = static_cast<icv_descriptor *>(_icv_open());
        bench b;
        ASSERT_TRUE(b.ready());
        ASSERT_FALSE(b.convert(cd, "A", 4, fn).failed());
        _icv_close(cd);
    }
    std::vector<std::thread> threads;
    for (job &j : jobs)
        threads.emplace_back([&j, &d, fn, stride] {
            j.result = sweep(fn, d.esc, j.mark_written, j.behavior, stride, j.mark_written ? stride / 2 : 0);
        });
    for (std::thread &t : threads) t.join();

    uint64_t total = 0;
    for (const job &j : jobs) {
        SCOPED_TRACE(std::string("after ") + d.name + (j.mark_written ? ", mark written" : ", mark due") +
                     ", behaviour " + std::to_string(j.behavior));
        EXPECT_EQ(j.result.problem, "");
        // Every byte alone, and in a double-byte state every pair of graphic bytes.
        EXPECT_EQ(j.result.foreseen, 256u + (d.esc == "\x1B(B" ? 0 : 94 * 94)) << "inputs with a known outcome";
        // With ICV_REPLACE_INVALID nothing fails given room; otherwise something must.
        if (j.behavior & ICV_REPLACE_INVALID)
            EXPECT_EQ(j.result.failures_seen, 0u);
        else
            EXPECT_GT(j.result.failures_seen, 0u);
        total += j.result.inputs;
    }
    std::printf("%llu inputs converted and checked against the reference loop\n",
                static_cast<unsigned long long>(total));
}

INSTANTIATE_TEST_SUITE_P(Runs, ExhaustiveShortInputs, testing::ValuesIn(all_sweeps()), sweep_name);

}  // namespace
