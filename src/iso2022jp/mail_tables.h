// SPDX-License-Identifier: MIT
// The sets a decoder of ISO-2022-JP as mailboxes hold it reads besides ASCII and
// the JIS X 0213 planes, and JIS X 0208's cells for an encoder that writes
// nothing else. Constant data, generated (mail_tables.cpp); JIS X 0201 and
// ISO-8859-1 need no table.
#ifndef QEB_ISO2022JP_MAIL_TABLES_H
#define QEB_ISO2022JP_MAIL_TABLES_H

#include <stdint.h>

namespace qeb {

// 94x94 sets, cell index (row-1)*94 + (col-1) with row, col in 1..94: the BMP code point, or 0 for an empty cell.
extern const uint16_t mail_jisx0212_cells[94 * 94];
extern const uint16_t mail_gb2312_cells[94 * 94];
extern const uint16_t mail_ksx1001_cells[94 * 94];
// ISO-8859-7 bytes 0xA0..0xFF (index byte - 0xA0): code point or 0 if unassigned. (ISO-8859-1 is the identity.)
extern const uint16_t mail_iso8859_7_high[96];

// JIS X 0208, same index: 1 where the cell exists, else 0. A cell that exists
// means the code point plane 1 of the JIS X 0213 table gives it, except the
// aliases below.
extern const uint8_t mail_jisx0208_cell_present[94 * 94];
// The code points that mean a JIS X 0208 cell whose plane-1 code point is
// another, ascending by ucs; mail_jisx0208_alias_count entries (there may be
// none: then the array holds one entry of zeros).
struct mail_jisx0208_alias {
    uint16_t ucs;
    uint8_t row, col;
};
extern const mail_jisx0208_alias mail_jisx0208_aliases[];
extern const unsigned mail_jisx0208_alias_count;

}  // namespace qeb

#endif
