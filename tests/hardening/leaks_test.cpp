// SPDX-License-Identifier: MIT
// 5,000 open/close rounds and repeated loading and unloading of every module. In
// the AddressSanitizer build LeakSanitizer checks the heap right here; the plain
// build runs the same rounds under valgrind (leak_driver.cpp).
#include <gtest/gtest.h>

#include "leak_rounds.h"
#include "sanitizer_mode.h"
#include "support/params.h"

#if defined(__SANITIZE_ADDRESS__)
#define QEB_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEB_HAVE_LSAN 1
#endif
#endif
#ifdef QEB_HAVE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

using namespace qeb_test;

namespace {

void expect_no_leak() {
#ifdef QEB_HAVE_LSAN
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer reported leaks (see above)";
#endif
}

class Leaks : public on_every_module {};

TEST_P(Leaks, FiveThousandOpenCloseRounds) {
    std::string problem;
    EXPECT_TRUE(qeb_leaks::open_close_rounds(mod(), 5000, &problem)) << problem;
    expect_no_leak();
}

TEST_P(Leaks, RepeatedLoadingAndUnloadingOfTheModule) {
    std::string problem;
    EXPECT_TRUE(qeb_leaks::load_unload_rounds(mod().path, mod().kind, 200, &problem)) << problem;
    expect_no_leak();
}

QEB_ON_EVERY_MODULE(Leaks);

}  // namespace
