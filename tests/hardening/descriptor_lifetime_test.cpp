// A descriptor's memory is the caller's from open to close and the allocator's
// after: a caller's second close, or a use after close, is caught by the C
// library (plain build) or by AddressSanitizer, in every module, rather than
// leaving a freed descriptor for a later open to hand out beside the
// allocator's own use of the same memory.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "family/qeb_iconv_common.h"

#if defined(__SANITIZE_ADDRESS__)
#define QEB_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEB_UNDER_ASAN 1
#endif
#endif

namespace {

typedef void *(*open_fn)(void);
typedef void (*close_fn)(icv_descriptor *);
typedef size_t (*conv_fn)(icv_descriptor *, const char **, size_t *, char **, size_t *);

struct module_api {
    std::string name;
    open_fn open;
    close_fn close;
    conv_fn iconv;
};

std::vector<module_api> every_module() {
    std::vector<module_api> v = {{"linked UTF-16 decoder", _icv_open, _icv_close, _icv_iconv}};
    const struct {
        const char *name, *path;
    } files[] = {
        {"UTF-16 decoder", std::getenv("QEB_MODULE_PATH")},
        {"UTF-8 decoder", std::getenv("QEB_UTF8_MODULE_PATH")},
        {"UTF-16 encoder", QEB_UTF16_ENCODER_FILE},
        {"UTF-8 encoder", QEB_UTF8_ENCODER_FILE},
    };
    for (const auto &f : files) {
        if (f.path == nullptr) {
            ADD_FAILURE() << "no path for the " << f.name << " module: run the test through ctest";
            continue;
        }
        void *h = dlopen(f.path, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            ADD_FAILURE() << "dlopen " << f.path << ": " << dlerror();
            continue;
        }
        module_api m = {f.name, reinterpret_cast<open_fn>(dlsym(h, "_icv_open")),
                        reinterpret_cast<close_fn>(dlsym(h, "_icv_close")),
                        reinterpret_cast<conv_fn>(dlsym(h, "_icv_iconv"))};
        if (m.open && m.close && m.iconv)
            v.push_back(m);
        else
            ADD_FAILURE() << f.path << " lacks _icv_open, _icv_close or _icv_iconv";
    }
    return v;
}

icv_descriptor *open_cd(const module_api &m) {
    void *cd = m.open();
    if (cd == ICV_FAILED_OPEN) {
        std::fprintf(stderr, "%s: open failed\n", m.name.c_str());
        std::abort();
    }
    return static_cast<icv_descriptor *>(cd);
}

// close(a); close(b); close(a): had the second close of a been let through, the
// next open would give a back while the allocator, which has a too, gives it to
// the next allocation of its size.
void close_a_twice_then_open_and_allocate(const module_api &m) {
    icv_descriptor *a = open_cd(m);
    icv_descriptor *b = open_cd(m);
    m.close(a);
    m.close(b);
    m.close(a);
    icv_descriptor *x = open_cd(m);
    for (int i = 0; i < 8; ++i)
        if (std::malloc(sizeof(icv_descriptor)) == x) std::fprintf(stderr, "open and malloc gave the same memory\n");
    std::fprintf(stderr, "the second close went unnoticed\n");
}

TEST(DescriptorLifetime, SecondCloseIsCaughtAsADoubleFree) {
    for (const module_api &m : every_module()) {
        SCOPED_TRACE(m.name);
        // glibc: "double free detected" or "double free or corruption"; ASan: "attempting double-free".
        EXPECT_DEATH(close_a_twice_then_open_and_allocate(m), "double[ -]free");
    }
}

#if defined(QEB_UNDER_ASAN)
// Only AddressSanitizer sees a read of freed memory.
void convert_after_close(const module_api &m) {
    icv_descriptor *cd = open_cd(m);
    m.close(cd);
    const char in[] = "a";
    const char *ip = in;
    size_t il = 1;
    char out[16];
    char *op = out;
    size_t ol = sizeof out;
    m.iconv(cd, &ip, &il, &op, &ol);
    std::fprintf(stderr, "the use after close went unnoticed\n");
}

TEST(DescriptorLifetime, ConversionAfterCloseIsReportedByAddressSanitizer) {
    for (const module_api &m : every_module()) {
        SCOPED_TRACE(m.name);
        EXPECT_DEATH(convert_after_close(m), "heap-use-after-free");
    }
}
#endif

}  // namespace
