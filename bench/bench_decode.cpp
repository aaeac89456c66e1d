// SPDX-License-Identifier: MIT
// Throughput of ISO-2022-JP-2004 -> UTF-16 decoding, the module beside the C library's
// ISO-2022-JP-3 converter on the same corpora, with a summary of the ratios at the end.
//
//   qeb_bench_decode [--corpus-dir=DIR] [--corpora=a,b] [--paired-rounds=N]
//                    [google benchmark flags]
// QEB_BENCH_ISA=sse2 pins the module's runs to SSE2.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "convert_methods.h"

#ifndef QEB_CORPUS_DIR
// Loads the chosen corpora into g_corpora, converts each once with every method to compare the
// outputs, then registers one benchmark per corpus and method. Google Benchmark calls run_method
// for these, and summary_reporter turns the finished runs into MB/s, which print_summary sets out
// in a table. A second table comes from paired_ratio, which does its own timing of the module
// against the C library. The order in main matters: g_corpora must be complete before
// registration, since the benchmarks keep pointers into it, and the summary needs the rates
// collected during the run.
#define QEB_CORPUS_DIR "build-bench/corpus"
#endif

namespace {

using namespace qeb_bench;

struct corpus {
    std::string name;
    std::vector<char> data;
    double target;  // the throughput ratio over the C library aimed at, 0 for none
};

// The name is also the file's stem, so "ascii" is read from ascii.jp. Targets are printed beside
// the measured ratios; missing one fails nothing.
const struct {
    const char *name;
    double target;
} CORPORA[] = {
    {"manpages-ja", 10},
    {"manpages-256k", 0},
    {"plane1-dense", 5},
    {"ascii", 20},
    {"plane2", 0},
    {"escape-heavy", 0},
    {"mail", 0},
};

std::vector<corpus> g_corpora;

void run_method(benchmark::State &state, const corpus *cp, method_id id) {
    // Opened outside the timed loop, so the cost of opening is not measured; the same converter
    // serves every iteration.
    converter c = open_converter(id, cp->data.size());
    for (auto _ : state) {
        size_t stopped = 0;
        const size_t written = convert(&c, cp->data.data(), cp->data.size(), &stopped);
        // After SkipWithError the loop has to be left by hand; the error flag then makes
        // ReportRuns drop the run.
        if (written == static_cast<size_t>(-1)) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(cp->data.size()));
    close_converter(&c);
}

// Before anything is timed: every method must convert every corpus whole, and the
// module's text (after its byte-order mark) is compared with the C library's.
void check_corpus(const corpus &cp) {
    // Indexed by method_id, so the ids must stay below 5; a further method needs a larger array.
    std::vector<char> outputs[5];
    for (const method_info &m : METHODS) {
        converter c = open_converter(m.id, cp.data.size());
        size_t stopped = 0;
        const size_t written = convert(&c, cp.data.data(), cp.data.size(), &stopped);
        if (written == static_cast<size_t>(-1))
            die(cp.name + ": " + m.name + " stops at byte " + std::to_string(stopped) + ": " +
                std::strerror(errno));
        outputs[m.id].assign(c.out.data(), c.out.data() + written);
        close_converter(&c);
    }
    // Both must give the same bytes as the module's one-shot run, the mark included, or the
    // program ends before timing. METHODS[id] relies on the table being in method_id order.
    for (method_id id : {MODULE_CHUNKED, REFERENCE_ONESHOT})
        if (outputs[id] != outputs[MODULE_ONESHOT])
            die(cp.name + ": " + METHODS[id].name + " output differs from the one-shot output");
    if (outputs[LIBC_CHUNKED] != outputs[LIBC_ONESHOT])
        die(cp.name + ": the C library's chunked output differs from its one-shot output");
    const std::vector<char> &mod = outputs[MODULE_ONESHOT];
    const std::vector<char> &libc = outputs[LIBC_ONESHOT];
    if (mod.size() < 2 || mod[0] != '\xFF' || mod[1] != '\xFE') die(cp.name + ": no byte-order mark");
    // Differences from the C library are counted and printed, not treated as errors, since its
    // converter is for a different encoding, ISO-2022-JP-3.
    size_t differing = 0;
    // Leaves out the module's two-byte mark and compares the length both have: 12 module bytes and
    // 8 C library bytes give min(10, 8) / 2 = 4 units. Units are compared by position, so one
    // extra unit on either side shifts all that follow.
    const size_t units = std::min(mod.size() - 2, libc.size()) / 2;
    for (size_t i = 0; i < units; ++i)
        if (std::memcmp(&mod[2 + 2 * i], &libc[2 * i], 2) != 0) ++differing;
    std::printf("corpus %-13s %9zu bytes -> %9zu UTF-16 units; %zu units differ from the C library's%s\n",
                cp.name.c_str(), cp.data.size(), (mod.size() - 2) / 2, differing,
                mod.size() - 2 == libc.size() ? "" : " (lengths differ)");
}

double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Takes v by value because sorting must not reorder the caller's samples. An even count yields the
// upper middle value (4 samples: index 2), and no samples yield 0, which fmt shows as a dash.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The module and the C library converting the same corpus back to back, round after
// round, the order alternating: the median of the rounds' time ratios follows the
// machine's changing speed better than two medians taken minutes apart.
double paired_ratio(const corpus &cp, method_id mine, method_id theirs, int rounds) {
    converter a = open_converter(mine, cp.data.size());
    converter b = open_converter(theirs, cp.data.size());
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) {
        double t[2];
        for (int k = 0; k < 2; ++k) {
            // In even rounds a goes first, in odd rounds b: with i = 1, k = 0 picks b and k = 1
            // picks a.
            converter *c = (k == (i & 1)) ? &a : &b;
            size_t stopped = 0;
            const double t0 = thread_seconds();
            const size_t written = convert(c, cp.data.data(), cp.data.size(), &stopped);
            // Stored by converter and not by turn, so t[0] is mine whichever went first.
            t[c == &a ? 0 : 1] = thread_seconds() - t0;
            if (written == static_cast<size_t>(-1)) die(cp.name + ": conversion failed");
        }
        // Theirs over mine, so above 1 means mine is faster: 0.030 s against 0.010 s gives 3. A
        // round in which the clock showed no time for mine is dropped, as it would divide by zero.
        if (t[0] > 0) ratios.push_back(t[1] / t[0]);
    }
    close_converter(&a);
    close_converter(&b);
    return median(ratios);
}

// Keeps every measured rate by corpus and method and prints the comparison table after
// the usual console output.
class summary_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::map<std::string, std::vector<double>>> rates;  // MB/s

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            // Skips the aggregate rows of repetitions, which would count the same runs again, and
            // failed or empty runs, which have no usable time.
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
            // Benchmarks are registered as corpus/method, and the library may append parts after
            // another slash; those are cut off below.
            const std::string name = r.benchmark_name();
            const size_t slash = name.find('/');
            if (slash == std::string::npos) continue;
            const std::string cname = name.substr(0, slash);
            std::string method = name.substr(slash + 1);
            method = method.substr(0, method.find('/'));
            for (const corpus &cp : g_corpora)
                if (cp.name == cname) {
                    // CPU time: on a shared machine the wall clock also counts the time the
                    // thread waited for a core.
                    const double seconds = r.cpu_accumulated_time / static_cast<double>(r.iterations);
                    // The accumulated time covers all iterations: 0.5 s over 50 of them is 0.01 s
                    // a conversion, so a corpus of 2,000,000 bytes gives 200 MB/s.
                    rates[cname][method].push_back(static_cast<double>(cp.data.size()) / seconds / 1e6);
                }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double rate(const std::string &cname, const char *method) { return median(rates[cname][method]); }

    static std::string fmt(double v, const char *format) {
        if (v <= 0) return "-";
        char buf[32];
        std::snprintf(buf, sizeof buf, format, v);
        return buf;
    }

    void print_summary(int rounds) {
        bool any = false;
        for (const corpus &cp : g_corpora) any = any || !rates[cp.name].empty();
        if (!any) return;
        std::printf("\nThroughput in MB/s (10^6 input bytes per CPU second, median of "
                    "repetitions); ratio = module / C library\n\n");
        std::printf("| %-13s | %6s | %8s | %8s | %9s | %7s | %8s | %6s | %8s | %6s |\n", "corpus",
                    "MB", "module", "mod-64k", "reference", "libc", "libc-64k", "ratio",
                    "ratio64k", "target");
        std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", "---------------", "-------:",
                    "---------:", "---------:", "----------:", "--------:", "---------:",
                    "-------:", "---------:", "-------:");
        for (const corpus &cp : g_corpora) {
            if (rates[cp.name].empty()) continue;
            // These strings must equal the names in METHODS, from which the benchmarks were named;
            // one that does not match shows as a dash.
            const double mod = rate(cp.name, "module"), mod64 = rate(cp.name, "module-64k");
            const double ref = rate(cp.name, "reference"), libc = rate(cp.name, "libc");
            const double libc64 = rate(cp.name, "libc-64k");
            char target[16] = "-";
            if (cp.target > 0) std::snprintf(target, sizeof target, ">=%gx", cp.target);
            std::printf("| %-13s | %6.2f | %8s | %8s | %9s | %7s | %8s | %6s | %8s | %6s |\n",
                        cp.name.c_str(), static_cast<double>(cp.data.size()) / 1e6,
                        fmt(mod, "%.1f").c_str(), fmt(mod64, "%.1f").c_str(),
                        fmt(ref, "%.1f").c_str(), fmt(libc, "%.1f").c_str(),
                        fmt(libc64, "%.1f").c_str(),
                        fmt(libc > 0 ? mod / libc : 0, "%.2fx").c_str(),
                        fmt(libc64 > 0 ? mod64 / libc64 : 0, "%.2fx").c_str(), target);
        }
        // --paired-rounds=0 leaves out the second table, and so does a value atoi cannot read.
        if (rounds <= 0) return;
        std::printf("\nPaired ratio module / C library: median over %d rounds of back-to-back "
                    "conversions of the whole corpus, CPU time\n\n", rounds);
        std::printf("| %-13s | %7s | %8s | %6s |\n", "corpus", "ratio", "ratio64k", "target");
        std::printf("|---------------|--------:|---------:|-------:|\n");
        for (const corpus &cp : g_corpora) {
            // A benchmark filter limits this part too: both one-shot benchmarks must have run. The
            // 64k pair is then timed even if its own benchmarks were filtered out.
            if (rates[cp.name]["module"].empty() || rates[cp.name]["libc"].empty()) continue;
            char target[16] = "-";
            if (cp.target > 0) std::snprintf(target, sizeof target, ">=%gx", cp.target);
            const double one = paired_ratio(cp, MODULE_ONESHOT, LIBC_ONESHOT, rounds);
            const double chunked = paired_ratio(cp, MODULE_CHUNKED, LIBC_CHUNKED, rounds);
            std::printf("| %-13s | %6.2fx | %7.2fx | %6s |\n", cp.name.c_str(), one, chunked, target);
            std::fflush(stdout);
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    // Takes the flags Google Benchmark knows out of argv, so the loop below sees what is left and
    // can reject unknown arguments.
    benchmark::Initialize(&argc, argv);
    std::string dir = QEB_CORPUS_DIR;
    std::string only;
    int rounds = 15;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--paired-rounds=", 16) == 0)
            rounds = std::atoi(argv[i] + 16);
        else if (std::strncmp(argv[i], "--corpus-dir=", 13) == 0)
            dir = argv[i] + 13;
        else if (std::strncmp(argv[i], "--corpora=", 10) == 0)
            only = std::string(",") + (argv[i] + 10) + ",";
        else
            die(std::string("unknown argument ") + argv[i]);
    }
    for (const auto &c : CORPORA) {
        // Commas around both sides make whole names match: --corpora=plane1 does not select
        // plane1-dense. A name not in CORPORA is ignored unless nothing at all was selected.
        if (!only.empty() && only.find(std::string(",") + c.name + ",") == std::string::npos) continue;
        g_corpora.push_back({c.name, read_file(dir + "/" + c.name + ".jp"), c.target});
    }
    if (g_corpora.empty()) die("no corpus selected");
    std::printf("module runs: %s (QEB_BENCH_ISA=sse2 pins SSE2)\n", pin_isa_from_env());
    for (const corpus &cp : g_corpora) check_corpus(cp);
    std::fflush(stdout);

    // cp has to be a reference: its address is bound to the benchmark and used when that runs,
    // after this loop.
    for (const corpus &cp : g_corpora)
        for (const method_info &m : METHODS)
            benchmark::RegisterBenchmark((cp.name + "/" + m.name).c_str(), run_method, &cp, m.id)
                ->Unit(benchmark::kMillisecond);

    summary_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary(rounds);
    benchmark::Shutdown();
    return 0;
}
