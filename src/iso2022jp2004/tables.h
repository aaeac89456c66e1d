// SPDX-License-Identifier: MIT
/* Constant code tables of the ISO-2022-JP-2004 decoder, and the lookups that read them. */
#ifndef QEB_ISO2022JP2004_TABLES_H
#define QEB_ISO2022JP2004_TABLES_H

#include <stdint.h>

#include "family/unicode_forms.h"

#define QEB_PLANE_CELLS (94 * 94)

/*
 * Plane-table cell encoding, defined here once:
 *   0xFFFD           unassigned position (converts to U+FFFD)
 *   0xD800..0xDBFF   supplementary character: the cell is its high surrogate and
 *                    the low-surrogate table of the plane holds the other half
 *   0xFFFF           composed character (plane 1 only), in _qeb_x0213_compose_tbl
 *   anything else    the BMP code point itself
 * No cell holds 0 or a low surrogate.
 */
#define QEB_CELL_UNASSIGNED 0xFFFDu
#define QEB_CELL_COMPOSED 0xFFFFu

static inline int qeb_cell_is_nonbmp(uint32_t cell) { return (cell & 0xFC00u) == 0xD800u; }

/* Side-table keys: b1 * 256 + b2, with 0x8080 set for plane 1 and 0x8000 for plane 2. */
static inline uint32_t qeb_key_plane1(uint32_t b1, uint32_t b2) { return ((b1 << 8) | b2) | 0x8080u; }
static inline uint32_t qeb_key_plane2(uint32_t b1, uint32_t b2) { return ((b1 << 8) | b2) | 0x8000u; }

struct qeb_compose_entry {
    uint16_t key;
    uint32_t ucs4_first;
    uint32_t ucs4_second;
};

/*
 * Bulk-run tables: the plane tables again, indexed by any byte pair read as a
 * little-endian 16-bit value (b1 | b2 << 8). They hold 0 for out-of-range pairs
 * and for every cell that must take the unit-at-a-time path (markers and
 * U+FFFD), so one load and one test decide a pair.
 */
#define QEB_RUN_CELLS 0x10000

/*
 * The run tables again with each unit already its UTF-8 (utf8_cells.cpp), for
 * the UTF-8 target's AVX2 runs; element [plane - 1][b1 | b2 << 8]. A cell is
 * little-endian: the three bytes of a unit of U+0800 or more with 0xFF above
 * them, the two of a unit from U+0080 with 0 and then 0x7F above them, and 0,
 * which stops a run, for every other pair. So a lookup is the output, and its
 * stop test and length are signs: of the cell's 16-bit halves, the low one is
 * negative unless the cell stops, the high one only for three bytes. Only a
 * UTF-8 target links them, and a process reads only the pages of pairs it
 * converts.
 */

#define QEB_COMPOSE_ENTRIES 25

extern "C" {
extern const uint16_t _qeb_tbl_jisx0201roman_to_ucs2[128];
/* The family's name for this table; it holds the whole of JIS X 0213 plane 1,
 * which ESC $ B selects as well. */
extern const uint16_t _qeb_tbl_jisx0208_to_ucs2[QEB_PLANE_CELLS];
extern const uint16_t _qeb_tbl_jisx0213p2_to_ucs2[QEB_PLANE_CELLS];
extern const uint16_t _qeb_run_tbl_plane1[QEB_RUN_CELLS];
extern const uint16_t _qeb_run_tbl_plane2[QEB_RUN_CELLS];
extern const uint32_t _qeb_utf8_pair_cells[2][QEB_RUN_CELLS];
/* Low surrogate of each supplementary cell (plane-table order), 0 elsewhere:
 * with the cell's high surrogate, the only record of a supplementary character. */
extern const uint16_t _qeb_x0213_low_surrogate_p1[QEB_PLANE_CELLS];
extern const uint16_t _qeb_x0213_low_surrogate_p2[QEB_PLANE_CELLS];
/* Ends with an all-zero terminating entry. */
extern const qeb_compose_entry _qeb_x0213_compose_tbl[QEB_COMPOSE_ENTRIES + 1];
}

namespace qeb {

/* The one 94 x 94 index: the cell of bytes b1 b2 (0x21..0x7E) in a plane table;
 * false outside that square. */
inline bool pair_cell_index(uint32_t b1, uint32_t b2, uint32_t *index) {
    const uint32_t r = b1 - 0x21u, c = b2 - 0x21u;
    if (r >= 94 || c >= 94) return false;
    *index = r * 94 + c;
    return true;
}

/* A plane's table (plane 1 serves ESC $ B and ESC $ ( O as well) and its
 * low-surrogate table. */
inline const uint16_t *plane_cells(bool plane1) {
    return plane1 ? _qeb_tbl_jisx0208_to_ucs2 : _qeb_tbl_jisx0213p2_to_ucs2;
}
inline const uint16_t *plane_low_surrogates(bool plane1) {
    return plane1 ? _qeb_x0213_low_surrogate_p1 : _qeb_x0213_low_surrogate_p2;
}

/* The supplementary character at a plane's index, or 0. */
inline uint32_t plane_supplementary(bool plane1, uint32_t index) {
    const uint32_t cell = plane_cells(plane1)[index];
    if (!qeb_cell_is_nonbmp(cell)) return 0;
    return join_surrogates(cell, plane_low_surrogates(plane1)[index]);
}

/* The supplementary character of the cell with this key and high surrogate, or 0
 * when the cell holds none. */
inline uint32_t _qeb_lookup_x0213_nonbmp(uint32_t key, uint32_t high_surrogate) {
    uint32_t index;
    if (!pair_cell_index((key >> 8) & 0x7F, key & 0x7F, &index)) return 0;
    const bool plane1 = (key & 0x80) != 0;
    const uint32_t low = plane_low_surrogates(plane1)[index];
    if (low == 0 || plane_cells(plane1)[index] != high_surrogate) return 0;
    return join_surrogates(high_surrogate, low);
}

/* The two code points of a composed cell: returns the first and stores the
 * second, or returns 0 and leaves *second alone. */
inline uint32_t _qeb_lookup_x0213_compose(uint32_t key, uint32_t *second) {
    const uint16_t k = static_cast<uint16_t>(key);
    for (const qeb_compose_entry *e = _qeb_x0213_compose_tbl; e->key != 0; ++e) {
        if (e->key == k) {
            *second = e->ucs4_second;
            return e->ucs4_first;
        }
    }
    return 0;
}

}  // namespace qeb

#endif
