// SPDX-License-Identifier: MIT
// Every built module as a host sees it: loaded by file name, converting through
// resolved symbols, exporting exactly its part of the family interface and
// needing libc only; and the shared header used from plain C.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "support/params.h"

// Checks built modules from the outside. One suite loads a decoder with dlopen and converts
// through looked-up pointers; the other runs nm and objdump on the module file and compares their
// text with fixed expectations. The helper that runs those tools reports trouble through a string,
// which the tests assert to be empty before they judge the output. A last test calls a function
// compiled as C.
extern "C" int qeb_c_caller_converts(void);

using namespace qeb_test;

namespace {

// Returns what the shell command prints. *error is written only on failure, so callers pass in an
// empty string and test it afterwards.
std::string run(const std::string &cmd, std::string *error) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr) {
        *error = "cannot run " + cmd + " (binutils is missing: scripts/deps.sh installs it)";
        return out;
    }
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    if (pclose(f) != 0) *error = cmd + " failed";
    return out;
}

class Decoders : public on_every_decoder {};
class Modules : public on_every_module {};

TEST_P(Decoders, LoadedByFileNameConvertsThroughResolvedSymbols) {
    // RTLD_NOW resolves undefined functions at load time, so a missing one fails here and not in
    // mid-conversion; RTLD_LOCAL keeps the exported names, which the modules share, out of the
    // global scope.
    void *h = dlopen(mod().path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
    // ESC $ ( Q, the pair 24 22, ESC ( B and A: ten bytes giving U+3042 and A.
    const std::string in = "\x1b$(Q\x24\x22\x1b(BA";
    const char *ip = in.data();
    size_t il = in.size();
    char buf[16];
    char *o = buf;
    size_t ol = sizeof buf;
    EXPECT_EQ(cv(cd, &ip, &il, &o, &ol), 0u);
    EXPECT_EQ(il, 0u);
    EXPECT_EQ(hex(std::string(buf, o)), hex(out(MARK + cps({0x3042}) + txt("A"))));
    // The close function lives in the module, so it has to run before dlclose.
    cl(cd);
    dlclose(h);
}

// The family interface; the UTF-16 target's writers and its restoration of
// 16-bit notation only where the module has 16-bit units on its Unicode side.
std::set<std::string> interface_of(module_kind k) {
    std::set<std::string> want = {
        "_lib_version", "_icv_open", "_icv_open_attr", "_icv_close", "_icv_iconv",
        "_icv_iconvctl", "_icv_iconvstr", "__icv_open_attr", "__icv_illegal", "__icv_invalid",
        "__icv_non_identical", "__replace_hex", "__replace_invalid", "__clearbuf", "__putbuf",
        "__cmpbuf", "__next_of_esc_seq", "__restore_hex_ascii", "__replace_hex_ascii",
        "__replace_hex_iso2022jp", "__replace_invalid_ascii", "__replace_invalid_iso2022jp"};
    // Added to the 22 common names, these make 25 for a UTF-16 decoder; a UTF-16 module that is no
    // decoder has 23.
    if (k.dir == DECODER && k.form == UTF16) want.insert({"__replace_hex_utf32", "__replace_invalid_utf32"});
    if (k.form == UTF16) want.insert("__restore_hex_ucs");
    return want;
}

TEST_P(Modules, ExportsExactlyItsPartOfTheFamilyInterface) {
    std::string error;
    const std::string syms = run("nm -D --defined-only --format=posix '" + mod().path + "' 2>&1", &error);
    ASSERT_EQ(error, "");
    std::set<std::string> got;
    size_t start = 0;
    for (size_t nl; (nl = syms.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = syms.substr(start, nl - start);
        const size_t space = line.find(' ');
        if (space != std::string::npos) got.insert(line.substr(0, space));
    }
    const std::set<std::string> want = interface_of(GetParam());
    // Comparing in both directions lets a failure name the very symbol that is missing or extra.
    for (const std::string &name : want) EXPECT_TRUE(got.count(name)) << "not exported: " << name;
    for (const std::string &name : got) EXPECT_TRUE(want.count(name)) << "exported beyond the list: " << name;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The __has_feature test is nested because a preprocessor without that macro could not parse the
// call in one condition.
#define QEB_ASAN_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QEB_ASAN_BUILD 1
#endif

TEST_P(Modules, DependsOnLibcOnly) {
#if defined(QEB_ASAN_BUILD)
    // GTEST_SKIP returns from the test, so the objdump check below does not run in such a build.
    GTEST_SKIP() << "a sanitizer build links its runtime into the module on purpose; the plain build checks this";
#endif
    std::string error;
    const std::string needed = run("objdump -p '" + mod().path + "' | awk '/NEEDED/ {print $2}'", &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(needed, "libc.so.6\n");
}

QEB_ON_EVERY_DECODER(Decoders);
INSTANTIATE_TEST_SUITE_P(Mail, Decoders, testing::ValuesIn(EVERY_MAIL_DECODER), kind_param_name);
QEB_ON_EVERY_MODULE(Modules);

TEST(Abi, CallableFromPlainC) { EXPECT_EQ(qeb_c_caller_converts(), 1); }

}  // namespace
