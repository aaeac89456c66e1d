// SPDX-License-Identifier: MIT
// Converts one file N times with one method, for instruction counts under callgrind:
// only qeb_bench_convert is meant to be collected (--toggle-collect=qeb_bench_convert).
//
//   qeb_decode_once METHOD FILE [N]     METHOD: module module-64k reference libc libc-64k
// Prints "bytes=<input bytes converted in all> out=<output bytes of one run>".
// QEB_BENCH_ISA=sse2 pins the module's runs to SSE2.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "convert_methods.h"

extern "C" __attribute__((noinline)) size_t qeb_bench_convert(qeb_bench::converter *c,
                                                              const char *in, size_t n,
                                                              size_t *stopped_at) {
    return qeb_bench::convert(c, in, n, stopped_at);
}

int main(int argc, char **argv) {
    using namespace qeb_bench;
    if (argc < 3 || argc > 4) die("usage: qeb_decode_once METHOD FILE [N]");
    const method_info *m = find_method(argv[1]);
    if (!m) die(std::string("unknown method ") + argv[1]);
    const long times = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 1;
    if (times < 1) die("N must be at least 1");
    pin_isa_from_env();
    const std::vector<char> data = read_file(argv[2]);
    converter c = open_converter(m->id, data.size());
    size_t written = 0;
    for (long i = 0; i < times; ++i) {
        size_t stopped = 0;
        written = qeb_bench_convert(&c, data.data(), data.size(), &stopped);
        if (written == static_cast<size_t>(-1))
            die(std::string(argv[2]) + ": " + m->name + " stops at byte " + std::to_string(stopped));
    }
    close_converter(&c);
    std::printf("bytes=%zu out=%zu\n", data.size() * static_cast<size_t>(times), written);
    return 0;
}
