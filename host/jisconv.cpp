/*
 * jisconv: converts ISO-2022-JP-2004 text to UTF-8 or UTF-16 through the
 * conversion module, streaming in fixed-size chunks like iconv(1).
 *
 * Each file is read a chunk at a time into one buffer: a few bytes of history,
 * the bytes carried over from the last chunk, then the new ones. The module is
 * called on a prefix of that; what it leaves (an incomplete character, EINVAL)
 * is carried. Its UTF-16 output collects in a fixed buffer that is written out
 * after every chunk and whenever the module reports E2BIG. The module's own
 * byte-order mark is dropped from each file's output; -t UTF-16 writes one mark
 * for the whole output, -t UTF-8 transcodes the code units here.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <getopt.h>
#include <strings.h>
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
constexpr size_t kCutWindow = 12;
constexpr size_t kCutSearch = 4092;
// Carried bytes: a cut moved back plus the incomplete unit behind it.
constexpr size_t kCarryMax = kCutSearch + 4;
constexpr size_t kPacerOut = 4096;
// Bytes past an illegal sequence read ahead to tell whether they are UTF-8.
constexpr size_t kUtf8Longest = 4;
constexpr size_t kTranscodeBuffer = kDefaultChunk + 8;

constexpr const char *kProgram = "jisconv";

enum class Target { Utf8, Utf16, Utf16LE, Utf16BE, Utf32, Utf32LE, Utf32BE };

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

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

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

struct TargetName {
    std::string_view name;
    Target target;
};

constexpr TargetName kTargetNames[] = {
    {"UTF-8", Target::Utf8},       {"UTF8", Target::Utf8},       {"UTF-16", Target::Utf16},
    {"UTF16", Target::Utf16},      {"UTF-16LE", Target::Utf16LE}, {"UTF16LE", Target::Utf16LE},
    {"UTF-16BE", Target::Utf16BE}, {"UTF16BE", Target::Utf16BE}, {"UTF-32", Target::Utf32},
    {"UTF32", Target::Utf32},      {"UTF-32LE", Target::Utf32LE}, {"UTF32LE", Target::Utf32LE},
    {"UTF-32BE", Target::Utf32BE}, {"UTF32BE", Target::Utf32BE}};

constexpr std::string_view kSourceNames[] = {"ISO-2022-JP-2004", "ISO2022JP2004"};

enum LongOnly : int {
    kOptIllegal = 256,
    kOptTruncated,
    kOptNonident,
    kOptRestore,
    kOptStats,
    kOptChunk,
    kOptModule,
    kOptModulePath,
    kOptModuleDir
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
                                      {"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'V'},
                                      {nullptr, 0, nullptr, 0}};

struct Options {
    Target target = Target::Utf8;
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
    std::vector<const char *> files;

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
        "Usage: %s [OPTION]... [FILE]...\n"
        "Convert ISO-2022-JP-2004 text in the FILEs (standard input when there are none,\n"
        "or for '-') to UTF-8, UTF-16 or UTF-32 on standard output. Each file is\n"
        "converted as a stream of its own, starting in ASCII. A file that cannot be\n"
        "opened or read is reported and the others are still converted; any other error\n"
        "stops the conversion.\n"
        "\n"
        "Output:\n"
        "  -t, --to-code=NAME   UTF-8 (the default; no byte-order mark); UTF-16 or UTF-32\n"
        "                       (little-endian, with one byte-order mark, FF FE or\n"
        "                       FF FE 00 00, at the start of the output however many\n"
        "                       files); UTF-16LE, UTF-16BE, UTF-32LE or UTF-32BE (no\n"
        "                       mark)\n"
        "  -f, --from-code=NAME accepted for iconv compatibility; only ISO-2022-JP-2004\n"
        "  -o, --output=FILE    write to FILE instead of standard output; a regular FILE\n"
        "                       is replaced only when every input converted (so it may\n"
        "                       also be an input) and is otherwise left as it was\n"
        "\n"
        "Bad input:\n"
        "      --illegal=fail|discard|replace|hex\n"
        "                       an illegal byte sequence stops the conversion (fail, the\n"
        "                       default), is dropped (discard), becomes U+FFFD (replace)\n"
        "                       or becomes IL--XX, the hex notation of its first byte\n"
        "                       (hex); conversion then goes on after that first byte\n"
        "  -c                   drop illegal sequences and characters without a Unicode\n"
        "                       counterpart, like iconv -c: --illegal=discard with\n"
        "                       --nonident=discard (unless --nonident is given)\n"
        "      --truncated=fail|replace\n"
        "                       input that ends inside a character or escape sequence is\n"
        "                       an error (fail, the default) or becomes U+FFFD (replace)\n"
        "      --nonident=fail|replace|discard|omit|hex\n"
        "                       a character without a Unicode counterpart (an\n"
        "                       unassigned position) stops the conversion (fail, the\n"
        "                       default), becomes U+FFFD (replace), is dropped (discard\n"
        "                       or omit) or becomes NI--XX for each of its bytes (hex);\n"
        "                       a U+FFFD written for illegal or truncated input never\n"
        "                       stops it\n"
        "      --restore-hex=il|ni|both\n"
        "                       turn IL--XX and/or NI--XX notation in ASCII text back\n"
        "                       into the byte it names, written raw into the output;\n"
        "                       the output is then not well-formed UTF-16, so this\n"
        "                       works only with -t UTF-16\n"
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
        "      --module=NAME    load the module NAME from the module directory (default\n"
        "                       %s);\n"
        "                       NAME may not contain '/' or '..'\n"
        "      --module-dir=DIR the module directory for --module (default\n"
        "                       %s)\n"
        "      --module-path=PATH\n"
        "                       load the module file PATH, wherever it is\n"
        "  -h, --help           show this help\n"
        "  -V, --version        show the version and the module's interface version\n"
        "\n"
        "Errors name the file, the line and the byte offset (from 0) of the first byte\n"
        "of the offending sequence, and its bytes in hex. Exit status: 0 success,\n"
        "1 conversion, input/output or module error, 2 usage error.\n",
        kProgram, kDefaultChunk, QEB_DEFAULT_MODULE_NAME, qeb_module_default_dir());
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

Target parse_target(std::string_view s)
{
    for (const TargetName &t : kTargetNames)
        if (iequals(s, t.name)) return t.target;
    usage_error("cannot convert to " + quoted(s) +
                " (choose UTF-8, UTF-16, UTF-16LE, UTF-16BE, UTF-32, UTF-32LE or UTF-32BE)");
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
        case 't': o.target = parse_target(optarg); break;
        case 'f': {
            bool known = false;
            for (std::string_view name : kSourceNames) known = known || iequals(optarg, name);
            if (!known) usage_error("cannot convert from " + quoted(optarg) + " (only ISO-2022-JP-2004)");
            break;
        }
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
        case ':': usage_error("option " + quoted(argv[optind - 1]) + " needs a value");
        default:
            if (optopt != 0 && optopt < 256)
                usage_error("unknown option " + quoted(std::string("-") + static_cast<char>(optopt)));
            usage_error("unknown option " + quoted(argv[optind - 1]));
        }
    }
    for (int i = optind; i < argc; i++) o.files.push_back(argv[i]);
    if (o.help || o.version) return o;

    if (o.illegal_bits == ICV_REPLACE_INVALID && o.truncated_bits == 0)
        usage_error("--illegal=replace also replaces truncated input; it cannot be combined "
                    "with --truncated=fail");
    if (o.truncated_bits == ICV_REPLACE_INVALID && o.illegal_bits == 0)
        usage_error("--truncated=replace also replaces illegal input unless --illegal=discard "
                    "or --illegal=hex is given; it cannot be combined with --illegal=fail");
    if (o.restore_bits != 0 && o.target != Target::Utf16)
        usage_error("--restore-hex writes raw bytes into the output, which is then not "
                    "well-formed UTF-16; it works only with -t UTF-16");
    if (o.output != nullptr && o.output[0] == '\0') usage_error("-o needs a file name");
    if (o.module_name && o.module_path) usage_error("give either --module or --module-path, not both");
    if (o.module_dir && o.module_path)
        usage_error("--module-dir applies to --module names, not to --module-path");
    if (o.module_name && !qeb_module_name_ok(o.module_name))
        usage_error("module name " + quoted(o.module_name) +
                    " may not contain '/' or '..' (use --module-path for a module file elsewhere)");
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
                          : qeb_module_open_name(&m_, o.module_name ? o.module_name : QEB_DEFAULT_MODULE_NAME,
                                                 o.module_dir, buf.data(), buf.size());
        open_ = st == QEB_LOAD_OK;
        if (!open_) err = buf.data();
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

// The temporary file the signal handler removes; armed only while it exists.
char g_temp_path[4096 + 64];
volatile sig_atomic_t g_temp_armed = 0;

extern "C" void remove_temp_and_die(int sig)
{
    if (g_temp_armed) ::unlink(g_temp_path);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void install_signal_handlers()
{
    struct sigaction sa {};
    sa.sa_handler = remove_temp_and_die;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        // A signal the caller has us ignore (nohup, a background job) stays ignored.
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &sa, nullptr);
    }
}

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

// Where the converted text goes. A regular file (or a name that does not exist
// yet) is replaced only when everything converted: the text is written to a
// temporary file beside it and renamed over it at the end, so a failure, a
// signal, or the output file being one of the inputs never destroys it. Anything
// else (standard output, a terminal, a pipe, a device) is written directly.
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
        name_ = output;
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
        std::string pattern = dir + "/." + base + ".jisconv-XXXXXX";
        if (pattern.size() >= sizeof g_temp_path) return open_failed(std::strerror(ENAMETOOLONG));
        // No signal between creating the file and arming its removal.
        sigset_t all, old;
        sigfillset(&all);
        ::sigprocmask(SIG_BLOCK, &all, &old);
        std::memcpy(g_temp_path, pattern.c_str(), pattern.size() + 1);
        int fd = ::mkstemp(g_temp_path);
        int e = errno;
        if (fd >= 0) g_temp_armed = 1;
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        if (fd < 0) return open_failed("cannot create a temporary file in " + dir + ": " + std::strerror(e));
        temp_ = g_temp_path;
        fd_ = FileHandle(fd, true);
        // Ownership as before where allowed; the mode after it, as chown may clear bits.
        if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
            (void)!::fchown(fd, st.st_uid, st.st_gid);
        if (::fchmod(fd, mode) != 0) {
            e = errno;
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
        if (temp_.empty()) {
            if (fd_.close()) return true;
            error_msg("cannot write " + name_ + ": " + std::strerror(errno));
            return false;
        }
        const char *step = nullptr;
        if (::fsync(fd_.get()) != 0 && errno != EINVAL) step = "cannot write ";
        else if (!fd_.close()) step = "cannot write ";
        else if (::rename(temp_.c_str(), final_.c_str()) != 0) step = "cannot replace ";
        if (step == nullptr) {
            g_temp_armed = 0;
            temp_.clear();
            return true;
        }
        error_msg(step + name_ + ": " + std::strerror(errno));
        fail();
        return false;
    }

    // After a failure: the temporary file goes and the user learns that OUT stayed.
    void fail()
    {
        if (temp_.empty()) return;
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

    void discard()
    {
        if (temp_.empty()) return;
        fd_ = FileHandle();
        ::unlink(temp_.c_str());
        g_temp_armed = 0;
        temp_.clear();
    }

    FileHandle fd_;
    std::string name_;
    std::string final_;  // the file a temporary replaces
    std::string temp_;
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

// Takes the module's output stream by stream and writes it in the target form.
class Sink {
public:
    Sink(int fd, std::string name, Target target, bool verbatim, bool count_characters)
        : fd_(fd), name_(std::move(name)), target_(target), verbatim_(verbatim), count_characters_(count_characters),
          host_mark_(verbatim ? std::string_view() : target_mark(target)), module_mark_left_(verbatim ? 0 : 2),
          buf_(kTranscodeBuffer)
    {
    }

    uint64_t written() const { return written_; }
    // Unicode characters written (marks aside); with restoration, none are counted.
    uint64_t characters() const { return characters_; }

    bool put(const unsigned char *p, size_t len)
    {
        if (verbatim_) return write_all(p, len);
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
        module_mark_left_ = verbatim_ ? 0 : 2;
    }

    // After a stream: nothing may be left half-written; the next stream brings a new mark.
    bool end_stream()
    {
        if (have_odd_) return module_fault("an odd number of bytes");
        if (high_ != 0) return module_fault("a high surrogate at the end of a file's output");
        module_mark_left_ = verbatim_ ? 0 : 2;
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

    int fd_;
    std::string name_;
    Target target_;
    bool verbatim_;               // restoration: the module's bytes exactly, marks included
    bool count_characters_;       // for --stats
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

class Converter {
public:
    Converter(const qeb_module &mod, Descriptor cd, Descriptor pacer, int32_t behavior, size_t chunk, Sink &sink)
        : mod_(mod), cd_(std::move(cd)), pacer_(std::move(pacer)),
          // The pacer needs the quiet cut: an illegal escape sequence is judged by
          // bytes after the one it consumes, which must not lie beyond the real call's end.
          guard_esc_((behavior & ICV_REPLACE_INVALID) != 0),
          guard_notation_((behavior & ICV_RESTORE_MASK) != 0),
          out_(chunk > kMinOut ? chunk : kMinOut),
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
            size_t cut = eof ? avail : choose_cut(guard_esc_, guard_notation_, base, hist, avail);
            if (!eof && pacer_ && !pace(base, cut, cut)) return Outcome::Stopped;

            size_t done = 0;
            int err = 0;
            if (!run(base, cut, done, err)) return Outcome::Stopped;
            if (err == EILSEQ || (err == EINVAL && eof) || (err != 0 && err != EINVAL)) {
                // What converted before the error goes out first.
                (void)flush();
                uint64_t line = lines + count_lf(base, done) + 1;
                bool unassigned = err == EILSEQ && cd_->failed_nonident;
                report(err, name, line, offset + done, base + done, cut - done);
                if (err == EILSEQ && !unassigned) {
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
            lines += count_lf(base, done);
            offset += done;
            carry = avail - done;
            size_t keep = hist + done < kCutWindow ? hist + done : kCutWindow;
            std::memmove(in_.data() + kCutWindow - keep, base + done - keep, keep + carry);
            hist = keep;
            if (eof) return sink_.end_stream() ? Outcome::Done : Outcome::Stopped;
        }
    }

    // Back to the initial state between files.
    bool reset()
    {
        // A module may close a shift state at reset; whatever it writes is output.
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

    // With ICV_REPLACE_INVALID the module would replace a character cut by the end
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

    // The length of the illegal sequence at in[0]: the shortest prefix the module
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
                  " is a UTF-8 character); jisconv reads ISO-2022-JP-2004 only");
    }

    void report(int err, const std::string &name, uint64_t line, uint64_t at, const unsigned char *p, size_t left)
    {
        std::string where = name + ": line " + std::to_string(line) + ", byte offset " + std::to_string(at) + ": ";
        if (err == EILSEQ && cd_->failed_nonident)
            error_msg(where + "unassigned position without a Unicode counterpart " +
                      hex_bytes(p, illegal_length(p, left)));
        else if (err == EILSEQ)
            error_msg(where + "illegal input sequence " + hex_bytes(p, illegal_length(p, left)));
        else if (err == EINVAL)
            error_msg(where + "input ends inside a character or escape sequence (" + hex_bytes(p, left) + ")");
        else
            error_msg(name + ": byte offset " + std::to_string(at) + ": conversion failed: " + std::strerror(err));
    }

    const qeb_module &mod_;
    Descriptor cd_;
    Descriptor pacer_;
    bool guard_esc_;
    bool guard_notation_;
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
        std::printf("jisconv %s\nmodule: %s\nmodule interface version: %d\n", JISCONV_VERSION, mod.path,
                    static_cast<int>(mod.version));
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
    if (behavior & ICV_REPLACE_INVALID) {
        pacer = open_descriptor(mod, ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD | (behavior & ICV_RESTORE_MASK));
        if (!pacer) {
            dest.fail();
            return kExitConversion;
        }
    }

    Sink sink(dest.fd(), dest.name(), o.target, o.restore_bits != 0, o.stats);
    Converter cv(mod, std::move(cd), std::move(pacer), behavior, o.chunk, sink);

    int status = 0;
    uint64_t bytes_read = 0;
    std::vector<const char *> files = o.files;
    if (files.empty()) files.push_back("-");
    for (size_t i = 0; i < files.size(); i++) {
        std::string_view arg = files[i];
        bool is_stdin = arg == "-";
        std::string name = is_stdin ? "(standard input)" : std::string(arg);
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
