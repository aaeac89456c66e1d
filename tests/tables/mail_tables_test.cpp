// SPDX-License-Identifier: MIT
// Every cell of the mail decoder's tables against the C library's converters,
// the independent reference (the tables come from Python's codecs), and JIS X
// 0208's cells against the C library's ISO-2022-JP and the JIS X 0213 table.
#include <errno.h>
#include <iconv.h>
#include <stdint.h>
#include <string.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iso2022jp/mail_tables.h"
#include "iso2022jp2004/tables.h"

namespace {

// One string through a fresh state of the C library's decoder to UTF-32LE.
struct libc_decoder {
    iconv_t cd;
    std::string charset;
    explicit libc_decoder(const char *from) : cd(iconv_open("UTF-32LE", from)), charset(from) {}
    ~libc_decoder() {
        if (ok()) iconv_close(cd);
    }
    libc_decoder(const libc_decoder &) = delete;
    libc_decoder &operator=(const libc_decoder &) = delete;
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
    std::string missing() const {
        return "the C library has no " + charset + " to UTF-32LE converter (the libc6 gconv modules are missing)";
    }
    // The code points, or false when the C library rejects the input (EILSEQ);
    // any other error lands in *failure.
    bool decode(const std::string &in, std::u32string *out, std::string *failure) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        std::string copy = in;
        char *ip = &copy[0];
        size_t il = copy.size();
        char buf[64];
        char *op = buf;
        size_t ol = sizeof buf;
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) ||
            iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) {
            if (errno != EILSEQ) *failure = charset + ": " + strerror(errno);
            return false;
        }
        out->clear();
        for (const char *p = buf; p + 4 <= op; p += 4) {
            uint32_t cp;
            memcpy(&cp, p, 4);
            out->push_back(static_cast<char32_t>(cp));
        }
        return true;
    }
};

std::string u(char32_t cp) {
    char s[16];
    snprintf(s, sizeof s, "U+%04X", static_cast<unsigned>(cp));
    return s;
}

std::string code_points(const std::u32string &s) {
    std::string r;
    for (char32_t cp : s) r += (r.empty() ? "" : " ") + u(cp);
    return r.empty() ? "nothing" : r;
}

std::string cell_name(int row, int col) { return std::to_string(row) + "-" + std::to_string(col); }

std::string pair(const char *esc, int row, int col) {
    return std::string(esc) + static_cast<char>(0x20 + row) + static_cast<char>(0x20 + col) + "\x1b(B";
}

// A cell as the EUC form of its set writes it (prefix, then the pair with bit 7 set).
std::string euc_pair(const char *prefix, int row, int col) {
    return std::string(prefix) + static_cast<char>(0xA0 + row) + static_cast<char>(0xA0 + col);
}

// How one C library converter writes a cell of a set.
struct reference {
    const char *charset, *prefix;
    bool euc;
    std::string cell(int row, int col) const { return euc ? euc_pair(prefix, row, col) : pair(prefix, row, col); }
};

std::string join(const std::vector<std::string> &v) {
    std::string s;
    for (size_t i = 0; i < v.size() && i < 40; ++i) s += "  " + v[i] + "\n";
    if (v.size() > 40) s += "  ... " + std::to_string(v.size() - 40) + " more\n";
    return s;
}

// Each set after its escape sequence in ISO-2022-JP-2, as mail has it, and in
// its EUC form.
struct set_case {
    const char *name;
    const uint16_t *cells;
    reference refs[2];
};
const set_case kSets[] = {
    {"JISX0212", qeb::mail_jisx0212_cells, {{"ISO-2022-JP-2", "\x1b$(D", false}, {"EUC-JP", "\x8f", true}}},
    {"GB2312", qeb::mail_gb2312_cells, {{"ISO-2022-JP-2", "\x1b$A", false}, {"GB2312", "", true}}},
    {"KSX1001", qeb::mail_ksx1001_cells, {{"ISO-2022-JP-2", "\x1b$(C", false}, {"EUC-KR", "", true}}},
};

// The cells where Python's codecs, which the tables are generated from, and
// the C library decode differently, and the value the table keeps (0: an
// empty cell). The generator checks the codec's side.
const struct disagreement {
    const uint16_t *cells;
    int row, col;
    char32_t libc, codec, kept;
    const char *why;
} kDisagreements[] = {
    // Mail holds this tilde from encoders that write U+FF5E there (as the C
    // library's does); decoded as U+007E it would turn into ASCII's ~ and go
    // back out as ASCII. Plane 1's tilde (1-2-18) is U+FF5E too.
    {qeb::mail_jisx0212_cells, 2, 23, 0xFF5E, 0x007E, 0xFF5E, "JIS X 0212 tilde"},
    // The postal code mark of KS X 1001's 2002 edition, which the codec's table
    // predates; text from current systems may hold it, and an empty cell only
    // turns it into a failure.
    {qeb::mail_ksx1001_cells, 2, 72, 0x327E, 0, 0x327E, "KS X 1001 postal code mark"},
};

class MailSet : public testing::TestWithParam<set_case> {};

TEST_P(MailSet, EveryCellIsWhatTheCLibraryDecodesButTheListedDisagreements) {
    const set_case &s = GetParam();
    for (const reference &r : s.refs) {
        libc_decoder libc(r.charset);
        ASSERT_TRUE(libc.ok()) << libc.missing();
        std::vector<std::string> problems;
        for (int row = 1; row <= 94; ++row)
            for (int col = 1; col <= 94; ++col) {
                const std::string name = std::string(s.name) + " " + cell_name(row, col);
                std::u32string ref;
                std::string failure;
                const bool accepted = libc.decode(r.cell(row, col), &ref, &failure);
                if (!failure.empty()) {
                    problems.push_back(name + ": " + failure);
                    continue;
                }
                if (accepted && ref.size() != 1) {
                    problems.push_back(name + ": the C library gives " + code_points(ref));
                    continue;
                }
                char32_t want = accepted ? ref[0] : 0;
                for (const disagreement &d : kDisagreements)
                    if (d.cells == s.cells && d.row == row && d.col == col) {
                        if (want != d.libc)
                            problems.push_back(name + " (" + d.why + "): the C library gives " +
                                               (accepted ? u(want) : "nothing") + ", listed as " + u(d.libc));
                        want = d.kept;
                    }
                const char32_t have = s.cells[(row - 1) * 94 + (col - 1)];
                if (have != want)
                    problems.push_back(name + ": table " + (have ? u(have) : "empty") + ", expected " +
                                       (want ? u(want) : "empty"));
            }
        EXPECT_TRUE(problems.empty()) << problems.size() << " cells differ from " << r.charset << ":\n"
                                      << join(problems);
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, MailSet, testing::ValuesIn(kSets),
                         [](const testing::TestParamInfo<set_case> &i) { return std::string(i.param.name); });

// ESC . F designates the upper half to G2 and ESC N shifts one byte there, so
// ISO-2022-JP-2 is a second reference beside the plain charset.
TEST(MailIso8859_7, EveryHighByteIsWhatTheCLibraryDecodes) {
    const struct {
        const char *charset, *prefix;
        int offset;
    } refs[] = {{"ISO-8859-7", "", 0}, {"ISO-2022-JP-2", "\x1b.F\x1bN", -0x80}};
    for (const auto &r : refs) {
        libc_decoder libc(r.charset);
        ASSERT_TRUE(libc.ok()) << libc.missing();
        std::vector<std::string> problems;
        for (int byte = 0xA0; byte <= 0xFF; ++byte) {
            std::u32string ref;
            std::string failure;
            const bool accepted =
                libc.decode(std::string(r.prefix) + static_cast<char>(byte + r.offset), &ref, &failure);
            char name[32];
            snprintf(name, sizeof name, "0x%02X", static_cast<unsigned>(byte));
            const char32_t have = qeb::mail_iso8859_7_high[byte - 0xA0];
            if (!failure.empty()) problems.push_back(name + (": " + failure));
            else if (accepted ? ref != std::u32string(1, have) || have == 0 : have != 0)
                problems.push_back(name + (": table " + (have ? u(have) : "empty") + ", C library ") +
                                   (accepted ? code_points(ref) : "rejects it"));
        }
        EXPECT_TRUE(problems.empty()) << "against " << r.charset << ":\n" << join(problems);
    }
}

TEST(MailJisx0208, PresentCellsAreExactlyTheOnesTheCLibrarysIso2022JpDecodes) {
    libc_decoder libc("ISO-2022-JP");
    ASSERT_TRUE(libc.ok()) << libc.missing();
    std::vector<std::string> problems;
    for (int row = 1; row <= 94; ++row)
        for (int col = 1; col <= 94; ++col) {
            std::u32string ref;
            std::string failure;
            const bool accepted = libc.decode(pair("\x1b$B", row, col), &ref, &failure);
            const unsigned present = qeb::mail_jisx0208_cell_present[(row - 1) * 94 + (col - 1)];
            if (!failure.empty()) problems.push_back(cell_name(row, col) + ": " + failure);
            else if (present > 1 || accepted != (present == 1))
                problems.push_back(cell_name(row, col) + ": marked " + std::to_string(present) + ", C library " +
                                   (accepted ? code_points(ref) : "rejects it"));
        }
    EXPECT_TRUE(problems.empty()) << problems.size() << " cells differ:\n" << join(problems);
}

// A JIS X 0208 cell means what plane 1 gives it, or what its alias says: an
// encoder writing nothing but JIS X 0208 takes the plane-1 table's inverse
// and the aliases.
TEST(MailJisx0208, AliasesAreExactlyTheCellsWhereTheCLibraryDiffersFromPlane1) {
    libc_decoder libc("ISO-2022-JP");
    ASSERT_TRUE(libc.ok()) << libc.missing();
    std::vector<std::string> problems;
    const auto alias_of = [](int row, int col) -> const qeb::mail_jisx0208_alias * {
        for (unsigned i = 0; i < qeb::mail_jisx0208_alias_count; ++i)
            if (qeb::mail_jisx0208_aliases[i].row == row && qeb::mail_jisx0208_aliases[i].col == col)
                return &qeb::mail_jisx0208_aliases[i];
        return nullptr;
    };
    for (int row = 1; row <= 94; ++row)
        for (int col = 1; col <= 94; ++col) {
            std::u32string ref;
            std::string failure;
            const bool accepted = libc.decode(pair("\x1b$B", row, col), &ref, &failure);
            const qeb::mail_jisx0208_alias *a = alias_of(row, col);
            const char32_t plane1 = _qeb_tbl_jisx0208_to_ucs2[(row - 1) * 94 + (col - 1)];
            const std::string name = cell_name(row, col);
            if (!failure.empty()) problems.push_back(name + ": " + failure);
            else if (!accepted) {
                if (a) problems.push_back(name + ": an alias for a cell the C library rejects");
            } else if (ref.size() != 1) problems.push_back(name + ": the C library gives " + code_points(ref));
            else if (a ? a->ucs != ref[0] || a->ucs == plane1 : ref[0] != plane1)
                problems.push_back(name + ": C library " + u(ref[0]) + ", plane 1 " + u(plane1) +
                                   (a ? ", alias " + u(a->ucs) : ", no alias"));
        }
    for (unsigned i = 1; i < qeb::mail_jisx0208_alias_count; ++i)
        if (qeb::mail_jisx0208_aliases[i - 1].ucs >= qeb::mail_jisx0208_aliases[i].ucs)
            problems.push_back("aliases not strictly ascending at " + u(qeb::mail_jisx0208_aliases[i].ucs));
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems:\n" << join(problems);
}

}  // namespace
