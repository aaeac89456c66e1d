// SPDX-License-Identifier: MIT
// The installed tree: usable through GCONV_PATH as it is, and registered
// system-wide as the README describes. The system-wide registration runs only
// inside a private mount namespace, over a copy of the system's gconv folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "gconv_support.h"

using namespace qeb_gconv_test;
using qeb_test::hex;

namespace {

struct installed_tree {
    std::string stage;   // DESTDIR
    std::string gconv;   // the installed bridge's folder
    std::string module;  // the installed module
    std::string error;
    ~installed_tree() {
        if (!stage.empty()) run({"rm", "-rf", stage}, "");
    }
};

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Installs the build once into a private DESTDIR.
const installed_tree &install_once() {
    static const installed_tree tree = [] {
        installed_tree t;
        t.stage = make_temp_dir("install");
        const run_result r =
            run({env_or_empty("QEB_CMAKE"), "--install", env_or_empty("QEB_BINARY_DIR")}, "",
                {"DESTDIR=" + t.stage});
        if (r.status != 0) t.error = "cmake --install failed: " + r.err + r.out;
        t.gconv = t.stage + env_or_empty("QEB_INSTALL_GCONV_DIR");
        t.module = t.stage + env_or_empty("QEB_INSTALL_MODULE");
        return t;
    }();
    return tree;
}

struct removed_at_end {
    std::string dir;
    ~removed_at_end() {
        if (!dir.empty()) run({"rm", "-rf", dir}, "");
    }
};

std::string sh_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

TEST(GconvInstall, PutsModuleBridgeAndConfigurationUnderThePrefix) {
    const installed_tree &t = install_once();
    ASSERT_EQ(t.error, "");
    EXPECT_TRUE(exists(t.module)) << t.module;
    EXPECT_TRUE(exists(t.gconv + "/QEB-ISO-2022-JP-2004.so")) << t.gconv;
    const bytes conf = read_file(t.gconv + "/gconv-modules");
    EXPECT_NE(conf.find("module\tISO-2022-JP-2004//\tINTERNAL"), std::string::npos) << conf;
    EXPECT_NE(conf.find("alias\tCSISO2022JP2004//"), std::string::npos) << conf;
}

TEST(GconvInstall, InstalledBridgeWorksThroughGconvPath) {
    const installed_tree &t = install_once();
    ASSERT_EQ(t.error, "");
    const bytes text = feature_text();
    const expected_result e = expected(text, "UTF-16");
    std::vector<std::string> env = program_env();
    env.push_back("GCONV_PATH=" + t.gconv);
    const run_result r = run(
        {env_or_empty("QEB_ICONV_PROGRAM"), "-f", "ISO-2022-JP-2004", "-t", "UTF-16"}, text, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hex(r.out), hex(e.out));
}

// The README's system-wide steps, in a private mount namespace where a copy of
// the system's gconv folder is mounted over the real one. GCONV_PATH is unset
// there, so the C library reads the cache that iconvconfig writes, and the
// next module's name is not known to the bridge (the pointer-guard path).
TEST(GconvInstall, SystemWideRegistrationInAPrivateMountNamespace) {
    const installed_tree &t = install_once();
    ASSERT_EQ(t.error, "");
    const std::string system_dir = env_or_empty("QEB_SYSTEM_GCONV_DIR");
    ASSERT_FALSE(system_dir.empty()) << "the system's gconv folder was not found at configure time";
    ASSERT_TRUE(exists(system_dir + "/gconv-modules")) << system_dir;
    const bytes real_cache_before = read_file(system_dir + "/gconv-modules.cache");

    const std::string work = make_temp_dir("system");
    const removed_at_end cleanup{work};
    const std::string copy = work + "/gconv";
    ASSERT_EQ(run({"cp", "-a", system_dir, copy}, "").status, 0);

    const bytes text = large_text(300000, 2004) + feature_text();
    int kept = 0;
    const bytes japanese = representable_positions("EUC-JISX0213", &kept);
    ASSERT_TRUE(write_file(work + "/text", text));
    ASSERT_TRUE(write_file(work + "/japanese", japanese));

    std::string run_prefix;
    for (const std::string &e : program_env()) run_prefix += sh_quote(e) + " ";
    run_prefix = run_prefix.empty() ? "" : "env " + run_prefix;
    const std::string iconv_prog = sh_quote(env_or_empty("QEB_ICONV_PROGRAM"));
    const std::string probe = sh_quote(env_or_empty("QEB_GCONV_PROBE"));
    const std::string w = sh_quote(work);
    const std::string script =
        "set -e\n"
        "mount --bind " +
        sh_quote(copy) + " " + sh_quote(system_dir) +
        "\n"
        // The README's steps.
        "cp " +
        sh_quote(t.gconv + "/gconv-modules") + " " +
        sh_quote(system_dir + "/gconv-modules.d/qeb-iso-2022-jp-2004.conf") +
        "\n"
        "ln -s " +
        sh_quote(t.gconv + "/QEB-ISO-2022-JP-2004.so") + " " + sh_quote(system_dir) +
        "/\n"
        "iconvconfig\n"
        // Conversions that use the cache.
        + run_prefix + iconv_prog + " -f ISO-2022-JP-2004 -t UTF-8 " + w + "/text > " + w +
        "/utf8\n" + run_prefix + iconv_prog + " -f CSISO2022JP2004 -t UTF-16 " + w + "/text > " +
        w + "/utf16\n" + run_prefix + iconv_prog + " -f ISO2022JP2004 -t EUC-JISX0213 " + w +
        "/japanese > " + w + "/euc\n" + run_prefix + probe + " ISO-2022-JP-2004 UTF-16 " + w +
        "/text 1000 7 > " + w + "/probe16\n" + run_prefix + probe + " ISO-2022-JP-2004 UTF-32 " +
        w + "/text 333 5 > " + w + "/probe32\n" + run_prefix + iconv_prog + " -l > " + w +
        "/list\n" + run_prefix + iconv_prog + " -f UTF-8 -t ISO-2022-JP-2004 " + w + "/utf8 > " + w +
        "/encoded\n" + run_prefix + iconv_prog + " -f UTF-16 -t ISO-2022-JP-2004 " + w + "/utf16 > " + w +
        "/encoded16\n"
        "echo done > " +
        w + "/done\n";
    ASSERT_TRUE(write_file(work + "/script", script));
    std::vector<std::string> env = {"GCONV_PATH"};
    // Root gets a mount namespace directly; anyone else through a user namespace.
    std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private"};
    if (geteuid() != 0) argv.insert(argv.begin() + 1, {"--user", "--map-root-user"});
    argv.insert(argv.end(), {"sh", work + "/script"});
    const run_result r = run(argv, "", env);
    ASSERT_EQ(r.status, 0) << "the namespace script failed (unshare needs root, or unprivileged "
                              "user namespaces): "
                           << r.err;
    ASSERT_EQ(read_file(work + "/done"), "done\n") << r.err;

    struct check {
        const char *file;
        const bytes *input;
        const char *target;
    } checks[] = {{"utf8", &text, "UTF-8"},
                  {"utf16", &text, "UTF-16"},
                  {"euc", &japanese, "EUC-JISX0213"},
                  {"probe16", &text, "UTF-16"},
                  {"probe32", &text, "UTF-32"}};
    for (const check &c : checks) {
        const expected_result e = expected(*c.input, c.target);
        ASSERT_TRUE(e.representable) << c.target;
        const bytes got = read_file(work + "/" + c.file);
        EXPECT_TRUE(got == e.out) << c.file << ": " << got.size() << " bytes, expected "
                                  << e.out.size();
    }
    // Encoding through the cache: from UTF-8 in one step, from UTF-16 through INTERNAL.
    const encoder_result enc = encoder_module_convert(expected(text, "UTF-8").out);
    ASSERT_EQ(enc.err, 0) << enc.error;
    EXPECT_TRUE(read_file(work + "/encoded") == enc.out);
    EXPECT_TRUE(read_file(work + "/encoded16") == enc.out);
    const bytes list = read_file(work + "/list");
    EXPECT_NE(list.find("ISO-2022-JP-2004//"), std::string::npos);

    // Nothing reached the machine's own gconv folder.
    EXPECT_TRUE(read_file(system_dir + "/gconv-modules.cache") == real_cache_before);
    EXPECT_FALSE(exists(system_dir + "/QEB-ISO-2022-JP-2004.so"));
    EXPECT_FALSE(exists(system_dir + "/gconv-modules.d/qeb-iso-2022-jp-2004.conf"));
    EXPECT_TRUE(exists(copy + "/gconv-modules.d/qeb-iso-2022-jp-2004.conf"));
}

}  // namespace
