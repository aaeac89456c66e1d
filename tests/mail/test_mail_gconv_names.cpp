// SPDX-License-Identifier: MIT
// The bridge to the C library's iconv registers no charset of the mail
// decoders: every name its gconv-modules file declares is ISO-2022-JP-2004's
// (or one of the library's Unicode names and INTERNAL), so ISO-2022-JP and
// its variants stay the C library's own converters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

TEST(MailGconvNames, TheBridgeDeclaresNoIso2022JpNameButIso2022Jp2004s) {
    const char *build = std::getenv("QEB_BINARY_DIR");
    ASSERT_TRUE(build && *build) << "QEB_BINARY_DIR is not set: run the test through ctest";
    const std::string path = std::string(build) + "/gconv/gconv-modules";
    std::ifstream f(path);
    ASSERT_TRUE(f) << "missing " << path << " (the bridge's configuration)";
    const std::set<std::string> ours = {"ISO-2022-JP-2004//", "ISO2022JP2004//", "CSISO2022JP2004//"};
    const std::set<std::string> libraries = {"INTERNAL", "ISO-10646/UTF8/", "UTF-16//", "UTF-16LE//"};
    std::string line;
    int declared = 0;
    while (std::getline(f, line)) {
        std::istringstream words(line);
        std::string kind, from, to;
        if (!(words >> kind) || kind[0] == '#') continue;
        ASSERT_TRUE(words >> from >> to) << line;
        for (const std::string &name : {from, to}) {
            std::string upper;
            for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_TRUE(ours.count(upper) || libraries.count(upper)) << "the bridge declares " << name << ": " << line;
        }
        ++declared;
    }
    EXPECT_GT(declared, 0) << path << " declares nothing";
}

}  // namespace
