// The short-string workload once, for instruction counts under callgrind:
// qeb_bench_short_convert holds only the conversion calls, qeb_bench_short_open_close
// only the open and close, so each can be collected apart (--toggle-collect=).
//
//   qeb_short_once utf8|utf16 open-close|reset|whole FILE [N [ROUNDS]]
// whole: the file in one call (bulk, for comparison). ROUNDS repeats the
// strings (for perf record, so that making them does not dominate the
// profile). Prints "bytes=<input bytes converted> strings=<N x ROUNDS>".
#include <cstdio>
#include <cstring>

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
    if (argc < 4 || argc > 6) die("usage: qeb_short_once utf8|utf16 open-close|reset|whole FILE [N [ROUNDS]]");
    const bool utf8 = std::strcmp(argv[1], "utf8") == 0;
    if (!utf8 && std::strcmp(argv[1], "utf16") != 0) die("target: utf8 or utf16");
    const bool reset = std::strcmp(argv[2], "reset") == 0;
    const bool whole = std::strcmp(argv[2], "whole") == 0;
    if (!reset && !whole && std::strcmp(argv[2], "open-close") != 0) die("mode: open-close, reset or whole");
    const size_t count = argc >= 5 ? std::strtoul(argv[4], nullptr, 10) : 100000;
    const size_t rounds = argc == 6 ? std::strtoul(argv[5], nullptr, 10) : 1;
    const module_entry m = utf8 ? utf8_entry() : utf16_entry();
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
    const std::vector<std::string> strings = short_strings(read_file(argv[3]), count);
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
