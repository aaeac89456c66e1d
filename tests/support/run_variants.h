// tests/support/run_variants.h
#include <stddef.h>
#include "qeb_iconv_common.h"
extern "C" size_t qeb_iconv_reference(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf, size_t *outleft);  // the plain unit-at-a-time loop, no bulk runs
typedef size_t (*qeb_iconv_fn)(icv_descriptor *, const char **, size_t *, char **, size_t *);
struct qeb_run_variant { const char *name; qeb_iconv_fn convert; bool available; };
// Every build of the module's bulk runs, available or not on this CPU: {"sse2", ...}, {"avx2", ...} on x86-64.
const qeb_run_variant *qeb_run_variants(size_t *count);
