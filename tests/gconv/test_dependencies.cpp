// SPDX-License-Identifier: MIT
// The bridge is loaded into every program that asks iconv for the charset: it
// may need the C library only, export only the three gconv entry points, and
// keep no heap state of its own.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "gconv_support.h"

using namespace qeb_gconv_test;

namespace {

std::vector<std::string> lines_of(const std::vector<std::string> &argv) {
    const run_result r = run(argv, "");
    EXPECT_EQ(r.status, 0) << argv[0] << " failed (is binutils installed?): " << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string last_field(const std::string &line) {
    const size_t sp = line.find_last_of(" \t");
    return sp == std::string::npos ? line : line.substr(sp + 1);
}

bool sanitized() { return !env_or_empty("QEB_SANITIZER_PRELOAD").empty(); }

bool is_sanitizer_runtime(const std::string &lib) {
    for (const char *name : {"libasan.so", "libubsan.so", "libtsan.so", "libclang_rt."})
        if (lib.find(name) != std::string::npos) return true;
    return false;
}

const std::string &bridge() {
    static const std::string path = env_or_empty("QEB_GCONV_BRIDGE");
    return path;
}

TEST(GconvDependencies, NeedsTheCLibraryOnly) {
    ASSERT_FALSE(bridge().empty()) << "QEB_GCONV_BRIDGE is not set";
    int needed = 0;
    for (const std::string &line : lines_of({"readelf", "-d", "-W", bridge()})) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        ++needed;
        const size_t a = line.find('['), b = line.find(']');
        const std::string lib = line.substr(a + 1, b - a - 1);
        // Sanitizer builds link their runtimes into everything.
        EXPECT_TRUE(lib == "libc.so.6" || (sanitized() && is_sanitizer_runtime(lib))) << lib;
    }
    EXPECT_GE(needed, 1);
    if (!sanitized()) {
        int listed = 0;
        for (const std::string &line : lines_of({"ldd", bridge()})) {
            ++listed;
            EXPECT_TRUE(line.find("libc.so.6") != std::string::npos ||
                        line.find("linux-vdso") != std::string::npos ||
                        line.find("ld-linux") != std::string::npos)
                << line;
        }
        EXPECT_GE(listed, 2);
    }
}

TEST(GconvDependencies, ExportsOnlyTheGconvEntryPoints) {
    std::set<std::string> exported;
    for (const std::string &line : lines_of({"nm", "-D", "--defined-only", bridge()}))
        exported.insert(last_field(line));
    EXPECT_EQ(exported, (std::set<std::string>{"gconv", "gconv_end", "gconv_init"}));
}

TEST(GconvDependencies, ImportsNoCxxRuntime) {
    int imported = 0;
    for (const std::string &line : lines_of({"nm", "-D", "--undefined-only", bridge()})) {
        const std::string sym = last_field(line);
        ++imported;
        EXPECT_EQ(sym.rfind("_Z", 0), std::string::npos) << sym;
        EXPECT_EQ(sym.find("__gxx_personality"), std::string::npos) << sym;
        EXPECT_EQ(sym.find("__cxa_throw"), std::string::npos) << sym;
        // A sanitizer runtime comes first among the needed libraries and
        // intercepts the libc functions, so they are bound unversioned there.
        const bool weak = line.find(" w ") != std::string::npos;
        const bool from_libc = sym.find("@GLIBC_") != std::string::npos;
        EXPECT_TRUE(weak || from_libc || sanitized()) << sym;
    }
    EXPECT_GT(imported, 3);
}

// Per-descriptor state lives in the C library's 8-byte state word: the
// bridge's own code never allocates.
TEST(GconvDependencies, BridgeCodeAllocatesNothing) {
    const std::string object = env_or_empty("QEB_GCONV_BRIDGE_OBJECT");
    ASSERT_FALSE(object.empty()) << "QEB_GCONV_BRIDGE_OBJECT is not set";
    int imported = 0;
    for (const std::string &line : lines_of({"nm", "-u", object})) {
        const std::string sym = last_field(line);
        ++imported;
        for (const char *alloc : {"malloc", "calloc", "realloc", "free", "posix_memalign",
                                  "aligned_alloc", "strdup", "_Znwm", "_Znam", "_ZdlPv"})
            EXPECT_NE(sym, alloc);
    }
    EXPECT_GT(imported, 2);
}

}  // namespace
