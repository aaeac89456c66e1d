// SPDX-License-Identifier: MIT
// No module's _icv_iconv touches the heap: every allocation and release made while
// a conversion call runs (the end call included) is counted, over inputs,
// behaviour words, chunkings and output sizes that reach the bulk runs, the unit
// loop, every disposition, the escape-history replay and the restoration, in
// every decoder and encoder. The UTF-16 decoder's code is counted both linked
// in and loaded with dlopen.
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
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/stream.h"
#include "support/unicode.h"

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

using namespace qeb_test;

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

// One way into a module's conversion: the descriptors `m` opens, converted by `iconv`.
struct entry_point {
    std::string name;
    std::string id;  // for the test's name: decoder_UTF16_sse2 and the like
    const module *m;
    qeb_iconv_fn iconv;
};

// The UTF-16 decoder linked in (its malloc calls bind here at link time), every
// module of the build loaded with dlopen (they bind to this executable's
// exports), and the decoders' reference loops and pinned runs.
std::vector<entry_point> all_entry_points() {
    static const module linked = linked_decoder_entry_points("linked UTF-16 decoder");
    std::vector<entry_point> v = {{linked.name, "linked_decoder_UTF16", &linked, linked.iconv}};
    for (module_kind k : EVERY_MODULE) {
        const module &m = built(k);
        if (!m.ok()) {
            ADD_FAILURE() << m.error;
            continue;
        }
        v.push_back({m.name, kind_name(k), &m, m.iconv});
    }
    for (module_kind k : EVERY_DECODER) {
        const module &m = decoder_variants(k.form);
        if (!m.ok()) {
            ADD_FAILURE() << m.error;
            continue;
        }
        v.push_back({m.name + " reference loop", kind_name(k) + "_reference", &m, m.reference});
        for (size_t i = 0; i < m.run_count; ++i)
            if (m.runs[i].available)
                v.push_back({m.name + " " + m.runs[i].name, kind_name(k) + "_" + m.runs[i].name, &m,
                             m.runs[i].convert});
    }
    return v;
}

std::vector<std::string> entry_point_ids() {
    std::vector<std::string> ids;
    for (const entry_point &e : all_entry_points()) ids.push_back(e.id);
    return ids;
}

// Inputs that between them reach every path of a decoder: long runs for the bulk
// paths, every designation, composed and supplementary characters, unassigned cells,
// illegal bytes and sequences, hex notation to restore, and a truncated tail.
std::vector<bytes> decoder_inputs() {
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

// The same for an encoder: runs of ASCII and of JIS X 0208 characters for its
// runs, bases and marks, supplementary characters, one without a position,
// notations to restore, an illegal sequence and a truncated tail.
std::vector<bytes> encoder_inputs(unicode_form f) {
    text ascii_run(3000, U'a');
    for (size_t i = 0; i < ascii_run.size(); i += 61) ascii_run[i] = U'\n';
    text kanji_run;
    for (int i = 0; i < 700; ++i) kanji_run += U"\u4E9C\u5B57\u6F22";
    const text sample =
        U"ASCII text, then \u3042\u304B\u309A\u4FF1\U00020089 e\u0301 \uFFFD\x1b IL--41NI--22 \u02E9\u02E5\u02E9";
    const bytes bad = f == UTF8 ? B("80 E3 81") : B("DC 00 D8");
    // and the text after a mark: UTF-16LE's, or UTF-8's
    const bytes marked = f == UTF16 ? utf16(sample, true, true) : B("EF BB BF") + utf8(sample);
    return {encode_as(f, ascii_run), encode_as(f, kanji_run + ascii_run), encode_as(f, sample) + bad, marked};
}

std::vector<bytes> inputs_for(module_kind k) { return k.dir == DECODER ? decoder_inputs() : encoder_inputs(k.form); }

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
    ICV_NONIDENT_FAIL,
    ICV_REPLACE_INVALID | ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX,
    ICV_REPLACE_INVALID | ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_RESTORE_HEX,
    ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD | ICV_NUL_IS_DATA,
    0x7F03,
};

const size_t CHUNKS[] = {1, 3, 7, 4096, 1 << 20};
const size_t OUT_SIZES[] = {2, 5, 12, 64, 1 << 20};

// The conversion the harness's driver calls: the entry point under test, with
// only its own calls counted.
qeb_iconv_fn g_under_test = nullptr;
counts g_heap = {0, 0};
size_t counted_iconv(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf, size_t *outleft) {
    size_t rc = 0;
    int err = 0;
    const counts c = counted([&] {
        rc = g_under_test(cd, inbuf, inleft, outbuf, outleft);
        err = errno;
    });
    g_heap.allocs += c.allocs;
    g_heap.frees += c.frees;
    errno = err;
    return rc;
}

// Every open allocates its descriptor and every close frees it: nothing is
// kept for a later open, which a caller's second close would hand out twice.
// Also what shows that the counter sees the modules' allocations.
TEST(NoHeap, EveryOpenAllocatesAndEveryCloseFrees) {
    ASSERT_TRUE(g_hooks_installed) << "the sanitizer refused the allocation hooks";
    for (const entry_point &e : all_entry_points()) {
        for (int round = 0; round < 3; ++round) {
            icv_descriptor *a = nullptr, *b = nullptr;
            const counts opened = counted([&] {
                a = static_cast<icv_descriptor *>(e.m->open_plain());
                b = static_cast<icv_descriptor *>(e.m->open_plain());
            });
            ASSERT_NE(static_cast<void *>(a), ICV_FAILED_OPEN) << e.name;
            ASSERT_NE(static_cast<void *>(b), ICV_FAILED_OPEN) << e.name;
            EXPECT_EQ(opened.allocs, 2) << e.name << ", round " << round;
            EXPECT_EQ(opened.frees, 0) << e.name << ", round " << round;
            const counts closed = counted([&] {
                e.m->close(a);
                e.m->close(b);
            });
            EXPECT_EQ(closed.allocs, 0) << e.name << ", round " << round;
            EXPECT_EQ(closed.frees, 2) << e.name << ", round " << round;
        }
    }
}

// The one-shot conversion frees the descriptor it opens before it returns.
TEST(NoHeap, OneShotConversionFreesWhatItAllocates) {
    ASSERT_TRUE(g_hooks_installed) << "the sanitizer refused the allocation hooks";
    for (const entry_point &e : all_entry_points()) {
        const bytes in = e.m->is_decoder() ? B("'ab' 1B 24 42 30 21 1B 28 42") : encode_as(e.m->kind.form, U"ab\u4E9C");
        char out[64];
        for (int round = 0; round < 3; ++round) {
            const counts c = counted([&] {
                size_t inlen = in.size(), outlen = sizeof out;
                EXPECT_NE(e.m->iconvstr(in.data(), &inlen, out, &outlen, 0), ICV_FAILED) << e.name;
            });
            EXPECT_EQ(c.allocs, 1) << e.name << ", round " << round;
            EXPECT_EQ(c.frees, 1) << e.name << ", round " << round;
        }
    }
}

// Each input streamed through one descriptor in chunks (the harness's driver:
// the EINVAL carry-over, more room while a unit needs it, past an EILSEQ by
// skipping a byte, the end call), then a reset call. One case an entry point,
// each a CTest case of its own.
class NoHeapIn : public testing::TestWithParam<std::string> {};

TEST_P(NoHeapIn, ConversionCallsNeverAllocateOrFree) {
    ASSERT_TRUE(g_hooks_installed) << "the sanitizer refused the allocation hooks";
    for (const entry_point &e : all_entry_points()) {
        if (e.id != GetParam()) continue;
        const std::vector<bytes> ins = inputs_for(e.m->kind);
        g_under_test = e.iconv;
        long calls = 0, runs = 0;
        size_t consumed = 0, written = 0;
        for (int32_t behaviour : BEHAVIOURS)
            for (size_t chunk : CHUNKS)
                for (size_t outsize : OUT_SIZES) {
                    icv_descriptor *cd = e.m->open(0);
                    ASSERT_NE(cd, nullptr);
                    int32_t word = behaviour;
                    ASSERT_EQ(e.m->iconvctl(cd, ICVCTL_SET_BEHAVIOR, &word), 0);
                    for (const bytes &in : ins) {
                        stream_plan p;
                        p.split = p.piece = chunk;
                        p.room = outsize;
                        p.skip_illegal = true;
                        p.end_call = 1;
                        g_heap = {0, 0};
                        const stream_result st = stream_on(*e.m, cd, in, p, counted_iconv);
                        counted_iconv(cd, nullptr, nullptr, nullptr, nullptr);
                        EXPECT_EQ(g_heap.allocs, 0)
                            << e.name << ": behaviour 0x" << std::hex << behaviour << std::dec << ", chunk " << chunk
                            << ", output " << outsize << ", input " << hex(in.substr(0, 24));
                        EXPECT_EQ(g_heap.frees, 0) << e.name << ": behaviour 0x" << std::hex << behaviour;
                        EXPECT_TRUE(st.guards_ok) << e.name << ": " << st.problem;
                        calls += st.calls;
                        consumed += st.consumed;
                        written += st.out.size();
                        ++runs;
                    }
                    e.m->close(cd);
                }
        EXPECT_GT(calls, runs) << e.name << ": the chunked runs made no extra calls";
        EXPECT_GT(consumed, 0u) << e.name;
        EXPECT_GT(written, 0u) << e.name;
        return;
    }
    FAIL() << "no entry point " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, NoHeapIn, testing::ValuesIn(entry_point_ids()),
                         [](const testing::TestParamInfo<std::string> &info) { return info.param; });

}  // namespace
