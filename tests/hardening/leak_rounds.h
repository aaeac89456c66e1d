// The open/close and load/unload rounds that the leak checks run: under
// LeakSanitizer in the gtest binary, under valgrind in a plain driver.
#ifndef QEB_LEAK_ROUNDS_H
#define QEB_LEAK_ROUNDS_H

#include <dlfcn.h>
#include <errno.h>

#include <cstring>
#include <string>

#include "family/qeb_iconv_common.h"

namespace qeb_leaks {

// Text that takes every path that could allocate: each designation, composed and
// supplementary characters, an unassigned cell, an illegal byte, hex notation.
const char TEXT[] = "A\x1B$(Q$w.\"\x1B$(P!!\"!\x1B(B\x80IL--41\x1B$B0!\x1B$(";
const char WANT_HEAD[] = "\xFF\xFE" "A\0";

// Rounds of open, convert (roomy and with too little room), control requests,
// one-shot conversion and close, with a behaviour word that changes each round.
inline bool open_close_rounds(int rounds, std::string *problem) {
    static const int32_t words[] = {0, ICV_REPLACE_INVALID, ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX,
                                    ICV_ILLEGAL_DISCARD | ICV_NONIDENT_OMIT | ICV_ILLEGAL_RESTORE_HEX};
    char out[1024];
    for (int i = 0; i < rounds; ++i) {
        const int32_t w = words[i % 4];
        void *h = i % 2 ? _icv_open() : _icv_open_attr(w, nullptr);
        if (h == ICV_FAILED_OPEN) {
            *problem = "open failed";
            return false;
        }
        icv_descriptor *cd = static_cast<icv_descriptor *>(h);
        int32_t arg = w;
        _icv_iconvctl(cd, ICVCTL_SET_BEHAVIOR, &arg);
        const char *ip = TEXT;
        size_t il = sizeof TEXT - 1;
        char *op = out;
        size_t ol = static_cast<size_t>(i % 9);  // mostly too little room
        _icv_iconv(cd, &ip, &il, &op, &ol);
        ol = sizeof out;
        _icv_iconv(cd, &ip, &il, &op, &ol);
        _icv_iconv(cd, nullptr, nullptr, nullptr, nullptr);
        _icv_close(cd);
        if (memcmp(out, WANT_HEAD, 4) != 0) {
            *problem = "conversion wrote the wrong output";
            return false;
        }
        size_t inlen = sizeof TEXT - 1, outlen = sizeof out;
        if (_icv_iconvstr(TEXT, &inlen, out, &outlen, w | ICV_NUL_IS_DATA) == ICV_FAILED && errno != EILSEQ &&
            errno != EINVAL) {
            *problem = "one-shot conversion failed unexpectedly";
            return false;
        }
    }
    return true;
}

// Loads and unloads the module as a host would and converts through it each time.
inline bool load_unload_rounds(const char *path, int rounds, std::string *problem) {
    for (int i = 0; i < rounds; ++i) {
        void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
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
            *problem = "module lacks an entry point or has the wrong version";
            dlclose(lib);
            return false;
        }
        void *cd = open(ICV_REPLACE_INVALID, nullptr);
        char out[512];
        const char *ip = TEXT;
        size_t il = sizeof TEXT - 1, ol = sizeof out;
        char *op = out;
        const size_t rc = conv(cd, &ip, &il, &op, &ol);
        close(cd);
        dlclose(lib);
        if (rc == ICV_FAILED || il != 0 || memcmp(out, WANT_HEAD, 4) != 0) {
            *problem = "conversion through the loaded module failed";
            return false;
        }
    }
    return true;
}

}  // namespace qeb_leaks

#endif
