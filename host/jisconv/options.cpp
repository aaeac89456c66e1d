// SPDX-License-Identifier: MIT
#include "jisconv/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jisconv/messages.h"
#include "jisconv/names.h"

namespace jisconv {

namespace {

// Turns the command line into an Options value that has been checked as a whole. parse_options
// first lets getopt_long gather the options in order, turning words into ICV_ bits through the
// Choice tables and pick. It then rejects module options that exclude each other, has resolve_pair
// settle encodings and module role, and last tests the combinations that depend on the settled
// pair. Mistakes go to usage_error, which throws, so code after such a call can rely on the
// condition it tested.
constexpr size_t kMaxChunk = size_t{64} * 1024 * 1024;

struct Choice {
    std::string_view name;
    int32_t bits;
};

// The replace entry here and the one for --truncated are the same ICV_REPLACE_INVALID bit. The
// module therefore cannot be told to replace one kind of input and fail on the other, which is why
// parse_options compares the two settings at the end.
constexpr Choice kIllegalChoices[] = {{"fail", 0},
                                      {"discard", ICV_ILLEGAL_DISCARD},
                                      {"replace", ICV_REPLACE_INVALID},
                                      {"hex", ICV_ILLEGAL_REPLACE_HEX}};
constexpr Choice kTruncatedChoices[] = {{"fail", 0}, {"replace", ICV_REPLACE_INVALID}};
// Zero stands for replace here and not for fail as in the two tables above: stopping on such a
// character has to be asked for with a bit of its own.
constexpr Choice kNonidentChoices[] = {{"fail", ICV_NONIDENT_FAIL},
                                       {"replace", 0},
                                       {"discard", ICV_NONIDENT_DISCARD},
                                       {"omit", ICV_NONIDENT_OMIT},
                                       {"hex", ICV_NONIDENT_REPLACE_HEX}};
// There is no entry for switching restoring off; leaving the option out does that, and
// parse_options takes any nonzero restore_bits as a request for it.
constexpr Choice kRestoreChoices[] = {{"il", ICV_ILLEGAL_RESTORE_HEX},
                                      {"ni", ICV_NONIDENT_RESTORE_HEX},
                                      {"both", ICV_RESTORE_MASK}};

// Numbering starts at 256, above any character code, so these values cannot collide with the short
// option letters in the switch. The optopt test under default depends on the same limit.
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
    kOptMime
};

// Entries with a letter as value land in the same case as the short option, so --to-code and -t
// cannot drift apart. The null flag pointers make getopt_long return the value, and the zeroed
// last entry ends the table.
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
                                      {"list", no_argument, nullptr, 'l'},
                                      {"mime", no_argument, nullptr, kOptMime},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'V'},
                                      {nullptr, 0, nullptr, 0}};

// Returns the bits of the entry whose name equals value exactly, case included. N is deduced from
// the array, so a table can grow without a count to keep in step. With no match the error lists
// the names in table order: --illegal=skip is answered with "choose fail, discard, replace, hex".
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

// Settles the pair and the module's role from -f, -t and a module named on the command line.
void resolve_pair(Options &o)
{
    // The source comes first because the default target below depends on it. Without -f, o.from
    // keeps the value Options starts with.
    if (o.from_name) {
        NamedEncoding f = parse_encoding_name(o.from_name, false);
        o.from = f.encoding;
        o.from_label = f.name;
        // Or-ed in, since //IGNORE and //TRANSLIT count on either name: -f UTF-8//IGNORE has the
        // same effect on o.ignore as putting the suffix on the target.
        o.ignore |= f.ignore;
        o.translit |= f.translit;
    }
    if (o.to_name) {
        NamedEncoding t = parse_encoding_name(o.to_name, true);
        o.to = t.encoding;
        o.ignore |= t.ignore;
        o.translit |= t.translit;
    } else {
        // The default goes to the other side of the conversion: -f ISO-2022-JP alone gives UTF-8,
        // and -f UTF-8 alone gives ISO-2022-JP-2004.
        o.to = is_jis(o.from) ? Encoding::Utf8 : Encoding::Iso2022jp2004;
    }
    // At most one of path and name is set, as parse_options has checked before the call. When both
    // are null, role_for goes by the pair alone.
    o.module.role = role_for(o.from, o.to, o.module.path ? o.module.path : o.module.name);
}

size_t parse_chunk(const char *s)
{
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    // Each test catches what the others let through: errno a number too large for the type, end ==
    // s text without digits, *end a tail as in 64k. The minus sign is tested because strtoull
    // accepts it and wraps the value around instead of failing. The range left is 1 to 67108864.
    if (errno != 0 || end == s || *end != '\0' || s[0] == '-' || v == 0 || v > kMaxChunk)
        usage_error("invalid --chunk-size " + quoted(s) + " (a number of bytes from 1 to " +
                    std::to_string(kMaxChunk) + ")");
    return static_cast<size_t>(v);
}

}  // namespace

Options parse_options(int argc, char **argv)
{
    Options o;
    // Keeps getopt from printing messages of its own; the ':' and default cases below word the
    // errors.
    opterr = 0;
    int c;
    // The leading colon in the option string makes getopt return ':' for a missing value, apart
    // from '?' for an unknown option. The argument pointers stored in o.module point into argv, so
    // argv has to outlive the Options.
    while ((c = getopt_long(argc, argv, ":t:f:o:chlV", kLongOptions, nullptr)) != -1) {
        switch (c) {
        case 't': o.to_name = optarg; break;
        case 'f': o.from_name = optarg; break;
        case 'o': o.output = optarg; break;
        case 'c':
            // Shares its field with --illegal, so the later of the two wins: after -c
            // --illegal=hex the bits are those of hex, while drop_all stays set. nonident_bits is
            // left alone here, and drop_all carries the rest of what -c asks for.
            o.illegal_bits = ICV_ILLEGAL_DISCARD;
            o.drop_all = true;
            break;
        case kOptIllegal: o.illegal_bits = pick("illegal", optarg, kIllegalChoices); break;
        case kOptTruncated: o.truncated_bits = pick("truncated", optarg, kTruncatedChoices); break;
        case kOptNonident: o.nonident_bits = pick("nonident", optarg, kNonidentChoices); break;
        case kOptRestore: o.restore_bits = pick("restore-hex", optarg, kRestoreChoices); break;
        case kOptStats: o.stats = true; break;
        // Values are checked as they are met, so --chunk-size=0 is an error even when --help
        // follows it.
        case kOptChunk: o.chunk = parse_chunk(optarg); break;
        case kOptModule: o.module.name = optarg; break;
        case kOptModulePath: o.module.path = optarg; break;
        case kOptModuleDir: o.module.dir = optarg; break;
        case 'h': o.help = true; break;
        case 'V': o.version = true; break;
        case 'l': o.list = true; break;
        case kOptMime: o.mime = true; break;
        // The option lacking its value is the last argument, and getopt has already stepped past
        // it, hence optind - 1.
        case ':': usage_error("option " + quoted(argv[optind - 1]) + " needs a value");
        default:
            // An unknown short option is named from optopt, because in a cluster such as -lx the
            // argument holds other letters too. An unknown long option leaves optopt at 0, and one
            // of the long-only options given an unwanted value, as in --stats=1, leaves its number
            // from 256 up; both are shown as the whole argument.
            if (optopt != 0 && optopt < 256)
                usage_error("unknown option " + quoted(std::string("-") + static_cast<char>(optopt)));
            usage_error("unknown option " + quoted(argv[optind - 1]));
        }
    }
    // getopt_long has by now moved the operands behind the options, so files may stand between
    // options on the command line.
    for (int i = optind; i < argc; i++) o.files.push_back(argv[i]);
    // Help and the list need no module, so they work whatever else was asked, such as a pair that
    // cannot be converted. o.to and the module role are not settled in this case.
    if (o.help || o.list) return o;
    // These module checks come before resolve_pair, which would take the path and pass over the
    // name without a word.
    if (o.module.name && o.module.path) usage_error("give either --module or --module-path, not both");
    if (o.module.dir && o.module.path)
        usage_error("--module-dir applies to --module names, not to --module-path");
    if (o.module.name && !qeb_module_name_ok(o.module.name))
        usage_error("module name " + quoted(o.module.name) +
                    " may not contain '/' or '..' (use --module-path for a module file elsewhere)");
    resolve_pair(o);
    // Leaves later than --help does because the version output names the module file, which
    // depends on the role just settled. The combinations below concern converting and are not
    // tested for it.
    if (o.version) return o;

    if (o.illegal_bits == ICV_REPLACE_INVALID && o.truncated_bits == 0)
        usage_error("--illegal=replace also replaces truncated input; it cannot be combined "
                    "with --truncated=fail");
    // Not the mirror of the test above: any nonzero illegal bits pass. With -c
    // --truncated=replace, illegal_bits is ICV_ILLEGAL_DISCARD, a separate bit, so illegal input
    // is dropped while truncated input is replaced.
    if (o.truncated_bits == ICV_REPLACE_INVALID && o.illegal_bits == 0)
        usage_error("--truncated=replace also replaces illegal input unless --illegal=discard "
                    "or --illegal=hex is given; it cannot be combined with --illegal=fail");
    // Has to follow resolve_pair, as the answer depends on the target encoding. Restored bytes
    // need not form valid text, so they can only go out where nothing reads the module's output
    // again as characters.
    if (o.restore_bits != 0 && !o.verbatim_output())
        usage_error("--restore-hex writes raw bytes into the output, which jisconv then passes on "
                    "as the module wrote it; it works only with -t UTF-8, -t UTF-16 and -t ISO-2022-JP-2004");
    // An empty name is told apart from null, which means that -o was not given.
    if (o.output != nullptr && o.output[0] == '\0') usage_error("-o needs a file name");
    if (o.mime) {
        // encoding() separates the two directions of --mime. Writing encoded words takes UTF-8
        // input only, so -f UTF-16 is refused although role_for has found a module for the pair.
        if (o.encoding() && o.from != Encoding::Utf8)
            usage_error("--mime reads header text in UTF-8 (-f UTF-8) when it writes encoded words");
        // One message can hold words of several charsets, each needing its own decoder, so a
        // single named module cannot serve. When encoding there is one target and a named module
        // stays allowed; --module-dir passes in both directions.
        if (!o.encoding() && (o.module.name || o.module.path))
            usage_error("--mime decodes each encoded word with the decoder its charset names; "
                        "--module and --module-path do not apply");
        // When both options were given, the message names --stats only.
        if (o.restore_bits != 0 || o.stats)
            usage_error(std::string(o.stats ? "--stats" : "--restore-hex") + " does not apply to --mime");
    }
    return o;
}

// The text repeats the choices, defaults and combination rules that the tables and checks above
// enforce, so a change there needs one here as well.
void print_help()
{
    // One format string takes three arguments in order: the program name, the default chunk size
    // as a size_t for %zu, and the module directory. A literal percent sign added to the text
    // would have to be doubled. The string returned by shown is a temporary that lives until
    // printf returns, so its c_str() stays valid for the call.
    std::printf(
        "Usage: %s [-f FROM] [-t TO] [OPTION]... [FILE]...\n"
        "Convert the text in the FILEs (standard input when there are none, or for '-')\n"
        "from ISO-2022-JP-2004 or ISO-2022-JP to UTF-8, UTF-16 or UTF-32, or from UTF-8\n"
        "or UTF-16 to ISO-2022-JP-2004 or ISO-2022-JP, on standard output; with --mime,\n"
        "the encoded words of mail headers. Each file is converted as a stream of its\n"
        "own. A file that cannot be opened or read is reported and the others are still\n"
        "converted; any other error stops the conversion.\n"
        "\n"
        "Encodings (--list names them all):\n"
        "  -f, --from-code=NAME ISO-2022-JP-2004 (the default, read strictly);\n"
        "                       ISO-2022-JP, -1, -2, -3 (every variant mail holds, read\n"
        "                       by the mail decoder); UTF-8, UTF-16 (a leading\n"
        "                       byte-order mark gives the order, big-endian without\n"
        "                       one), UTF-16LE or UTF-16BE\n"
        "  -t, --to-code=NAME   from ISO-2022-JP-2004: UTF-8 (the default; no byte-order\n"
        "                       mark); UTF-16 or UTF-32 (little-endian, with one\n"
        "                       byte-order mark, FF FE or FF FE 00 00, at the start of\n"
        "                       the output however many files); UTF-16LE, UTF-16BE,\n"
        "                       UTF-32LE or UTF-32BE (no mark). From a Unicode form:\n"
        "                       ISO-2022-JP-2004 (the default) or ISO-2022-JP (RFC 1468:\n"
        "                       ASCII and JIS X 0208), ending every file in ASCII\n"
        "                       NAME//IGNORE: drop what cannot be converted, then exit 1\n"
        "                       as iconv does; NAME//TRANSLIT: REPLACEMENT for what has\n"
        "                       no counterpart, half-width katakana made full-width\n"
        "  -l, --list           list every name -f and -t take and what it does\n"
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
        "Mail headers:\n"
        "      --mime           the input is header text: with -f UTF-8 -t ISO-2022-JP\n"
        "                       (or ISO-2022-JP-2004) non-ASCII words become encoded\n"
        "                       words, lines folded; with -f ISO-2022-JP (or any of its\n"
        "                       names) encoded words are decoded and each field written\n"
        "                       on one line, its value as Python's email package gives it\n"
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

}  // namespace jisconv
