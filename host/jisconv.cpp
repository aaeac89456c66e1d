/*
 * jisconv: converts ISO-2022-JP-2004 text to UTF-8, UTF-16 or UTF-32, and
 * UTF-8 or UTF-16 text to ISO-2022-JP-2004, through the conversion module for
 * that direction, streaming in fixed-size chunks like iconv(1).
 *
 * Each file is read a chunk at a time into one buffer: a few bytes of history,
 * the bytes carried over from the last chunk, then the new ones. The module is
 * called on a prefix of that; what it leaves (an incomplete character, EINVAL)
 * is carried. Its output collects in a fixed buffer that is written out after
 * every chunk and whenever the module reports E2BIG. The UTF-8 module's and the
 * encoders' output is written as it is; the UTF-16 module's byte-order mark is
 * dropped from each file's output, -t UTF-16 writes one mark for the whole
 * output and the other UTF-16 and UTF-32 forms are made here from its code units.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <getopt.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "loader.h"

#ifndef JISCONV_VERSION
#define JISCONV_VERSION "unknown"
#endif

namespace {

constexpr int kExitConversion = 1;
constexpr int kExitUsage = 2;

constexpr size_t kDefaultChunk = size_t{64} * 1024;
constexpr size_t kMaxChunk = size_t{64} * 1024 * 1024;
// The largest output of one unit is a hex notation run with its escape replay
// (well under 100 bytes); the output buffer never goes below this.
constexpr size_t kMinOut = 256;
// Bytes before a cut that must hold no ESC (replace bit) and no I/N (restoration),
// and how far back from the end of a chunk a cut may move to find such a place.
// A UTF-16 notation is 12 bytes; the encoders' cut then moves back over up to
// three bytes of an incomplete character, which the window covers too.
constexpr size_t kCutWindow = 16;
constexpr size_t kCutSearch = 4092;
// Carried bytes: a cut moved back plus the incomplete unit behind it.
constexpr size_t kCarryMax = kCutSearch + 16;
constexpr size_t kPacerOut = 4096;
// Bytes past an illegal sequence read ahead to tell whether they are UTF-8.
constexpr size_t kUtf8Longest = 4;
constexpr size_t kTranscodeBuffer = kDefaultChunk + 8;

constexpr const char *kProgram = "jisconv";

// Every name -f and -t take; the Unicode forms come first, in the order of Target.
enum class Encoding { Utf8, Utf16, Utf16LE, Utf16BE, Utf32, Utf32LE, Utf32BE, Iso2022jp2004 };
// The output forms of the decoding direction.
enum class Target { Utf8, Utf16, Utf16LE, Utf16BE, Utf32, Utf32LE, Utf32BE };

// What a module converts. The UTF-16 decoder serves every decoding target (its
// code units are made into the others here); the other modules one pair each.
enum class Role { DecodeToUtf16, DecodeToUtf8, EncodeFromUtf16, EncodeFromUtf8 };

// ---- messages ----

struct UsageError {
    std::string message;
};

[[noreturn]] void usage_error(std::string message) { throw UsageError{std::move(message)}; }

void error_msg(std::string_view message)
{
    std::fprintf(stderr, "%s: %.*s\n", kProgram, static_cast<int>(message.size()), message.data());
}

bool module_fault(std::string_view what)
{
    error_msg("the module produced " + std::string(what) + " (a fault in the module)");
    return false;
}

size_t utf8_sequence_length(const unsigned char *p, size_t n);

// Characters that would break or reorder a message line besides the C0
// controls: C1 controls, the line and paragraph separators, the bidirectional
// marks and controls.
bool breaks_the_line(uint32_t cp)
{
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

/*
 * Every name and value a message prints goes through here. A name stays as it
 * is when it holds only printable UTF-8 and no quote; otherwise (and always
 * when asked, for the values of usage errors) it is written in shell quotes as
 * GNU tools write it, 'a'$'\n''b', each control character and each byte that
 * is not UTF-8 as an escape in $'...'. Pasted into a shell it is the name
 * again, and no name can begin a message line of its own or pass for another.
 */
std::string shell_quoted(std::string_view s, bool always)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    // The length of the unit at p[i]; escape says whether it is written as an escape.
    auto unit = [&](size_t i, bool &escape) -> size_t {
        unsigned char b = p[i];
        escape = b < 0x20 || b == 0x7F;
        if (b < 0x80) return 1;
        size_t n = utf8_sequence_length(p + i, s.size() - i);
        if (n == 0) {
            escape = true;
            return 1;
        }
        uint32_t cp = b & (0x7F >> n);
        for (size_t k = 1; k < n; k++) cp = cp << 6 | (p[i + k] & 0x3F);
        escape = breaks_the_line(cp);
        return n;
    };
    bool plain = !always && !s.empty();
    for (size_t i = 0; plain && i < s.size();) {
        bool escape;
        size_t n = unit(i, escape);
        plain = !escape && p[i] != '\'';
        i += n;
    }
    if (plain) return std::string(s);

    enum class Quote { None, Single, Dollar } quote = Quote::None;
    std::string out;
    auto enter = [&](Quote q) {
        if (quote == q) return;
        if (quote != Quote::None) out += '\'';
        if (q != Quote::None) out += q == Quote::Single ? "'" : "$'";
        quote = q;
    };
    for (size_t i = 0; i < s.size();) {
        bool escape;
        size_t n = unit(i, escape);
        if (p[i] == '\'') {
            enter(Quote::None);
            out += "\\'";
        } else if (!escape) {
            enter(Quote::Single);
            out.append(s.data() + i, n);
        } else {
            enter(Quote::Dollar);
            for (size_t k = 0; k < n; k++) {
                static const char named[] = "abtnvfr";
                unsigned char b = p[i + k];
                out += '\\';
                if (b >= 7 && b <= 13) {
                    out += named[b - 7];
                } else {
                    out += static_cast<char>('0' + (b >> 6));
                    out += static_cast<char>('0' + (b >> 3 & 7));
                    out += static_cast<char>('0' + (b & 7));
                }
            }
        }
        i += n;
    }
    enter(Quote::None);
    return out.empty() ? std::string("''") : out;
}

// A file name in a message.
std::string shown(std::string_view name) { return shell_quoted(name, false); }

// A value of the command line in a usage error, quoted whatever it holds.
std::string quoted(std::string_view s) { return shell_quoted(s, true); }

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// ---- options ----

struct Choice {
    std::string_view name;
    int32_t bits;
};

constexpr Choice kIllegalChoices[] = {{"fail", 0},
                                      {"discard", ICV_ILLEGAL_DISCARD},
                                      {"replace", ICV_REPLACE_INVALID},
                                      {"hex", ICV_ILLEGAL_REPLACE_HEX}};
constexpr Choice kTruncatedChoices[] = {{"fail", 0}, {"replace", ICV_REPLACE_INVALID}};
constexpr Choice kNonidentChoices[] = {{"fail", ICV_NONIDENT_FAIL},
                                       {"replace", 0},
                                       {"discard", ICV_NONIDENT_DISCARD},
                                       {"omit", ICV_NONIDENT_OMIT},
                                       {"hex", ICV_NONIDENT_REPLACE_HEX}};
constexpr Choice kRestoreChoices[] = {{"il", ICV_ILLEGAL_RESTORE_HEX},
                                      {"ni", ICV_NONIDENT_RESTORE_HEX},
                                      {"both", ICV_RESTORE_MASK}};

struct EncodingName {
    std::string_view name;
    Encoding encoding;
};

constexpr EncodingName kEncodingNames[] = {
    {"UTF-8", Encoding::Utf8},       {"UTF8", Encoding::Utf8},         {"UTF-16", Encoding::Utf16},
    {"UTF16", Encoding::Utf16},      {"UTF-16LE", Encoding::Utf16LE},  {"UTF16LE", Encoding::Utf16LE},
    {"UTF-16BE", Encoding::Utf16BE}, {"UTF16BE", Encoding::Utf16BE},   {"UTF-32", Encoding::Utf32},
    {"UTF32", Encoding::Utf32},      {"UTF-32LE", Encoding::Utf32LE},  {"UTF32LE", Encoding::Utf32LE},
    {"UTF-32BE", Encoding::Utf32BE}, {"UTF32BE", Encoding::Utf32BE},   {"ISO-2022-JP-2004", Encoding::Iso2022jp2004},
    {"ISO2022JP2004", Encoding::Iso2022jp2004}};

constexpr std::string_view canonical_name(Encoding e)
{
    constexpr std::string_view names[] = {"UTF-8",    "UTF-16",   "UTF-16LE", "UTF-16BE",
                                          "UTF-32",   "UTF-32LE", "UTF-32BE", "ISO-2022-JP-2004"};
    return names[static_cast<int>(e)];
}

struct Pair {
    Encoding from, to;
    Role role;  // the module jisconv picks for it
};

constexpr Pair kPairs[] = {
    {Encoding::Iso2022jp2004, Encoding::Utf8, Role::DecodeToUtf8},
    {Encoding::Iso2022jp2004, Encoding::Utf16, Role::DecodeToUtf16},
    {Encoding::Iso2022jp2004, Encoding::Utf16LE, Role::DecodeToUtf16},
    {Encoding::Iso2022jp2004, Encoding::Utf16BE, Role::DecodeToUtf16},
    {Encoding::Iso2022jp2004, Encoding::Utf32, Role::DecodeToUtf16},
    {Encoding::Iso2022jp2004, Encoding::Utf32LE, Role::DecodeToUtf16},
    {Encoding::Iso2022jp2004, Encoding::Utf32BE, Role::DecodeToUtf16},
    {Encoding::Utf8, Encoding::Iso2022jp2004, Role::EncodeFromUtf8},
    {Encoding::Utf16, Encoding::Iso2022jp2004, Role::EncodeFromUtf16},
    {Encoding::Utf16LE, Encoding::Iso2022jp2004, Role::EncodeFromUtf16},
    {Encoding::Utf16BE, Encoding::Iso2022jp2004, Role::EncodeFromUtf16},
};

struct ModuleFile {
    std::string_view file;
    Role role;
    std::string_view converts;
};

// The family's module files; a file of another name is taken to be the module of the pair asked for.
constexpr ModuleFile kModuleFiles[] = {
    {"ISO-2022-JP-2004_TO_UTF-16.so", Role::DecodeToUtf16, "ISO-2022-JP-2004 to UTF-16"},
    {"ISO-2022-JP-2004_TO_UTF-8.so", Role::DecodeToUtf8, "ISO-2022-JP-2004 to UTF-8"},
    {"UTF-16_TO_ISO-2022-JP-2004.so", Role::EncodeFromUtf16, "UTF-16 to ISO-2022-JP-2004"},
    {"UTF-8_TO_ISO-2022-JP-2004.so", Role::EncodeFromUtf8, "UTF-8 to ISO-2022-JP-2004"},
};

const ModuleFile &module_file(Role role)
{
    for (const ModuleFile &m : kModuleFiles)
        if (m.role == role) return m;
    return kModuleFiles[0];
}

// Whether a module of role r can carry out the pair from -> to.
bool serves(Role r, Encoding from, Encoding to)
{
    switch (r) {
    case Role::DecodeToUtf16: return from == Encoding::Iso2022jp2004 && to != Encoding::Iso2022jp2004;
    case Role::DecodeToUtf8: return from == Encoding::Iso2022jp2004 && to == Encoding::Utf8;
    case Role::EncodeFromUtf16:
        return to == Encoding::Iso2022jp2004 &&
               (from == Encoding::Utf16 || from == Encoding::Utf16LE || from == Encoding::Utf16BE);
    case Role::EncodeFromUtf8: return to == Encoding::Iso2022jp2004 && from == Encoding::Utf8;
    }
    return false;
}

// "ISO-2022-JP-2004 to UTF-8, UTF-16, ...; UTF-8, UTF-16, ... to ISO-2022-JP-2004"
std::string pairs_that_work()
{
    std::string decode, encode;
    for (const Pair &p : kPairs) {
        std::string &list = p.from == Encoding::Iso2022jp2004 ? decode : encode;
        if (!list.empty()) list += ", ";
        list += canonical_name(p.from == Encoding::Iso2022jp2004 ? p.to : p.from);
    }
    return "ISO-2022-JP-2004 to " + decode + "; " + encode + " to ISO-2022-JP-2004";
}

enum LongOnly : int {
    kOptIllegal = 256,
    kOptTruncated,
    kOptNonident,
    kOptRestore,
    kOptStats,
    kOptChunk,
    kOptModule,
    kOptModulePath,
    kOptModuleDir,
    kOptList
};

const struct option kLongOptions[] = {{"to-code", required_argument, nullptr, 't'},
                                      {"from-code", required_argument, nullptr, 'f'},
                                      {"output", required_argument, nullptr, 'o'},
                                      {"illegal", required_argument, nullptr, kOptIllegal},
                                      {"truncated", required_argument, nullptr, kOptTruncated},
                                      {"nonident", required_argument, nullptr, kOptNonident},
                                      {"restore-hex", required_argument, nullptr, kOptRestore},
                                      {"stats", no_argument, nullptr, kOptStats},
                                      {"chunk-size", required_argument, nullptr, kOptChunk},
                                      {"module", required_argument, nullptr, kOptModule},
                                      {"module-path", required_argument, nullptr, kOptModulePath},
                                      {"module-dir", required_argument, nullptr, kOptModuleDir},
                                      {"list", no_argument, nullptr, kOptList},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'V'},
                                      {nullptr, 0, nullptr, 0}};

struct Options {
    Encoding from = Encoding::Iso2022jp2004;
    Encoding to = Encoding::Utf8;
    Role role = Role::DecodeToUtf8;  // of the module that is loaded
    const char *from_name = nullptr;
    const char *to_name = nullptr;
    int32_t illegal_bits = -1;  // -1 while not given
    int32_t truncated_bits = -1;
    int32_t nonident_bits = -1;
    bool drop_all = false;  // -c
    int32_t restore_bits = 0;
    const char *output = nullptr;
    size_t chunk = kDefaultChunk;
    bool stats = false;
    const char *module_name = nullptr;
    const char *module_path = nullptr;
    const char *module_dir = nullptr;
    bool help = false;
    bool version = false;
    bool list = false;
    std::vector<const char *> files;

    bool encoding() const { return to == Encoding::Iso2022jp2004; }
    Target target() const { return static_cast<Target>(to); }
    // The module's bytes go out exactly as it wrote them.
    bool verbatim_output() const
    {
        return role != Role::DecodeToUtf16 || to == Encoding::Utf16;
    }

    int32_t behavior() const
    {
        int32_t w = 0;
        if (illegal_bits > 0) w |= illegal_bits;
        if (truncated_bits > 0) w |= truncated_bits;
        // -c drops what cannot be converted, as iconv -c does, unless told otherwise.
        int32_t nonident = nonident_bits >= 0 ? nonident_bits : drop_all ? ICV_NONIDENT_DISCARD : ICV_NONIDENT_FAIL;
        return w | nonident | restore_bits;
    }
};

void print_help()
{
    std::printf(
        "Usage: %s [-f FROM] [-t TO] [OPTION]... [FILE]...\n"
        "Convert the text in the FILEs (standard input when there are none, or for '-')\n"
        "from ISO-2022-JP-2004 to UTF-8, UTF-16 or UTF-32, or from UTF-8 or UTF-16 to\n"
        "ISO-2022-JP-2004, on standard output. Each file is converted as a stream of its\n"
        "own. A file that cannot be opened or read is reported and the others are still\n"
        "converted; any other error stops the conversion.\n"
        "\n"
        "Encodings (--list names every pair):\n"
        "  -f, --from-code=NAME ISO-2022-JP-2004 (the default), UTF-8, UTF-16 (a leading\n"
        "                       byte-order mark gives the order, big-endian without\n"
        "                       one), UTF-16LE or UTF-16BE\n"
        "  -t, --to-code=NAME   from ISO-2022-JP-2004: UTF-8 (the default; no byte-order\n"
        "                       mark); UTF-16 or UTF-32 (little-endian, with one\n"
        "                       byte-order mark, FF FE or FF FE 00 00, at the start of\n"
        "                       the output however many files); UTF-16LE, UTF-16BE,\n"
        "                       UTF-32LE or UTF-32BE (no mark). From a Unicode form:\n"
        "                       ISO-2022-JP-2004 (the default), ending every file in ASCII\n"
        "      --list           list the pairs of encodings jisconv converts\n"
        "  -o, --output=FILE    write to FILE instead of standard output; a regular FILE\n"
        "                       is replaced only when every input converted (so it may\n"
        "                       also be an input) and is otherwise left as it was\n"
        "\n"
        "Bad input (REPLACEMENT is U+FFFD in Unicode, the GETA MARK 1-2-14 in\n"
        "ISO-2022-JP-2004):\n"
        "      --illegal=fail|discard|replace|hex\n"
        "                       an illegal byte sequence stops the conversion (fail, the\n"
        "                       default), is dropped (discard), becomes REPLACEMENT\n"
        "                       (replace) or becomes IL--XX, the hex notation of its\n"
        "                       first byte (hex); conversion then goes on after that\n"
        "                       first byte (after that code unit in UTF-16)\n"
        "  -c                   drop illegal sequences and characters without a\n"
        "                       counterpart, like iconv -c: --illegal=discard with\n"
        "                       --nonident=discard (unless --nonident is given)\n"
        "      --truncated=fail|replace\n"
        "                       input that ends inside a character or escape sequence is\n"
        "                       an error (fail, the default) or becomes REPLACEMENT\n"
        "                       (replace)\n"
        "      --nonident=fail|replace|discard|omit|hex\n"
        "                       a character without a counterpart in the target (an\n"
        "                       unassigned position, a Unicode character ISO-2022-JP-2004\n"
        "                       lacks) stops the conversion (fail, the default), becomes\n"
        "                       REPLACEMENT (replace), is dropped (discard or omit) or\n"
        "                       becomes NI--XX for each of its bytes (hex); a REPLACEMENT\n"
        "                       written for illegal or truncated input never stops it\n"
        "      --restore-hex=il|ni|both\n"
        "                       turn IL--XX and/or NI--XX notation in ASCII text back\n"
        "                       into the byte it names, written raw into the output;\n"
        "                       the output is then the module's bytes exactly, so this\n"
        "                       works only with -t UTF-8, -t UTF-16 and -t\n"
        "                       ISO-2022-JP-2004\n"
        "  How these combine: the module has one bit for \"replace\" in --illegal and\n"
        "  --truncated. --illegal=replace therefore also replaces truncated input, and\n"
        "  --truncated=replace also replaces illegal input unless --illegal=discard or\n"
        "  --illegal=hex is given; asking one of them to replace and the other to fail\n"
        "  is refused. Under --nonident=discard or omit a replaced sequence is dropped,\n"
        "  under --nonident=hex it becomes NI--XX of its last byte. Hex notation is\n"
        "  preceded by the notation of an escape sequence standing right before it.\n"
        "\n"
        "Other:\n"
        "      --stats          print to standard error what happened: characters\n"
        "                       converted; illegal sequences dropped, replaced and\n"
        "                       written as hex; truncated sequences replaced;\n"
        "                       non-identical characters replaced, dropped and written\n"
        "                       as hex; the module's count of non-identical\n"
        "                       conversions; the bytes read and written\n"
        "      --chunk-size=N   read the input N bytes at a time (default %zu)\n"
        "      --module=NAME    load the module NAME from the module directory instead\n"
        "                       of the one for -f and -t (a family name such as\n"
        "                       ISO-2022-JP-2004_TO_UTF-16.so says what it converts;\n"
        "                       any other is taken to convert -f to -t); NAME may not\n"
        "                       contain '/' or '..'\n"
        "      --module-dir=DIR the module directory for --module and the modules\n"
        "                       jisconv picks (default %s)\n"
        "      --module-path=PATH\n"
        "                       load the module file PATH, wherever it is (its name\n"
        "                       read as for --module)\n"
        "  -h, --help           show this help\n"
        "  -V, --version        show the version, the module file and the module's\n"
        "                       interface version\n"
        "\n"
        "Errors name the file, the line and the byte offset (from 0) of the first byte\n"
        "of the offending sequence, and its bytes in hex. Exit status: 0 success,\n"
        "1 conversion, input/output or module error, 2 usage error.\n",
        kProgram, kDefaultChunk, shown(qeb_module_default_dir()).c_str());
}

void print_list()
{
    for (const Pair &p : kPairs) {
        std::string_view from = canonical_name(p.from), to = canonical_name(p.to);
        std::printf("%.*s -> %.*s\n", static_cast<int>(from.size()), from.data(), static_cast<int>(to.size()),
                    to.data());
    }
}

template <size_t N>
int32_t pick(std::string_view opt, std::string_view value, const Choice (&choices)[N])
{
    for (const Choice &c : choices)
        if (value == c.name) return c.bits;
    std::string names;
    for (const Choice &c : choices) {
        if (!names.empty()) names += ", ";
        names += c.name;
    }
    usage_error("invalid value " + quoted(value) + " for --" + std::string(opt) + " (choose " + names + ")");
}

bool parse_encoding(std::string_view s, Encoding &e)
{
    for (const EncodingName &n : kEncodingNames)
        if (iequals(s, n.name)) {
            e = n.encoding;
            return true;
        }
    return false;
}

std::string_view base_name(std::string_view path)
{
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Settles the pair and the module's role from -f, -t and a module named on the command line.
void resolve_pair(Options &o)
{
    if (o.from_name && !parse_encoding(o.from_name, o.from))
        usage_error("cannot convert from " + quoted(o.from_name) + " (the pairs that work: " + pairs_that_work() +
                    ")");
    if (o.to_name) {
        if (!parse_encoding(o.to_name, o.to))
            usage_error("cannot convert to " + quoted(o.to_name) + " (the pairs that work: " + pairs_that_work() +
                        ")");
    } else {
        o.to = o.from == Encoding::Iso2022jp2004 ? Encoding::Utf8 : Encoding::Iso2022jp2004;
    }
    const Pair *pair = nullptr;
    for (const Pair &p : kPairs)
        if (p.from == o.from && p.to == o.to) pair = &p;
    if (pair == nullptr)
        usage_error("cannot convert from " + std::string(canonical_name(o.from)) + " to " +
                    std::string(canonical_name(o.to)) + " (the pairs that work: " + pairs_that_work() + ")");
    o.role = pair->role;
    const char *named = o.module_path ? o.module_path : o.module_name;
    if (named == nullptr) return;
    for (const ModuleFile &m : kModuleFiles) {
        if (base_name(named) != m.file) continue;
        if (!serves(m.role, o.from, o.to))
            usage_error("the module " + quoted(named) + " converts " + std::string(m.converts) + ", not " +
                        std::string(canonical_name(o.from)) + " to " + std::string(canonical_name(o.to)));
        o.role = m.role;
    }
}

size_t parse_chunk(const char *s)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || s[0] == '-' || v == 0 || v > kMaxChunk)
        usage_error("invalid --chunk-size " + quoted(s) + " (a number of bytes from 1 to " +
                    std::to_string(kMaxChunk) + ")");
    return static_cast<size_t>(v);
}

Options parse_options(int argc, char **argv)
{
    Options o;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":t:f:o:chV", kLongOptions, nullptr)) != -1) {
        switch (c) {
        case 't': o.to_name = optarg; break;
        case 'f': o.from_name = optarg; break;
        case 'o': o.output = optarg; break;
        case 'c':
            o.illegal_bits = ICV_ILLEGAL_DISCARD;
            o.drop_all = true;
            break;
        case kOptIllegal: o.illegal_bits = pick("illegal", optarg, kIllegalChoices); break;
        case kOptTruncated: o.truncated_bits = pick("truncated", optarg, kTruncatedChoices); break;
        case kOptNonident: o.nonident_bits = pick("nonident", optarg, kNonidentChoices); break;
        case kOptRestore: o.restore_bits = pick("restore-hex", optarg, kRestoreChoices); break;
        case kOptStats: o.stats = true; break;
        case kOptChunk: o.chunk = parse_chunk(optarg); break;
        case kOptModule: o.module_name = optarg; break;
        case kOptModulePath: o.module_path = optarg; break;
        case kOptModuleDir: o.module_dir = optarg; break;
        case 'h': o.help = true; break;
        case 'V': o.version = true; break;
        case kOptList: o.list = true; break;
        case ':': usage_error("option " + quoted(argv[optind - 1]) + " needs a value");
        default:
            if (optopt != 0 && optopt < 256)
                usage_error("unknown option " + quoted(std::string("-") + static_cast<char>(optopt)));
            usage_error("unknown option " + quoted(argv[optind - 1]));
        }
    }
    for (int i = optind; i < argc; i++) o.files.push_back(argv[i]);
    if (o.help || o.list) return o;
    if (o.module_name && o.module_path) usage_error("give either --module or --module-path, not both");
    if (o.module_dir && o.module_path)
        usage_error("--module-dir applies to --module names, not to --module-path");
    if (o.module_name && !qeb_module_name_ok(o.module_name))
        usage_error("module name " + quoted(o.module_name) +
                    " may not contain '/' or '..' (use --module-path for a module file elsewhere)");
    resolve_pair(o);
    if (o.version) return o;

    if (o.illegal_bits == ICV_REPLACE_INVALID && o.truncated_bits == 0)
        usage_error("--illegal=replace also replaces truncated input; it cannot be combined "
                    "with --truncated=fail");
    if (o.truncated_bits == ICV_REPLACE_INVALID && o.illegal_bits == 0)
        usage_error("--truncated=replace also replaces illegal input unless --illegal=discard "
                    "or --illegal=hex is given; it cannot be combined with --illegal=fail");
    if (o.restore_bits != 0 && !o.verbatim_output())
        usage_error("--restore-hex writes raw bytes into the output, which jisconv then passes on "
                    "as the module wrote it; it works only with -t UTF-8, -t UTF-16 and -t ISO-2022-JP-2004");
    if (o.output != nullptr && o.output[0] == '\0') usage_error("-o needs a file name");
    return o;
}

// ---- resources ----

class LoadedModule {
public:
    LoadedModule() = default;
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;
    ~LoadedModule()
    {
        if (open_) qeb_module_close(&m_);
    }

    // On failure the message is in err.
    qeb_load_status open(const Options &o, std::string &err)
    {
        std::vector<char> buf(4096 + 256);
        qeb_load_status st =
            o.module_path ? qeb_module_open_path(&m_, o.module_path, buf.data(), buf.size())
                          : qeb_module_open_name(&m_, o.module_name ? o.module_name : module_file(o.role).file.data(),
                                                 o.module_dir, buf.data(), buf.size());
        open_ = st == QEB_LOAD_OK;
        if (open_) return st;
        // The loader names the file as it is; here it is written as every name is.
        err = buf.data();
        std::string path;
        if (o.module_path) {
            path = std::strchr(o.module_path, '/') ? o.module_path : std::string("./") + o.module_path;
        } else {
            const char *dir = o.module_dir ? o.module_dir : qeb_module_default_dir();
            path = std::string(dir) + "/" + (o.module_name ? o.module_name : module_file(o.role).file.data());
        }
        std::string safe = shown(path);
        if (safe != path)
            for (size_t at = err.find(path); at != std::string::npos; at = err.find(path, at + safe.size()))
                err.replace(at, path.size(), safe);
        return st;
    }
    const qeb_module &get() const { return m_; }

private:
    qeb_module m_{};
    bool open_ = false;
};

struct DescriptorCloser {
    void (*close)(icv_descriptor *);
    void operator()(icv_descriptor *cd) const { close(cd); }
};
using Descriptor = std::unique_ptr<icv_descriptor, DescriptorCloser>;

Descriptor open_descriptor(const qeb_module &mod, int32_t behavior)
{
    void *cd = mod.open_attr(behavior, nullptr);
    if (cd == ICV_FAILED_OPEN || cd == nullptr) {
        error_msg(std::string("the module cannot open a conversion: ") + std::strerror(errno));
        return Descriptor(nullptr, DescriptorCloser{mod.close});
    }
    return Descriptor(static_cast<icv_descriptor *>(cd), DescriptorCloser{mod.close});
}

// A file descriptor that is closed with the object unless it is borrowed
// (standard input and output).
class FileHandle {
public:
    FileHandle() = default;
    FileHandle(int fd, bool owned) : fd_(fd), owned_(owned) {}
    FileHandle(FileHandle &&other) noexcept : fd_(other.fd_), owned_(other.owned_) { other.fd_ = -1; }
    FileHandle &operator=(FileHandle &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            owned_ = other.owned_;
            other.fd_ = -1;
        }
        return *this;
    }
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    ~FileHandle() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and says whether the close succeeded (a late write error shows here).
    bool close()
    {
        int fd = fd_;
        fd_ = -1;
        return !owned_ || fd < 0 || ::close(fd) == 0;
    }

private:
    void reset()
    {
        if (owned_ && fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    bool owned_ = false;
};

// ---- the output file ----

// The temporary file the signal handler removes, armed while it has this name.
char g_temp_path[4096 + 64];
volatile sig_atomic_t g_temp_armed = 0;

extern "C" void remove_temp_and_die(int sig)
{
    if (g_temp_armed) ::unlink(g_temp_path);
    // The signal itself ends the process, so that the exit status tells which.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// The signals whose default action ends the process and that can be caught
// (the real-time ones besides).
constexpr int kEndingSignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE,
    SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

void install_signal_handlers()
{
    struct sigaction sa {};
    sa.sa_handler = remove_temp_and_die;
    sigfillset(&sa.sa_mask);
    auto install = [&sa](int sig) {
        // A signal the caller has us ignore (nohup, a background job) stays
        // ignored, and one a library handles already (a sanitizer) stays its own.
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::sigaction(sig, &sa, nullptr);
    };
    for (int sig : kEndingSignals) install(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) install(sig);
    // Past the file size limit a write then fails with EFBIG, which is reported
    // as any write error is, and OUT stays as it was.
    ::signal(SIGXFSZ, SIG_IGN);
}

// No signal arrives while one lives: a temporary file and the handler's
// knowledge of it change together.
class SignalsHeld {
public:
    SignalsHeld()
    {
        sigset_t all;
        sigfillset(&all);
        ::sigprocmask(SIG_BLOCK, &all, &old_);
    }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;
    ~SignalsHeld()
    {
        int e = errno;
        ::sigprocmask(SIG_SETMASK, &old_, nullptr);
        errno = e;
    }

private:
    sigset_t old_;
};

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows symbolic links to the name of the file they lead to, which need not exist.
bool follow_links(std::string &path)
{
    for (int hops = 0; hops < 40; hops++) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0 || static_cast<size_t>(n) >= buf.size()) return false;
        std::string target(buf.data(), static_cast<size_t>(n));
        path = !target.empty() && target[0] == '/' ? target : dir_of(path) + "/" + target;
    }
    errno = ELOOP;
    return false;
}

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A file without a name in dir, or -1 where the file system makes none. It is
// linked in through /proc (a link from the descriptor itself takes privilege).
int open_unnamed(const std::string &dir)
{
#ifdef O_TMPFILE
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::stat(proc_fd_path(fd).c_str(), &st) == 0) return fd;
    ::close(fd);
#else
    (void)dir;
#endif
    return -1;
}

// The pattern's XXXXXX made into random letters, in g_temp_path.
void random_temp_name(const std::string &pattern)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static uint64_t calls = 0;
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        struct timespec ts {};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        uint64_t v = (static_cast<uint64_t>(ts.tv_nsec) ^ static_cast<uint64_t>(ts.tv_sec) << 30 ^
                      static_cast<uint64_t>(::getpid()) << 42) +
                     ++calls * 0x9E3779B97F4A7C15u;
        for (size_t i = 0; i < sizeof bytes; i++) bytes[i] = static_cast<unsigned char>(v >> (8 * i + 5));
    }
    std::memcpy(g_temp_path, pattern.c_str(), pattern.size() + 1);
    char *x = g_temp_path + pattern.size() - sizeof bytes;
    for (size_t i = 0; i < sizeof bytes; i++) x[i] = letters[bytes[i] % (sizeof letters - 1)];
}

// Where the converted text goes. A regular file (or a name that does not exist
// yet) is replaced only when everything converted: the text is written to a
// temporary file beside it and renamed over it at the end, so a failure, a
// signal, or the output file being one of the inputs never destroys it. The
// temporary file has no name until it is whole where the file system allows,
// so that not even SIGKILL leaves it behind; elsewhere it is named from the
// start and a caught signal removes it. Anything else (standard output, a
// terminal, a pipe, a device) is written directly.
class Destination {
public:
    Destination() = default;
    Destination(const Destination &) = delete;
    Destination &operator=(const Destination &) = delete;
    ~Destination() { discard(); }

    // False after a reported error; nothing was changed then.
    bool open(const char *output)
    {
        if (output == nullptr) {
            fd_ = FileHandle(STDOUT_FILENO, false);
            name_ = "standard output";
            return true;
        }
        name_ = shown(output);
        std::string final_path = output;
        if (!follow_links(final_path)) return open_failed(std::strerror(errno));
        struct stat st {};
        bool exists = ::stat(final_path.c_str(), &st) == 0;
        if (!exists && errno != ENOENT) return open_failed(std::strerror(errno));
        if (exists && !S_ISREG(st.st_mode)) {
            fd_ = FileHandle(::open(output, O_WRONLY | O_CREAT | O_TRUNC, 0666), true);
            if (!fd_.valid()) return open_failed(std::strerror(errno), false);
            return true;
        }
        existed_ = exists;
        mode_t mode;
        if (exists) {
            mode = st.st_mode & 07777;
        } else {
            mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~mask;
        }
        final_ = final_path;
        std::string dir = dir_of(final_path);
        size_t slash = final_path.rfind('/');
        std::string base = slash == std::string::npos ? final_path : final_path.substr(slash + 1);
        pattern_ = dir + "/." + base + ".jisconv-XXXXXX";
        if (pattern_.size() >= sizeof g_temp_path) return open_failed(std::strerror(ENAMETOOLONG));
        int fd = open_unnamed(dir);
        if (fd < 0) {
            SignalsHeld held;
            std::memcpy(g_temp_path, pattern_.c_str(), pattern_.size() + 1);
            fd = ::mkstemp(g_temp_path);
            if (fd < 0)
                return open_failed("cannot create a temporary file in " + shown(dir) + ": " + std::strerror(errno));
            g_temp_armed = 1;
            temp_ = g_temp_path;
        }
        replacing_ = true;
        fd_ = FileHandle(fd, true);
        // Ownership as before where allowed; the mode after it, as chown may clear bits.
        if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
            (void)!::fchown(fd, st.st_uid, st.st_gid);
        if (::fchmod(fd, mode) != 0) {
            int e = errno;
            discard();
            return open_failed(std::strerror(e));
        }
        return true;
    }

    int fd() const { return fd_.get(); }
    const std::string &name() const { return name_; }

    // Puts the converted text in place; false after a reported error.
    bool commit()
    {
        if (!replacing_) {
            if (fd_.close()) return true;
            error_msg("cannot write " + name_ + ": " + std::strerror(errno));
            return false;
        }
        const char *step = nullptr;
        if (::fsync(fd_.get()) != 0 && errno != EINVAL) step = "cannot write ";
        else if (temp_.empty() && !link_in()) step = "cannot replace ";
        else if (!fd_.close()) step = "cannot write ";
        else if (!rename_over()) step = "cannot replace ";
        if (step == nullptr) return true;
        error_msg(step + name_ + ": " + std::strerror(errno));
        fail();
        return false;
    }

    // After a failure: the temporary file goes and the user learns that OUT stayed.
    void fail()
    {
        if (!replacing_) return;
        discard();
        say_unchanged();
    }

private:
    bool open_failed(const std::string &why, bool replacing = true)
    {
        error_msg("cannot open " + name_ + ": " + why);
        if (replacing) say_unchanged();
        return false;
    }

    void say_unchanged() const
    {
        error_msg(name_ + (existed_ ? " was left unchanged" : " was left unchanged: it did not exist and was not created"));
    }

    // The whole unnamed file gets a free name of the pattern, for the rename.
    bool link_in()
    {
        std::string proc = proc_fd_path(fd_.get());
        for (int attempt = 0; attempt < 100; attempt++) {
            SignalsHeld held;
            random_temp_name(pattern_);
            int r = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, g_temp_path, AT_SYMLINK_FOLLOW);
            if (r != 0 && errno == ENOENT) r = ::linkat(fd_.get(), "", AT_FDCWD, g_temp_path, AT_EMPTY_PATH);
            if (r == 0) {
                g_temp_armed = 1;
                temp_ = g_temp_path;
                return true;
            }
            if (errno != EEXIST) return false;
        }
        return false;
    }

    bool rename_over()
    {
        SignalsHeld held;
        if (::rename(temp_.c_str(), final_.c_str()) != 0) return false;
        g_temp_armed = 0;
        temp_.clear();
        replacing_ = false;
        return true;
    }

    void discard()
    {
        if (!replacing_) return;
        fd_ = FileHandle();
        if (!temp_.empty()) {
            SignalsHeld held;
            ::unlink(temp_.c_str());
            g_temp_armed = 0;
            temp_.clear();
        }
        replacing_ = false;
    }

    FileHandle fd_;
    std::string name_;    // as messages write it
    std::string final_;   // the file a temporary replaces
    std::string pattern_; // of the temporary file's name
    std::string temp_;    // its name while it has one
    bool replacing_ = false;
    bool existed_ = true;
};

// ---- output ----

// Encoders of one code point; each returns the bytes written (at most 4).
size_t put_utf8(unsigned char *d, uint32_t cp)
{
    if (cp < 0x80) {
        d[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        d[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
        d[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        d[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
        d[1] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
        d[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    d[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
    d[1] = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F));
    d[2] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
    d[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

size_t put_utf16be(unsigned char *d, uint32_t cp)
{
    if (cp < 0x10000) {
        d[0] = static_cast<unsigned char>(cp >> 8);
        d[1] = static_cast<unsigned char>(cp);
        return 2;
    }
    uint32_t hi = 0xD800 + ((cp - 0x10000) >> 10), lo = 0xDC00 + (cp & 0x3FF);
    d[0] = static_cast<unsigned char>(hi >> 8);
    d[1] = static_cast<unsigned char>(hi);
    d[2] = static_cast<unsigned char>(lo >> 8);
    d[3] = static_cast<unsigned char>(lo);
    return 4;
}

size_t put_utf32le(unsigned char *d, uint32_t cp)
{
    d[0] = static_cast<unsigned char>(cp);
    d[1] = static_cast<unsigned char>(cp >> 8);
    d[2] = static_cast<unsigned char>(cp >> 16);
    d[3] = 0;
    return 4;
}

size_t put_utf32be(unsigned char *d, uint32_t cp)
{
    d[0] = 0;
    d[1] = static_cast<unsigned char>(cp >> 16);
    d[2] = static_cast<unsigned char>(cp >> 8);
    d[3] = static_cast<unsigned char>(cp);
    return 4;
}

// The byte-order mark written once before all output, as iconv(1) writes it.
std::string_view target_mark(Target t)
{
    switch (t) {
    case Target::Utf16: return std::string_view("\xFF\xFE", 2);
    case Target::Utf32: return std::string_view("\xFF\xFE\x00\x00", 4);
    default: return {};
    }
}

// What the module writes, as the sink takes it.
enum class Feed {
    Utf16Units,  // the UTF-16 module's: its mark dropped, the target made from the code units
    Utf8,        // the UTF-8 module's, written as it is
    Iso2022jp,   // an encoder's, written as it is
    Raw          // restoration: the module's bytes exactly, marks included, no characters counted
};

Feed feed_of(const Options &o)
{
    if (o.restore_bits != 0) return Feed::Raw;
    switch (o.role) {
    case Role::DecodeToUtf16: return Feed::Utf16Units;
    case Role::DecodeToUtf8: return Feed::Utf8;
    default: return Feed::Iso2022jp;
    }
}

// Takes the module's output stream by stream and writes it in the target form.
class Sink {
public:
    Sink(int fd, std::string name, Target target, Feed feed, bool count_characters)
        : fd_(fd), name_(std::move(name)), target_(target), feed_(feed), count_characters_(count_characters),
          host_mark_(feed == Feed::Utf16Units ? target_mark(target) : std::string_view()),
          module_mark_left_(feed == Feed::Utf16Units ? 2 : 0), buf_(kTranscodeBuffer)
    {
    }

    uint64_t written() const { return written_; }
    // Unicode characters written (marks aside); with restoration, none are counted.
    uint64_t characters() const { return characters_; }

    bool put(const unsigned char *p, size_t len)
    {
        switch (feed_) {
        case Feed::Raw: return write_all(p, len);
        case Feed::Utf8:
            if (count_characters_) count_utf8(p, len);
            return write_all(p, len);
        case Feed::Iso2022jp:
            if (count_characters_) count_iso2022jp(p, len);
            return write_all(p, len);
        case Feed::Utf16Units: break;
        }
        while (module_mark_left_ > 0 && len > 0) {
            unsigned char expected = module_mark_left_ == 2 ? 0xFF : 0xFE;
            if (*p != expected) return module_fault("output that does not begin with the byte-order mark FF FE");
            p++;
            len--;
            module_mark_left_--;
        }
        if (len == 0) return true;
        if (!host_mark_.empty()) {
            std::string_view mark = host_mark_;
            host_mark_ = {};
            if (!write_all(reinterpret_cast<const unsigned char *>(mark.data()), mark.size())) return false;
        }
        switch (target_) {
        case Target::Utf16:
        case Target::Utf16LE:
            if (count_characters_) count_utf16(p, len);
            return write_all(p, len);
        case Target::Utf8: return transcode(p, len, put_utf8);
        case Target::Utf16BE: return transcode(p, len, put_utf16be);
        case Target::Utf32:
        case Target::Utf32LE: return transcode(p, len, put_utf32le);
        case Target::Utf32BE: return transcode(p, len, put_utf32be);
        }
        return false;
    }

    // A stream that ended early (its file could not be read on): what came of it
    // is out, and the next stream starts afresh.
    void restart_stream()
    {
        have_odd_ = false;
        high_ = 0;
        module_mark_left_ = feed_ == Feed::Utf16Units ? 2 : 0;
        jis_state_ = JisState::Text;
        jis_double_ = false;
        jis_half_ = false;
    }

    // After a stream: nothing may be left half-written; the next stream brings a new mark.
    bool end_stream()
    {
        if (have_odd_) return module_fault("an odd number of bytes");
        if (high_ != 0) return module_fault("a high surrogate at the end of a file's output");
        module_mark_left_ = feed_ == Feed::Utf16Units ? 2 : 0;
        return true;
    }

private:
    bool write_all(const unsigned char *p, size_t len)
    {
        while (len > 0) {
            ssize_t n = ::write(fd_, p, len);
            if (n < 0) {
                if (errno == EINTR) continue;
                error_msg("cannot write " + name_ + ": " + std::strerror(errno));
                return false;
            }
            p += n;
            len -= static_cast<size_t>(n);
            written_ += static_cast<uint64_t>(n);
        }
        return true;
    }

    // UTF-16LE code units to code points to the target; a pair or a code unit may
    // be split across calls.
    template <typename Encode>
    bool transcode(const unsigned char *p, size_t len, Encode encode)
    {
        size_t n = 0;
        while (len > 0) {
            uint32_t lo, hi;
            if (have_odd_) {
                lo = odd_;
                hi = *p++;
                len--;
                have_odd_ = false;
            } else if (len == 1) {
                odd_ = *p;
                have_odd_ = true;
                break;
            } else {
                lo = p[0];
                hi = p[1];
                p += 2;
                len -= 2;
            }
            uint32_t u = lo | hi << 8;
            uint32_t cp;
            if (high_ != 0) {
                if (u < 0xDC00 || u > 0xDFFF) return module_fault("a high surrogate without its low surrogate");
                cp = 0x10000 + ((high_ - 0xD800) << 10) + (u - 0xDC00);
                high_ = 0;
            } else if (u >= 0xD800 && u <= 0xDBFF) {
                high_ = u;
                continue;
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                return module_fault("a low surrogate without its high surrogate");
            } else {
                cp = u;
            }
            n += encode(buf_.data() + n, cp);
            characters_++;
            if (n + 4 > buf_.size()) {
                if (!write_all(buf_.data(), n)) return false;
                n = 0;
            }
        }
        return n > 0 ? write_all(buf_.data(), n) : true;
    }

    // The module writes whole code units, so every call holds whole ones.
    void count_utf16(const unsigned char *p, size_t len)
    {
        uint64_t low_surrogates = 0;
        for (size_t i = 1; i < len; i += 2) low_surrogates += (p[i] & 0xFC) == 0xDC;
        characters_ += len / 2 - low_surrogates;
    }

    void count_utf8(const unsigned char *p, size_t len)
    {
        uint64_t n = 0;
        for (size_t i = 0; i < len; i++) n += (p[i] & 0xC0) != 0x80;
        characters_ += n;
    }

    // An encoder's output holds ASCII, pairs and the four escape sequences it
    // writes (ESC ( B, ESC $ B, ESC $ ( Q, ESC $ ( P); a sequence may be split
    // between calls.
    void count_iso2022jp(const unsigned char *p, size_t len)
    {
        for (size_t i = 0; i < len; i++) {
            unsigned char b = p[i];
            switch (jis_state_) {
            case JisState::Text:
                if (b == 0x1B) {
                    jis_state_ = JisState::Esc;
                } else if (!jis_double_) {
                    characters_++;
                } else {
                    jis_half_ = !jis_half_;
                    if (!jis_half_) characters_++;
                }
                break;
            case JisState::Esc: jis_state_ = b == '$' ? JisState::EscDollar : JisState::EscFinalSingle; break;
            case JisState::EscDollar:
                if (b == '(') {
                    jis_state_ = JisState::EscFinalDouble;
                } else {
                    jis_double_ = true;
                    jis_half_ = false;
                    jis_state_ = JisState::Text;
                }
                break;
            case JisState::EscFinalDouble:
                jis_double_ = true;
                jis_half_ = false;
                jis_state_ = JisState::Text;
                break;
            case JisState::EscFinalSingle:
                jis_double_ = false;
                jis_state_ = JisState::Text;
                break;
            }
        }
    }

    int fd_;
    std::string name_;
    Target target_;
    Feed feed_;
    bool count_characters_;       // for --stats
    enum class JisState { Text, Esc, EscDollar, EscFinalDouble, EscFinalSingle } jis_state_ = JisState::Text;
    bool jis_double_ = false;  // a double-byte set is designated
    bool jis_half_ = false;    // the first byte of a pair has been seen
    std::string_view host_mark_;  // still to write before the first byte of all output
    int module_mark_left_;        // bytes of this stream's module mark still to drop
    bool have_odd_ = false;
    unsigned char odd_ = 0;
    uint32_t high_ = 0;  // high surrogate waiting for its partner, 0 if none
    std::vector<unsigned char> buf_;
    uint64_t characters_ = 0;
    uint64_t written_ = 0;
};

// ---- conversion ----

// Line ends are counted for every chunk, so that an error can name its line
// (standard input cannot be read twice); the count must cost next to nothing
// beside the conversion. Each block's matches are summed as bytes and folded
// with a sum of absolute differences before the byte lanes could overflow.
size_t count_lf_scalar(const unsigned char *p, size_t n)
{
    size_t lines = 0;
    for (size_t i = 0; i < n; i++) lines += p[i] == '\n';
    return lines;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t count_lf_avx2(const unsigned char *p, size_t n)
{
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i zero = _mm256_setzero_si256();
    __m256i total = zero;
    size_t i = 0;
    while (n - i >= 128) {
        // Each byte lane gains at most 4 a round: 63 rounds stay below 256.
        size_t rounds = (n - i) / 128 < 63 ? (n - i) / 128 : 63;
        __m256i acc = zero;
        for (size_t r = 0; r < rounds; r++, i += 128) {
            const __m256i *q = reinterpret_cast<const __m256i *>(p + i);
            __m256i a = _mm256_add_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(q), lf),
                                        _mm256_cmpeq_epi8(_mm256_loadu_si256(q + 1), lf));
            __m256i b = _mm256_add_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(q + 2), lf),
                                        _mm256_cmpeq_epi8(_mm256_loadu_si256(q + 3), lf));
            acc = _mm256_sub_epi8(acc, _mm256_add_epi8(a, b));
        }
        total = _mm256_add_epi64(total, _mm256_sad_epu8(acc, zero));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), total);
    return static_cast<size_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]) + count_lf_scalar(p + i, n - i);
}

size_t count_lf_sse2(const unsigned char *p, size_t n)
{
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    __m128i total = zero;
    size_t i = 0;
    while (n - i >= 64) {
        size_t rounds = (n - i) / 64 < 63 ? (n - i) / 64 : 63;
        __m128i acc = zero;
        for (size_t r = 0; r < rounds; r++, i += 64) {
            const __m128i *q = reinterpret_cast<const __m128i *>(p + i);
            __m128i a = _mm_add_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(q), lf), _mm_cmpeq_epi8(_mm_loadu_si128(q + 1), lf));
            __m128i b = _mm_add_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(q + 2), lf), _mm_cmpeq_epi8(_mm_loadu_si128(q + 3), lf));
            acc = _mm_sub_epi8(acc, _mm_add_epi8(a, b));
        }
        total = _mm_add_epi64(total, _mm_sad_epu8(acc, zero));
    }
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), total);
    return static_cast<size_t>(lanes[0] + lanes[1]) + count_lf_scalar(p + i, n - i);
}

size_t count_lf(const unsigned char *p, size_t n)
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? count_lf_avx2(p, n) : count_lf_sse2(p, n);
}
#else
size_t count_lf(const unsigned char *p, size_t n) { return count_lf_scalar(p, n); }
#endif

// Line ends in UTF-16: the code units 000A. p is at a unit boundary; a byte
// left over at the end belongs to the next call.
size_t count_lf16_scalar(const unsigned char *p, size_t n, bool le)
{
    size_t lines = 0;
    for (size_t i = 0; i + 1 < n; i += 2) lines += le ? (p[i] == '\n' && p[i + 1] == 0) : (p[i] == 0 && p[i + 1] == '\n');
    return lines;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t count_lf16_avx2(const unsigned char *p, size_t n, bool le)
{
    const __m256i lf = _mm256_set1_epi16(le ? 0x000A : 0x0A00);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i total = _mm256_setzero_si256();
    size_t i = 0;
    while (n - i >= 64) {
        // Each 16-bit lane gains at most 2 a round.
        size_t rounds = (n - i) / 64 < 16384 ? (n - i) / 64 : 16384;
        __m256i acc = _mm256_setzero_si256();
        for (size_t r = 0; r < rounds; r++, i += 64) {
            const __m256i *q = reinterpret_cast<const __m256i *>(p + i);
            acc = _mm256_sub_epi16(acc, _mm256_add_epi16(_mm256_cmpeq_epi16(_mm256_loadu_si256(q), lf),
                                                         _mm256_cmpeq_epi16(_mm256_loadu_si256(q + 1), lf)));
        }
        total = _mm256_add_epi32(total, _mm256_madd_epi16(acc, ones));
    }
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), total);
    size_t sum = 0;
    for (uint32_t v : lanes) sum += v;
    return sum + count_lf16_scalar(p + i, n - i, le);
}

size_t count_lf16_sse2(const unsigned char *p, size_t n, bool le)
{
    const __m128i lf = _mm_set1_epi16(le ? 0x000A : 0x0A00);
    const __m128i ones = _mm_set1_epi16(1);
    __m128i total = _mm_setzero_si128();
    size_t i = 0;
    while (n - i >= 32) {
        size_t rounds = (n - i) / 32 < 16384 ? (n - i) / 32 : 16384;
        __m128i acc = _mm_setzero_si128();
        for (size_t r = 0; r < rounds; r++, i += 32) {
            const __m128i *q = reinterpret_cast<const __m128i *>(p + i);
            acc = _mm_sub_epi16(acc, _mm_add_epi16(_mm_cmpeq_epi16(_mm_loadu_si128(q), lf),
                                                   _mm_cmpeq_epi16(_mm_loadu_si128(q + 1), lf)));
        }
        total = _mm_add_epi32(total, _mm_madd_epi16(acc, ones));
    }
    uint32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), total);
    return static_cast<size_t>(lanes[0]) + lanes[1] + lanes[2] + lanes[3] + count_lf16_scalar(p + i, n - i, le);
}

size_t count_lf16(const unsigned char *p, size_t n, bool le)
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? count_lf16_avx2(p, n, le) : count_lf16_sse2(p, n, le);
}
#else
size_t count_lf16(const unsigned char *p, size_t n, bool le) { return count_lf16_scalar(p, n, le); }
#endif

std::string hex_bytes(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n && i < 21; i++) {
        if (i) s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The length of the well-formed multi-byte UTF-8 sequence p begins, or 0.
size_t utf8_sequence_length(const unsigned char *p, size_t n)
{
    if (n < 2) return 0;
    unsigned char b = p[0];
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;  // no overlong forms, no surrogates
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;  // no overlong forms, nothing past U+10FFFF
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (n < len || p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < len; i++)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return len;
}

// ---- the encoders' input ----

uint32_t utf16_unit(const unsigned char *p, bool le)
{
    return le ? (p[0] | static_cast<uint32_t>(p[1]) << 8) : (static_cast<uint32_t>(p[0]) << 8 | p[1]);
}

// Under the replace bit an encoder replaces whatever its input ends inside of,
// and a sequence cut short by the next lead byte is illegal only once that byte
// is seen. A call may therefore end at c only where the last unit was judged by
// bytes before c: after an ASCII byte, a byte that never occurs in UTF-8, or a
// well-formed sequence, or after three continuation bytes in a row (which end
// any sequence); in UTF-16 after a unit that is no high surrogate. p[0] lies at
// a unit boundary.
bool utf8_safe_end(const unsigned char *p, size_t c)
{
    unsigned char last = p[c - 1];
    if (last < 0x80 || last == 0xC0 || last == 0xC1 || last >= 0xF5) return true;
    if (last >= 0xC0) return false;  // a lead byte waits for more
    size_t run = 1;
    while (run < 3 && run < c && (p[c - 1 - run] & 0xC0) == 0x80) run++;
    if (run == 3) return true;
    if (run == c) return true;  // a call starts at a unit: these are lone
    unsigned char lead = p[c - 1 - run];
    size_t need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    if (lead < 0xC2 || lead > 0xF4 || need != run) return false;
    unsigned char second = p[c - run];
    return !((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
             (lead == 0xF4 && second > 0x8F));
}

bool utf16_safe_end(const unsigned char *p, size_t c, bool le)
{
    return c % 2 == 0 && (utf16_unit(p + c - 2, le) & 0xFC00) != 0xD800;
}

// What stands at an encoder's error: the bytes the module judged (up to and
// including the one that made the sequence illegal) and why, or for a character
// without a counterpart its bytes and code point.
struct Offence {
    size_t len;
    std::string why;
    uint32_t cp;
};

Offence utf8_offence(const unsigned char *p, size_t n)
{
    unsigned char b = p[0];
    if (b < 0x80) return {1, "", b};
    if (b < 0xC0) return {1, "a continuation byte without a lead byte", 0};
    if (b < 0xC2 || b > 0xF4) return {1, "a byte that never occurs in UTF-8", 0};
    size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    uint32_t cp = b & (b >= 0xF0 ? 0x07 : b >= 0xE0 ? 0x0F : 0x1F);
    for (size_t i = 1; i < need; i++) {
        if (i >= n) return {i, "", 0};
        unsigned char c = p[i];
        if ((c & 0xC0) != 0x80) return {i + 1, "a character cut short", 0};
        if (i == 1) {
            if ((b == 0xE0 && c < 0xA0) || (b == 0xF0 && c < 0x90)) return {2, "an overlong form", 0};
            if (b == 0xED && c > 0x9F) return {2, "a surrogate", 0};
            if (b == 0xF4 && c > 0x8F) return {2, "a value past U+10FFFF", 0};
        }
        cp = cp << 6 | (c & 0x3F);
    }
    return {need, "", cp};
}

Offence utf16_offence(const unsigned char *p, size_t n, bool le)
{
    if (n < 2) return {n, "", 0};
    uint32_t u = utf16_unit(p, le);
    if ((u & 0xFC00) == 0xDC00) return {2, "a low surrogate without a high surrogate", 0};
    if ((u & 0xFC00) != 0xD800) return {2, "", u};
    if (n < 4) return {n, "", 0};
    uint32_t low = utf16_unit(p + 2, le);
    if ((low & 0xFC00) != 0xDC00) return {4, "a high surrogate without a low surrogate", 0};
    return {4, "", 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)};
}

std::string code_point_name(uint32_t cp)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04" PRIX32, cp);
    return buf;
}

/*
 * A chunk boundary must not change the output. The module keeps its escape
 * history from call to call, but it restores a notation only when its six
 * bytes lie in one call, and with the replace bit the pacer (below) must see
 * every byte that judges a unit the real call ends with; so for those the
 * call ends at a place with no I and N (or no ESC) in the bytes before it. The
 * bytes just before base[0] (hist of them) count too. Returns where to cut
 * base[0, avail).
 */
size_t choose_cut(bool guard_esc, bool guard_notation, const unsigned char *base, size_t hist, size_t avail)
{
    if (!guard_esc && !guard_notation) return avail;
    ptrdiff_t lowest = avail > kCutSearch ? static_cast<ptrdiff_t>(avail - kCutSearch) : 0;
    ptrdiff_t start = -static_cast<ptrdiff_t>(hist);
    ptrdiff_t window = static_cast<ptrdiff_t>(kCutWindow);
    ptrdiff_t stop = lowest - window > start ? lowest - window : start;
    // Walk down from the end; the first run of kCutWindow quiet bytes ends at the cut.
    ptrdiff_t run = 0;
    for (ptrdiff_t i = static_cast<ptrdiff_t>(avail) - 1; i >= stop; i--) {
        unsigned char b = base[i];
        bool loud = (guard_esc && b == 0x1B) || (guard_notation && (b == 'I' || b == 'N'));
        run = loud ? 0 : run + 1;
        if (run == window) return static_cast<size_t>(i + window);
    }
    // Fewer bytes than a window since the start of the file: nothing precedes them.
    if (stop == start && hist < kCutWindow && start + run >= lowest) return static_cast<size_t>(start + run);
    // No quiet place within reach: a replay or restoration may differ at this boundary.
    return avail;
}

// What the input is, for line counts, cuts, the start of a stream and messages.
enum class Input { Iso2022jp, Utf8, Utf16, Utf16LE, Utf16BE };

Input input_of(const Options &o)
{
    switch (o.from) {
    case Encoding::Utf8: return Input::Utf8;
    case Encoding::Utf16: return Input::Utf16;
    case Encoding::Utf16LE: return Input::Utf16LE;
    case Encoding::Utf16BE: return Input::Utf16BE;
    default: return Input::Iso2022jp;
    }
}

/*
 * The encoders' cut: under the replace bit at a safe end (above), with
 * restoration where no I or N stands in the kCutWindow bytes before it (a
 * UTF-16 notation is 12 bytes), the bytes just before base[0] (hist of them)
 * counted. Without a place that is both within kCutSearch bytes the chunk is
 * cut at its end, and the output at that one boundary may differ.
 */
size_t choose_encoder_cut(bool replace, bool guard_notation, bool utf16, bool le, const unsigned char *base,
                          size_t hist, size_t avail)
{
    if (!replace && !guard_notation) return avail;
    size_t lowest = avail > kCutSearch ? avail - kCutSearch : 0;
    size_t c = avail;
    for (;;) {
        while (replace && c > lowest && !(utf16 ? utf16_safe_end(base, c, le) : utf8_safe_end(base, c))) c--;
        if (c <= lowest && !(c == 0 && lowest == 0)) return avail;
        if (!guard_notation) return c;
        // The loud byte nearest before c, if any, within the window.
        ptrdiff_t loud = -1 - static_cast<ptrdiff_t>(hist);
        ptrdiff_t from = static_cast<ptrdiff_t>(c) - static_cast<ptrdiff_t>(kCutWindow);
        for (ptrdiff_t i = static_cast<ptrdiff_t>(c) - 1; i >= from && i >= -static_cast<ptrdiff_t>(hist); i--)
            if (base[i] == 'I' || base[i] == 'N') {
                loud = i;
                break;
            }
        if (loud < -static_cast<ptrdiff_t>(hist)) return c;
        if (loud < static_cast<ptrdiff_t>(lowest)) return avail;
        c = static_cast<size_t>(loud);
    }
}

class Converter {
public:
    Converter(const qeb_module &mod, Descriptor cd, Descriptor pacer, Input input, int32_t behavior, size_t chunk,
              Sink &sink)
        : mod_(mod), cd_(std::move(cd)), pacer_(std::move(pacer)), input_(input),
          // The pacer needs the quiet cut: an illegal escape sequence is judged by
          // bytes after the one it consumes, which must not lie beyond the real call's end.
          guard_esc_(input == Input::Iso2022jp && (behavior & ICV_REPLACE_INVALID) != 0),
          guard_notation_((behavior & ICV_RESTORE_MASK) != 0), replace_((behavior & ICV_REPLACE_INVALID) != 0),
          // Room for a chunk of kanji as UTF-8 or of ASCII as UTF-16: one write a chunk.
          out_(2 * chunk + kMinOut),
          scratch_(kPacerOut), in_(kCutWindow + kCarryMax + chunk + kUtf8Longest), chunk_(chunk), sink_(sink)
    {
    }

    size_t count() const { return count_; }
    const icv_descriptor &descriptor() const { return *cd_; }

    enum class Outcome { Done, InputFailed, Stopped };

    // Converts one file from its first byte. After a read error (reported) the
    // next file can still be converted; after any other error all stops.
    Outcome convert_stream(int fd, const std::string &name, uint64_t &bytes_read)
    {
        Outcome outcome = convert_file(fd, name, bytes_read);
        if (outcome == Outcome::InputFailed) sink_.restart_stream();
        return outcome;
    }

    Outcome convert_file(int fd, const std::string &name, uint64_t &bytes_read)
    {
        unsigned char *base = in_.data() + kCutWindow;
        size_t hist = 0, carry = 0;
        uint64_t offset = 0, lines = 0;  // of base[0] in the file
        bool started = false;
        for (;;) {
            ssize_t n;
            do n = ::read(fd, base + carry, chunk_);
            while (n < 0 && errno == EINTR);
            if (n < 0) {
                error_msg("cannot read " + name + ": " + std::strerror(errno));
                return Outcome::InputFailed;
            }
            bytes_read += static_cast<uint64_t>(n);
            bool eof = n == 0;
            size_t avail = carry + static_cast<size_t>(n);
            if (!started) {
                // The byte order of UTF-16 is settled by the first two bytes.
                if (utf16() && avail < 2 && !eof) {
                    carry = avail;
                    continue;
                }
                if (!start_stream(base, avail)) return Outcome::Stopped;
                started = true;
            }
            size_t cut = eof                       ? avail
                         : encoding() ? choose_encoder_cut(replace_, guard_notation_, utf16(), le_, base, hist, avail)
                                      : choose_cut(guard_esc_, guard_notation_, base, hist, avail);
            if (!eof && pacer_ && !pace(base, cut, cut)) return Outcome::Stopped;

            size_t done = 0;
            int err = 0;
            if (!run(base, cut, done, err)) return Outcome::Stopped;
            if (err == EILSEQ || (err == EINVAL && eof) || (err != 0 && err != EINVAL)) {
                bool unassigned = err == EILSEQ && cd_->failed_nonident;
                // What converted before the error goes out first; an encoder's
                // output is brought back to ASCII, so that it is whole text.
                (void)flush();
                if (encoding()) (void)(reset() && flush());
                uint64_t line = lines + count_lines(base, done) + 1;
                report(err, unassigned, name, line, offset + done, base + done, cut - done);
                if (err == EILSEQ && !unassigned && !encoding()) {
                    if (!eof) avail += read_ahead(fd, base + avail, avail - done, bytes_read);
                    hint_utf8(name, offset + done, base + done, avail - done);
                }
                return Outcome::Stopped;
            }
            if (eof && done != avail) {
                module_fault("a successful result without using up the input");
                return Outcome::Stopped;
            }
            if (!flush()) return Outcome::Stopped;
            lines += count_lines(base, done);
            offset += done;
            carry = avail - done;
            size_t keep = hist + done < kCutWindow ? hist + done : kCutWindow;
            std::memmove(in_.data() + kCutWindow - keep, base + done - keep, keep + carry);
            hist = keep;
            if (eof) {
                // The end of the input: an encoder writes what waits and returns to ASCII.
                if (encoding() && !(reset() && flush())) return Outcome::Stopped;
                return sink_.end_stream() ? Outcome::Done : Outcome::Stopped;
            }
        }
    }

    // Back to the initial state between files; an encoder ends its text.
    bool reset()
    {
        if (out_.size() - outlen_ < kMinOut && !flush()) return false;
        size_t dummy = 0;
        char *op = reinterpret_cast<char *>(out_.data() + outlen_);
        size_t room = out_.size() - outlen_;
        if (mod_.iconv(cd_.get(), nullptr, &dummy, &op, &room) == ICV_FAILED) {
            error_msg(std::string("the module's reset call failed: ") + std::strerror(errno));
            return false;
        }
        outlen_ = static_cast<size_t>(reinterpret_cast<unsigned char *>(op) - out_.data());
        if (pacer_) {
            char *sp = reinterpret_cast<char *>(scratch_.data());
            size_t sroom = scratch_.size();
            mod_.iconv(pacer_.get(), nullptr, &dummy, &sp, &sroom);
        }
        return true;
    }

    bool flush()
    {
        size_t n = outlen_;
        outlen_ = 0;
        return sink_.put(out_.data(), n);
    }

private:
    bool encoding() const { return input_ != Input::Iso2022jp; }
    bool utf16() const { return input_ == Input::Utf16 || input_ == Input::Utf16LE || input_ == Input::Utf16BE; }

    size_t count_lines(const unsigned char *p, size_t n) const
    {
        return utf16() ? count_lf16(p, n, le_) : count_lf(p, n);
    }

    // The UTF-16 encoder takes a leading mark for the byte order and reads
    // big-endian without one. -f UTF-16LE and -f UTF-16BE hand it their mark
    // first, unless the input begins with that mark itself (which is then no
    // character, as the UTF-8 encoder drops a leading EF BB BF).
    bool start_stream(const unsigned char *p, size_t avail)
    {
        if (!utf16()) return true;
        bool le_mark = avail >= 2 && p[0] == 0xFF && p[1] == 0xFE;
        bool be_mark = avail >= 2 && p[0] == 0xFE && p[1] == 0xFF;
        le_ = input_ == Input::Utf16LE || (input_ == Input::Utf16 && le_mark);
        if (input_ == Input::Utf16 || avail == 0 || (le_ ? le_mark : be_mark)) return true;
        static const unsigned char marks[2][2] = {{0xFE, 0xFF}, {0xFF, 0xFE}};
        const char *ip = reinterpret_cast<const char *>(marks[le_ ? 1 : 0]);
        size_t left = 2;
        char *op = reinterpret_cast<char *>(out_.data() + outlen_);
        size_t room = out_.size() - outlen_;
        if (mod_.iconv(cd_.get(), &ip, &left, &op, &room) == ICV_FAILED || left != 0 ||
            op != reinterpret_cast<char *>(out_.data() + outlen_))
            return module_fault("something else than nothing for a byte-order mark");
        return true;
    }

    // Converts in[0,len) until it is used up or the module stops with an error other
    // than E2BIG; done is what it consumed, err the errno it stopped with or 0.
    bool run(const unsigned char *in, size_t len, size_t &done, int &err)
    {
        const char *ip = reinterpret_cast<const char *>(in);
        size_t left = len;
        err = 0;
        for (;;) {
            size_t before = outlen_;
            char *op = reinterpret_cast<char *>(out_.data() + before);
            size_t room = out_.size() - before;
            size_t r = mod_.iconv(cd_.get(), &ip, &left, &op, &room);
            int e = errno;
            outlen_ = static_cast<size_t>(reinterpret_cast<unsigned char *>(op) - out_.data());
            if (r != ICV_FAILED) {
                count_ = r;
                break;
            }
            if (e != E2BIG) {
                err = e;
                break;
            }
            if (before == 0 && outlen_ == 0) return module_fault("E2BIG with an empty output buffer");
            if (!flush()) return false;
        }
        done = static_cast<size_t>(reinterpret_cast<const unsigned char *>(ip) - in);
        return true;
    }

    // With ICV_REPLACE_INVALID the decoder would replace a character cut by the end
    // of a chunk; the pacer, a second descriptor that never replaces, finds where
    // the complete units of in[0,len) end, so that the real one is only given those.
    // The cut before it has no ESC in the bytes before it, so no unit that ends
    // there was judged by a byte the real call will not see.
    bool pace(const unsigned char *in, size_t len, size_t &end)
    {
        const char *ip = reinterpret_cast<const char *>(in);
        size_t left = len;
        for (;;) {
            char *op = reinterpret_cast<char *>(scratch_.data());
            size_t room = scratch_.size();
            size_t r = mod_.iconv(pacer_.get(), &ip, &left, &op, &room);
            int e = errno;
            if (r != ICV_FAILED || e == EINVAL) break;
            if (e != E2BIG || op == reinterpret_cast<char *>(scratch_.data()))
                return module_fault(e == E2BIG ? "E2BIG with an empty output buffer"
                                               : "an error where none is possible");
        }
        end = static_cast<size_t>(reinterpret_cast<const unsigned char *>(ip) - in);
        return true;
    }

    // The length of the illegal sequence at in[0]: the shortest prefix the decoder
    // rejects with EILSEQ. Failed calls leave the descriptor as it was.
    size_t illegal_length(const unsigned char *in, size_t avail)
    {
        size_t limit = avail < 4 ? avail : 4;
        for (size_t k = 1; k <= limit; k++) {
            const char *ip = reinterpret_cast<const char *>(in);
            size_t left = k;
            char *op = reinterpret_cast<char *>(scratch_.data());
            size_t room = scratch_.size();
            size_t r = mod_.iconv(cd_.get(), &ip, &left, &op, &room);
            if (r == ICV_FAILED && errno == EILSEQ) return k;
            if (r != ICV_FAILED || errno != EINVAL) break;
        }
        return limit;
    }

    // Tops up the bytes after an error to kUtf8Longest where the file has them.
    static size_t read_ahead(int fd, unsigned char *to, size_t have, uint64_t &bytes_read)
    {
        size_t got = 0;
        while (have + got < kUtf8Longest) {
            ssize_t n = ::read(fd, to + got, kUtf8Longest - have - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        bytes_read += got;
        return got;
    }

    static void hint_utf8(const std::string &name, uint64_t at, const unsigned char *p, size_t left)
    {
        size_t n = utf8_sequence_length(p, left);
        if (n == 0) return;
        error_msg(name + ": the input looks like UTF-8 (" + hex_bytes(p, n) + " at byte offset " + std::to_string(at) +
                  " is a UTF-8 character); -f UTF-8 converts UTF-8 to ISO-2022-JP-2004");
    }

    void report(int err, bool unassigned, const std::string &name, uint64_t line, uint64_t at,
                const unsigned char *p, size_t left)
    {
        std::string where = name + ": line " + std::to_string(line) + ", byte offset " + std::to_string(at) + ": ";
        if (err != EILSEQ && err != EINVAL) {
            error_msg(name + ": byte offset " + std::to_string(at) + ": conversion failed: " + std::strerror(err));
        } else if (!encoding()) {
            if (err == EILSEQ && unassigned)
                error_msg(where + "unassigned position without a Unicode counterpart " +
                          hex_bytes(p, illegal_length(p, left)));
            else if (err == EILSEQ)
                error_msg(where + "illegal input sequence " + hex_bytes(p, illegal_length(p, left)));
            else
                error_msg(where + "input ends inside a character or escape sequence (" + hex_bytes(p, left) + ")");
        } else if (err == EINVAL) {
            error_msg(where + "input ends inside a character (" + hex_bytes(p, left) + ")");
        } else {
            Offence o = utf16() ? utf16_offence(p, left, le_) : utf8_offence(p, left);
            if (unassigned) {
                error_msg(where + "character " + code_point_name(o.cp) + " without a counterpart in ISO-2022-JP-2004 (" +
                          hex_bytes(p, o.len) + ")");
                if (at == 0 && o.cp == 0xFFFE)
                    error_msg(name + ": the input begins with a byte-order mark of the other byte order; -f UTF-16 "
                                     "follows the mark");
            } else {
                error_msg(where + "illegal input sequence " + hex_bytes(p, o.len) +
                          (o.why.empty() ? std::string() : " (" + o.why + ")"));
            }
        }
    }

    const qeb_module &mod_;
    Descriptor cd_;
    Descriptor pacer_;
    Input input_;
    bool guard_esc_;
    bool guard_notation_;
    bool replace_;
    bool le_ = false;  // UTF-16 input: its byte order in this stream
    std::vector<unsigned char> out_;
    size_t outlen_ = 0;
    std::vector<unsigned char> scratch_;
    std::vector<unsigned char> in_;  // kCutWindow bytes of history, then the carry and the chunk
    size_t chunk_;
    size_t count_ = 0;
    Sink &sink_;
};

// Every figure is a real count: what the descriptor's dispositions did since it
// was opened (over all files), and what was written.
void print_stats(const Converter &cv, const Sink &sink, bool restored, uint64_t bytes_read)
{
    const icv_descriptor &cd = cv.descriptor();
    std::string characters = restored ? "not counted (restored bytes are not characters)"
                                      : std::to_string(sink.characters());
    const std::pair<const char *, std::string> rows[] = {
        {"characters converted", characters},
        {"illegal sequences dropped", std::to_string(cd.illegal_discarded)},
        {"illegal sequences replaced", std::to_string(cd.illegal_replaced)},
        {"illegal sequences written as hex", std::to_string(cd.illegal_hex)},
        {"truncated sequences replaced", std::to_string(cd.truncated_replaced)},
        {"non-identical characters replaced", std::to_string(cd.nonident_replaced)},
        {"non-identical characters dropped", std::to_string(cd.nonident_discarded)},
        {"non-identical characters written as hex", std::to_string(cd.nonident_hex)},
        {"non-identical conversions", std::to_string(cv.count())},
        {"bytes read", std::to_string(bytes_read)},
        {"bytes written", std::to_string(sink.written())},
    };
    for (const auto &[label, value] : rows) std::fprintf(stderr, "%s: %s\n", label, value.c_str());
}

int run_main(const Options &o)
{
    LoadedModule module;
    std::string load_error;
    qeb_load_status st = module.open(o, load_error);
    if (st != QEB_LOAD_OK) {
        error_msg(load_error);
        return st == QEB_LOAD_BAD_NAME ? kExitUsage : kExitConversion;
    }
    const qeb_module &mod = module.get();
    if (o.version) {
        std::printf("jisconv %s\nmodule: %s\nmodule interface version: %d\n", JISCONV_VERSION,
                    shown(mod.path).c_str(), static_cast<int>(mod.version));
        return 0;
    }

    install_signal_handlers();
    Destination dest;
    if (!dest.open(o.output)) return kExitConversion;
    int32_t behavior = o.behavior();
    Descriptor cd = open_descriptor(mod, behavior);
    if (!cd) {
        dest.fail();
        return kExitConversion;
    }
    Descriptor pacer(nullptr, DescriptorCloser{mod.close});
    if ((behavior & ICV_REPLACE_INVALID) && !o.encoding()) {
        pacer = open_descriptor(mod, ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD | (behavior & ICV_RESTORE_MASK));
        if (!pacer) {
            dest.fail();
            return kExitConversion;
        }
    }

    Sink sink(dest.fd(), dest.name(), o.encoding() ? Target::Utf8 : o.target(), feed_of(o), o.stats);
    Converter cv(mod, std::move(cd), std::move(pacer), input_of(o), behavior, o.chunk, sink);

    int status = 0;
    uint64_t bytes_read = 0;
    std::vector<const char *> files = o.files;
    if (files.empty()) files.push_back("-");
    for (size_t i = 0; i < files.size(); i++) {
        std::string_view arg = files[i];
        bool is_stdin = arg == "-";
        std::string name = is_stdin ? "(standard input)" : shown(arg);
        if (i > 0 && !cv.reset()) {
            status = kExitConversion;
            break;
        }
        FileHandle in = is_stdin ? FileHandle(STDIN_FILENO, false) : FileHandle(::open(files[i], O_RDONLY), true);
        if (!in.valid()) {
            // As iconv(1) does: report it and go on with the other files.
            error_msg("cannot open " + name + ": " + std::strerror(errno));
            status = kExitConversion;
            continue;
        }
        Converter::Outcome outcome = cv.convert_stream(in.get(), name, bytes_read);
        if (outcome != Converter::Outcome::Done) status = kExitConversion;
        if (outcome == Converter::Outcome::Stopped) break;
    }
    if (!cv.flush()) status = kExitConversion;
    if (o.stats) print_stats(cv, sink, o.restore_bits != 0, bytes_read);
    if (status == 0 && !dest.commit()) status = kExitConversion;
    if (status != 0) dest.fail();
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        Options o = parse_options(argc, argv);
        if (o.help) {
            print_help();
            return 0;
        }
        if (o.list) {
            print_list();
            return 0;
        }
        return run_main(o);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, e.message.c_str(),
                     kProgram);
        return kExitUsage;
    } catch (const std::bad_alloc &) {
        error_msg("out of memory");
        return kExitConversion;
    }
}
