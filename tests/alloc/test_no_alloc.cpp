// _icv_iconv touches no heap: every allocation and release made while a conversion
// call runs is counted, over inputs, behaviour words, chunkings and output sizes that
// reach the bulk runs, the unit loop, every disposition, the escape-history replay and
// the restoration. The module's code is counted both linked in and loaded with dlopen.
//
// Counting: a plain build defines malloc and its relatives here, forwarding to the C
// library's own entry points (the executable exports them, so the dlopen'ed module's
// calls land here too). Under AddressSanitizer or ThreadSanitizer the sanitizer owns
// malloc, and a second definition would break it, so those builds count through the
// sanitizer's allocation hooks instead; QEB_COUNT_VIA_SANITIZER says which.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/stream.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocs{0};
std::atomic<long> g_frees{0};

inline void note_alloc() {
    if (g_counting.load(std::memory_order_relaxed)) g_allocs.fetch_add(1, std::memory_order_relaxed);
}
inline void note_free(const void *p) {
    if (p && g_counting.load(std::memory_order_relaxed)) g_frees.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if defined(QEB_COUNT_VIA_SANITIZER)
// Declared here: GCC ships the runtime function but not clang's header for it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));

namespace {
void on_malloc(const volatile void *, size_t) { note_alloc(); }
void on_free(const volatile void *p) { note_free(const_cast<const void *>(p)); }
const bool g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
}  // namespace
#else
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n) noexcept {
    note_alloc();
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) noexcept {
    note_alloc();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) noexcept {
    note_alloc();
    return __libc_realloc(p, n);
}
void free(void *p) noexcept {
    note_free(p);
    __libc_free(p);
}
void *memalign(size_t alignment, size_t n) noexcept {
    note_alloc();
    return __libc_memalign(alignment, n);
}
void *aligned_alloc(size_t alignment, size_t n) noexcept {
    note_alloc();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void **out, size_t alignment, size_t n) noexcept {
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
    note_alloc();
    void *p = __libc_memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
namespace {
const bool g_hooks_installed = true;
}  // namespace
#endif

namespace {

using qeb_test::B;
using qeb_test::bytes;

struct counts {
    long allocs, frees;
};

template <class F>
counts counted(F &&f) {
    const long a = g_allocs.load(), fr = g_frees.load();
    g_counting.store(true);
    f();
    g_counting.store(false);
    return {g_allocs.load() - a, g_frees.load() - fr};
}

typedef void *(*open_fn)(void);
typedef void (*close_fn)(icv_descriptor *);
typedef size_t (*conv_fn)(icv_descriptor *, const char **, size_t *, char **, size_t *);
typedef int32_t (*ctl_fn)(icv_descriptor *, int32_t, void *);

struct entry_points {
    const char *name;
    open_fn open;
    close_fn close;
    conv_fn iconv;
    ctl_fn ctl;
};

entry_points loaded_module(const char *env = "QEB_MODULE_PATH", const char *name = "dlopen'ed module") {
    const char *path = std::getenv(env);
    if (!path) ADD_FAILURE() << env << " is not set: run the test through ctest";
    void *h = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (path && !h) ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
    entry_points e = {name, nullptr, nullptr, nullptr, nullptr};
    if (h) {
        e.open = reinterpret_cast<open_fn>(dlsym(h, "_icv_open"));
        e.close = reinterpret_cast<close_fn>(dlsym(h, "_icv_close"));
        e.iconv = reinterpret_cast<conv_fn>(dlsym(h, "_icv_iconv"));
        e.ctl = reinterpret_cast<ctl_fn>(dlsym(h, "_icv_iconvctl"));
    }
    return e;
}

std::vector<entry_points> all_entry_points() {
    std::vector<entry_points> v = {
        {"linked _icv_iconv", _icv_open, _icv_close, _icv_iconv, _icv_iconvctl},
        {"linked reference loop", _icv_open, _icv_close, qeb_iconv_reference, _icv_iconvctl},
    };
    size_t n = 0;
    const qeb_run_variant *runs = qeb_run_variants(&n);
    for (size_t i = 0; i < n; ++i)
        if (runs[i].available) v.push_back({runs[i].name, _icv_open, _icv_close, runs[i].convert, _icv_iconvctl});
    for (const entry_points &m : {loaded_module(), loaded_module("QEB_UTF8_MODULE_PATH", "dlopen'ed UTF-8 module")}) {
        if (m.open && m.close && m.iconv && m.ctl)
            v.push_back(m);
        else
            ADD_FAILURE() << m.name << " lacks one of _icv_open, _icv_close, _icv_iconv, _icv_iconvctl";
    }
    return v;
}

// Inputs that between them reach every path of the decoder: long runs for the bulk
// paths, every designation, composed and supplementary characters, unassigned cells,
// illegal bytes and sequences, hex notation to restore, and a truncated tail.
std::vector<bytes> inputs() {
    bytes ascii_run(3000, 'a');
    for (size_t i = 0; i < ascii_run.size(); i += 61) ascii_run[i] = '\n';
    bytes kanji_run = B("1B 24 42");
    for (int i = 0; i < 700; ++i) kanji_run += B("30 21 34 41 4E 63");
    kanji_run += B("1B 28 42 '.'");
    bytes plane2_run = B("1B 24 28 50");
    for (int i = 0; i < 300; ++i) plane2_run += B("21 21 21 22 7E 76 2E 21");
    std::vector<bytes> v = {
        ascii_run,
        kanji_run,
        plane2_run + B("1B 28 42"),
        // composed and supplementary plane-1 characters, unassigned cells of both planes
        B("1B 24 28 51 24 77 2E 22 2B 65 24 7C 1B 24 28 50 22 21 21 21 1B 28 42 'x'"),
        // illegal: 0x80, SO, ESC ( J, ESC $ ( D, a control byte and DEL in plane 1
        B("'ab' 80 0E 1B 28 4A 'c' 1B 24 28 44 1B 24 42 30 21 0A 7F 30 1B 30 21 1B 28 42"),
        // hex notation for the restorations, behind a designation for the history replay
        B("'IL--41NI--1B' 1B 24 42 30 21 1B 28 42 'IL--7Fq NI--zz IL--4'"),
        ascii_run + kanji_run + B("1B 24 28 4F 2E 21 1B 28 42 'IL--80' 1B 24 28"),
        B("1B 24 42 30"),
    };
    return v;
}

const int32_t BEHAVIOURS[] = {
    0,
    ICV_REPLACE_INVALID,
    ICV_ILLEGAL_DISCARD,
    ICV_ILLEGAL_REPLACE_HEX,
    ICV_ILLEGAL_RESTORE_HEX,
    ICV_NONIDENT_DISCARD,
    ICV_NONIDENT_REPLACE_HEX,
    ICV_NONIDENT_RESTORE_HEX,
    ICV_NONIDENT_OMIT,
    ICV_REPLACE_INVALID | ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX,
    ICV_REPLACE_INVALID | ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_RESTORE_HEX,
    ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD | ICV_NUL_IS_DATA,
    0x7F03,
};

const size_t CHUNKS[] = {1, 3, 7, 4096, 1 << 20};
const size_t OUT_SIZES[] = {2, 5, 12, 64, 1 << 20};

struct drive_stats {
    long calls = 0;
    size_t consumed = 0;
    size_t written = 0;
    counts heap = {0, 0};
};

// Streams one input through one descriptor: chunks of at most `chunk` bytes with the
// EINVAL carry-over, output areas of `outsize` bytes (doubled while a unit needs more),
// past an EILSEQ by skipping a byte, then a reset call. Only the entry point's own
// calls are counted.
void drive(const entry_points &e, icv_descriptor *cd, const bytes &in, size_t chunk,
           size_t outsize, std::vector<char> *outbuf, drive_stats *st) {
    const char *const begin = in.data(), *const end = begin + in.size();
    const char *ip = begin;
    size_t want_out = outsize;
    for (long guard = 0; ip < end && guard < 10000000; ++guard) {
        const char *window_end = ip + chunk < end ? ip + chunk : end;
        size_t il = static_cast<size_t>(window_end - ip);
        char *op = outbuf->data();
        size_t ol = want_out < outbuf->size() ? want_out : outbuf->size();
        const char *ip_before = ip;
        size_t ol_before = ol, rc = 0;
        int err = 0;
        const counts c = counted([&] {
            rc = e.iconv(cd, &ip, &il, &op, &ol);
            err = errno;
        });
        st->heap.allocs += c.allocs;
        st->heap.frees += c.frees;
        ++st->calls;
        st->consumed += static_cast<size_t>(ip - ip_before);
        st->written += ol_before - ol;
        const bool progress = ip != ip_before || ol != ol_before;
        if (rc != ICV_FAILED) {
            want_out = outsize;
            continue;
        }
        if (err == E2BIG) {
            want_out = progress ? outsize : want_out * 2;
        } else if (err == EINVAL) {
            if (window_end == end) break;
            chunk *= 2;  // the carried tail comes again with more input behind it
        } else {
            ++ip;  // EILSEQ: go on after the offending byte
        }
    }
    const counts c = counted([&] { e.iconv(cd, nullptr, nullptr, nullptr, nullptr); });
    st->heap.allocs += c.allocs;
    st->heap.frees += c.frees;
}

// Every open allocates its descriptor and every close frees it: nothing is
// kept for a later open, which a caller's second close would hand out twice.
// Also what shows that the counter sees the module's allocations.
TEST(NoHeap, EveryOpenAllocatesAndEveryCloseFrees) {
    ASSERT_TRUE(g_hooks_installed) << "the sanitizer refused the allocation hooks";
    for (const entry_points &e : all_entry_points()) {
        for (int round = 0; round < 3; ++round) {
            icv_descriptor *a = nullptr, *b = nullptr;
            const counts opened = counted([&] {
                a = static_cast<icv_descriptor *>(e.open());
                b = static_cast<icv_descriptor *>(e.open());
            });
            ASSERT_NE(static_cast<void *>(a), ICV_FAILED_OPEN) << e.name;
            ASSERT_NE(static_cast<void *>(b), ICV_FAILED_OPEN) << e.name;
            EXPECT_EQ(opened.allocs, 2) << e.name << ", round " << round;
            EXPECT_EQ(opened.frees, 0) << e.name << ", round " << round;
            const counts closed = counted([&] {
                e.close(a);
                e.close(b);
            });
            EXPECT_EQ(closed.allocs, 0) << e.name << ", round " << round;
            EXPECT_EQ(closed.frees, 2) << e.name << ", round " << round;
        }
    }
}

// The one-shot conversion frees the descriptor it opens before it returns.
TEST(NoHeap, OneShotConversionFreesWhatItAllocates) {
    ASSERT_TRUE(g_hooks_installed) << "the sanitizer refused the allocation hooks";
    const bytes in = B("'ab' 1B 24 42 30 21 1B 28 42");
    char out[64];
    for (int round = 0; round < 3; ++round) {
        const counts c = counted([&] {
            size_t inlen = in.size(), outlen = sizeof out;
            EXPECT_NE(_icv_iconvstr(in.data(), &inlen, out, &outlen, 0), ICV_FAILED);
        });
        EXPECT_EQ(c.allocs, 1) << "round " << round;
        EXPECT_EQ(c.frees, 1) << "round " << round;
    }
}

TEST(NoHeap, ConversionCallsNeverAllocateOrFree) {
    ASSERT_TRUE(g_hooks_installed) << "the sanitizer refused the allocation hooks";
    const std::vector<bytes> ins = inputs();
    std::vector<char> outbuf(1 << 20);
    for (const entry_points &e : all_entry_points()) {
        drive_stats total;
        long runs = 0;
        for (int32_t behaviour : BEHAVIOURS)
            for (size_t chunk : CHUNKS)
                for (size_t outsize : OUT_SIZES) {
                    icv_descriptor *cd = static_cast<icv_descriptor *>(e.open());
                    ASSERT_NE(static_cast<void *>(cd), ICV_FAILED_OPEN);
                    int32_t word = behaviour;
                    ASSERT_EQ(e.ctl(cd, ICVCTL_SET_BEHAVIOR, &word), 0);
                    for (const bytes &in : ins) {
                        drive_stats st;
                        drive(e, cd, in, chunk, outsize, &outbuf, &st);
                        EXPECT_EQ(st.heap.allocs, 0)
                            << e.name << ": behaviour 0x" << std::hex << behaviour << std::dec
                            << ", chunk " << chunk << ", output " << outsize << ", input "
                            << qeb_test::hex(in.substr(0, 24));
                        EXPECT_EQ(st.heap.frees, 0) << e.name << ": behaviour 0x" << std::hex
                                                    << behaviour;
                        total.calls += st.calls;
                        total.consumed += st.consumed;
                        total.written += st.written;
                        ++runs;
                    }
                    e.close(cd);
                }
        EXPECT_GT(total.calls, runs) << e.name << ": the chunked runs made no extra calls";
        EXPECT_GT(total.consumed, 0u) << e.name;
        EXPECT_GT(total.written, 0u) << e.name;
    }
}

}  // namespace
