// SPDX-License-Identifier: MIT
/* Constant tables of the ISO-2022-JP-2004 encoders (Unicode to JIS X 0213), and their lookups. */
#ifndef QEB_ISO2022JP2004_ENCODE_TABLES_H
#define QEB_ISO2022JP2004_ENCODE_TABLES_H

#include <stdint.h>

/*
 * Encoding-table cell, defined here once: 0 when the code point has no
 * double-byte position; otherwise the byte pair itself, first byte in bits
 * 14..8 and second in bits 6..0 (both 0x21..0x7E), and the set that writes it in
 * bits 15 and 7:
 *   0x0080  JIS X 0208 position, after ESC $ B       (output designation 1)
 *   0x8000  the rest of plane 1, after ESC $ ( Q     (designation 2)
 *   0x8080  plane 2, after ESC $ ( P                 (designation 3)
 * ASCII (U+0000..U+007F) is never in the table: it is written as itself.
 */
#define QEB_ENC_SET_MASK 0x8080u
#define QEB_ENC_SET_JISX0208 0x0080u
#define QEB_ENC_SET_PLANE1 0x8000u
#define QEB_ENC_SET_PLANE2 0x8080u

/* Two levels: a block number for every 2^QEB_ENC_BLOCK_SHIFT code points below
 * QEB_ENC_LIMIT, then the block's cells. Block 0 is all zeros. */
#define QEB_ENC_BLOCK_SHIFT 6
#define QEB_ENC_LIMIT 0x2A6C0u

#define QEB_ENC_COMPOSE_ENTRIES 233

/* A base character and the mark after it that become one position: the 25
 * composed characters (result 0), and the canonical compositions whose
 * character has a position (result: that character, which may compose again). */
struct qeb_enc_compose_entry {
    uint32_t first;
    uint32_t second;
    uint32_t result;
    uint16_t cell;
};

/* The vector runs' cells (encode_run_cells.cpp), one for every BMP code point:
 * the encoding table's cell, ASCII that goes out as itself as QEB_ENC_RUN_ASCII
 * | byte (set bits clear; no pair's first byte is 0x7F), and 0 for all the runs
 * leave to the unit loop: ESC, SO, SI, no position, surrogates, and the marks
 * that may join the character in front of them (run_may_join) unless they are
 * JIS X 0208. One more 0 at the end, so a 32-bit load at any cell stays inside. */
#define QEB_ENC_RUN_ASCII 0x7F00u

extern "C" {
extern const uint16_t _qeb_enc_run_cells[0x10000 + 1];
extern const uint16_t _qeb_enc_index[QEB_ENC_LIMIT >> QEB_ENC_BLOCK_SHIFT];
extern const uint16_t _qeb_enc_cells[];
extern const qeb_enc_compose_entry _qeb_enc_compose_tbl[QEB_ENC_COMPOSE_ENTRIES];
}

namespace qeb {

inline uint32_t enc_cell(uint32_t cp) {
    if (cp >= QEB_ENC_LIMIT) return 0;
    const uint32_t block = _qeb_enc_index[cp >> QEB_ENC_BLOCK_SHIFT];
    return _qeb_enc_cells[(block << QEB_ENC_BLOCK_SHIFT) | (cp & ((1u << QEB_ENC_BLOCK_SHIFT) - 1))];
}

/* The same for a code point known to be below U+10000 (the table spans the BMP). */
inline uint32_t enc_cell_bmp(uint32_t cp) {
    const uint32_t block = _qeb_enc_index[cp >> QEB_ENC_BLOCK_SHIFT];
    return _qeb_enc_cells[(block << QEB_ENC_BLOCK_SHIFT) | (cp & ((1u << QEB_ENC_BLOCK_SHIFT) - 1))];
}

/* Output designation of a cell's set: 1 ESC $ B, 2 ESC $ ( Q, 3 ESC $ ( P. */
inline int32_t enc_cell_designation(uint32_t cell) {
    return static_cast<int32_t>(((cell >> 14) & 2u) | ((cell >> 7) & 1u));
}

inline unsigned char enc_cell_byte1(uint32_t cell) { return static_cast<unsigned char>((cell >> 8) & 0x7F); }
inline unsigned char enc_cell_byte2(uint32_t cell) { return static_cast<unsigned char>(cell & 0x7F); }

/* The first entry whose base is cp, or null: the table is sorted by base. */
inline const qeb_enc_compose_entry *enc_compose_first(uint32_t cp) {
    const qeb_enc_compose_entry *lo = _qeb_enc_compose_tbl;
    const qeb_enc_compose_entry *hi = _qeb_enc_compose_tbl + QEB_ENC_COMPOSE_ENTRIES;
    while (lo < hi) {
        const qeb_enc_compose_entry *mid = lo + (hi - lo) / 2;
        if (mid->first < cp)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo != _qeb_enc_compose_tbl + QEB_ENC_COMPOSE_ENTRIES && lo->first == cp ? lo : nullptr;
}

/* The entry composing base and mark, or null. */
inline const qeb_enc_compose_entry *enc_compose(uint32_t base, uint32_t mark) {
    const qeb_enc_compose_entry *e = enc_compose_first(base);
    if (e == nullptr) return nullptr;
    for (; e != _qeb_enc_compose_tbl + QEB_ENC_COMPOSE_ENTRIES && e->first == base; ++e)
        if (e->second == mark) return e;
    return nullptr;
}

}  // namespace qeb

#endif
