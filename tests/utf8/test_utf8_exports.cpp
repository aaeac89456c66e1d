// The UTF-8 module exports the family interface and nothing else: no UTF-16
// writer, no symbol of its own writers, tables or runs.
#include <cstdio>
#include <set>
#include <string>

#include "utf8_support.h"

namespace {

std::set<std::string> dynamic_symbols(const char *path, std::string *error) {
    std::set<std::string> names;
    const std::string cmd = std::string("nm -D --defined-only --format=posix '") + path + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *error = "cannot run nm (binutils is missing: scripts/deps.sh installs it)";
        return names;
    }
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        const size_t space = s.find(' ');
        if (space == std::string::npos) continue;
        names.insert(s.substr(0, space));
    }
    if (pclose(p) != 0) *error = "nm failed on " + std::string(path);
    return names;
}

TEST(Utf8Exports, TheFamilyInterfaceWithoutTheUtf16Writers) {
    const char *path = std::getenv("QEB_UTF8_MODULE_PATH");
    ASSERT_NE(path, nullptr) << "QEB_UTF8_MODULE_PATH is not set: run the test through ctest";
    std::string error;
    const std::set<std::string> got = dynamic_symbols(path, &error);
    ASSERT_TRUE(error.empty()) << error;
    const std::set<std::string> want = {
        "_lib_version", "_icv_open", "_icv_open_attr", "_icv_close", "_icv_iconv",
        "_icv_iconvctl", "_icv_iconvstr", "__icv_open_attr", "__icv_illegal", "__icv_invalid",
        "__icv_non_identical", "__replace_hex", "__replace_invalid", "__clearbuf", "__putbuf",
        "__cmpbuf", "__next_of_esc_seq", "__restore_hex_ascii", "__replace_hex_ascii",
        "__replace_hex_iso2022jp", "__replace_invalid_ascii", "__replace_invalid_iso2022jp"};
    for (const std::string &name : want) EXPECT_TRUE(got.count(name)) << "not exported: " << name;
    for (const std::string &name : got) EXPECT_TRUE(want.count(name)) << "exported beyond the list: " << name;
}

// A process that has the UTF-16 module's entry points already (this test links
// them) and loads the UTF-8 module gets UTF-8 from it, dispositions included:
// its internal calls do not bind to the first definitions in the process.
TEST(Utf8Exports, LoadedBesideTheUtf16ModuleItKeepsItsOwnWriters) {
    QEB_REQUIRE_MODULE(qeb_utf8::utf8_module());
    const qeb_utf8::one_call r =
        qeb_utf8::utf8_module_once(qeb_test::B("'a' 80 'b'"), ICV_REPLACE_INVALID);
    EXPECT_EQ(qeb_test::hex(r.out), "61 EF BF BD 62");
    const qeb_utf8::module_api &m = qeb_utf8::utf8_module();
    char out[16];
    size_t inlen = 3, outlen = sizeof out;
    ASSERT_EQ(m.iconvstr("x\x80y", &inlen, out, &outlen, ICV_REPLACE_INVALID), 1u);
    EXPECT_EQ(qeb_test::hex(qeb_test::bytes(out, sizeof out - outlen)), "78 EF BF BD 79");
}

}  // namespace
