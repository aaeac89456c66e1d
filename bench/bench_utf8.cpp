// SPDX-License-Identifier: MIT
// The UTF-8 module beside the C library's ISO-2022-JP-3 to UTF-8 converter on
// the corpora, and the short-string workload (each string opened, converted and
// closed; or one descriptor reset between strings) for both modules beside the
// C library's iconv_open/iconv/iconv_close. Figures are ratios to the peer in
// the same run: the median over rounds of back-to-back conversions of the same
// data, the order alternating, CPU time. Beside each corpus, in the same rounds,
// a plain copy that reads the corpus and writes as many bytes as the module
// does: the most any converter gets out of this machine's memory, so the ratio
// the machine allows at all.
//
//   qeb_bench_utf8 [--corpus-dir=DIR] [--rounds=N] [--strings=N] [--corpora=a,b] [--subjects]
// --subjects: the short-string workload on the subject lines (subjects.jp) too.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "paired_rounds.h"
#include "utf8_methods.h"

#ifndef QEB_CORPUS_DIR
#define QEB_CORPUS_DIR "build-bench/corpus"
#endif

namespace {

using namespace qeb_bench;

// Each round runs every method once, the order turning by one a round; the
// median of each method's times and of the ratios of the first to the others.
struct rounds_result {
    std::vector<double> seconds, ratio_to_first;
};

rounds_result time_rounds(const std::vector<std::function<void()>> &methods, int rounds) {
    const size_t n = methods.size();
    std::vector<std::vector<double>> times(n), ratios(n);
    for (int i = 0; i < rounds; ++i) {
        std::vector<double> t(n);
        for (size_t k = 0; k < n; ++k) {
            const size_t which = (k + static_cast<size_t>(i)) % n;
            const double t0 = thread_seconds();
            methods[which]();
            t[which] = thread_seconds() - t0;
        }
        for (size_t k = 0; k < n; ++k) {
            times[k].push_back(t[k]);
            if (t[k] > 0) ratios[k].push_back(t[0] / t[k]);
        }
    }
    rounds_result r;
    for (size_t k = 0; k < n; ++k) {
        r.seconds.push_back(median(times[k]));
        r.ratio_to_first.push_back(median(ratios[k]));
    }
    return r;
}

// Reads n input bytes and writes written output bytes, as a converter must at
// the least (the C library's memcpy and memset, at their best on this CPU).
void copy_ceiling(const char *in, size_t n, size_t written, std::vector<char> &out) {
    std::memcpy(out.data(), in, std::min(n, written));
    if (written > n) std::memset(out.data() + n, 0x80, written - n);
    __asm__ volatile("" : : "r"(out.data()) : "memory");
}

size_t module_convert(const module_entry &m, icv_descriptor *cd, const char *in, size_t n, std::vector<char> &out) {
    m.iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const char *ip = in;
    size_t il = n;
    char *op = out.data();
    size_t ol = out.size();
    if (m.iconv(cd, &ip, &il, &op, &ol) == ICV_FAILED || il != 0) die("the module stops");
    return out.size() - ol;
}

size_t libc_convert(iconv_t cd, const char *in, size_t n, std::vector<char> &out) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *ip = const_cast<char *>(in);
    size_t il = n;
    char *op = out.data();
    size_t ol = out.size();
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) die("the C library stops");
    return out.size() - ol;
}

const struct {
    const char *name;
    double target;
} CORPORA[] = {{"manpages-ja", 10}, {"manpages-256k", 0}, {"plane1-dense", 8},
               {"ascii", 30},       {"plane2", 0},        {"escape-heavy", 0},
               {"mail", 0}};

void throughput(const std::string &dir, const std::string &only, int rounds) {
    const module_entry m = utf8_entry();
    std::printf("\nUTF-8 module / C library ISO-2022-JP-3 -> UTF-8, one call per corpus; "
                "median of %d rounds, each running the module, the C library and the copy ceiling\n"
                "ceiling: a copy reading the corpus and writing the module's output size; "
                "allows = C library time / ceiling time (the most any ratio can be here); "
                "of ceiling = ceiling time / module time\n\n",
                rounds);
    std::printf("| %-13s | %6s | %9s | %9s | %9s | %7s | %7s | %8s | %6s | %s\n", "corpus", "MB", "module",
                "libc", "ceiling", "ratio", "allows", "of ceil.", "target", "output");
    std::printf("|---------------|-------:|----------:|----------:|----------:|--------:|--------:|---------:|-------:|---\n");
    for (const auto &c : CORPORA) {
        if (!only.empty() && only.find(std::string(",") + c.name + ",") == std::string::npos) continue;
        const std::vector<char> data = read_file(dir + "/" + c.name + ".jp");
        std::vector<char> out_m(3 * data.size() + 64), out_l(3 * data.size() + 64), out_c(3 * data.size() + 64);
        icv_descriptor *cd = static_cast<icv_descriptor *>(m.open_attr(0, nullptr));
        iconv_t lcd = libc_open("UTF-8");
        const size_t nm = module_convert(m, cd, data.data(), data.size(), out_m);
        const size_t nl = libc_convert(lcd, data.data(), data.size(), out_l);
        size_t differ = 0;
        for (size_t i = 0; i < std::min(nm, nl); ++i) differ += out_m[i] != out_l[i];
        const rounds_result r =
            time_rounds({[&] { libc_convert(lcd, data.data(), data.size(), out_l); },
                         [&] { module_convert(m, cd, data.data(), data.size(), out_m); },
                         [&] { copy_ceiling(data.data(), data.size(), nm, out_c); }},
                        rounds);
        const double mb = static_cast<double>(data.size()) / 1e6;
        char target[16] = "-";
        if (c.target > 0) std::snprintf(target, sizeof target, ">=%gx", c.target);
        std::printf("| %-13s | %6.2f | %6.0f MB/s | %5.0f MB/s | %5.0f MB/s | %6.2fx | %6.2fx | %7.0f%% | %6s | %zu bytes%s\n",
                    c.name, mb, mb / r.seconds[1], mb / r.seconds[0], mb / r.seconds[2], r.ratio_to_first[1],
                    r.ratio_to_first[2], 100 * r.seconds[2] / r.seconds[1], target, nm,
                    nm == nl && differ == 0 ? ", as the C library's"
                                            : " (differs from the C library's: chosen code points)");
        std::fflush(stdout);
        m.close(cd);
        iconv_close(lcd);
    }
}

// Each string: open, convert, close (or, with reuse, reset and convert).
void short_strings_workload(const std::vector<std::string> &strings, const char *what, int rounds) {
    size_t bytes = 0;
    for (const std::string &s : strings) bytes += s.size();
    std::vector<char> out(1024);
    std::printf("\nShort strings: %zu strings of 20-200 bytes, %s (%.1f bytes on average); "
                "ratio = C library time / module time, median of %d paired rounds\n\n",
                strings.size(), what, static_cast<double>(bytes) / static_cast<double>(strings.size()), rounds);
    std::printf("| %-8s | %-28s | %12s | %12s | %7s | %6s |\n", "target", "workload", "module ns/str",
                "libc ns/str", "ratio", "target");
    std::printf("|----------|------------------------------|-------------:|-------------:|--------:|-------:|\n");
    const struct {
        const char *name, *libc_name;
        module_entry m;
    } targets[] = {{"UTF-8", "UTF-8", utf8_entry()}, {"UTF-16", "UTF-16LE", utf16_entry()}};
    for (const auto &t : targets) {
        const module_entry m = t.m;
        auto one_string = [&](icv_descriptor *cd, const std::string &s) {
            const char *ip = s.data();
            size_t il = s.size();
            char *op = out.data();
            size_t ol = out.size();
            if (m.iconv(cd, &ip, &il, &op, &ol) == ICV_FAILED) die("the module stops on a short string");
        };
        auto libc_string = [&](iconv_t cd, const std::string &s) {
            char *ip = const_cast<char *>(s.data());
            size_t il = s.size();
            char *op = out.data();
            size_t ol = out.size();
            if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) die("the C library stops on a short string");
        };
        const paired fresh = pair_up(
            [&] {
                for (const std::string &s : strings) {
                    icv_descriptor *cd = static_cast<icv_descriptor *>(m.open_attr(0, nullptr));
                    one_string(cd, s);
                    m.close(cd);
                }
            },
            [&] {
                for (const std::string &s : strings) {
                    iconv_t cd = libc_open(t.libc_name);
                    libc_string(cd, s);
                    iconv_close(cd);
                }
            },
            rounds);
        // The same count of strings, from the first 4,096 over and over (about
        // 420 KB, which stays in a core's cache): what is left is the two
        // converters' own work, without the cache misses on each new string that
        // the whole set (10 MB) brings and that weigh most on the faster side.
        const size_t cached_set = std::min<size_t>(4096, strings.size());
        const paired cached = pair_up(
            [&] {
                for (size_t i = 0; i < strings.size(); ++i) {
                    icv_descriptor *cd = static_cast<icv_descriptor *>(m.open_attr(0, nullptr));
                    one_string(cd, strings[i % cached_set]);
                    m.close(cd);
                }
            },
            [&] {
                for (size_t i = 0; i < strings.size(); ++i) {
                    iconv_t cd = libc_open(t.libc_name);
                    libc_string(cd, strings[i % cached_set]);
                    iconv_close(cd);
                }
            },
            rounds);
        icv_descriptor *cd = static_cast<icv_descriptor *>(m.open_attr(0, nullptr));
        iconv_t lcd = libc_open(t.libc_name);
        const paired reused = pair_up(
            [&] {
                for (const std::string &s : strings) {
                    m.iconv(cd, nullptr, nullptr, nullptr, nullptr);
                    one_string(cd, s);
                }
            },
            [&] {
                for (const std::string &s : strings) {
                    iconv(lcd, nullptr, nullptr, nullptr, nullptr);
                    libc_string(lcd, s);
                }
            },
            rounds);
        m.close(cd);
        iconv_close(lcd);
        const double n = static_cast<double>(strings.size());
        std::printf("| %-8s | %-28s | %12.0f | %12.0f | %6.2fx | %6s |\n", t.name, "open, convert, close",
                    fresh.mine_seconds / n * 1e9, fresh.theirs_seconds / n * 1e9, fresh.ratio, "-");
        std::printf("| %-8s | %-28s | %12.0f | %12.0f | %6.2fx | %6s |\n", t.name, "the same, 4,096 in the cache",
                    cached.mine_seconds / n * 1e9, cached.theirs_seconds / n * 1e9, cached.ratio, "-");
        std::printf("| %-8s | %-28s | %12.0f | %12.0f | %6.2fx | %6s |\n", t.name, "one descriptor, reset",
                    reused.mine_seconds / n * 1e9, reused.theirs_seconds / n * 1e9, reused.ratio, "-");
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string dir = QEB_CORPUS_DIR, only;
    int rounds = 9;
    size_t strings = 100000;
    bool subjects = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
        else if (std::strncmp(argv[i], "--corpus-dir=", 13) == 0) dir = argv[i] + 13;
        else if (std::strncmp(argv[i], "--corpora=", 10) == 0) only = std::string(",") + (argv[i] + 10) + ",";
        else if (std::strncmp(argv[i], "--strings=", 10) == 0) strings = std::strtoul(argv[i] + 10, nullptr, 10);
        else if (std::strcmp(argv[i], "--subjects") == 0) subjects = true;
        else die(std::string("unknown argument ") + argv[i]);
    }
    if (rounds < 5) die("at least 5 rounds");
    throughput(dir, only, rounds);
    short_strings_workload(short_strings(read_file(dir + "/manpages-ja.jp"), strings), "whole lines of manpages-ja",
                           rounds);
    if (subjects)
        short_strings_workload(subject_lines(read_file(dir + "/subjects.jp")),
                               "subject lines (prefixes of the mail corpus's lines, each encoded alone)", rounds);
    return 0;
}
