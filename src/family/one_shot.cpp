// SPDX-License-Identifier: MIT
/*
 * One-shot conversion of a whole string through a descriptor of its own.
 */
#include "family/qeb_iconv_common.h"

#include <errno.h>
#include <string.h>

#include "family/family_internal.h"

extern "C" {

__attribute__((weak)) size_t qeb_one_shot_length(const char *in, size_t len) {
    const void *nul = memchr(in, 0, len);
    return nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - in) : len;
}

size_t _icv_iconvstr(const char *inarray, size_t *inlen, char *outarray, size_t *outlen,
                     int32_t flags) {
    size_t n = *inlen;
    if (!(flags & ICV_NUL_IS_DATA) && n != 0) n = qeb_one_shot_length(inarray, n);
    // Kept to work out the bytes consumed. n - start wraps as unsigned, and adding it lowers
    // *inlen by that amount: start 10 with 3 left takes off 7.
    const size_t start = n;

    void *handle = _icv_open_attr(flags & (ICV_NUL_IS_DATA | ICV_REPLACE_INVALID), nullptr);
    if (handle == ICV_FAILED_OPEN) return ICV_FAILED;
    icv_descriptor *cd = static_cast<icv_descriptor *>(handle);

    const char *ip = inarray;
    char *op = outarray;
    size_t result = _icv_iconv(cd, &ip, &n, &op, outlen);
    if (result != ICV_FAILED) {
        if (_icv_iconv(cd, nullptr, &n, &op, outlen) == ICV_FAILED) result = ICV_FAILED;
    } else if (errno == EILSEQ) {
        // The output converted before the bad input is still closed off, but its result is
        // ignored; errno is set again because this call may change it.
        _icv_iconv(cd, nullptr, &n, &op, outlen);
        errno = EILSEQ;
    }
    // Closing may overwrite errno, which the caller needs to tell the failures apart.
    const int saved_errno = errno;
    _icv_close(cd);
    errno = saved_errno;

    *inlen += n - start;
    return result;
}

}  // extern "C"
