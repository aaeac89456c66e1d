// What the UTF-8 module's tests share: the built module and the test-only
// library of its loop variants, loaded with dlopen (both define the entry
// points the statically linked UTF-16 module defines); a stream driver over
// any pair of open and conversion functions; and an independent transcoder.
#ifndef QEB_TEST_UTF8_SUPPORT_H
#define QEB_TEST_UTF8_SUPPORT_H

#include <dlfcn.h>
#include <errno.h>
#include <iconv.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/stream.h"
#include "family/qeb_iconv_common.h"
#include "support/run_variants.h"

namespace qeb_utf8 {

using qeb_test::bytes;

typedef void *(*open_attr_fn)(int32_t, void *);
typedef void (*close_fn)(icv_descriptor *);
typedef int32_t (*ctl_fn)(icv_descriptor *, int32_t, void *);
typedef size_t (*iconvstr_fn)(const char *, size_t *, char *, size_t *, int32_t);

struct module_api {
    void *handle = nullptr;
    std::string error;
    open_attr_fn open_attr = nullptr;
    qeb_iconv_fn iconv = nullptr;
    ctl_fn ctl = nullptr;
    iconvstr_fn iconvstr = nullptr;
    close_fn close = nullptr;
    // From the variants library only.
    qeb_iconv_fn reference = nullptr;
    const qeb_run_variant *variants = nullptr;
    size_t variant_count = 0;

    bool ok() const { return error.empty(); }
    icv_descriptor *open(int32_t behavior) const {
        return static_cast<icv_descriptor *>(open_attr(behavior, nullptr));
    }
};

template <class F>
inline void resolve(module_api &m, const char *name, F *fn) {
    *fn = reinterpret_cast<F>(dlsym(m.handle, name));
    if (*fn == nullptr && m.error.empty()) m.error = std::string("no symbol ") + name;
}

inline module_api load(const char *env) {
    module_api m;
    const char *path = std::getenv(env);
    if (path == nullptr) {
        m.error = std::string(env) + " is not set: run the test through ctest";
        return m;
    }
    m.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (m.handle == nullptr) {
        m.error = std::string("dlopen ") + path + ": " + dlerror();
        return m;
    }
    resolve(m, "_icv_open_attr", &m.open_attr);
    resolve(m, "_icv_iconv", &m.iconv);
    resolve(m, "_icv_iconvctl", &m.ctl);
    resolve(m, "_icv_iconvstr", &m.iconvstr);
    resolve(m, "_icv_close", &m.close);
    return m;
}

// The shipped module, ISO-2022-JP-2004_TO_UTF-8.so.
inline const module_api &utf8_module() {
    static const module_api m = load("QEB_UTF8_MODULE_PATH");
    return m;
}

// The test-only build of the same code with the reference loop and pinned runs.
inline const module_api &utf8_variants() {
    static const module_api m = [] {
        module_api v = load("QEB_UTF8_VARIANTS_PATH");
        if (!v.ok()) return v;
        resolve(v, "qeb_utf8_reference", &v.reference);
        typedef const qeb_run_variant *(*list_fn)(size_t *);
        list_fn list = nullptr;
        resolve(v, "qeb_utf8_run_variants", &list);
        if (list) v.variants = list(&v.variant_count);
        return v;
    }();
    return m;
}

#define QEB_REQUIRE_MODULE(m) ASSERT_TRUE((m).ok()) << (m).error

// UTF-16LE to UTF-8 by the C library: an independent check of the UTF-8
// writer against the UTF-16 module's output.
inline bool utf16le_to_utf8(const bytes &in, bytes *out) {
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out->assign(in.size() * 2 + 16, '\0');
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = &(*out)[0];
    size_t ol = out->size();
    const size_t rc = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return false;
    out->resize(out->size() - ol);
    return true;
}

// The same input through the UTF-16 module (linked in), one call, big room:
// output after the mark, the call's result and errno, input consumed.
struct one_call {
    bytes out;
    size_t rc = 0;
    int err = 0;
    size_t consumed = 0;
    icv_descriptor after{};
};

inline one_call convert_once(open_attr_fn open_attr, close_fn close, qeb_iconv_fn fn,
                             const bytes &in, int32_t behavior) {
    one_call r;
    icv_descriptor *cd = static_cast<icv_descriptor *>(open_attr(behavior, nullptr));
    std::string buf(in.size() * 80 + 64, '\0');
    const char *ip = in.data();
    size_t il = in.size();
    char *op = &buf[0];
    size_t ol = buf.size();
    errno = 0;
    r.rc = fn(cd, &ip, &il, &op, &ol);
    r.err = r.rc == ICV_FAILED ? errno : 0;
    r.consumed = in.size() - il;
    r.out.assign(buf.data(), buf.size() - ol);
    r.after = *cd;
    close(cd);
    return r;
}

inline one_call utf16_module_once(const bytes &in, int32_t behavior) {
    one_call r = convert_once(_icv_open_attr, _icv_close, _icv_iconv, in, behavior);
    if (r.out.compare(0, 2, "\xFF\xFE") == 0) r.out.erase(0, 2);
    return r;
}

inline one_call utf8_module_once(const bytes &in, int32_t behavior) {
    const module_api &m = utf8_module();
    return convert_once(m.open_attr, m.close, m.iconv, in, behavior);
}

// convert_stream of the harness with the descriptor opened by a given module.
inline qeb_test::stream_result stream(const module_api &m, qeb_iconv_fn fn, const bytes &in,
                                      int32_t behavior, size_t split, size_t outsize) {
    icv_descriptor *cd = m.open(behavior);
    qeb_test::stream_result s = qeb_test::convert_stream_on(cd, in, split, outsize, fn);
    m.close(cd);
    return s;
}

}  // namespace qeb_utf8

#endif
