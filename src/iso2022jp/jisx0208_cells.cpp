// SPDX-License-Identifier: MIT
// The cells of JIS X 0208 as mail reads it that the JIS X 0213 encoding table
// does not give: looked up only for a code point without a JIS X 0208 cell there.
#include "iso2022jp/mail_tables.h"
#include "iso2022jp2004/encoder.h"

namespace qeb {

uint32_t jisx0208_alias_cell(uint32_t cp) {
    for (unsigned i = 0; i < mail_jisx0208_alias_count; ++i) {
        const mail_jisx0208_alias &a = mail_jisx0208_aliases[i];
        if (a.ucs == cp)
            return QEB_ENC_SET_JISX0208 | static_cast<uint32_t>(0x20 + a.row) << 8 | static_cast<uint32_t>(0x20 + a.col);
    }
    return 0;
}

}  // namespace qeb
