/* Constant code tables of the ISO-2022-JP-2004 decoder. */
#ifndef QEB_TABLES_H
#define QEB_TABLES_H

#include <stdint.h>

#define QEB_PLANE_CELLS (94 * 94)

/*
 * Plane-table cell encoding, defined here once:
 *   0xFFFD           unassigned position (converts to U+FFFD)
 *   0xD800..0xDBFF   supplementary character: the cell is its high surrogate and
 *                    _qeb_x0213_nonbmp_tbl holds the code point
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

struct qeb_nonbmp_entry {
    uint16_t key;
    uint32_t ucs4;
    uint16_t high_surrogate;
};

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

#define QEB_NONBMP_ENTRIES 303
#define QEB_COMPOSE_ENTRIES 25

extern "C" {
extern const uint16_t _qeb_tbl_jisx0201roman_to_ucs2[128];
extern const uint16_t _qeb_tbl_jisx0208_to_ucs2[QEB_PLANE_CELLS];
extern const uint16_t _qeb_tbl_jisx0213p2_to_ucs2[QEB_PLANE_CELLS];
extern const uint16_t _qeb_run_tbl_plane1[QEB_RUN_CELLS];
extern const uint16_t _qeb_run_tbl_plane2[QEB_RUN_CELLS];
/* Low surrogate of each supplementary cell (plane-table order), 0 elsewhere. */
extern const uint16_t _qeb_run_low_plane1[QEB_PLANE_CELLS];
extern const uint16_t _qeb_run_low_plane2[QEB_PLANE_CELLS];
/* Each side table ends with an all-zero terminating entry. */
extern const qeb_nonbmp_entry _qeb_x0213_nonbmp_tbl[QEB_NONBMP_ENTRIES + 1];
extern const qeb_compose_entry _qeb_x0213_compose_tbl[QEB_COMPOSE_ENTRIES + 1];
}

#endif
