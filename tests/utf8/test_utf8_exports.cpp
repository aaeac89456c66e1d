// SPDX-License-Identifier: MIT
// The UTF-8 decoder keeps its own writers in a process that has the UTF-16
// module's entry points already (this test links them): its internal calls do
// not bind to the first definitions in the process. (What every module exports
// is in tests/core/test_abi.cpp.)
#include <gtest/gtest.h>

#include "support/stream.h"

using namespace qeb_test;

namespace {

TEST(Utf8Exports, LoadedBesideTheUtf16ModuleItKeepsItsOwnWriters) {
    const module &m = decoder(UTF8);
    ASSERT_TRUE(m.ok()) << m.error;
    ASSERT_NE(reinterpret_cast<void *>(m.iconv), reinterpret_cast<void *>(_icv_iconv));
    const whole_result r = convert_whole(m, B("'a' 80 'b'"), ICV_REPLACE_INVALID);
    EXPECT_EQ(hex(r.out), "61 EF BF BD 62");
    char buf[16];
    size_t inlen = 3, outlen = sizeof buf;
    ASSERT_EQ(m.iconvstr("x\x80y", &inlen, buf, &outlen, ICV_REPLACE_INVALID), 1u);
    EXPECT_EQ(hex(bytes(buf, sizeof buf - outlen)), "78 EF BF BD 79");
}

}  // namespace
