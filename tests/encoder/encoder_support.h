// SPDX-License-Identifier: MIT
// The encoder tests' names for the shared harness's byte and code-point strings
// and Unicode forms (tests/support), for the suites that still say qeb_enc_test.
#ifndef QEB_TEST_ENCODER_SUPPORT_H
#define QEB_TEST_ENCODER_SUPPORT_H

#include "support/bytes.h"
#include "support/unicode.h"

namespace qeb_enc_test {

using namespace qeb_test;

}  // namespace qeb_enc_test

#endif
