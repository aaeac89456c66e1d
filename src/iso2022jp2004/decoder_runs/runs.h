// SPDX-License-Identifier: MIT
/*
 * The escape-driven kernels, one per instruction set, and the choice between
 * them, made once when the module is loaded.
 */
#ifndef QEB_RUNS_H
#define QEB_RUNS_H

#include <stddef.h>
#include <stdint.h>

#include "family/qeb_iconv_common.h"

namespace qeb {

// The module's conversion with its unit loop, which a whole call hands the
// rest to.
typedef size_t (*call_fallback)(icv_descriptor *, const char **, size_t *, char **, size_t *);

// Where the runs are. The loop works on copies: a store through out may alias
// anything, so cursors left in memory would be reloaded after every step.
struct run_cursors {
    const unsigned char *in;
    unsigned char *out;
    int32_t designation;
};

#if defined(__x86_64__) && defined(__SSE2__)
#define QEB_ESCAPE_DRIVEN_RUNS 1

// Runs and accepted escapes up to end; each stops, cursors at a unit boundary,
// at anything else. Output may be stored (not committed) up to out_end.
// UTF-16LE:
void escape_driven_runs_sse2(run_cursors *rc, const unsigned char *end, const unsigned char *out_end);
void escape_driven_runs_avx2(run_cursors *rc, const unsigned char *end, const unsigned char *out_end);
// UTF-8:
void escape_driven_runs_utf8_sse2(run_cursors *rc, const unsigned char *end,
                                  const unsigned char *out_end);
void escape_driven_runs_utf8_avx2(run_cursors *rc, const unsigned char *end,
                                  const unsigned char *out_end);

// Whole calls on short inputs (escape_driven_call); the rest goes to fallback.
size_t escape_driven_call_sse2(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf,
                               size_t *outleft, call_fallback fallback);
size_t escape_driven_call_avx2(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf,
                               size_t *outleft, call_fallback fallback);
size_t escape_driven_call_utf8_sse2(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf,
                                    size_t *outleft, call_fallback fallback);
size_t escape_driven_call_utf8_avx2(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf,
                                    size_t *outleft, call_fallback fallback);

// Every feature the AVX2 kernel is compiled for.
bool cpu_runs_avx2();

// Set once at load from the CPU; nothing changes it afterwards.
extern const bool use_avx2_runs;
#endif

}  // namespace qeb

#endif
