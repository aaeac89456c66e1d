// SPDX-License-Identifier: MIT
/*
 * The error dispositions and the escape-sequence history they keep. A target
 * is reached through the module's hooks only.
 */
#include "family/qeb_iconv_common.h"

#include <string.h>

#include "family/family_internal.h"

extern "C" {

// Picks one treatment for an illegal sequence, testing discard first, then hex, then replacement;
// with none of these bits set nothing is written and the call still succeeds. It works on copies,
// so a failed writer leaves the caller's cursors alone. The input position lies after the n bytes
// on entry: for n = 3 it moves back by 2 and the input count grows by 2.
int64_t __icv_illegal(const char **inbuf, size_t *inbytesleft, char **outbuf,
                      size_t *outbytesleft, icv_descriptor *cd, int32_t n) {
    const char *ip = *inbuf;
    char *op = *outbuf;
    size_t ol = *outbytesleft;
    int64_t r = 0;
    if (cd->behavior & ICV_ILLEGAL_DISCARD) {
        // nothing written
    } else if (cd->behavior & ICV_ILLEGAL_REPLACE_HEX) {
        r = __replace_hex(static_cast<unsigned char>(ip[-n]), &ip, &op, &ol, cd, 0);
    } else if (cd->behavior & ICV_REPLACE_INVALID) {
        r = __replace_invalid(&ip, &op, &ol, cd);
    }
    if (r == -1) return -1;
    // Only the sequence's first byte is consumed: the rest is read again as input.
    *inbuf = *inbuf - n + 1;
    *inbytesleft += static_cast<size_t>(n - 1);
    *outbuf = op;
    *outbytesleft = ol;
    return 0;
}

int64_t __icv_invalid(const char **inbuf, char **outbuf, size_t *outbytesleft,
                      icv_descriptor *cd) {
    return __replace_invalid(inbuf, outbuf, outbytesleft, cd);
}

int64_t __icv_non_identical(const char **inbuf, char **outbuf, size_t *outbytesleft,
                            icv_descriptor *cd, int32_t n) {
    ++cd->nonident_count;
    if (cd->behavior & ICV_NONIDENT_DISCARD) return 0;
    // With neither the discard nor the hex bit set, for instance only ICV_NONIDENT_OMIT, nothing
    // is written and the result is still 0.
    if ((cd->behavior & ICV_NONIDENT_REPLACE_HEX) && n >= 1) {
        const char *ip = *inbuf;
        char *op = *outbuf;
        size_t ol = *outbytesleft;
        for (int32_t i = 0; i < n; ++i) {
            // Only the first byte lacks the continuation bit, so an escape replay can come before
            // the run but not inside it. Bytes 81 40 become "NI--81NI--40".
            const int32_t kind = i == 0 ? ICV_HEX_NONIDENT : ICV_HEX_NONIDENT | ICV_HEX_CONTINUATION;
            if (__replace_hex(static_cast<unsigned char>(ip[i - n]), &ip, &op, &ol, cd, kind) == -1)
                return -1;
        }
        *outbuf = op;
        *outbytesleft = ol;
    }
    return 0;
}

int64_t __replace_hex(unsigned char byte, const char **inbuf, char **outbuf,
                      size_t *outbytesleft, icv_descriptor *cd, int32_t kind) {
    return qeb_target_hooks.replace_hex(static_cast<unsigned char>(byte & 0xFF), inbuf, outbuf,
                                        outbytesleft, cd, kind);
}

int64_t __replace_invalid(const char **inbuf, char **outbuf, size_t *outbytesleft,
                          icv_descriptor *cd) {
    return qeb_target_hooks.replace_invalid(inbuf, outbuf, outbytesleft, cd);
}

void __clearbuf(icv_esc_history *buf) {
    memset(buf->data, 0, sizeof buf->data);
    buf->len = 0;
}

void __putbuf(icv_esc_history *buf, int32_t c) {
    const unsigned char b = static_cast<unsigned char>(c & 0xFF);
    if (buf->len < 8) {
        buf->data[buf->len] = b;
        // Once full, the oldest byte falls out and len stays 8: after bytes 1 to 9 the history
        // holds 2 to 9.
        ++buf->len;
    } else {
        memmove(buf->data, buf->data + 1, 7);
        buf->data[7] = b;
    }
}

}  // extern "C"
