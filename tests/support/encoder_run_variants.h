// SPDX-License-Identifier: MIT
// An encoder's loop built every way the tests compare: without bulk runs (the
// reference) and with each instruction set's runs pinned, in a test-only
// library of each encoder's own (encoder_run_variants.cpp, with the module's
// objects). Test-only: the shipped modules choose their runs once at load and
// hold none of these.
#ifndef QEB_SUPPORT_ENCODER_RUN_VARIANTS_H
#define QEB_SUPPORT_ENCODER_RUN_VARIANTS_H

#include <stddef.h>

#include "family/qeb_iconv_common.h"
#include "support/run_variants.h"

// The plain unit-at-a-time loop, no bulk runs.
extern "C" size_t qeb_encoder_reference(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf,
                                        size_t *outleft);

// Every build of the encoder's bulk runs, available or not on this CPU:
// {"sse2", ...}, {"avx2", ...} on x86-64; {"portable", ...} elsewhere.
extern "C" const qeb_run_variant *qeb_encoder_run_variants(size_t *count);

#endif
