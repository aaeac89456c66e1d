// SPDX-License-Identifier: MIT
/*
 * ISO-2022-JP-2004 to UTF-8 (no byte-order mark): the decoder core bound to
 * the UTF-8 target and its runs. Hex notations are ASCII, so the family's
 * byte-target writer serves them; the replacement character is not, so it has
 * a writer of its own here.
 */
#include <errno.h>

#include "iso2022jp2004/decoder.h"
#include "family/family_internal.h"
#include "family/qeb_iconv_common.h"
#include "targets/utf8.h"
#include "iso2022jp2004/decoder_runs/utf8_runs.h"

namespace {

using utf8_decoder = qeb::decoder<qeb::utf8_target>;
using module_runs = qeb::utf8_runs<qeb::KERNEL_AT_LOAD>;

// The replacement for illegal or truncated input. U+FFFD under a non-identical
// bit is left to that disposition, as in the UTF-16 module.
int64_t replace_invalid_utf8(const char **inbuf, char **outbuf, size_t *outbytesleft,
                             icv_descriptor *cd) {
    return qeb::write_unicode_replacement<qeb::utf8_target>(inbuf, outbuf, outbytesleft, cd);
}

}  // namespace

extern "C" {

const int32_t _lib_version = 1;

void *_icv_open_attr(int32_t flags, void *reserved) {
    (void)reserved;
    icv_descriptor *cd = __icv_open_attr(flags);
    if (cd == ICV_FAILED_OPEN) return cd;
    qeb::utf8_target::reset(cd);
    cd->designation = ICV_DESIGNATION_ASCII;
    return cd;
}

size_t _icv_iconv(icv_descriptor *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                  size_t *outbytesleft) {
    return utf8_decoder::convert<module_runs>(cd, inbuf, inbytesleft, outbuf, outbytesleft);
}

const icv_target_hooks qeb_target_hooks = {__replace_hex_ascii, replace_invalid_utf8};

}  // extern "C"
