// SPDX-License-Identifier: MIT
#include "jisconv/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "jisconv/messages.h"

namespace jisconv {

namespace {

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

}  // namespace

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

bool Destination::open(const char *output)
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

bool Destination::commit()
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

void Destination::fail()
{
    if (!replacing_) return;
    discard();
    say_unchanged();
}

bool Destination::open_failed(const std::string &why, bool replacing)
{
    error_msg("cannot open " + name_ + ": " + why);
    if (replacing) say_unchanged();
    return false;
}

void Destination::say_unchanged() const
{
    error_msg(name_ + (existed_ ? " was left unchanged" : " was left unchanged: it did not exist and was not created"));
}

// The whole unnamed file gets a free name of the pattern, for the rename.
bool Destination::link_in()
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

bool Destination::rename_over()
{
    SignalsHeld held;
    if (::rename(temp_.c_str(), final_.c_str()) != 0) return false;
    g_temp_armed = 0;
    temp_.clear();
    replacing_ = false;
    return true;
}

void Destination::discard()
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

}  // namespace jisconv
