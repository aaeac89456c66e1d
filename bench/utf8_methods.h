// SPDX-License-Identifier: MIT
// What the UTF-8 and short-string benchmarks share: the UTF-8 module loaded
// from the build (it defines the same entry points as the UTF-16 module these
// programs link), the C library's converters, and the short-string workload.
#ifndef QEB_BENCH_UTF8_METHODS_H
#define QEB_BENCH_UTF8_METHODS_H

#include <dlfcn.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "convert_methods.h"

#ifndef QEB_UTF8_MODULE_FILE
#define QEB_UTF8_MODULE_FILE "build-bench/modules/ISO-2022-JP-2004_TO_UTF-8.so"
#endif

namespace qeb_bench {

struct module_entry {
    void *(*open_attr)(int32_t, void *);
    size_t (*iconv)(icv_descriptor *, const char **, size_t *, char **, size_t *);
    void (*close)(icv_descriptor *);
};

// The UTF-16 module is linked in; the others are loaded by file name.
inline module_entry utf16_entry() { return {_icv_open_attr, _icv_iconv, _icv_close}; }

inline module_entry load_module(const std::string &path) {
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) die("dlopen " + path + ": " + dlerror());
    module_entry e;
    e.open_attr = reinterpret_cast<void *(*)(int32_t, void *)>(dlsym(h, "_icv_open_attr"));
    e.iconv = reinterpret_cast<size_t (*)(icv_descriptor *, const char **, size_t *, char **, size_t *)>(
        dlsym(h, "_icv_iconv"));
    e.close = reinterpret_cast<void (*)(icv_descriptor *)>(dlsym(h, "_icv_close"));
    if (!e.open_attr || !e.iconv || !e.close) die(path + " lacks an entry point");
    return e;
}

inline module_entry utf8_entry() { return load_module(QEB_UTF8_MODULE_FILE); }

inline iconv_t libc_open(const char *to) {
    iconv_t cd = iconv_open(to, "ISO-2022-JP-3");
    if (cd == reinterpret_cast<iconv_t>(-1))
        die(std::string("iconv_open(\"") + to + "\", \"ISO-2022-JP-3\") failed: the C library lacks the converter");
    return cd;
}

// Mail-subject-like strings of 20 to 200 bytes, their lengths drawn evenly:
// whole lines of the real text (each line of the corpus ends back in ASCII, so
// each string stands alone), consecutive lines joined up to the drawn length.
inline std::vector<std::string> short_strings(const std::vector<char> &text, size_t count) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        if (i + 1 - start <= 200) lines.emplace_back(text.data() + start, i + 1 - start);
        start = i + 1;
    }
    if (lines.size() < 2) die("the corpus has too few lines");
    std::vector<std::string> out;
    out.reserve(count);
    uint32_t seed = 20261221;
    size_t next = 0;
    while (out.size() < count) {
        seed = seed * 1103515245u + 12345u;
        const size_t want = 20 + (seed >> 8) % 181;
        std::string s;
        while (s.size() + lines[next].size() <= want) {
            s += lines[next];
            next = (next + 1) % lines.size();
        }
        if (s.size() >= 20) out.push_back(s);
        else next = (next + 1) % lines.size();
    }
    return out;
}

// The subject-line set (make_corpus.py's subjects.jp): one string a line, each
// encoded on its own so it stands alone; the newline is not part of it.
inline std::vector<std::string> subject_lines(const std::vector<char> &text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        out.emplace_back(text.data() + start, i - start);
        start = i + 1;
    }
    if (start != text.size()) die("the subject lines do not end in a newline");
    if (out.empty()) die("no subject lines");
    return out;
}

// The C library's ISO-2022-JP-3 converters behind the modules' entry points,
// so one loop times or counts either.
inline void *libc_open_utf16(int32_t, void *) { return libc_open("UTF-16LE"); }
inline void *libc_open_utf8(int32_t, void *) { return libc_open("UTF-8"); }
inline size_t libc_iconv(icv_descriptor *cd, const char **ip, size_t *il, char **op, size_t *ol) {
    if (!ip) return iconv(reinterpret_cast<iconv_t>(cd), nullptr, nullptr, op, ol);
    return iconv(reinterpret_cast<iconv_t>(cd), const_cast<char **>(ip), il, op, ol);
}
inline void libc_close(icv_descriptor *cd) { iconv_close(reinterpret_cast<iconv_t>(cd)); }
inline module_entry libc_entry(bool utf8) { return {utf8 ? libc_open_utf8 : libc_open_utf16, libc_iconv, libc_close}; }

}  // namespace qeb_bench

#endif
