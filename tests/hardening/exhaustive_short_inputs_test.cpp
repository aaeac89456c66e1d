// SPDX-License-Identifier: MIT
// Every input of 1, 2 and 3 bytes, after each designation, with the mark still
// due and with a first character written (so that the bulk runs may take the
// input), under five behaviour words, on every decoder: each call passes the
// checks every call must pass (it consumes input, or fails with EILSEQ or
// EINVAL where that is allowed, never E2BIG with this much room) and agrees
// with the reference loop. The input ends at an inaccessible page, read-only,
// and the output ends at one. One descriptor per designation and word, put back into the state
// the designation left before every input; the combinations run on threads of
// their own. One case for every decoder and designation, each a test of its own
// for CTest, so the cases run in parallel; each sweeps every build of the bulk
// runs the CPU has (the reference loop's answer is the same for all), and a
// build the CPU lacks is a case of its own, reported as skipped.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sanitizer_mode.h"
#include "support/params.h"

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

const size_t MAX_BUILDS = 4;

// Every build of the runs and the reference loop on one input, each on a
// descriptor of its own put back into the same state first: the reference's
// answer is worked out once for all the builds.
struct sweeper {
    const module *lib;  // the decoder's variant library: descriptors, its runs, its reference loop
    const qeb_run_variant *builds[MAX_BUILDS];
    size_t nbuilds = 0;
    icv_descriptor *cds[MAX_BUILDS], *ref;
    icv_descriptor start;  // what the designation (and the first character) left
    guarded_area input, outs[MAX_BUILDS], out_ref;
    call_record records[MAX_BUILDS], ref_record;
    bool double_byte;
    const char *culprit = "";  // the build whose call went wrong

    // Reset, the escape sequence alone with no output room, then perhaps a
    // first character, through the module's own loop.
    const char *designate(icv_descriptor *cd, const std::string &esc, bool mark_written) {
        char *op = reinterpret_cast<char *>(out_ref.tail(0));
        size_t il = 0, ol = 0;
        lib->iconv(cd, nullptr, &il, &op, &ol);
        const char *ip = esc.data();
        il = esc.size();
        if (lib->iconv(cd, &ip, &il, &op, &ol) != cd->nonident_count || il != 0)
            return "escape sequence alone did not convert with no output room";
        if (mark_written) {
            // "!!" is assigned in both planes, and two characters in ASCII.
            ip = "!!";
            il = 2;
            op = reinterpret_cast<char *>(out_ref.tail(16));
            ol = 16;
            if (lib->iconv(cd, &ip, &il, &op, &ol) == ICV_FAILED || !cd->bom_written)
                return "could not write a first character";
        }
        return nullptr;
    }

    // One input; returns nullptr or what went wrong.
    const char *one(const unsigned char *in, size_t n, int32_t behavior, bool *failed, bool *foreseen) {
        output_window w;
        *ref = start;
        w.place(out_ref, ROOM);
        guarded_call_into(ref_record, lib->kind, lib->reference, ref, in, n, w);
        culprit = "the reference loop";
        if (const char *why = check_call(ref_record)) return why;
        for (size_t b = 0; b < nbuilds; ++b) {
            *cds[b] = start;
            w.place(outs[b], ROOM);
            guarded_call_into(records[b], lib->kind, builds[b]->convert, cds[b], in, n, w);
            culprit = builds[b]->name;
            if (const char *why = check_call(records[b])) return why;
            if (const char *why = check_same(records[b], ref_record)) return why;
        }
        culprit = "";
        const call_record &r = ref_record;
        if (r.failed() && r.err == E2BIG) return "E2BIG with ample room";
        *failed = r.failed();
        const int want = expected_outcome(double_byte, behavior, in, n);
        *foreseen = want != -1;
        if (*foreseen && want != (r.failed() ? r.err : 0))
            return want == 0 ? "failed where it must convert"
                             : want == EILSEQ ? "did not fail with EILSEQ on illegal input"
                                              : "did not fail with EINVAL on a truncated unit";
        return nullptr;
    }
};

// All inputs of 1 and 2 bytes, and the 3-byte inputs whose value is `offset`
// modulo `stride`.
sweep_result sweep(const module &lib, const std::vector<const qeb_run_variant *> &builds, const std::string &esc,
                   bool mark_written, int32_t behavior, unsigned stride, unsigned offset) {
    sweep_result res;
    sweeper s;
    s.lib = &lib;
    s.double_byte = esc != "\x1B(B";
    s.ref = lib.open(behavior);
    bool mapped = s.input.init(1, READ_ONLY_INPUT) && s.out_ref.init(ROOM);
    for (const qeb_run_variant *b : builds) {
        s.builds[s.nbuilds] = b;
        s.cds[s.nbuilds] = lib.open(behavior);
        mapped = mapped && s.outs[s.nbuilds].init(ROOM);
        ++s.nbuilds;
    }
    if (!mapped) {
        res.problem = "cannot map guarded buffers";
    } else if (const char *why = s.designate(s.ref, esc, mark_written)) {
        res.problem = why;
    } else {
        s.start = *s.ref;
    }
    for (size_t len = 1; len <= 3 && res.problem.empty(); ++len) {
        const uint32_t total = 1u << (8 * len);
        const uint32_t step = len == 3 ? stride : 1;
        unsigned char bytes_of[3];
        for (uint32_t v = len == 3 ? offset : 0; v < total; v += step) {
            for (size_t i = 0; i < len; ++i) bytes_of[i] = static_cast<unsigned char>(v >> (8 * (len - 1 - i)));
            const unsigned char *in = s.input.place(bytes_of, len);
            bool failed = false, foreseen = false;
            if (const char *why = s.one(in, len, behavior, &failed, &foreseen)) {
                res.problem = std::string(why) + " (" + s.culprit + ") at input " + hex_bytes(in, len);
                break;
            }
            ++res.inputs;
            res.failures_seen += failed;
            res.foreseen += foreseen;
        }
    }
    lib.close(s.ref);
    for (size_t b = 0; b < s.nbuilds; ++b) lib.close(s.cds[b]);
    return res;
}

// A decoder and a designation, every build of its runs swept at once; or a
// build the CPU lacks, reported as skipped.
struct sweep_param {
    unicode_form form;
    const designation_case *designation;  // null for a build the CPU lacks
    std::string lacking;
    std::string problem;  // the variant library could not be read
};

void PrintTo(const sweep_param &p, std::ostream *os) {
    *os << form_name(p.form) << " " << (p.designation ? p.designation->name : p.lacking.c_str());
}

std::vector<sweep_param> all_sweeps() {
    std::vector<sweep_param> out;
    for (unicode_form f : {UTF16, UTF8}) {
        const module &v = decoder_variants(f);
        if (!v.ok()) {
            out.push_back({f, &designations[0], "", v.error});
            continue;
        }
        for (const designation_case &d : designations) out.push_back({f, &d, "", ""});
        for (size_t i = 0; i < v.run_count; ++i)
            if (!v.runs[i].available) out.push_back({f, nullptr, v.runs[i].name, ""});
    }
    return out;
}

// UTF16_ESC_dollar_lparen_Q and the like, as CTest names them.
std::string sweep_name(const testing::TestParamInfo<sweep_param> &info) {
    std::string name = std::string(form_name(info.param.form)) + "_";
    if (!info.param.designation) return name + info.param.lacking + "_lacking";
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
        const sweep_param &p = GetParam();
        ASSERT_EQ(p.problem, "");
        if (!p.designation)
            GTEST_SKIP() << "this CPU lacks " << p.lacking << ": its build of the bulk runs is not swept here";
        lib = &decoder_variants(p.form);
        ASSERT_TRUE(lib->ok()) << lib->error;
        for (size_t i = 0; i < lib->run_count; ++i)
            if (lib->runs[i].available) builds.push_back(&lib->runs[i]);
        ASSERT_FALSE(builds.empty()) << "no build of the runs runs on this CPU";
        ASSERT_LE(builds.size(), MAX_BUILDS);
    }
    const module *lib = nullptr;
    std::vector<const qeb_run_variant *> builds;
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
    // One call of each build before the threads start, so that a build chosen
    // by a switch of the whole process is chosen before they run.
    {
        icv_descriptor *cd = lib->open(0);
        bench b(*lib);
        ASSERT_TRUE(b.ready());
        for (const qeb_run_variant *r : builds) ASSERT_FALSE(b.convert(cd, "A", 4, r->convert).failed());
        lib->close(cd);
    }
    std::vector<std::thread> threads;
    const module &l = *lib;
    const std::vector<const qeb_run_variant *> &bs = builds;
    for (job &j : jobs)
        threads.emplace_back([&j, &d, &l, &bs, stride] {
            j.result = sweep(l, bs, d.esc, j.mark_written, j.behavior, stride, j.mark_written ? stride / 2 : 0);
        });
    for (std::thread &t : threads) t.join();

    uint64_t total = 0;
    for (const job &j : jobs) {
        SCOPED_TRACE(std::string("after ") + d.name + (j.mark_written ? ", first character written" : ", mark due") +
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
    std::string names;
    for (const qeb_run_variant *r : builds) names += std::string(" ") + r->name;
    std::printf("%llu inputs converted by the reference loop and the runs of%s, and checked\n",
                static_cast<unsigned long long>(total), names.c_str());
}

INSTANTIATE_TEST_SUITE_P(Runs, ExhaustiveShortInputs, testing::ValuesIn(all_sweeps()), sweep_name);

}  // namespace
