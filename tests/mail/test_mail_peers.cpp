// SPDX-License-Identifier: MIT
// The peers' own test data (peers/, each folder with its licence) through the
// mail decoders: each file gives its UTF-8 twin, glibc's whole file with its
// JIS X 0201 katakana lines, but at the cells where the family's table
// differs, which are listed.
#include "mail_support.h"

using namespace qeb_mail_test;

namespace {

struct peer_file {
    const char *source, *twin;
    std::initializer_list<const char *> differ_at;
};

const peer_file FILES[] = {
    {"glibc/ISO-2022-JP-3", "glibc/ISO-2022-JP-3..UTF8", {"1-1-29", "1-2-15", "1-2-16", "1-2-17"}},
    {"libiconv/ISO-2022-JP-3-snippet", "libiconv/ISO-2022-JP-3-snippet.UTF-8", {"1-1-29", "1-2-15", "1-2-16", "1-2-17"}},
    {"libiconv/ISO-2022-JP-snippet", "libiconv/ISO-2022-JP-snippet.UTF-8", {}},
    {"cpython/iso2022_jp.txt", "cpython/iso2022_jp-utf8.txt", {}},
};

TEST(MailPeerData, EachFileDecodesToItsTwinButAtTheListedCells) {
    for (const peer_file &f : FILES) {
        SCOPED_TRACE(f.source);
        bytes in, twin;
        if (!source_file(std::string("tests/mail/peers/") + f.source, &in) ||
            !source_file(std::string("tests/mail/peers/") + f.twin, &twin))
            continue;
        for (unicode_form form : BOTH_FORMS) {
            SCOPED_TRACE(form_name(form));
            EXPECT_EQ(differences(decoded(form, in), from_utf8(twin), f.differ_at), "");
        }
    }
}

}  // namespace
