// SPDX-License-Identifier: MIT
// Two builds of a decoder module against each other on the short-string
// workload (each string opened, converted and closed), for A/B decisions on a
// machine whose load moves wall times by more than the change: the two are
// timed back to back, the order alternating, and the median of the rounds'
// ratios is printed (B time / A time: above 1 when A is faster).
//
//   qeb_ab_short A.so B.so [--rounds=N] [--strings=N] [--corpus-dir=DIR] [--subjects]
// The strings: lines of manpages-ja.jp joined to 20-200 bytes (100,000 unless
// --strings), or with --subjects the subject lines of subjects.jp (all of them
// unless --strings).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "utf8_methods.h"

#ifndef QEB_CORPUS_DIR
#define QEB_CORPUS_DIR "build-bench/corpus"
#endif

namespace {

using namespace qeb_bench;

double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

module_entry load(const char *path) {
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) die(std::string("dlopen ") + path + ": " + dlerror());
    module_entry e;
    e.open_attr = reinterpret_cast<void *(*)(int32_t, void *)>(dlsym(h, "_icv_open_attr"));
    e.iconv = reinterpret_cast<size_t (*)(icv_descriptor *, const char **, size_t *, char **, size_t *)>(
        dlsym(h, "_icv_iconv"));
    e.close = reinterpret_cast<void (*)(icv_descriptor *)>(dlsym(h, "_icv_close"));
    if (!e.open_attr || !e.iconv || !e.close) die(std::string(path) + " lacks an entry point");
    return e;
}

double run(const module_entry &m, const std::vector<std::string> &strings, std::vector<char> &out) {
    const double t0 = thread_seconds();
    for (const std::string &s : strings) {
        icv_descriptor *cd = static_cast<icv_descriptor *>(m.open_attr(0, nullptr));
        const char *ip = s.data();
        size_t il = s.size();
        char *op = out.data();
        size_t ol = out.size();
        if (m.iconv(cd, &ip, &il, &op, &ol) == ICV_FAILED || il != 0) die("a module stops on a short string");
        m.close(cd);
    }
    return thread_seconds() - t0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) die("usage: qeb_ab_short A.so B.so [--rounds=N] [--strings=N] [--corpus-dir=DIR] [--subjects]");
    std::string dir = QEB_CORPUS_DIR;
    int rounds = 21;
    size_t count = 0;
    bool subjects = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
        else if (std::strncmp(argv[i], "--strings=", 10) == 0) count = std::strtoul(argv[i] + 10, nullptr, 10);
        else if (std::strncmp(argv[i], "--corpus-dir=", 13) == 0) dir = argv[i] + 13;
        else if (std::strcmp(argv[i], "--subjects") == 0) subjects = true;
        else die(std::string("unknown argument ") + argv[i]);
    }
    if (rounds < 1) die("at least one round");
    const module_entry a = load(argv[1]), b = load(argv[2]);
    std::vector<std::string> strings;
    if (subjects) {
        strings = subject_lines(read_file(dir + "/subjects.jp"));
        if (count && count < strings.size()) strings.resize(count);
    } else {
        strings = short_strings(read_file(dir + "/manpages-ja.jp"), count ? count : 100000);
    }
    std::vector<char> out(1024);
    std::vector<double> ratios, ta, tb;
    for (int r = 0; r < rounds; ++r) {
        const bool a_first = (r & 1) == 0;
        const double first = run(a_first ? a : b, strings, out);
        const double second = run(a_first ? b : a, strings, out);
        const double t_a = a_first ? first : second, t_b = a_first ? second : first;
        ratios.push_back(t_b / t_a);
        ta.push_back(t_a);
        tb.push_back(t_b);
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(ta.begin(), ta.end());
    std::sort(tb.begin(), tb.end());
    const double n = static_cast<double>(strings.size());
    std::printf("A %.1f ns/string, B %.1f ns/string (medians); B/A %.3f (median of %d rounds, %.3f-%.3f)\n",
                ta[ta.size() / 2] / n * 1e9, tb[tb.size() / 2] / n * 1e9, ratios[ratios.size() / 2], rounds,
                ratios.front(), ratios.back());
    return 0;
}
