// The encoders' conversion calls touch no heap: every allocation made while
// _icv_iconv runs (the end call included) is counted, over text, behaviour words,
// cuts and output sizes that reach the runs, the unit loop, every disposition
// and the restoration. Counting as in tests/alloc: malloc and its relatives are
// defined here (the executable exports them to the dlopen'ed modules), or under
// a sanitizer through its allocation hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "encoder_support.h"

namespace {
// True only around the measured calls, so allocations by the test framework, by opening a
// descriptor or by the output vector don't count. Both atomics are constant-initialized, so an
// allocation made during program start-up already finds them valid.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocs{0};
// Runs inside the allocator itself, so it must not allocate: with counting on, that would recurse.
inline void note_alloc() {
    if (g_counting.load(std::memory_order_relaxed)) g_allocs.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if defined(QEB_COUNT_VIA_SANITIZER)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));
namespace {
void on_malloc(const volatile void *, size_t) { note_alloc(); }
// Frees are not counted; the installer takes the two hooks as a pair.
void on_free(const volatile void *) {}
const bool g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
}  // namespace
#else
extern "C" {
// glibc's own entry points. The replacements below forward to them because calling malloc from
// here would re-enter the replacement. free is not replaced, since the blocks still come from
// glibc's heap.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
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
void *memalign(size_t a, size_t n) noexcept {
    note_alloc();
    return __libc_memalign(a, n);
}
int posix_memalign(void **out, size_t a, size_t n) noexcept {
    note_alloc();
    *out = __libc_memalign(a, n);
    return *out ? 0 : ENOMEM;
}
void *aligned_alloc(size_t a, size_t n) noexcept {
    note_alloc();
    return __libc_memalign(a, n);
}
}
#endif

using namespace qeb_enc_test;

TEST(EncoderAllocation, NoHeapInConversionCalls) {
#if defined(QEB_COUNT_VIA_SANITIZER)
    // Without the hooks the counter would stay at 0 and every check below would pass without
    // measuring anything.
    ASSERT_TRUE(g_hooks_installed) << "the sanitizer's allocation hooks could not be installed";
#endif
    const text sample = U"ASCII text, then \u3042\u304B\u309A\u4FF1\U00020089 e\u0301 \uFFFD\x1b IL--41NI--22 \u02E9\u02E5\u02E9";
    const int32_t behaviors[] = {0, ICV_REPLACE_INVALID, ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD,
                                 ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX,
                                 ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_RESTORE_HEX, ICV_NONIDENT_FAIL};
    for (const module *m : {&utf8_encoder(), &utf16_encoder()}) {
        // The UTF-8 input ends in a stray continuation byte and then the first two bytes of a
        // three-byte character, to reach the illegal and the incomplete paths.
        bytes in = m == &utf8_encoder() ? utf8(sample) + "\x80\xE3\x81" : utf16(sample) + "\xDC\x00\xD8";
        for (int32_t behavior : behaviors) {
            for (size_t room : {3, 64, 4096}) {
                icv_descriptor *cd = m->open(behavior);
                std::vector<char> buf(room);
                size_t pos = 0;
                // Reset and switched on only after the descriptor and the buffer exist, as
                // creating them may allocate.
                g_allocs = 0;
                g_counting = true;
                // The call limit ends the loop when the room is too small for the input to
                // advance.
                for (int calls = 0; calls < 10000 && pos < in.size(); ++calls) {
                    const char *ip = in.data() + pos;
                    size_t il = in.size() - pos;
                    char *op = buf.data();
                    size_t ol = room;
                    const size_t rc = m->iconv(cd, &ip, &il, &op, &ol);
                    pos = static_cast<size_t>(ip - in.data());
                    // Step over the rejected byte, or the next call would stop at it again.
                    if (rc == ICV_FAILED && errno == EILSEQ) ++pos;
                    // The input ends inside a character and no more will come, so repeating the
                    // call cannot help.
                    if (rc == ICV_FAILED && errno == EINVAL) break;
                }
                char *op = buf.data();
                size_t ol = room;
                m->iconv(cd, nullptr, nullptr, &op, &ol);
                // Off before the check, whose failure message may itself allocate.
                g_counting = false;
                EXPECT_EQ(g_allocs.load(), 0) << "behaviour " << behavior << " room " << room;
                m->close(cd);
            }
        }
    }
}
