// SPDX-License-Identifier: MIT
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
#include "support/module.h"

#if defined(__SANITIZE_ADDRESS__)
#define QEB_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEB_UNDER_ASAN 1
#endif
#endif

using namespace qeb_test;

namespace {

struct module_api {
    std::string name;
    open_attr_fn open;
    close_fn close;
    qeb_iconv_fn iconv;
};

// The UTF-16 decoder linked in, and every module of the build loaded by file name.
std::vector<module_api> every_module() {
    std::vector<module_api> v = {{"linked UTF-16 decoder", _icv_open_attr, _icv_close, _icv_iconv}};
    for (module_kind k : EVERY_MODULE) {
        const module &m = built(k);
        if (m.ok())
            v.push_back({m.name, m.open_attr, m.close, m.iconv});
        else
            ADD_FAILURE() << m.error;
    }
    return v;
}

icv_descriptor *open_cd(const module_api &m) {
    void *cd = m.open(0, nullptr);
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
