// SPDX-License-Identifier: MIT
// Throughput of UTF-16 and UTF-8 -> ISO-2022-JP-2004 encoding, the modules beside
// the C library's UTF-16LE/UTF-8 -> ISO-2022-JP-3 iconv(3) on the same text: the
// corpora decoded to UTF-16LE and UTF-8 first (by our decoder). Runs are paired
// (module, then the C library, in one round) and the median of the rounds is
// reported with the ratio. The bound column is the ratio memory allows: the C
// library's time against the plainest loop that reads every input byte and
// writes as many bytes as the module does (a narrowing copy for UTF-16).
//
//   qeb_bench_encode MODULE_DIR [CORPUS_DIR] [ROUNDS] [CORPUS]
// With CORPUS, that corpus only (for instruction counts under perf stat).
#include <dlfcn.h>
#include <iconv.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "family/qeb_iconv_common.h"

namespace {

// Turns each corpus into UTF-16 with the decoder module and from there into UTF-8 with the C
// library, then times encoding both back. In each round the encoder module, the C library and
// copy_bound run in turn, and main prints the medians as MB/s with two ratios. The timings are
// wall time. A module run opens and closes a descriptor, while libc_converter keeps one open and
// resets it, so the module's time includes that cost. Failures end the program through die.
[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "qeb_bench_encode: %s\n", what.c_str());
    std::exit(1);
}

// Owns the dlopen handle. The three pointers are valid only while it stays open, and a copy would
// close it a second time, hence the deleted copies.
struct module {
    void *handle;
    void *(*open_attr)(int32_t, void *);
    // Hides the C library's iconv within this struct, so the calls in run go to the loaded module.
    size_t (*iconv)(icv_descriptor *, const char **, size_t *, char **, size_t *);
    void (*close)(icv_descriptor *);

    explicit module(const std::string &path) {
        // RTLD_NOW binds the functions here instead of during the first timed call; RTLD_LOCAL
        // keeps the modules apart, since they export the same names.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) die("cannot load " + path + ": " + dlerror());
        open_attr = reinterpret_cast<decltype(open_attr)>(dlsym(handle, "_icv_open_attr"));
        iconv = reinterpret_cast<decltype(iconv)>(dlsym(handle, "_icv_iconv"));
        close = reinterpret_cast<decltype(close)>(dlsym(handle, "_icv_close"));
        if (!open_attr || !iconv || !close) die(path + " lacks an entry point");
    }
    ~module() { dlclose(handle); }
    module(const module &) = delete;
    module &operator=(const module &) = delete;

    // One whole conversion with the end call; the output size.
    size_t run(const std::string &in, std::vector<char> *out) const {
        icv_descriptor *cd = static_cast<icv_descriptor *>(open_attr(0, nullptr));
        const char *ip = in.data();
        size_t il = in.size();
        char *op = out->data();
        size_t ol = out->size();
        // The second call, with no input, is the end call, in which an encoder may still write an
        // escape back to ASCII; those bytes count in the returned size. On failure il is what was
        // left: 100 bytes with 40 left reports byte 60.
        if (iconv(cd, &ip, &il, &op, &ol) == ICV_FAILED || iconv(cd, nullptr, nullptr, &op, &ol) == ICV_FAILED)
            die("module conversion failed at byte " + std::to_string(in.size() - il) + ": " + std::strerror(errno));
        close(cd);
        return out->size() - ol;
    }
};

struct libc_converter {
    iconv_t cv;
    libc_converter(const char *to, const char *from) : cv(iconv_open(to, from)) {
        if (cv == reinterpret_cast<iconv_t>(-1)) die(std::string("iconv_open ") + from + " -> " + to);
    }
    ~libc_converter() { iconv_close(cv); }
    libc_converter(const libc_converter &) = delete;
    libc_converter &operator=(const libc_converter &) = delete;

    size_t run(const std::string &in, std::vector<char> *out) const {
        // The descriptor is reused from round to round, so any shift state left by an earlier run
        // is cleared first.
        iconv(cv, nullptr, nullptr, nullptr, nullptr);
        char *ip = const_cast<char *>(in.data());
        size_t il = in.size();
        char *op = out->data();
        size_t ol = out->size();
        if (iconv(cv, &ip, &il, &op, &ol) == static_cast<size_t>(-1) ||
            iconv(cv, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1))
            die("C library conversion failed at byte " + std::to_string(in.size() - il) + ": " + std::strerror(errno));
        return out->size() - ol;
    }
};

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) die(path + " is missing (scripts/bench.sh --build-only makes it in build-bench/corpus)");
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string to_utf8(const std::string &utf16le) {
    // The source is "UTF-16" and not "UTF-16LE", so the leading FF FE is read as the byte-order
    // mark and does not reach the UTF-8 text.
    libc_converter c("UTF-8", "UTF-16");
    // Twice the size is enough: a two-byte unit becomes at most three bytes of UTF-8.
    std::vector<char> out(utf16le.size() * 2 + 16);
    return std::string(out.data(), c.run(utf16le, &out));
}

// Reads all of in and writes out_bytes; the sum keeps the reads.
__attribute__((noinline)) unsigned copy_bound(const std::string &in, size_t out_bytes, bool two_byte,
                                              std::vector<char> *out) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in.data());
    char *o = out->data();
    size_t read;
    if (two_byte) {
        read = std::min(in.size() / 2, out_bytes);
        for (size_t i = 0; i < read; ++i) o[i] = static_cast<char>(p[2 * i]);
        // From here read counts input bytes, not units: 50 units are 100 bytes.
        read *= 2;
    } else {
        read = std::min(in.size(), out_bytes);
        std::memcpy(o, p, read);
    }
    if (out_bytes > read) std::memset(o + read, 0, out_bytes - read);
    unsigned sum = 0;
    // Reads the input the copy did not reach: for UTF-8, 300 bytes in and 200 out leave bytes 200
    // to 299.
    for (size_t i = read; i < in.size(); ++i) sum += p[i];
    return sum;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) die("usage: qeb_bench_encode MODULE_DIR [CORPUS_DIR] [ROUNDS]");
    const std::string dir = argv[1];
    const std::string corpus_dir = argc > 2 ? argv[2] : "build-bench/corpus";
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
    const std::string only = argc > 4 ? argv[4] : "";
    module decoder(dir + "/ISO-2022-JP-2004_TO_UTF-16.so");
    module enc16(dir + "/UTF-16_TO_ISO-2022-JP-2004.so");
    module enc8(dir + "/UTF-8_TO_ISO-2022-JP-2004.so");
    libc_converter libc16("ISO-2022-JP-3", "UTF-16LE");
    libc_converter libc8("ISO-2022-JP-3", "UTF-8");

    std::printf("%-16s %-7s %10s %10s %8s %8s  (MB/s of input, median of %d paired rounds)\n", "corpus",
                "source", "module", "C library", "ratio", "bound", rounds);
    for (const char *name : {"manpages-ja", "manpages-256k", "ascii", "plane1-dense", "mail"}) {
        if (!only.empty() && only != name) continue;
        const std::string jp = read_file(corpus_dir + "/" + name + ".jp");
        std::vector<char> out(jp.size() * 4 + 64);
        const std::string u16(out.data(), decoder.run(jp, &out));  // FF FE first
        // Under the name UTF-16LE the C library would convert FF FE as the character U+FEFF
        // instead of reading it as a mark.
        const std::string u16le = u16.substr(2);                 // the C library gets it without
        const std::string u8 = to_utf8(u16);
        // min is the module's input and cin the C library's; they differ only for UTF-16, by the
        // mark.
        struct pair_case {
            const char *source;
            const module &m;
            const std::string &min;
            const libc_converter &c;
            const std::string &cin;
        } cases[] = {{"UTF-16", enc16, u16, libc16, u16le}, {"UTF-8", enc8, u8, libc8, u8}};
        for (const pair_case &pc : cases) {
            std::vector<char> o(pc.min.size() * 3 + 64);
            std::vector<double> tm, tc, tb;
            // An untimed run, so the module's first pass over this text is not part of the first
            // round.
            size_t bytes_m = pc.m.run(pc.min, &o), bytes_c = 0;
            const bool two_byte = &pc.m == &enc16;
            // Being volatile, it forces the result of copy_bound to be used, so the compiler
            // cannot drop the call.
            volatile unsigned sink = 0;
            for (int r = 0; r < rounds; ++r) {
                double t0 = now();
                bytes_m = pc.m.run(pc.min, &o);
                double t1 = now();
                bytes_c = pc.c.run(pc.cin, &o);
                double t2 = now();
                sink = sink + copy_bound(pc.min, bytes_m, two_byte, &o);
                double t3 = now();
                tm.push_back(t1 - t0);
                tc.push_back(t2 - t1);
                tb.push_back(t3 - t2);
            }
            const double mm = median(tm), mc = median(tc), mbound = median(tb);
            // Both rates use the module's input size, so the two MB/s columns divide to the ratio
            // column: 0.020 s for the C library and 0.004 s for the module print 5.0x.
            const double mb = static_cast<double>(pc.min.size()) / 1e6;
            std::printf("%-16s %-7s %10.1f %10.1f %7.1fx %7.1fx  (output %zu / %zu bytes)\n", name, pc.source,
                        mb / mm, mb / mc, mc / mm, mc / mbound, bytes_m, bytes_c);
        }
    }
    return 0;
}
