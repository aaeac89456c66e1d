/* SPDX-License-Identifier: MIT */
/* The shared header used from C, as a C host would. */
#include <string.h>

#include "family/qeb_iconv_common.h"

/* Opens a descriptor, converts one buffer in a single call and returns 1 only if the count, the
   leftover input and the output bytes match. */
int qeb_c_caller_converts(void) {
    void *h = _icv_open_attr(ICV_REPLACE_INVALID, NULL);
    if (h == ICV_FAILED_OPEN) return 0;
    icv_descriptor *cd = (icv_descriptor *)h;
    const char in[] = "\x1b$B\x24\x22\x80";
    const char *ip = in;
    size_t il = sizeof in - 1;
    char out[16];
    char *op = out;
    size_t ol = sizeof out;
    size_t r = _icv_iconv(cd, &ip, &il, &op, &ol);
    /* The mark, U+3042 for 24 22, then U+FFFD for the illegal 80, whose replacement makes r 1. */
    static const unsigned char want[] = {0xFF, 0xFE, 0x42, 0x30, 0xFD, 0xFF};
    int ok = r == 1 && il == 0 && (size_t)(op - out) == sizeof want && memcmp(out, want, sizeof want) == 0;
    _icv_close(cd);
    return ok;
}
