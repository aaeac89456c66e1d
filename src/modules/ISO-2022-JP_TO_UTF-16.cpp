// SPDX-License-Identifier: MIT
/*
 * ISO-2022-JP as mail carries it, every variant, to UTF-16 (little-endian,
 * with byte-order mark): the decoder core read with the mail grammar, bound to
 * the UTF-16 target and its runs.
 */
#include "family/family_internal.h"
#include "family/qeb_iconv_common.h"
#include "iso2022jp/mail_grammar.h"
#include "iso2022jp/mail_runs.h"
#include "iso2022jp2004/decoder.h"
#include "iso2022jp2004/decoder_runs/bulk_runs.h"
#include "targets/utf16.h"
#include "targets/utf16_decoder_hooks.h"

namespace {

using mail_decoder = qeb::decoder<qeb::utf16_target, qeb::mail_grammar>;
using module_runs = qeb::mail_runs<qeb::utf16le_runs<qeb::KERNEL_AT_LOAD>>;

}  // namespace

extern "C" {

const int32_t _lib_version = 1;

void *_icv_open_attr(int32_t flags, void *reserved) {
    (void)reserved;
    icv_descriptor *cd = __icv_open_attr(flags);
    if (cd == ICV_FAILED_OPEN) return cd;
    qeb::utf16_target::reset(cd);
    cd->designation = ICV_DESIGNATION_ASCII;
    return cd;
}

size_t _icv_iconv(icv_descriptor *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                  size_t *outbytesleft) {
    return mail_decoder::convert<module_runs>(cd, inbuf, inbytesleft, outbuf, outbytesleft);
}

const icv_target_hooks qeb_target_hooks = {__replace_hex_utf32, __replace_invalid_utf32};

}  // extern "C"
