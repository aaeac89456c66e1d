// SPDX-License-Identifier: MIT
// Text written by the peers' encoders, built from every character each one
// takes, decodes back to its source through the mail decoders: CPython's
// ISO-2022-JP codecs (run with /usr/bin/python3 at test time) and the C
// library's (iconv(3)). Where the family's table gives a cell another
// character than the encoder read (listed by cell), the table's.
#include <iconv.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "mail_support.h"
#include "support/libc_iconv.h"

using namespace qeb_mail_test;

namespace {

// Every character a converter takes, 40 to a line; ESC, SO and SI are bytes
// of the encoding, not characters.
text lines_of(const std::vector<char32_t> &repertoire) {
    text t;
    for (size_t i = 0; i < repertoire.size(); ++i) {
        if (i != 0 && i % 40 == 0) t += U'\n';
        t += repertoire[i];
    }
    return t;
}

bool encoding_byte(char32_t c) { return c == 0x1B || c == 0x0E || c == 0x0F; }

// A folder of the build tree's for this test's files, removed at the end.
struct scratch {
    std::string dir;
    scratch() {
        const char *build = std::getenv("QEB_BINARY_DIR");
        std::string pattern = std::string(build && *build ? build : ".") + "/mail-encoders-XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) dir = pattern;
    }
    ~scratch() {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
};

// CPython's encoder `codec`: the source text (UTF-8) and what the codec makes of it.
bool python_encoded(const std::string &codec, const std::string &dir, bytes *source, bytes *encoded) {
    const std::string script =
        "import sys\n"
        "codec, top, src, enc = sys.argv[1], int(sys.argv[2], 16), sys.argv[3], sys.argv[4]\n"
        "rep = []\n"
        "for cp in range(top):\n"
        "    if 0xD800 <= cp < 0xE000 or cp in (0x0E, 0x0F, 0x1B): continue\n"
        "    try: chr(cp).encode(codec)\n"
        "    except UnicodeError: continue\n"
        "    rep.append(chr(cp))\n"
        "text = '\\n'.join(''.join(rep[i:i + 40]) for i in range(0, len(rep), 40))\n"
        "open(src, 'wb').write(text.encode('utf-8'))\n"
        "open(enc, 'wb').write(text.encode(codec))\n";
    const std::string src = dir + "/" + codec + ".txt", enc = dir + "/" + codec + ".jis";
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/usr/bin/python3", "python3", "-c", script.c_str(), codec.c_str(), "30000", src.c_str(), enc.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "/usr/bin/python3 could not encode with " << codec << " (status " << status << ")";
        return false;
    }
    auto slurp = [](const std::string &path, bytes *out) {
        FILE *f = std::fopen(path.c_str(), "rb");
        if (!f) return false;
        char buf[65536];
        size_t n;
        out->clear();
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
        std::fclose(f);
        return true;
    };
    return slurp(src, source) && slurp(enc, encoded);
}

// Every character the C library's converter to `charset` takes, but the C1
// controls: its ISO-2022-JP-2 writes them as ESC N and a C0 byte, outside the
// 96 characters of the G2 set, which the mail decoders hold to (illegal).
std::vector<char32_t> libc_repertoire(const char *charset) {
    std::vector<char32_t> rep;
    iconv_t cd = iconv_open(charset, "UTF-32LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "the C library has no converter to " << charset;
        return rep;
    }
    for (char32_t c = 0; c < 0x30000; ++c) {
        if ((c >= 0xD800 && c < 0xE000) || (c >= 0x80 && c < 0xA0) || encoding_byte(c)) continue;
        unsigned char in[4] = {static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8),
                               static_cast<unsigned char>(c >> 16), 0};
        char out[32];
        char *ip = reinterpret_cast<char *>(in), *op = out;
        size_t il = 4, ol = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1)) rep.push_back(c);
    }
    iconv_close(cd);
    return rep;
}

struct python_codec {
    const char *name;
    std::initializer_list<const char *> differ_at;
};

const python_codec PYTHON_CODECS[] = {
    {"iso2022_jp", {}},
    {"iso2022_jp_1", {}},
    {"iso2022_jp_2", {}},
    {"iso2022_jp_3", {"1-2-15", "1-2-16", "1-2-17", "1-2-54", "1-2-55", "2-93-27"}},
    {"iso2022_jp_ext", {}},
};

TEST(MailEncoders, CPythonsEncodersWholeRepertoiresDecodeBack) {
    scratch s;
    ASSERT_FALSE(s.dir.empty()) << "cannot make a folder in the build tree";
    for (const python_codec &c : PYTHON_CODECS) {
        SCOPED_TRACE(c.name);
        bytes source, encoded;
        if (!python_encoded(c.name, s.dir, &source, &encoded)) continue;
        EXPECT_GT(source.size(), 7000u);
        for (unicode_form form : BOTH_FORMS) {
            SCOPED_TRACE(form_name(form));
            EXPECT_EQ(differences(decoded(form, encoded), from_utf8(source), c.differ_at), "");
        }
    }
}

struct libc_charset {
    const char *name;
    std::initializer_list<const char *> differ_at;
};

const libc_charset LIBC_CHARSETS[] = {
    {"ISO-2022-JP", {"1-1-29"}},
    {"ISO-2022-JP-2", {"1-1-29"}},
    {"ISO-2022-JP-3", {"1-1-29", "1-2-15", "1-2-16", "1-2-17"}},
};

TEST(MailEncoders, TheCLibrarysEncodersWholeRepertoiresDecodeBack) {
    for (const libc_charset &c : LIBC_CHARSETS) {
        SCOPED_TRACE(c.name);
        const text source = lines_of(libc_repertoire(c.name));
        EXPECT_GT(source.size(), 7000u);
        bytes encoded;
        if (!libc_transcode(utf8(source), "UTF-8", c.name, &encoded)) {
            ADD_FAILURE() << "the C library could not encode its own repertoire of " << c.name;
            continue;
        }
        for (unicode_form form : BOTH_FORMS) {
            SCOPED_TRACE(form_name(form));
            EXPECT_EQ(differences(decoded(form, encoded), source, c.differ_at), "");
        }
    }
}

}  // namespace
