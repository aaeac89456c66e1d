// SPDX-License-Identifier: MIT
// The loader: finds the module by bare name or path, checks its interface
// version, resolves its entry points and names whatever is missing.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "loader.h"

namespace {

// Uses EXPECT because ASSERT cannot return from a function with a value. With the variable unset
// the caller goes on with an empty path, and the failure is already recorded.
std::string built_module() {
    const char *p = getenv("QEB_MODULE_PATH");
    EXPECT_NE(p, nullptr) << "QEB_MODULE_PATH is not set";
    return p ? p : "";
}

// Resolves links and dots so that two spellings of one file compare equal. On failure the text
// starts with '(' and so never equals a resolved path, which is absolute.
std::string real(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : "(unresolvable " + path + ")";
}

// "/b/modules/m.so" gives "/b/modules". A path without a slash comes back whole, because rfind
// then returns npos.
std::string dir_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

// Closes the module on every way out of a test, an early ASSERT return included. The members start
// uninitialised, so each Loaded must go through an open call before it leaves scope. The close
// also runs after a refused load.
struct Loaded {
    qeb_module m;
    char err[8192];
    qeb_load_status st;
    ~Loaded() { qeb_module_close(&m); }
};

// Both sides are resolved first, so links or dots in either path do not matter.
TEST(Loader, DefaultDirectoryOfABuildTreeBinaryIsTheBuildsModuleDirectory) {
    EXPECT_EQ(real(qeb_module_default_dir()), real(dir_of(built_module())));
}

// Passing nullptr as the directory leaves the choice to the loader. The path check at the end
// proves that it picked the module just built and not another of the same name.
TEST(Loader, BareDefaultNameLoadsTheBuiltModuleWithEveryEntryPoint) {
    Loaded l;
    l.st = qeb_module_open_name(&l.m, QEB_DEFAULT_MODULE_NAME, nullptr, l.err, sizeof l.err);
    ASSERT_EQ(l.st, QEB_LOAD_OK) << l.err;
    EXPECT_EQ(l.m.version, 1);
    EXPECT_NE(l.m.handle, nullptr);
    EXPECT_NE(l.m.open_attr, nullptr);
    EXPECT_NE(l.m.iconv, nullptr);
    EXPECT_NE(l.m.iconvctl, nullptr);
    EXPECT_NE(l.m.close, nullptr);
    EXPECT_NE(l.m.iconvstr, nullptr);
    EXPECT_EQ(real(l.m.path), real(built_module()));
}

// Calls through the resolved pointers, which shows that each is bound to the right function and
// not merely non-null.
TEST(Loader, ResolvedEntryPointsConvert) {
    Loaded l;
    l.st = qeb_module_open_path(&l.m, built_module().c_str(), l.err, sizeof l.err);
    ASSERT_EQ(l.st, QEB_LOAD_OK) << l.err;

    auto *cd = static_cast<icv_descriptor *>(l.m.open_attr(ICV_NONIDENT_OMIT, nullptr));
    ASSERT_NE(cd, ICV_FAILED_OPEN);
    int32_t word = 0;
    // The behaviour word given at open comes back as the return value.
    EXPECT_EQ(l.m.iconvctl(cd, ICVCTL_GET_BEHAVIOR, &word), ICV_NONIDENT_OMIT);
    // ESC $ B, the pair 30 21, ESC ( B and 'A': nine bytes without the terminating zero.
    const char in[] = "\x1b$B0!\x1b(BA";
    const char *ip = in;
    size_t left = sizeof in - 1;
    char out[16];
    char *op = out;
    size_t room = sizeof out;
    EXPECT_EQ(l.m.iconv(cd, &ip, &left, &op, &room), 0u);
    // FF FE is the byte order mark, 9C 4E is U+4E9C in little-endian order and 41 00 is 'A'. The
    // explicit length 6 keeps the last zero byte, where a plain C string would end.
    EXPECT_EQ(std::string(out, op), std::string("\xff\xfe\x9c\x4e\x41\x00", 6));
    l.m.close(cd);

    // The one-shot call takes both lengths by pointer and leaves in them what remains: no input,
    // and 16 - 6 = 10 bytes of room.
    size_t inlen = sizeof in - 1, outlen = sizeof out;
    EXPECT_EQ(l.m.iconvstr(in, &inlen, out, &outlen, 0), 0u);
    EXPECT_EQ(inlen, 0u);
    EXPECT_EQ(outlen, sizeof out - 6);
}

TEST(Loader, NamesThatCouldLeaveTheModuleDirectoryAreRefused) {
    // "a..b.so" names no parent directory but is refused as well, since the rule forbids ".."
    // anywhere in the name.
    const char *bad[] = {"", "..", "../" QEB_DEFAULT_MODULE_NAME, "modules/" QEB_DEFAULT_MODULE_NAME,
                         "/etc/passwd", "./" QEB_DEFAULT_MODULE_NAME, "a..b.so", "x/"};
    for (const char *name : bad) {
        EXPECT_FALSE(qeb_module_name_ok(name)) << name;
        Loaded l;
        // The directory holds the real module, so only the name check can refuse.
        l.st = qeb_module_open_name(&l.m, name, dir_of(built_module()).c_str(), l.err, sizeof l.err);
        EXPECT_EQ(l.st, QEB_LOAD_BAD_NAME) << name;
        EXPECT_EQ(l.m.handle, nullptr) << name;
        EXPECT_NE(std::string(l.err).find("no '/', no '..'"), std::string::npos) << l.err;
    }
    EXPECT_TRUE(qeb_module_name_ok(QEB_DEFAULT_MODULE_NAME));
    // A single leading dot breaks neither rule, so hidden files stay allowed.
    EXPECT_TRUE(qeb_module_name_ok(".hidden.so"));
}

TEST(Loader, MissingFileIsReportedWithItsPath) {
    Loaded l;
    // The message must hold the directory joined to the name, not just the name the caller gave.
    l.st = qeb_module_open_name(&l.m, "no-such-module.so", QEB_FAKE_DIR, l.err, sizeof l.err);
    EXPECT_EQ(l.st, QEB_LOAD_NOT_FOUND);
    EXPECT_NE(std::string(l.err).find(QEB_FAKE_DIR "/no-such-module.so"), std::string::npos) << l.err;

    Loaded p;
    p.st = qeb_module_open_path(&p.m, "/nonexistent-dir/x.so", p.err, sizeof p.err);
    EXPECT_EQ(p.st, QEB_LOAD_NOT_FOUND);
    EXPECT_NE(std::string(p.err).find("/nonexistent-dir/x.so"), std::string::npos) << p.err;
}

// Modules the loader must refuse, and what its message must say about each.
TEST(Loader, RefusedModulesAreReportedWithTheReason) {
    // Both `says` and `also` must appear in the message. The ';' after a version number keeps 2
    // from matching the start of a longer number such as 20.
    struct Case {
        const char *file;
        qeb_load_status status;
        const char *says;
        const char *also;
    } cases[] = {
        {"fake-no-version.so", QEB_LOAD_NO_SYMBOL, "lacks the symbol _lib_version", "fake-no-version.so"},
        {"fake-no-open-attr.so", QEB_LOAD_NO_SYMBOL, "lacks the symbol _icv_open_attr", "fake-no-open-attr.so"},
        {"fake-no-iconvctl.so", QEB_LOAD_NO_SYMBOL, "lacks the symbol _icv_iconvctl", "fake-no-iconvctl.so"},
        {"fake-version-2.so", QEB_LOAD_BAD_VERSION, "interface version 2;", "only version 1"},
        {"fake-version-0.so", QEB_LOAD_BAD_VERSION, "interface version 0;", "only version 1"},
    };
    for (const Case &c : cases) {
        Loaded l;
        l.st = qeb_module_open_name(&l.m, c.file, QEB_FAKE_DIR, l.err, sizeof l.err);
        EXPECT_EQ(l.st, c.status) << c.file;
        EXPECT_NE(std::string(l.err).find(c.says), std::string::npos) << l.err;
        EXPECT_NE(std::string(l.err).find(c.also), std::string::npos) << l.err;
        // A refused module must leave no handle for the caller to use.
        EXPECT_EQ(l.m.handle, nullptr) << c.file;
    }
}

// A module without this symbol still loads, so callers must test iconvstr for null before they
// call it.
TEST(Loader, OneShotEntryPointIsOptional) {
    Loaded l;
    l.st = qeb_module_open_name(&l.m, "fake-no-iconvstr.so", QEB_FAKE_DIR, l.err, sizeof l.err);
    ASSERT_EQ(l.st, QEB_LOAD_OK) << l.err;
    EXPECT_EQ(l.m.iconvstr, nullptr);
    EXPECT_NE(l.m.iconv, nullptr);
}

// The file exists but dlopen rejects it, which has a status of its own, apart from a missing file.
TEST(Loader, FileThatIsNoSharedObjectIsReportedWithItsPath) {
    char dir[] = "/tmp/qeb-loader-XXXXXX";
    // mkdtemp writes the final name into the array, so dir must be writable and not a string
    // literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/garbage.so";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("not an ELF file\n", f);
    fclose(f);
    Loaded l;
    l.st = qeb_module_open_path(&l.m, path.c_str(), l.err, sizeof l.err);
    EXPECT_EQ(l.st, QEB_LOAD_DLOPEN);
    EXPECT_NE(std::string(l.err).find(path), std::string::npos) << l.err;
    // The directory does exist, yet it is reported as not found and never reaches the dlopen
    // status.
    Loaded d;
    d.st = qeb_module_open_path(&d.m, dir, d.err, sizeof d.err);
    EXPECT_EQ(d.st, QEB_LOAD_NOT_FOUND) << "a directory is not a module";
    // The file goes first because rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

// dlopen looks up a name without a slash in the library search path. The "./" in the stored path
// shows that the loader turns such a name into a relative path, which skips that search.
TEST(Loader, PathWithoutSlashIsTakenFromTheCurrentDirectoryNotSearched) {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(QEB_FAKE_DIR), 0);
    Loaded here;
    here.st = qeb_module_open_path(&here.m, "fake-no-iconvstr.so", here.err, sizeof here.err);
    EXPECT_EQ(here.st, QEB_LOAD_OK) << here.err;
    EXPECT_STREQ(here.m.path, "./fake-no-iconvstr.so");
    // The same name must now fail, since "/" is the current directory and holds no such file.
    ASSERT_EQ(chdir("/"), 0);
    Loaded elsewhere;
    elsewhere.st = qeb_module_open_path(&elsewhere.m, "fake-no-iconvstr.so", elsewhere.err, sizeof elsewhere.err);
    EXPECT_EQ(elsewhere.st, QEB_LOAD_NOT_FOUND) << elsewhere.err;
    // The working directory belongs to the whole process, so it is put back for the tests that
    // follow.
    ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
