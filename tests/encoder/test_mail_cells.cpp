// SPDX-License-Identifier: MIT
// The cells the mail encoders write, from the JIS X 0213 encoding table and
// the cells of JIS X 0208 as mail reads it (iso2022jp/mail_tables.h).
#include <gtest/gtest.h>

#include "iso2022jp/mail_tables.h"
#include "iso2022jp2004/encode_tables.h"
#include "iso2022jp2004/encoder.h"

namespace {

size_t cell_index(uint32_t cell) { return (qeb::enc_cell_byte1(cell) - 0x21u) * 94 + (qeb::enc_cell_byte2(cell) - 0x21u); }

}  // namespace

// The JIS X 0213 table's JIS X 0208 set (what the encoder takes for JIS X
// 0208 first) is exactly the cells JIS X 0208 has, each reached.
TEST(MailCells, TheTablesJisX0208SetIsJisX0208) {
    std::vector<int> reached(94 * 94, 0);
    for (uint32_t cp = 0x80; cp < QEB_ENC_LIMIT; ++cp) {
        const uint32_t cell = qeb::enc_cell(cp);
        if ((cell & QEB_ENC_SET_MASK) != QEB_ENC_SET_JISX0208) continue;
        ASSERT_TRUE(qeb::mail_jisx0208_cell_present[cell_index(cell)]) << std::hex << cp;
        reached[cell_index(cell)] = 1;
    }
    for (size_t i = 0; i < 94 * 94; ++i)
        ASSERT_EQ(reached[i], qeb::mail_jisx0208_cell_present[i]) << "cell " << i / 94 + 1 << "-" << i % 94 + 1;
}

// An alias is looked up only for a code point without a JIS X 0208 cell of
// its own in the table: none may have one elsewhere, and each alias's cell is
// one JIS X 0208 has.
TEST(MailCells, EveryAliasGoesToItsCell) {
    for (unsigned i = 0; i < qeb::mail_jisx0208_alias_count; ++i) {
        const qeb::mail_jisx0208_alias &a = qeb::mail_jisx0208_aliases[i];
        const uint32_t want = QEB_ENC_SET_JISX0208 | static_cast<uint32_t>(0x20 + a.row) << 8 | (0x20u + a.col);
        ASSERT_TRUE(qeb::mail_jisx0208_cell_present[(a.row - 1) * 94 + (a.col - 1)]) << std::hex << a.ucs;
        EXPECT_EQ(qeb::jisx0208_sets::cell(a.ucs), want) << std::hex << a.ucs;
    }
}
