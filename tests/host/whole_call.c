/* SPDX-License-Identifier: MIT */
/* Converts all of standard input in one _icv_iconv call of the module's own code
   (linked statically), with output room for everything: the reference that the
   streaming command must reproduce. Usage: whole_call BEHAVIOR < in > out.
   Reports "result errno consumed" on standard error. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "family/qeb_iconv_common.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: whole_call BEHAVIOR < in > out\n");
        return 2;
    }
    int32_t behavior = (int32_t)strtol(argv[1], NULL, 0);
    size_t cap = 1 << 20, len = 0;
    char *in = malloc(cap);
    size_t n;
    while (in && (n = fread(in + len, 1, cap - len, stdin)) > 0) {
        len += n;
        if (len == cap) in = realloc(in, cap *= 2);
    }
    if (in == NULL) return 2;
    /* The largest output per input byte is a hex notation with its replay. */
    size_t outcap = len * 80 + 16;
    char *out = malloc(outcap);
    void *cd = _icv_open_attr(behavior, NULL);
    if (out == NULL || cd == ICV_FAILED_OPEN) return 2;
    const char *ip = in;
    size_t left = len;
    char *op = out;
    size_t room = outcap;
    errno = 0;
    size_t r = _icv_iconv(cd, &ip, &left, &op, &room);
    int e = r == ICV_FAILED ? errno : 0;
    fwrite(out, 1, (size_t)(op - out), stdout);
    fprintf(stderr, "%lld %d %zu\n", r == ICV_FAILED ? -1LL : (long long)r, e, (size_t)(ip - in));
    _icv_close(cd);
    free(in);
    free(out);
    return 0;
}
