// SPDX-License-Identifier: MIT
// A decoder's loop built every way the tests compare: without bulk runs (the
// reference) and with each instruction set's runs pinned, exported under these
// names by each decoder's test-only variant library. Test-only: the shipped
// modules choose their runs once at load and hold none of these.
#ifndef QEB_TEST_RUN_VARIANTS_H
#define QEB_TEST_RUN_VARIANTS_H

#include <stddef.h>

#include "family/qeb_iconv_common.h"

// The plain unit-at-a-time loop, no bulk runs.
extern "C" size_t qeb_iconv_reference(icv_descriptor *cd, const char **inbuf, size_t *inleft,
                                      char **outbuf, size_t *outleft);

typedef size_t (*qeb_iconv_fn)(icv_descriptor *, const char **, size_t *, char **, size_t *);

struct qeb_run_variant {
    const char *name;
    qeb_iconv_fn convert;
    bool available;
};

// Every build of the module's bulk runs, available or not on this CPU:
// {"sse2", ...}, {"avx2", ...} on x86-64; {"portable", ...} elsewhere.
extern "C" const qeb_run_variant *qeb_run_variants(size_t *count);

#endif
