// SPDX-License-Identifier: MIT
// The ISO-2022-JP parts of the messages in Python's email tests, and messages
// its email package writes and reads back (mail_parts.py, run with
// /usr/bin/python3 at test time): each decodes as the email package decodes
// it; where the package's codec gives up (JIS X 0201 katakana, JIS X 0212 and
// the like, which mail programs write), to the text the part was made from.
#include <stdio.h>

#include <vector>

#include "mail_support.h"

using namespace qeb_mail_test;

namespace {

struct part {
    std::string how;  // "email" or "further"
    bytes raw;
    text decoded;
};

bytes unhex(const std::string &h) {
    bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return b;
}

std::vector<part> mail_parts() {
    std::vector<part> parts;
    const char *dir = std::getenv("QEB_SOURCE_DIR");
    if (dir == nullptr || *dir == 0) {
        ADD_FAILURE() << "QEB_SOURCE_DIR is not set: run the test through ctest";
        return parts;
    }
    const std::string command = std::string("/usr/bin/python3 '") + dir + "/tests/mail/mail_parts.py'";
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return parts;
    }
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    if (status != 0) {
        ADD_FAILURE() << command << " failed (status " << status
                      << "); it reads Python's email tests, from the package libpython3.11-testsuite";
        return parts;
    }
    std::istringstream lines(out);
    std::string how, raw, decoded;
    while (lines >> how >> raw >> decoded) parts.push_back({how, unhex(raw), from_utf8(unhex(decoded))});
    return parts;
}

TEST(MailMessages, EachPartDecodesAsTheEmailPackageDecodesItAndFurther) {
    const std::vector<part> parts = mail_parts();
    size_t email = 0, further = 0;
    for (const part &p : parts) {
        SCOPED_TRACE(p.how + " " + hex(p.raw));
        (p.how == "email" ? email : further) += 1;
        for (unicode_form form : BOTH_FORMS) {
            SCOPED_TRACE(form_name(form));
            EXPECT_EQ(differences(decoded(form, p.raw), p.decoded, {}), "");
        }
    }
    EXPECT_GE(email, 5u) << "too few parts the email package decodes";
    EXPECT_GE(further, 3u) << "too few parts it cannot decode";
}

}  // namespace
