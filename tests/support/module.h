// SPDX-License-Identifier: MIT
// A module of the family as the harness drives it: its direction, the Unicode
// form on its other side, and its entry points, resolved from the file a host
// would load or taken from code linked into the test. The test-only variant
// libraries are modules too, with the reference loop and the pinned runs on
// top. No test framework: the fuzz targets use these records as well.
#ifndef QEB_SUPPORT_MODULE_H
#define QEB_SUPPORT_MODULE_H

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "family/qeb_iconv_common.h"
#include "run_variants.h"
#include "unicode.h"

namespace qeb_test {

enum direction { DECODER, ENCODER };

// What a decoder reads: ISO-2022-JP-2004, or ISO-2022-JP with every variant mail
// holds; what an encoder writes: ISO-2022-JP-2004, or ISO-2022-JP as mail carries it.
enum grammar { JP2004, MAIL };

struct module_kind {
    direction dir;
    unicode_form form;
    grammar reads = JP2004;
};

typedef void *(*open_fn)(void);
typedef void *(*open_attr_fn)(int32_t, void *);
typedef void (*close_fn)(icv_descriptor *);
typedef int32_t (*ctl_fn)(icv_descriptor *, int32_t, void *);
typedef size_t (*iconvstr_fn)(const char *, size_t *, char *, size_t *, int32_t);
typedef const qeb_run_variant *(*run_list_fn)(size_t *);

struct module {
    std::string name;  // the module's file name, or what the linked code is
    std::string path;  // empty for linked code
    module_kind kind{DECODER, UTF16};
    void *handle = nullptr;
    std::string error;  // why it cannot be used; empty when it can
    open_fn open_plain = nullptr;  // _icv_open
    open_attr_fn open_attr = nullptr;
    qeb_iconv_fn iconv = nullptr;
    ctl_fn iconvctl = nullptr;
    close_fn close = nullptr;
    iconvstr_fn iconvstr = nullptr;
    // Variant libraries only: the unit loop alone, and every build of the runs.
    qeb_iconv_fn reference = nullptr;
    const qeb_run_variant *runs = nullptr;
    size_t run_count = 0;

    bool ok() const { return error.empty(); }
    bool is_decoder() const { return kind.dir == DECODER; }
    icv_descriptor *open(int32_t behavior) const {
        void *cd = open_attr(behavior, nullptr);
        return cd == ICV_FAILED_OPEN ? nullptr : static_cast<icv_descriptor *>(cd);
    }
    // The run build named `name`, or nullptr.
    const qeb_run_variant *run(const std::string &run_name) const {
        for (size_t i = 0; i < run_count; ++i)
            if (run_name == runs[i].name) return &runs[i];
        return nullptr;
    }
};

template <class F>
inline void resolve(module &m, const char *symbol, F *fn) {
    *fn = reinterpret_cast<F>(dlsym(m.handle, symbol));
    if (*fn == nullptr && m.error.empty()) m.error = m.path + " lacks " + symbol;
}

// Loaded as a host loads it: by file name, in a namespace of its own (every
// module defines the same entry points).
inline module load_module(const std::string &path, module_kind kind, bool variants = false) {
    module m;
    m.path = path;
    m.name = path.substr(path.rfind('/') + 1);
    m.kind = kind;
    m.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m.handle == nullptr) {
        const char *why = dlerror();
        m.error = "cannot load " + path + ": " + (why ? why : "?");
        return m;
    }
    resolve(m, "_icv_open", &m.open_plain);
    resolve(m, "_icv_open_attr", &m.open_attr);
    resolve(m, "_icv_iconv", &m.iconv);
    resolve(m, "_icv_iconvctl", &m.iconvctl);
    resolve(m, "_icv_close", &m.close);
    resolve(m, "_icv_iconvstr", &m.iconvstr);
    if (variants) {
        resolve(m, "qeb_iconv_reference", &m.reference);
        run_list_fn list = nullptr;
        resolve(m, "qeb_run_variants", &list);
        if (list) m.runs = list(&m.run_count);
    }
    return m;
}

inline std::string setting(const char *env, const char *built_in) {
    const char *v = std::getenv(env);
    if (v && *v) return v;
    return built_in ? built_in : "";
}

// The kind of a module from its file name, as the family names its modules.
inline bool kind_of_file(const std::string &path, module_kind *k) {
    const std::string name = path.substr(path.rfind('/') + 1);
    const struct {
        const char *file;
        module_kind kind;
    } names[] = {{"ISO-2022-JP-2004_TO_UTF-16.so", {DECODER, UTF16}},
                 {"ISO-2022-JP-2004_TO_UTF-8.so", {DECODER, UTF8}},
                 {"UTF-16_TO_ISO-2022-JP-2004.so", {ENCODER, UTF16}},
                 {"UTF-8_TO_ISO-2022-JP-2004.so", {ENCODER, UTF8}},
                 {"UTF-16_TO_ISO-2022-JP.so", {ENCODER, UTF16, MAIL}},
                 {"UTF-8_TO_ISO-2022-JP.so", {ENCODER, UTF8, MAIL}},
                 {"ISO-2022-JP_TO_UTF-16.so", {DECODER, UTF16, MAIL}},
                 {"ISO-2022-JP_TO_UTF-8.so", {DECODER, UTF8, MAIL}}};
    for (const auto &n : names)
        if (name == n.file) {
            *k = n.kind;
            return true;
        }
    return false;
}

// Where the build put its modules and the variant libraries: the environment
// (ctest sets it), else what the build compiled into the test.
#ifndef QEB_TEST_MODULE_DIR
#define QEB_TEST_MODULE_DIR nullptr
#endif
#ifndef QEB_TEST_UTF16_VARIANTS
#define QEB_TEST_UTF16_VARIANTS nullptr
#endif
#ifndef QEB_TEST_UTF8_VARIANTS
#define QEB_TEST_UTF8_VARIANTS nullptr
#endif
#ifndef QEB_TEST_MAIL_UTF16_VARIANTS
#define QEB_TEST_MAIL_UTF16_VARIANTS nullptr
#endif
#ifndef QEB_TEST_MAIL_UTF8_VARIANTS
#define QEB_TEST_MAIL_UTF8_VARIANTS nullptr
#endif

inline module built_module(const char *file, module_kind kind) {
    const std::string dir = setting("QEB_MODULE_BUILD_DIR", QEB_TEST_MODULE_DIR);
    if (dir.empty()) {
        module m;
        m.name = file;
        m.kind = kind;
        m.error = "QEB_MODULE_BUILD_DIR is not set and the test was built without it: run it through ctest";
        return m;
    }
    return load_module(dir + "/" + file, kind);
}

inline module built_variants(unicode_form form, grammar reads = JP2004) {
    const bool mail = reads == MAIL;
    const char *env = form == UTF16 ? (mail ? "QEB_MAIL_UTF16_VARIANTS_PATH" : "QEB_UTF16_VARIANTS_PATH")
                                    : (mail ? "QEB_MAIL_UTF8_VARIANTS_PATH" : "QEB_UTF8_VARIANTS_PATH");
    const char *built_in = form == UTF16 ? (mail ? QEB_TEST_MAIL_UTF16_VARIANTS : QEB_TEST_UTF16_VARIANTS)
                                         : (mail ? QEB_TEST_MAIL_UTF8_VARIANTS : QEB_TEST_UTF8_VARIANTS);
    const std::string path = setting(env, built_in);
    if (path.empty()) {
        module m;
        m.name = std::string(mail ? "mail " : "") + form_name(form) + " variants";
        m.kind = {DECODER, form, reads};
        m.error = std::string(env) + " is not set and the test was built without it: run it through ctest";
        return m;
    }
    return load_module(path, {DECODER, form, reads}, true);
}

// The four modules of the build, each loaded once.
inline const module &decoder(unicode_form form) {
    static const module utf16 = built_module("ISO-2022-JP-2004_TO_UTF-16.so", {DECODER, UTF16});
    static const module utf8 = built_module("ISO-2022-JP-2004_TO_UTF-8.so", {DECODER, UTF8});
    return form == UTF16 ? utf16 : utf8;
}

inline const module &encoder(unicode_form form) {
    static const module utf16 = built_module("UTF-16_TO_ISO-2022-JP-2004.so", {ENCODER, UTF16});
    static const module utf8 = built_module("UTF-8_TO_ISO-2022-JP-2004.so", {ENCODER, UTF8});
    return form == UTF16 ? utf16 : utf8;
}

// The mail encoders: ISO-2022-JP of ASCII and JIS X 0208 alone, the same
// protocol as the others.
inline const module &mail_encoder(unicode_form form) {
    static const module utf16 = built_module("UTF-16_TO_ISO-2022-JP.so", {ENCODER, UTF16, MAIL});
    static const module utf8 = built_module("UTF-8_TO_ISO-2022-JP.so", {ENCODER, UTF8, MAIL});
    return form == UTF16 ? utf16 : utf8;
}

// The decoder's test-only twin: the same code with the reference loop and the pinned runs.
inline const module &decoder_variants(unicode_form form) {
    static const module utf16 = built_variants(UTF16);
    static const module utf8 = built_variants(UTF8);
    return form == UTF16 ? utf16 : utf8;
}

// The mail decoders (ISO-2022-JP, every variant) and their test-only twins.
inline const module &mail_decoder(unicode_form form) {
    static const module utf16 = built_module("ISO-2022-JP_TO_UTF-16.so", {DECODER, UTF16, MAIL});
    static const module utf8 = built_module("ISO-2022-JP_TO_UTF-8.so", {DECODER, UTF8, MAIL});
    return form == UTF16 ? utf16 : utf8;
}

inline const module &mail_decoder_variants(unicode_form form) {
    static const module utf16 = built_variants(UTF16, MAIL);
    static const module utf8 = built_variants(UTF8, MAIL);
    return form == UTF16 ? utf16 : utf8;
}

// The UTF-16 decoder linked into the program (the fuzzers' instrumented copy,
// the static library of the suites): its entry points only.
inline module linked_decoder_entry_points(const char *name) {
    module m;
    m.name = name;
    m.kind = {DECODER, UTF16};
    m.open_plain = _icv_open;
    m.open_attr = _icv_open_attr;
    m.iconv = _icv_iconv;
    m.iconvctl = _icv_iconvctl;
    m.close = _icv_close;
    m.iconvstr = _icv_iconvstr;
    return m;
}

inline const module &built(module_kind k) {
    if (k.dir == ENCODER) return k.reads == MAIL ? mail_encoder(k.form) : encoder(k.form);
    return k.reads == MAIL ? mail_decoder(k.form) : decoder(k.form);
}

const module_kind EVERY_DECODER[] = {{DECODER, UTF16}, {DECODER, UTF8}};
const module_kind EVERY_ENCODER[] = {{ENCODER, UTF16}, {ENCODER, UTF8}};
const module_kind EVERY_MODULE[] = {{DECODER, UTF16},       {DECODER, UTF8},       {ENCODER, UTF16},
                                    {ENCODER, UTF8},        {DECODER, UTF16, MAIL}, {DECODER, UTF8, MAIL},
                                    {ENCODER, UTF16, MAIL}, {ENCODER, UTF8, MAIL}};
const module_kind EVERY_MAIL_DECODER[] = {{DECODER, UTF16, MAIL}, {DECODER, UTF8, MAIL}};
const module_kind EVERY_MAIL_ENCODER[] = {{ENCODER, UTF16, MAIL}, {ENCODER, UTF8, MAIL}};

// "decoder_UTF16" and the like.
inline std::string kind_name(module_kind k) {
    const char *what = k.dir == ENCODER ? (k.reads == MAIL ? "mail_encoder_" : "encoder_")
                                        : (k.reads == MAIL ? "mail_decoder_" : "decoder_");
    return std::string(what) + form_name(k.form);
}

}  // namespace qeb_test

#endif
