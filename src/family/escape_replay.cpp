// SPDX-License-Identifier: MIT
/*
 * The replay of the escape sequence in front of a hex notation, read from
 * the history the dispositions keep.
 */
#include "family/qeb_iconv_common.h"

#include <stdint.h>
#include <string.h>

#include "family/family_internal.h"

extern "C" {

int32_t __cmpbuf(const icv_esc_history *buf, const unsigned char *seq, size_t seqlen) {
    // The newest byte is never compared: the seqlen places end just before it.
    const int64_t last = buf->len < 8 ? buf->len - 1 : 7;
    if (seqlen > 8) return INT32_MIN;
    const int64_t first = last - static_cast<int64_t>(seqlen);
    if (first < 0) return static_cast<int32_t>(first);
    return memcmp(buf->data + first, seq, seqlen);
}

int64_t __next_of_esc_seq(const char **inbuf, char **outbuf, size_t *outbytesleft,
                          icv_descriptor *cd, int32_t kind) {
    if (cd->esc_history == nullptr) return 0;
    for (const qeb::escape_sequence &seq : qeb::known_escapes) {
        if (__cmpbuf(cd->esc_history, seq.bytes, seq.len) != 0) continue;
        for (unsigned i = 0; i < seq.len; ++i)
            if (__replace_hex(seq.bytes[i], inbuf, outbuf, outbytesleft, cd,
                              kind | ICV_HEX_CONTINUATION) == -1)
                return -1;
        return 0;
    }
    return 0;
}

}  // extern "C"
