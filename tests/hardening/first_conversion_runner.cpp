// SPDX-License-Identifier: MIT
// A process's first conversion, stopped after every access it makes to a page
// of the module's own memory for the first time and after every write to that
// memory; at each stop a child process converts a text of its own, either from
// the signal handler that stopped the first conversion or forked by another
// thread while the first conversion's thread is stopped. Whatever the first
// conversion had begun, each child must finish, with the right output, within
// a bound. first_conversion_test.cpp runs this once per case, since a process
// has only one first conversion.
//
//   first_conversion_runner utf8|utf16 MODULE_PATH signal|fork
//   first_conversion_runner bridge GCONV_DIR signal|fork
//
// Prints the counts; exit status 0 when every child finished with the right
// output and the first conversion took its input. x86-64 only: a stop is the
// processor's single step after the access is let through.
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <iconv.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int CHILD_BOUND_MS = 10000;
// A fault that writes the same memory byte by byte could stop a first
// conversion tens of thousands of times; past this the rest runs unstopped.
constexpr long MAX_STOPS = 4000;
constexpr uintptr_t PAGE = 4096;
constexpr unsigned long TRAP_FLAG = 0x100;

// ---- texts ----------------------------------------------------------------

struct text {
    std::string in;
    std::vector<uint32_t> chars;  // what it decodes to
};

void ascii(text *t, const char *s) {
    t->in += s;
    for (; *s; ++s) t->chars.push_back(static_cast<unsigned char>(*s));
}

void pair(text *t, int b1, int b2, uint32_t c) {
    t->in += static_cast<char>(b1);
    t->in += static_cast<char>(b2);
    t->chars.push_back(c);
}

// Both planes, characters of one, two, three and four bytes of UTF-8, long
// enough for the vector runs' pair steps and short enough for a whole call.
text check_text() {
    text t;
    ascii(&t, "A1");
    t.in += "\x1B$B";
    for (int n = 0; n < 16; ++n) pair(&t, 0x24, 0x21 + n, 0x3041 + n);  // hiragana
    t.in += "\x1B(B";
    ascii(&t, "x");
    t.in += "\x1B$(Q";
    for (int n = 0; n < 8; ++n) pair(&t, 0x26, 0x21 + n, 0x391 + n);  // Greek capitals
    pair(&t, 0x21, 0x71, 0xA2);
    pair(&t, 0x21, 0x72, 0xA3);
    pair(&t, 0x24, 0x73, 0x3093);
    t.in += "\x1B$(P";
    const struct {
        int b1, b2;
        uint32_t c;
    } plane2[] = {{0x21, 0x22, 0x4E02}, {0x21, 0x30, 0x4E69}, {0x21, 0x50, 0x4FB2}, {0x21, 0x7E, 0x3492},
                  {0x23, 0x21, 0x5108}, {0x23, 0x30, 0x51BC}, {0x23, 0x50, 0x533E}, {0x23, 0x7E, 0x5509},
                  {0x2E, 0x21, 0x665B}, {0x6E, 0x22, 0x6BAE}, {0x7E, 0x21, 0x9CE6}, {0x7E, 0x50, 0x9E1C},
                  {0x21, 0x21, 0x20089}};
    for (const auto &p : plane2) pair(&t, p.b1, p.b2, p.c);
    t.in += "\x1B(B";
    ascii(&t, "end\n");
    return t;
}

// Many rows and every cell of both planes, so that the first conversion goes
// through many pages of every table it reads.
std::string long_text() {
    std::string s = "\x1B$B";
    for (int b1 = 0x30; b1 < 0x38; ++b1)
        for (int b2 = 0x21; b2 <= 0x7E; ++b2) s += {static_cast<char>(b1), static_cast<char>(b2)};
    s += "\x1B(B plain text between the planes\n\x1B$(P";
    for (int b1 : {0x21, 0x23, 0x24, 0x25})
        for (int b2 = 0x21; b2 <= 0x7E; ++b2) s += {static_cast<char>(b1), static_cast<char>(b2)};
    return s + "\x1B(B.\n";
}

std::string utf8_of(const std::vector<uint32_t> &chars) {
    std::string s;
    for (uint32_t c : chars) {
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | c >> 6);
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xE0 | c >> 12);
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | c >> 18);
            s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return s;
}

// With the byte-order mark a new descriptor writes first.
std::string utf16le_of(const std::vector<uint32_t> &chars) {
    std::string s = "\xFF\xFE";
    auto unit = [&s](uint32_t u) {
        s += static_cast<char>(u & 0xFF);
        s += static_cast<char>(u >> 8);
    };
    for (uint32_t c : chars) {
        if (c < 0x10000) {
            unit(c);
        } else {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return s;
}

// ---- the converter under test -----------------------------------------------

typedef void *(*open_fn)(void);
typedef size_t (*conv_fn)(void *, const char **, size_t *, char **, size_t *);

struct converter {
    bool bridge = false;
    conv_fn conv = nullptr;
    void *first = nullptr, *child = nullptr;  // module descriptors
    iconv_t first_ic = nullptr, child_ic = nullptr;
    std::string object;  // file name of the loaded object that holds the code
};

converter g_conv;
std::string g_check_in, g_check_want, g_long;

// One call of in, all of it; false on failure or input left.
bool convert_all(bool child, const std::string &in, char *out, size_t room, size_t *written) {
    const char *ip = in.data();
    size_t il = in.size();
    char *op = out;
    size_t ol = room;
    size_t rc;
    if (g_conv.bridge)
        rc = iconv(child ? g_conv.child_ic : g_conv.first_ic, const_cast<char **>(&ip), &il, &op, &ol);
    else
        rc = g_conv.conv(child ? g_conv.child : g_conv.first, &ip, &il, &op, &ol);
    *written = room - ol;
    return rc != static_cast<size_t>(-1) && il == 0;
}

// ---- pages of the object and the stops ------------------------------------

// Sorted page addresses, the protection each had and the one it has now.
std::vector<uintptr_t> g_page_list;
std::vector<unsigned char> g_original, g_current;
uintptr_t *g_pages;
unsigned char *g_orig, *g_cur;
size_t g_npages;
volatile sig_atomic_t g_armed;

enum stop_kind { STOP_NONE, STOP_FIRST_ACCESS, STOP_WRITE };
volatile sig_atomic_t g_pending = STOP_NONE;
size_t g_reopened[16];
int g_nreopened;

long g_stops, g_writes, g_children, g_hung, g_wrong;
int g_wrong_status;
long g_first_bad_stop = -1;

struct segment_search {
    const char *name;
    uintptr_t base;
    std::vector<ElfW(Phdr)> phdrs;
    bool found;
};

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int find_object(struct dl_phdr_info *info, size_t, void *data) {
    segment_search *s = static_cast<segment_search *>(data);
    if (info->dlpi_name == nullptr || !ends_with(info->dlpi_name, s->name)) return 0;
    s->base = info->dlpi_addr;
    s->phdrs.assign(info->dlpi_phdr, info->dlpi_phdr + info->dlpi_phnum);
    s->found = true;
    return 1;
}

// The protections of [page, page + PAGE) now, from the process's map.
int protection_now(uintptr_t page, const std::string &maps) {
    std::istringstream lines(maps);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned long lo, hi;
        char perms[5] = {};
        if (sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
        if (page < lo || page >= hi) continue;
        return (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
               (perms[2] == 'x' ? PROT_EXEC : 0);
    }
    return -1;
}

// Every page of the object's data: not its code, and not the first segment,
// which holds the headers the dynamic linker reads.
bool collect_pages(const std::string &object, std::string *problem) {
    segment_search s = {object.c_str(), 0, {}, false};
    dl_iterate_phdr(find_object, &s);
    if (!s.found) {
        *problem = "no loaded object ends with " + object;
        return false;
    }
    std::ifstream f("/proc/self/maps");
    std::stringstream maps;
    maps << f.rdbuf();
    for (const ElfW(Phdr) &p : s.phdrs) {
        if (p.p_type != PT_LOAD || (p.p_flags & PF_X) || p.p_offset == 0) continue;
        const uintptr_t lo = (s.base + p.p_vaddr) & ~(PAGE - 1);
        const uintptr_t hi = (s.base + p.p_vaddr + p.p_memsz + PAGE - 1) & ~(PAGE - 1);
        for (uintptr_t page = lo; page < hi; page += PAGE) {
            const int prot = protection_now(page, maps.str());
            if (prot < 0 || (prot & PROT_EXEC)) {
                *problem = "page of the object's data without a readable mapping";
                return false;
            }
            g_page_list.push_back(page);
            g_original.push_back(static_cast<unsigned char>(prot));
        }
    }
    if (g_page_list.empty()) {
        *problem = "the object has no data pages";
        return false;
    }
    std::vector<size_t> order(g_page_list.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [](size_t a, size_t b) { return g_page_list[a] < g_page_list[b]; });
    std::vector<uintptr_t> pages;
    std::vector<unsigned char> orig;
    for (size_t i : order) {
        pages.push_back(g_page_list[i]);
        orig.push_back(g_original[i]);
    }
    g_page_list = pages;
    g_original = orig;
    g_current = orig;
    g_pages = g_page_list.data();
    g_orig = g_original.data();
    g_cur = g_current.data();
    g_npages = g_page_list.size();
    return true;
}

long page_index(uintptr_t addr) {
    const uintptr_t page = addr & ~(PAGE - 1);
    size_t lo = 0, hi = g_npages;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (g_pages[mid] < page) lo = mid + 1;
        else hi = mid;
    }
    return lo < g_npages && g_pages[lo] == page ? static_cast<long>(lo) : -1;
}

void set_page(size_t i, int prot) {
    g_cur[i] = static_cast<unsigned char>(prot);
    mprotect(reinterpret_cast<void *>(g_pages[i]), PAGE, prot);
}

void arm() {
    for (size_t i = 0; i < g_npages; ++i) set_page(i, PROT_NONE);
    g_armed = 1;
}

void disarm() {
    g_armed = 0;
    for (size_t i = 0; i < g_npages; ++i) set_page(i, g_orig[i]);
    g_nreopened = 0;
}

void say(const char *s) {
    const ssize_t r = write(2, s, strlen(s));
    (void)r;
}

// A child that converts the check text from wherever this process is now.
int child_converts() {
    disarm();
    char out[1024];
    size_t written;
    if (!convert_all(true, g_check_in, out, sizeof out, &written)) {
        say("the child's conversion failed\n");
        return 3;
    }
    if (written != g_check_want.size() || memcmp(out, g_check_want.data(), written) != 0) {
        say("the child's conversion wrote something else\n");
        return 4;
    }
    return 0;
}

// Forks the child and waits for it, at most CHILD_BOUND_MS; only
// async-signal-safe calls, as the signal handler makes them.
void run_child() {
    int done[2];
    if (pipe(done) != 0) return;
    const pid_t pid = fork();
    if (pid == 0) {
        close(done[0]);
        _exit(child_converts());
    }
    close(done[1]);
    if (pid < 0) {
        close(done[0]);
        ++g_wrong;
        return;
    }
    ++g_children;
    // The pipe's end in the child closes when it exits.
    struct pollfd p = {done[0], POLLIN, 0};
    int r;
    do r = poll(&p, 1, CHILD_BOUND_MS);
    while (r < 0 && errno == EINTR);
    const bool hung = r == 0;
    if (hung) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(done[0]);
    if (hung) {
        ++g_hung;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++g_wrong;
        g_wrong_status = status;
    } else {
        return;
    }
    if (g_first_bad_stop < 0) g_first_bad_stop = g_stops;
    disarm();  // one child that waits or fails is the finding
}

// ---- signal handlers --------------------------------------------------------

void (*g_stop_action)();

// Not a stop of ours: the default action ends the process (a fault, when the
// access goes again).
void fatal(int sig) {
    signal(sig, SIG_DFL);
    if (sig != SIGSEGV) raise(sig);
}

void on_segv(int sig, siginfo_t *si, void *context) {
    const long i = g_armed ? page_index(reinterpret_cast<uintptr_t>(si->si_addr)) : -1;
    if (i < 0) return fatal(sig);
    const bool writable = g_orig[i] & PROT_WRITE;
    if (g_cur[i] == PROT_NONE) {
        // Reads of a writable page go on from here; its writes stop again.
        set_page(i, writable ? PROT_READ : g_orig[i]);
        if (g_pending == STOP_NONE) g_pending = STOP_FIRST_ACCESS;
    } else if (writable && !(g_cur[i] & PROT_WRITE) &&
               g_nreopened < static_cast<int>(sizeof g_reopened / sizeof g_reopened[0])) {
        set_page(i, g_orig[i]);
        g_reopened[g_nreopened++] = static_cast<size_t>(i);
        g_pending = STOP_WRITE;
    } else {
        return fatal(sig);
    }
    static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EFL] |= TRAP_FLAG;
}

void on_trap(int sig, siginfo_t *, void *context) {
    greg_t &flags = static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EFL];
    if (!(flags & TRAP_FLAG) || g_pending == STOP_NONE) return fatal(sig);
    flags &= ~static_cast<greg_t>(TRAP_FLAG);
    for (int k = 0; k < g_nreopened; ++k) set_page(g_reopened[k], PROT_READ);
    g_nreopened = 0;
    const int kind = g_pending;
    g_pending = STOP_NONE;
    if (!g_armed) return;
    ++g_stops;
    if (kind == STOP_WRITE) ++g_writes;
    if (g_stops > MAX_STOPS) return disarm();
    g_stop_action();
}

bool install_handlers() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sa.sa_sigaction = on_segv;
    if (sigaction(SIGSEGV, &sa, nullptr) != 0) return false;
    sa.sa_sigaction = on_trap;
    return sigaction(SIGTRAP, &sa, nullptr) == 0;
}

// ---- the first conversion, and who starts the children ---------------------

bool g_first_ok;

void first_conversion() {
    std::vector<char> out(8 * g_long.size() + 1024);
    size_t written;
    g_first_ok = convert_all(false, g_check_in, out.data(), out.size(), &written) &&
                 convert_all(false, g_long, out.data(), out.size(), &written);
    disarm();
}

// signal: the handler that stopped the first conversion starts the child.
void stop_signal() { run_child(); }

// fork: the stopped thread tells the main thread and waits for its answer; the
// main thread forks meanwhile.
int g_to_main[2], g_from_main[2];
enum : char { MSG_STOP = 's', MSG_DONE = 'd' };

void stop_thread() {
    char c = MSG_STOP;
    if (write(g_to_main[1], &c, 1) != 1) return;
    while (read(g_from_main[0], &c, 1) < 0 && errno == EINTR) {
    }
}

void *converting_thread(void *) {
    char go;
    while (read(g_from_main[0], &go, 1) < 0 && errno == EINTR) {
    }
    first_conversion();
    const char c = MSG_DONE;
    if (write(g_to_main[1], &c, 1) != 1) abort();
    return nullptr;
}

bool load(const char *kind, const char *where, std::string *problem) {
    if (strcmp(kind, "bridge") == 0) {
        g_conv.bridge = true;
        setenv("GCONV_PATH", where, 1);
        g_conv.first_ic = iconv_open("UTF-8", "ISO-2022-JP-2004");
        g_conv.child_ic = iconv_open("UTF-8", "ISO-2022-JP-2004");
        if (g_conv.first_ic == reinterpret_cast<iconv_t>(-1) || g_conv.child_ic == reinterpret_cast<iconv_t>(-1)) {
            *problem = std::string("iconv_open(UTF-8, ISO-2022-JP-2004) with GCONV_PATH=") + where + ": " +
                       strerror(errno);
            return false;
        }
        g_conv.object = "/QEB-ISO-2022-JP-2004.so";
        return true;
    }
    void *h = dlopen(where, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        *problem = std::string("dlopen: ") + dlerror();
        return false;
    }
    const open_fn open = reinterpret_cast<open_fn>(dlsym(h, "_icv_open"));
    g_conv.conv = reinterpret_cast<conv_fn>(dlsym(h, "_icv_iconv"));
    if (open == nullptr || g_conv.conv == nullptr) {
        *problem = std::string(where) + " lacks _icv_open or _icv_iconv";
        return false;
    }
    g_conv.first = open();
    g_conv.child = open();
    if (g_conv.first == reinterpret_cast<void *>(-1) || g_conv.child == reinterpret_cast<void *>(-1)) {
        *problem = "_icv_open failed";
        return false;
    }
    g_conv.object = where;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
#if !defined(__x86_64__)
    fprintf(stderr, "first_conversion_runner stops a conversion by single steps of an x86-64 processor only\n");
    return 2;
#else
    if (argc != 4 || (strcmp(argv[1], "utf8") && strcmp(argv[1], "utf16") && strcmp(argv[1], "bridge")) ||
        (strcmp(argv[3], "signal") && strcmp(argv[3], "fork"))) {
        fprintf(stderr, "usage: %s utf8|utf16 MODULE_PATH | bridge GCONV_DIR, then signal|fork\n", argv[0]);
        return 2;
    }
    const bool by_thread = strcmp(argv[3], "fork") == 0;
    const text check = check_text();
    g_check_in = check.in;
    g_check_want = strcmp(argv[1], "utf16") == 0 ? utf16le_of(check.chars) : utf8_of(check.chars);
    g_long = long_text();
    std::string problem;
    if (!load(argv[1], argv[2], &problem) || !collect_pages(g_conv.object, &problem)) {
        fprintf(stderr, "%s\n", problem.c_str());
        return 2;
    }
    if (!install_handlers()) {
        perror("sigaction");
        return 2;
    }
    if (by_thread) {
        g_stop_action = stop_thread;
        if (pipe(g_to_main) != 0 || pipe(g_from_main) != 0) return 2;
        pthread_t t;
        if (pthread_create(&t, nullptr, converting_thread, nullptr) != 0) return 2;
        arm();
        char c = 'g';
        if (write(g_from_main[1], &c, 1) != 1) return 2;
        for (;;) {
            if (read(g_to_main[0], &c, 1) != 1) {
                if (errno == EINTR) continue;
                return 2;
            }
            if (c == MSG_DONE) break;
            if (g_armed) run_child();
            if (write(g_from_main[1], &c, 1) != 1) return 2;
        }
        pthread_join(t, nullptr);
    } else {
        g_stop_action = stop_signal;
        arm();
        first_conversion();
    }
    printf("%s %s: %ld stops (%ld of them writes) over %zu data pages, %ld children, %ld did not finish within "
           "%d ms, %ld failed (status 0x%x); first bad stop %ld; first conversion %s\n",
           argv[1], argv[3], g_stops, g_writes, g_npages, g_children, g_hung, CHILD_BOUND_MS, g_wrong,
           g_wrong_status, g_first_bad_stop, g_first_ok ? "took its input" : "FAILED");
    return g_hung == 0 && g_wrong == 0 && g_first_ok && g_stops > 0 ? 0 : 1;
#endif
}
