// SPDX-License-Identifier: MIT
// One conversion of one file, in either direction, by a module or by the C
// library's ISO-2022-JP-3 converter, for instruction counts under callgrind:
// only qeb_bench_convert_calls is meant to be collected
// (--toggle-collect=qeb_bench_convert_calls): the reset, the conversion call
// and the end call (which returns an encoder's output to ASCII).
//
//   qeb_convert_once [libc-][mail-]to-utf16|[mail-]to-utf8|[mail-]from-utf16|[mail-]from-utf8 FILE [N]
// The modules are loaded from the build; to-* reads ISO-2022-JP-2004, from-utf16
// reads UTF-16 with its byte-order mark (both converters take the same bytes).
// Prints "bytes=<input bytes converted in all> out=<output bytes of one run>".
#include <dlfcn.h>
#include <errno.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "family/qeb_iconv_common.h"

#ifndef QEB_MODULE_DIR
#define QEB_MODULE_DIR "build-bench/modules"
#endif

namespace {

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "qeb_convert_once: %s\n", what.c_str());
    std::exit(2);
}

const struct direction {
    const char *name, *module_file, *libc_to, *libc_from;
} DIRECTIONS[] = {
    {"to-utf16", "ISO-2022-JP-2004_TO_UTF-16.so", "UTF-16LE", "ISO-2022-JP-3"},
    {"to-utf8", "ISO-2022-JP-2004_TO_UTF-8.so", "UTF-8", "ISO-2022-JP-3"},
    {"mail-to-utf16", "ISO-2022-JP_TO_UTF-16.so", "UTF-16LE", "ISO-2022-JP-3"},
    {"mail-to-utf8", "ISO-2022-JP_TO_UTF-8.so", "UTF-8", "ISO-2022-JP-3"},
    {"from-utf16", "UTF-16_TO_ISO-2022-JP-2004.so", "ISO-2022-JP-3", "UTF-16"},
    {"from-utf8", "UTF-8_TO_ISO-2022-JP-2004.so", "ISO-2022-JP-3", "UTF-8"},
    // The mail encoders; the C library's ISO-2022-JP stops at the first
    // character beyond JIS X 0208, where these write the GETA mark.
    {"mail-from-utf16", "UTF-16_TO_ISO-2022-JP.so", "ISO-2022-JP", "UTF-16"},
    {"mail-from-utf8", "UTF-8_TO_ISO-2022-JP.so", "ISO-2022-JP", "UTF-8"},
};

// Either converter behind the module's argument types.
struct converter {
    size_t (*iconv)(icv_descriptor *, const char **, size_t *, char **, size_t *) = nullptr;
    icv_descriptor *cd = nullptr;
    iconv_t libc_cd = reinterpret_cast<iconv_t>(-1);

    size_t call(const char **ip, size_t *il, char **op, size_t *ol) {
        if (iconv) return iconv(cd, ip, il, op, ol);
        return ::iconv(libc_cd, const_cast<char **>(ip), il, op, ol);
    }
};

std::vector<char> read_file(const char *path) {
    FILE *f = std::fopen(path, "rb");
    if (!f) die(std::string(path) + ": cannot open (scripts/bench.sh --build-only makes the corpora)");
    std::vector<char> data;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    if (data.empty()) die(std::string(path) + ": empty");
    return data;
}

}  // namespace

// Returns the output size, or (size_t)-1 with *stopped_at where the input stopped.
extern "C" __attribute__((noinline)) size_t qeb_bench_convert_calls(converter *c, const char *in, size_t n,
                                                                     std::vector<char> *out, size_t *stopped_at) {
    c->call(nullptr, nullptr, nullptr, nullptr);
    const char *ip = in;
    size_t il = n;
    char *op = out->data();
    size_t ol = out->size();
    if (c->call(&ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0 ||
        c->call(nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) {
        *stopped_at = static_cast<size_t>(ip - in);
        return static_cast<size_t>(-1);
    }
    return out->size() - ol;
}

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) die("usage: qeb_convert_once [libc-]to-utf16|to-utf8|[mail-]from-utf16|[mail-]from-utf8 FILE [N]");
    std::string way = argv[1];
    const bool libc = way.rfind("libc-", 0) == 0;
    if (libc) way.erase(0, 5);
    const direction *d = nullptr;
    for (const direction &x : DIRECTIONS)
        if (way == x.name) d = &x;
    if (!d) die("unknown direction " + way);
    const long times = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 1;
    if (times < 1) die("N must be at least 1");

    converter c;
    if (libc) {
        c.libc_cd = iconv_open(d->libc_to, d->libc_from);
        if (c.libc_cd == reinterpret_cast<iconv_t>(-1))
            die(std::string("iconv_open(\"") + d->libc_to + "\", \"" + d->libc_from + "\") failed");
    } else {
        const std::string path = std::string(QEB_MODULE_DIR) + "/" + d->module_file;
        void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) die("dlopen " + path + ": " + dlerror());
        auto open_attr = reinterpret_cast<void *(*)(int32_t, void *)>(dlsym(h, "_icv_open_attr"));
        c.iconv = reinterpret_cast<decltype(c.iconv)>(dlsym(h, "_icv_iconv"));
        if (!open_attr || !c.iconv) die(path + " lacks an entry point");
        c.cd = static_cast<icv_descriptor *>(open_attr(0, nullptr));
        if (!c.cd) die(path + ": open failed");
    }
    const std::vector<char> data = read_file(argv[2]);
    // Four bytes out per input byte covers every direction (ASCII to UTF-16 is two).
    std::vector<char> out(4 * data.size() + 64);
    size_t written = 0;
    for (long i = 0; i < times; ++i) {
        size_t stopped = 0;
        written = qeb_bench_convert_calls(&c, data.data(), data.size(), &out, &stopped);
        if (written == static_cast<size_t>(-1))
            die(std::string(argv[2]) + ": " + argv[1] + " stops at byte " + std::to_string(stopped) + ": " +
                std::strerror(errno));
    }
    std::printf("bytes=%zu out=%zu\n", data.size() * static_cast<size_t>(times), written);
    return 0;
}
