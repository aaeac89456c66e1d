// SPDX-License-Identifier: MIT
// The short-string workload once, for instruction counts under callgrind:
// qeb_bench_short_convert holds only the conversion calls, qeb_bench_short_open_close
// only the open and close, so each can be collected apart (--toggle-collect=).
//
//   qeb_short_once [--subjects] TARGET open-close|reset|whole FILE [N [ROUNDS]]
// TARGET: utf8 or utf16 (the modules), libc-utf8 or libc-utf16 (the C library's
// ISO-2022-JP-3 to UTF-8 or UTF-16LE through the same calls).
// The strings: whole lines of FILE joined to 20-200 bytes (N of them, default
// 100,000), or with --subjects FILE's subject lines, one a line (the first N,
// default all). whole: the file in one call (bulk, for comparison). ROUNDS
// repeats the strings (for perf record, so that making them does not dominate
// the profile). Prints "bytes=<input bytes converted> strings=<N x ROUNDS>".
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "utf8_methods.h"

using namespace qeb_bench;

extern "C" __attribute__((noinline)) void qeb_bench_short_convert(const module_entry *m, icv_descriptor *cd,
                                                                  const std::string *s, std::vector<char> *out,
                                                                  bool reset) {
    if (reset) m->iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const char *ip = s->data();
    size_t il = s->size();
    char *op = out->data();
    size_t ol = out->size();
    if (m->iconv(cd, &ip, &il, &op, &ol) == ICV_FAILED) die("the module stops on a short string");
}

extern "C" __attribute__((noinline)) icv_descriptor *qeb_bench_short_open_close(const module_entry *m,
                                                                               icv_descriptor *old) {
    if (old) m->close(old);
    return static_cast<icv_descriptor *>(m->open_attr(0, nullptr));
}

int main(int argc, char **argv) {
    const bool subjects = argc > 1 && std::strcmp(argv[1], "--subjects") == 0;
    if (subjects) {
        --argc;
        ++argv;
    }
    if (argc < 4 || argc > 6)
        die("usage: qeb_short_once [--subjects] utf8|utf16|libc-utf8|libc-utf16 open-close|reset|whole FILE "
            "[N [ROUNDS]]");
    const std::string target = argv[1];
    const bool libc = target.rfind("libc-", 0) == 0;
    const bool utf8 = target == "utf8" || target == "libc-utf8";
    if (!utf8 && target != "utf16" && target != "libc-utf16") die("target: utf8, utf16, libc-utf8 or libc-utf16");
    const bool reset = std::strcmp(argv[2], "reset") == 0;
    const bool whole = std::strcmp(argv[2], "whole") == 0;
    if (!reset && !whole && std::strcmp(argv[2], "open-close") != 0) die("mode: open-close, reset or whole");
    const size_t count = argc >= 5 ? std::strtoul(argv[4], nullptr, 10) : subjects ? SIZE_MAX : 100000;
    const size_t rounds = argc == 6 ? std::strtoul(argv[5], nullptr, 10) : 1;
    const module_entry m = libc ? libc_entry(utf8) : utf8 ? utf8_entry() : utf16_entry();
    if (whole) {
        const std::vector<char> data = read_file(argv[3]);
        const std::string text(data.begin(), data.end());
        std::vector<char> out(2 * text.size() + 16);
        icv_descriptor *cd = static_cast<icv_descriptor *>(m.open_attr(0, nullptr));
        qeb_bench_short_convert(&m, cd, &text, &out, false);
        m.close(cd);
        std::printf("bytes=%zu strings=1\n", text.size());
        return 0;
    }
    std::vector<std::string> strings;
    if (subjects) {
        strings = subject_lines(read_file(argv[3]));
        if (count < strings.size()) strings.resize(count);
    } else {
        strings = short_strings(read_file(argv[3]), count);
    }
    std::vector<char> out(1024);
    size_t bytes = 0;
    icv_descriptor *cd = qeb_bench_short_open_close(&m, nullptr);
    for (size_t r = 0; r < rounds; ++r)
        for (const std::string &s : strings) {
            if (!reset) cd = qeb_bench_short_open_close(&m, cd);
            qeb_bench_short_convert(&m, cd, &s, &out, reset);
            bytes += s.size();
        }
    m.close(cd);
    std::printf("bytes=%zu strings=%zu\n", bytes, strings.size() * rounds);
    return 0;
}
