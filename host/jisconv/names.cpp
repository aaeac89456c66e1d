// SPDX-License-Identifier: MIT
#include "jisconv/names.h"

#include <cstdio>

#include "jisconv/messages.h"
#include "jisconv/modules.h"

namespace jisconv {

namespace {

// Maps the encoding names users and mail headers give to an Encoding, through the single table
// kNames. parse_encoding_name serves the command line: it strips the iconv suffixes, looks up the
// rest and reports what it cannot accept as a usage error. jis_charset does the same lookup for
// MIME charsets but answers false instead of raising an error. print_names lists the table as it
// stands, so a row added there reaches all three.
struct Name {
    std::string_view name;
    Encoding encoding;
    bool from, to;  // the sides it may stand on; neither: refused, what says why
    std::string_view what;
};

constexpr std::string_view kMicrosoft = "refused: Microsoft's ISO-2022-JP, which the mail decoder would misread";
// The longer wording for the error message; kMicrosoft is the one shown by --list.
constexpr std::string_view kMicrosoftWhy =
    "its rows 89 to 92 hold IBM extensions and some of its cells map otherwise than JIS X 0213, so the "
    "ISO-2022-JP decoder would misread them silently";

// Names must be stored in capitals, since matches raises only the given text. The flags speak for
// the name alone: UTF-32 may stand on either side here, and reading it is refused later by
// role_for, which knows the pairs.
constexpr Name kNames[] = {
    {"ISO-2022-JP-2004", Encoding::Iso2022jp2004, true, true,
     "ASCII, JIS X 0208 and both planes of JIS X 0213:2004; read strictly, written canonical"},
    {"CSISO2022JP2004", Encoding::Iso2022jp2004, true, true, "the same as ISO-2022-JP-2004"},
    {"ISO-2022-JP", Encoding::Iso2022jp, true, true,
     "-f: every variant mail holds (the mail decoder); -t: RFC 1468, ASCII and JIS X 0208 only"},
    {"CSISO2022JP", Encoding::Iso2022jp, true, true, "the same as ISO-2022-JP"},
    {"ISO-2022-JP-1", Encoding::Iso2022jp, true, false, "-f only: read as ISO-2022-JP, JIS X 0212 included"},
    {"ISO-2022-JP-2", Encoding::Iso2022jp, true, false,
     "-f only: read as ISO-2022-JP, GB 2312, KS X 1001, ISO 8859-1 and -7 included"},
    {"CSISO2022JP2", Encoding::Iso2022jp, true, false, "the same as ISO-2022-JP-2"},
    {"ISO-2022-JP-3", Encoding::Iso2022jp, true, false, "-f only: read as ISO-2022-JP, JIS X 0213 included"},
    {"UTF-8", Encoding::Utf8, true, true, "Unicode; a leading EF BB BF is dropped, none is written"},
    {"UTF-16", Encoding::Utf16, true, true,
     "-f: a leading mark gives the byte order, big-endian without; -t: little-endian after FF FE"},
    {"UTF-16LE", Encoding::Utf16LE, true, true, "little-endian, no byte-order mark written"},
    {"UTF-16BE", Encoding::Utf16BE, true, true, "big-endian, no byte-order mark written"},
    {"UTF-32", Encoding::Utf32, true, true, "-t only: little-endian after FF FE 00 00"},
    {"UTF-32LE", Encoding::Utf32LE, true, true, "-t only: little-endian, no byte-order mark"},
    {"UTF-32BE", Encoding::Utf32BE, true, true, "-t only: big-endian, no byte-order mark"},
    {"CP50220", Encoding::Iso2022jp, false, false, kMicrosoft},
    {"CP50221", Encoding::Iso2022jp, false, false, kMicrosoft},
    {"CP50222", Encoding::Iso2022jp, false, false, kMicrosoft},
};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Case-insensitive; the hyphens of name may be left out.
bool matches(std::string_view given, std::string_view name, bool hyphens)
{
    // The hyphens go all together or not at all: ISO2022JP fits ISO-2022-JP, but ISO2022-JP fits
    // neither way, because its hyphen meets the J.
    size_t i = 0;
    for (char c : name) {
        if (c == '-' && !hyphens) continue;
        if (i == given.size() || upper(given[i]) != c) return false;
        i++;
    }
    // Text left over is a mismatch, which keeps ISO-2022-JP-2004 from passing for ISO-2022-JP-2.
    return i == given.size();
}

const Name *find(std::string_view given)
{
    for (const Name &n : kNames)
        if (matches(given, n.name, true) || matches(given, n.name, false)) return &n;
    return nullptr;
}

}  // namespace

NamedEncoding parse_encoding_name(std::string_view given, bool to)
{
    NamedEncoding e;
    size_t cut = given.find("//");
    std::string_view base = given.substr(0, cut);
    // iconv(1)'s suffixes, in any order: NAME//TRANSLIT//IGNORE.
    for (size_t at = cut; at != std::string_view::npos;) {
        // For UTF-8//TRANSLIT//IGNORE, at is 5 and next is 15, so the suffix is the 8 characters
        // from 7, TRANSLIT. An empty suffix, as in UTF-8//, is accepted and sets nothing.
        size_t next = given.find("//", at + 2);
        std::string_view suffix = given.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
        if (matches(suffix, "IGNORE", true))
            e.ignore = true;
        else if (matches(suffix, "TRANSLIT", true))
            e.translit = true;
        else if (!suffix.empty())
            usage_error("unknown suffix " + quoted("//" + std::string(suffix)) + " in " + quoted(given) +
                        " (jisconv takes //IGNORE and //TRANSLIT)");
        at = next;
    }
    const Name *n = find(base);
    std::string side = to ? "to " : "from ";
    if (n == nullptr)
        usage_error("cannot convert " + side + quoted(base) + " (the pairs that work: " + pairs_that_work() +
                    "; --list names them)");
    if (!n->from && !n->to) usage_error("cannot convert " + side + std::string(n->name) + ": " + std::string(kMicrosoftWhy));
    if (!(to ? n->to : n->from))
        usage_error("cannot convert " + side + std::string(n->name) + " (" + std::string(n->what) + ")");
    e.encoding = n->encoding;
    // The table's spelling, so utf8 comes out as UTF-8.
    e.name = n->name;
    return e;
}

bool jis_charset(std::string_view charset, Encoding &e)
{
    const Name *n = find(charset);
    // The from test is what turns away the CP5022x rows, whose encoding is Iso2022jp as well; e
    // stays untouched on false.
    if (n == nullptr || !is_jis(n->encoding) || !n->from) return false;
    e = n->encoding;
    return true;
}

void print_names()
{
    // The views are printed by length, not up to a NUL; the longest name has 16 characters and
    // fits the column of 17.
    for (const Name &n : kNames)
        std::printf("%-17.*s %.*s\n", static_cast<int>(n.name.size()), n.name.data(), static_cast<int>(n.what.size()),
                    n.what.data());
}

}  // namespace jisconv
