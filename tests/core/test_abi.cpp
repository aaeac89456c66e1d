// The built object as a host sees it: loaded by file name, converting through
// resolved symbols, exporting exactly the family interface and needing libc only.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "support/stream.h"

extern "C" int qeb_c_caller_converts(void);

namespace {

std::string module_path() {
    const char *p = std::getenv("QEB_MODULE_PATH");
    if (p == nullptr) ADD_FAILURE() << "QEB_MODULE_PATH is not set (run through ctest)";
    return p ? p : "";
}

std::string run(const std::string &cmd) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
    return out;
}

TEST(Abi, LoadedByFileNameConvertsThroughResolvedSymbols) {
    const std::string path = module_path();
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    const int32_t *version = static_cast<const int32_t *>(dlsym(h, "_lib_version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(*version, 1);
    typedef void *(*open_fn)(int32_t, void *);
    typedef size_t (*conv_fn)(void *, const char **, size_t *, char **, size_t *);
    typedef void (*close_fn)(void *);
    open_fn op = reinterpret_cast<open_fn>(dlsym(h, "_icv_open_attr"));
    conv_fn cv = reinterpret_cast<conv_fn>(dlsym(h, "_icv_iconv"));
    close_fn cl = reinterpret_cast<close_fn>(dlsym(h, "_icv_close"));
    ASSERT_TRUE(op && cv && cl);
    void *cd = op(0, nullptr);
    const std::string in = "\x1b$(Q\x24\x22\x1b(BA";
    const char *ip = in.data();
    size_t il = in.size();
    char out[16];
    char *o = out;
    size_t ol = sizeof out;
    EXPECT_EQ(cv(cd, &ip, &il, &o, &ol), 0u);
    EXPECT_EQ(il, 0u);
    EXPECT_EQ(qeb_test::hex(std::string(out, o)), "FF FE 42 30 41 00");
    cl(cd);
    dlclose(h);
}

TEST(Abi, ExportsExactlyTheFamilyInterface) {
    const std::string path = module_path();
    const std::string syms = run("nm -D --defined-only '" + path + "' | awk '{print $3}'");
    std::set<std::string> got;
    size_t start = 0;
    for (size_t nl; (nl = syms.find('\n', start)) != std::string::npos; start = nl + 1)
        if (nl > start) got.insert(syms.substr(start, nl - start));
    const std::set<std::string> want = {
        "_lib_version", "_icv_open", "_icv_open_attr", "_icv_close", "_icv_iconv",
        "_icv_iconvctl", "_icv_iconvstr", "__icv_open_attr", "__icv_illegal", "__icv_invalid",
        "__icv_non_identical", "__replace_hex", "__replace_invalid", "__replace_hex_utf32",
        "__replace_invalid_utf32", "__clearbuf", "__putbuf", "__cmpbuf", "__next_of_esc_seq",
        "__restore_hex_ascii", "__restore_hex_ucs", "__replace_hex_ascii",
        "__replace_hex_iso2022jp", "__replace_invalid_ascii", "__replace_invalid_iso2022jp"};
    EXPECT_EQ(got, want);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEB_ASAN_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QEB_ASAN_BUILD 1
#endif

TEST(Abi, DependsOnLibcOnly) {
#if defined(QEB_ASAN_BUILD)
    GTEST_SKIP() << "a sanitizer build links its runtime into the module on purpose; the plain build checks this";
#endif
    const std::string path = module_path();
    const std::string needed = run("objdump -p '" + path + "' | awk '/NEEDED/ {print $2}'");
    EXPECT_EQ(needed, "libc.so.6\n");
}

TEST(Abi, CallableFromPlainC) { EXPECT_EQ(qeb_c_caller_converts(), 1); }

}  // namespace
