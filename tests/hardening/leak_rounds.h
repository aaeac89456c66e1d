// SPDX-License-Identifier: MIT
// The open/close and load/unload rounds that the leak checks run on a module:
// under LeakSanitizer in the gtest binary, under valgrind in a plain driver.
#ifndef QEB_LEAK_ROUNDS_H
#define QEB_LEAK_ROUNDS_H

#include <dlfcn.h>
#include <errno.h>

#include <cstring>
#include <string>

#include "support/expected.h"
#include "support/module.h"

namespace qeb_leaks {

using namespace qeb_test;

// Text that takes every path that could allocate: for a decoder each
// designation, composed and supplementary characters, an unassigned cell, an
// illegal byte, hex notation and a truncated tail; for an encoder a base and a
// mark, a supplementary character, one without a position, hex notation and
// an illegal sequence.
inline std::string leak_text(module_kind k) {
    if (k.dir == DECODER) return "A\x1B$(Q$w.\"\x1B$(P!!\"!\x1B(B\x80IL--41\x1B$B0!\x1B$(";
    return encode_as(k.form, U"A\u3042\u304B\u309A\U00020089\uFFFDIL--41") + (k.form == UTF8 ? "\x80" : "\xDC");
}

// What the text's output begins with.
inline std::string leak_head(module_kind k) {
    return k.dir == DECODER ? (MARK + txt("A")).in(k.form) : std::string("A");
}

// Rounds of open, convert (roomy and with too little room), control requests,
// one-shot conversion and close, with a behaviour word that changes each round.
inline bool open_close_rounds(const module &m, int rounds, std::string *problem) {
    static const int32_t words[] = {0, ICV_REPLACE_INVALID, ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX,
                                    ICV_ILLEGAL_DISCARD | ICV_NONIDENT_OMIT | ICV_ILLEGAL_RESTORE_HEX};
    const std::string text = leak_text(m.kind), head = leak_head(m.kind);
    char out[1024];
    for (int i = 0; i < rounds; ++i) {
        const int32_t w = words[i % 4];
        void *h = i % 2 ? m.open_plain() : m.open_attr(w, nullptr);
        if (h == ICV_FAILED_OPEN) {
            *problem = m.name + ": open failed";
            return false;
        }
        icv_descriptor *cd = static_cast<icv_descriptor *>(h);
        int32_t arg = w;
        m.iconvctl(cd, ICVCTL_SET_BEHAVIOR, &arg);
        const char *ip = text.data();
        size_t il = text.size();
        char *op = out;
        size_t ol = static_cast<size_t>(i % 9);  // mostly too little room
        m.iconv(cd, &ip, &il, &op, &ol);
        ol = sizeof out - static_cast<size_t>(op - out);
        m.iconv(cd, &ip, &il, &op, &ol);
        m.iconv(cd, nullptr, nullptr, &op, &ol);
        m.close(cd);
        if (memcmp(out, head.data(), head.size()) != 0) {
            *problem = m.name + ": conversion wrote the wrong output";
            return false;
        }
        size_t inlen = text.size(), outlen = sizeof out;
        if (m.iconvstr(text.data(), &inlen, out, &outlen, w | ICV_NUL_IS_DATA) == ICV_FAILED && errno != EILSEQ &&
            errno != EINVAL) {
            *problem = m.name + ": one-shot conversion failed unexpectedly";
            return false;
        }
    }
    return true;
}

// Loads and unloads the module as a host would and converts through it each time.
inline bool load_unload_rounds(const std::string &path, module_kind k, int rounds, std::string *problem) {
    const std::string text = leak_text(k), head = leak_head(k);
    for (int i = 0; i < rounds; ++i) {
        void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            *problem = std::string("dlopen failed: ") + dlerror();
            return false;
        }
        typedef void *(*open_fn)(int32_t, void *);
        typedef size_t (*iconv_fn)(void *, const char **, size_t *, char **, size_t *);
        typedef void (*close_fn)(void *);
        const int32_t *version = static_cast<const int32_t *>(dlsym(lib, "_lib_version"));
        open_fn open = reinterpret_cast<open_fn>(dlsym(lib, "_icv_open_attr"));
        iconv_fn conv = reinterpret_cast<iconv_fn>(dlsym(lib, "_icv_iconv"));
        close_fn close = reinterpret_cast<close_fn>(dlsym(lib, "_icv_close"));
        if (!version || *version != 1 || !open || !conv || !close) {
            *problem = path + " lacks an entry point or has the wrong version";
            dlclose(lib);
            return false;
        }
        void *cd = open(ICV_REPLACE_INVALID, nullptr);
        char out[512];
        const char *ip = text.data();
        size_t il = text.size(), ol = sizeof out;
        char *op = out;
        const size_t rc = conv(cd, &ip, &il, &op, &ol);
        const size_t end = conv(cd, nullptr, nullptr, &op, &ol);
        close(cd);
        dlclose(lib);
        if (rc == ICV_FAILED || end == ICV_FAILED || il != 0 || memcmp(out, head.data(), head.size()) != 0) {
            *problem = "conversion through the loaded module " + path + " failed";
            return false;
        }
    }
    return true;
}

}  // namespace qeb_leaks

#endif
