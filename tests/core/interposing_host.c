/* SPDX-License-Identifier: MIT */
/* A host that defines some of the family's names itself and exports them (it
 * is linked with -rdynamic), then loads the module and converts. The module's
 * internal calls must bind inside the module: none of these may run, and the
 * output must be the module's own. Exit status 0 when both hold. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "family/qeb_iconv_common.h"

static int interposed_calls;

/* Same names as the family's routines, none of their behaviour. */
void __putbuf(icv_esc_history *buf, int32_t c) { (void)buf; (void)c; ++interposed_calls; }
void __clearbuf(icv_esc_history *buf) { (void)buf; ++interposed_calls; }
int64_t __replace_hex(unsigned char byte, const char **inbuf, char **outbuf, size_t *outbytesleft,
                      icv_descriptor *cd, int32_t kind) {
    (void)byte; (void)inbuf; (void)outbuf; (void)outbytesleft; (void)cd; (void)kind;
    ++interposed_calls;
    return 0;
}
int64_t __icv_illegal(const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft,
                      icv_descriptor *cd, int32_t n) {
    (void)inbuf; (void)inbytesleft; (void)outbuf; (void)outbytesleft; (void)cd; (void)n;
    ++interposed_calls;
    return 0;
}
icv_descriptor *__icv_open_attr(int32_t flags) {
    (void)flags;
    ++interposed_calls;
    return NULL;
}

int main(void) {
    const char *path = getenv("QEB_MODULE_PATH");
    void *h = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : NULL;
    if (h == NULL) {
        fprintf(stderr, "cannot load the module (QEB_MODULE_PATH=%s): %s\n", path ? path : "unset", dlerror());
        return 2;
    }
    void *(*open_attr)(int32_t, void *) = (void *(*)(int32_t, void *))dlsym(h, "_icv_open_attr");
    size_t (*conv)(icv_descriptor *, const char **, size_t *, char **, size_t *) =
        (size_t (*)(icv_descriptor *, const char **, size_t *, char **, size_t *))dlsym(h, "_icv_iconv");
    void (*close_cd)(icv_descriptor *) = (void (*)(icv_descriptor *))dlsym(h, "_icv_close");
    if (!open_attr || !conv || !close_cd) {
        fprintf(stderr, "the module lacks an entry point\n");
        return 2;
    }
    icv_descriptor *cd = (icv_descriptor *)open_attr(ICV_ILLEGAL_REPLACE_HEX, NULL);
    if (cd == ICV_FAILED_OPEN || cd == NULL) {
        fprintf(stderr, "open failed or reached the host's __icv_open_attr\n");
        return 1;
    }
    /* ESC ( B then an 8-bit byte: the replay and the notation, "IL--1BIL--28IL--42IL--80". */
    const char input[] = "\x1b(B\x80";
    const char *in = input;
    size_t inleft = 4;
    char out[256];
    char *op = out;
    size_t outleft = sizeof out;
    const size_t rc = conv(cd, &in, &inleft, &op, &outleft);
    close_cd(cd);
    const char *want_ascii = "IL--1BIL--28IL--42IL--80";
    char want[2 + 2 * 24];
    want[0] = (char)0xFF;
    want[1] = (char)0xFE;
    for (size_t i = 0; i < 24; ++i) {
        want[2 + 2 * i] = want_ascii[i];
        want[3 + 2 * i] = 0;
    }
    const size_t written = sizeof out - outleft;
    int ok = 1;
    if (interposed_calls != 0) {
        fprintf(stderr, "the module called %d of the host's functions\n", interposed_calls);
        ok = 0;
    }
    if (rc == (size_t)-1 || written != sizeof want || memcmp(out, want, sizeof want) != 0) {
        fprintf(stderr, "wrong output (%zu bytes, result %zu)\n", written, rc);
        ok = 0;
    }
    return ok ? 0 : 1;
}
