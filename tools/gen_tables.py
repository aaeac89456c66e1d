#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Generate src/iso2022jp2004/tables.cpp, the constant code tables of the ISO-2022-JP-2004 decoder.

The JIS X 0213:2004 mapping is read from Python's iso2022_jp_2004 codec, position by
position, then the positions of rows 1 and 2 of plane 1 where published mappings
disagree are set to the values this module has chosen.  Every fact the decoder relies
on (counts, unassigned positions, side-table order and contents) is checked before
anything is written; a mismatch stops the generator with a message and exit status 1.

With --encode it writes src/iso2022jp2004/encode_tables.cpp instead: the exact inverse
of the same decoding table, for the encoders (layout in encode_tables.h).  With
--utf8-cells it writes src/iso2022jp2004/utf8_cells.cpp: the run tables' cells already
made UTF-8, for the UTF-8 target's vector runs (layout in tables.h).  With --mail-tables
it writes src/iso2022jp/mail_tables.cpp: the other sets a mail decoder of ISO-2022-JP
reads (JIS X 0212, GB 2312, KS X 1001, ISO-8859-7) and JIS X 0208's cells (layout in
mail_tables.h).  With --encode-run-cells it writes src/iso2022jp2004/encode_run_cells.cpp:
one cell for every code point of the BMP, what the encoders' vector runs take (layout in
encode_tables.h).

    python3 tools/gen_tables.py > src/iso2022jp2004/tables.cpp       # regenerate
    python3 tools/gen_tables.py --check src/iso2022jp2004/tables.cpp  # exit 1 if the file is stale
    python3 tools/gen_tables.py --encode > src/iso2022jp2004/encode_tables.cpp
    python3 tools/gen_tables.py --encode --check src/iso2022jp2004/encode_tables.cpp
    python3 tools/gen_tables.py --utf8-cells > src/iso2022jp2004/utf8_cells.cpp
    python3 tools/gen_tables.py --utf8-cells --check src/iso2022jp2004/utf8_cells.cpp
    python3 tools/gen_tables.py --mail-tables > src/iso2022jp/mail_tables.cpp
    python3 tools/gen_tables.py --mail-tables --check src/iso2022jp/mail_tables.cpp
    python3 tools/gen_tables.py --encode-run-cells > src/iso2022jp2004/encode_run_cells.cpp
    python3 tools/gen_tables.py --encode-run-cells --check src/iso2022jp2004/encode_run_cells.cpp
"""

import argparse
import collections
import sys
import unicodedata

COMMAND = "python3 tools/gen_tables.py > src/iso2022jp2004/tables.cpp"
ENCODE_COMMAND = "python3 tools/gen_tables.py --encode > src/iso2022jp2004/encode_tables.cpp"
UTF8_CELLS_COMMAND = "python3 tools/gen_tables.py --utf8-cells > src/iso2022jp2004/utf8_cells.cpp"
ENCODE_RUN_CELLS_COMMAND = ("python3 tools/gen_tables.py --encode-run-cells > "
                            "src/iso2022jp2004/encode_run_cells.cpp")

CELL_UNASSIGNED = 0xFFFD
CELL_COMPOSED = 0xFFFF
PLANE_ESC = {1: b"\x1b$(Q", 2: b"\x1b$(P"}

# Positions (row, cell) of plane 1 whose code point is fixed here, not taken from the codec.
FIXED_PLANE1 = {
    (1, 29): 0x2015, (1, 32): 0xFF3C, (1, 33): 0x301C, (1, 34): 0x2016,
    (1, 61): 0x2212, (1, 81): 0x00A2, (1, 82): 0x00A3,
    (2, 15): 0x0027, (2, 16): 0x0022, (2, 17): 0x002D, (2, 18): 0xFF5E,
    (2, 44): 0x00AC, (2, 54): 0xFF5F, (2, 55): 0xFF60,
}
# Of those, the ones where the codec gives a different code point.
FIXED_DIFFERING_FROM_CODEC = {(2, 15), (2, 16), (2, 17), (2, 18), (2, 54), (2, 55)}


def cell_ranges(row, first, last):
    return [(row, c) for c in range(first, last + 1)]


PLANE1_UNASSIGNED = set(
    cell_ranges(4, 92, 94)
    + cell_ranges(8, 63, 70) + [(8, 93), (8, 94)]
    + cell_ranges(12, 84, 92)
    + cell_ranges(13, 56, 62) + cell_ranges(13, 80, 82)
    + cell_ranges(13, 84, 87) + cell_ranges(13, 90, 92))

PLANE2_ASSIGNED = set(
    (r, c) for r in [1, 3, 4, 5, 8, 12, 13, 14, 15] + list(range(78, 94))
    for c in range(1, 95)) | set(cell_ranges(94, 1, 86))

# (row, cell) of plane 1 -> (base, second)
COMPOSED = {}
for i, base in enumerate([0x304B, 0x304D, 0x304F, 0x3051, 0x3053]):
    COMPOSED[(4, 87 + i)] = (base, 0x309A)
for i, base in enumerate([0x30AB, 0x30AD, 0x30AF, 0x30B1, 0x30B3, 0x30BB, 0x30C4, 0x30C8]):
    COMPOSED[(5, 87 + i)] = (base, 0x309A)
COMPOSED[(6, 88)] = (0x31F7, 0x309A)
COMPOSED[(11, 36)] = (0x00E6, 0x0300)
for i, base in enumerate([0x0254, 0x028C, 0x0259, 0x025A]):
    COMPOSED[(11, 40 + 2 * i)] = (base, 0x0300)
    COMPOSED[(11, 41 + 2 * i)] = (base, 0x0301)
COMPOSED[(11, 69)] = (0x02E9, 0x02E5)
COMPOSED[(11, 70)] = (0x02E5, 0x02E9)

# key -> ucs4 of rows the supplementary table must contain
NONBMP_TELLING = {0xAEA2: 0x2000B, 0xCFD4: 0x20B9F, 0xA121: 0x20089, 0xFE76: 0x2A6B2}


class CheckFailed(Exception):
    pass


def check(cond, message):
    if not cond:
        raise CheckFailed(message)


def pos_name(plane, row, cell):
    return "%d-%d-%d" % (plane, row, cell)


def pos_list(plane, positions):
    return ", ".join(pos_name(plane, r, c) for r, c in sorted(positions)) or "none"


def key_of(plane, row, cell):
    b1, b2 = 0x20 + row, 0x20 + cell
    return ((b1 << 8) | b2) | (0x8080 if plane == 1 else 0x8000)


def high_surrogate(cp):
    return 0xD800 + ((cp - 0x10000) >> 10)


def decode(plane, row, cell):
    """Code points of one position according to the codec, or None when it rejects it."""
    data = PLANE_ESC[plane] + bytes([0x20 + row, 0x20 + cell])
    try:
        text = data.decode("iso2022_jp_2004")
    except UnicodeDecodeError:
        return None
    return [ord(ch) for ch in text]


def build():
    planes = {1: [CELL_UNASSIGNED] * 8836, 2: [CELL_UNASSIGNED] * 8836}
    nonbmp = []   # (ucs4, key, high surrogate)
    compose = []  # (key, first, second)
    unassigned = {1: set(), 2: set()}
    differing = set()

    for plane in (1, 2):
        table = planes[plane]
        for row in range(1, 95):
            for cell in range(1, 95):
                index = (row - 1) * 94 + (cell - 1)
                name = pos_name(plane, row, cell)
                cps = decode(plane, row, cell)
                if plane == 1 and (row, cell) in FIXED_PLANE1:
                    check(cps is not None and len(cps) == 1 and cps[0] <= 0xFFFF,
                          "fixed position %s: codec gives %r, expected one BMP character"
                          % (name, cps))
                    if cps[0] != FIXED_PLANE1[(row, cell)]:
                        differing.add((row, cell))
                    cps = [FIXED_PLANE1[(row, cell)]]
                if cps is None:
                    unassigned[plane].add((row, cell))
                    continue
                check(len(cps) in (1, 2), "%s: codec gives %d code points" % (name, len(cps)))
                check(all(0 < cp <= 0x10FFFF and cp != 0xFFFD
                          and not 0xD800 <= cp <= 0xDFFF for cp in cps),
                      "%s: codec gives an unusable code point %r" % (name, cps))
                key = key_of(plane, row, cell)
                if len(cps) == 2:
                    check(plane == 1, "%s: composed character in plane 2" % name)
                    check(all(cp <= 0xFFFF for cp in cps),
                          "%s: composed character outside the BMP" % name)
                    table[index] = CELL_COMPOSED
                    compose.append((key, cps[0], cps[1]))
                elif cps[0] > 0xFFFF:
                    hs = high_surrogate(cps[0])
                    table[index] = hs
                    nonbmp.append((cps[0], key, hs))
                else:
                    check(cps[0] != CELL_COMPOSED, "%s: codec gives U+FFFF" % name)
                    table[index] = cps[0]

    check(differing == FIXED_DIFFERING_FROM_CODEC,
          "fixed positions where the codec differs: %s; expected %s"
          % (pos_list(1, differing), pos_list(1, FIXED_DIFFERING_FROM_CODEC)))

    # Assigned and unassigned positions.
    check(unassigned[1] == PLANE1_UNASSIGNED,
          "plane 1: the codec leaves unassigned %s besides the expected ones, and assigns %s"
          % (pos_list(1, unassigned[1] - PLANE1_UNASSIGNED),
             pos_list(1, PLANE1_UNASSIGNED - unassigned[1])))
    check(len(unassigned[1]) == 39, "plane 1 has %d unassigned positions, expected 39"
          % len(unassigned[1]))
    assigned2 = set((r, c) for r in range(1, 95) for c in range(1, 95)) - unassigned[2]
    check(assigned2 == PLANE2_ASSIGNED,
          "plane 2: the codec assigns %s besides the expected ones, and leaves unassigned %s"
          % (pos_list(2, assigned2 - PLANE2_ASSIGNED), pos_list(2, PLANE2_ASSIGNED - assigned2)))
    check(len(assigned2) == 2436, "plane 2 has %d assigned positions, expected 2436"
          % len(assigned2))

    # Kinds of cells.
    expected_kinds = {1: (39, 26, 25, 8746), 2: (6400, 277, 0, 2159)}
    for plane in (1, 2):
        table = planes[plane]
        check(all(c != 0 and not 0xDC00 <= c <= 0xDFFF for c in table),
              "plane %d holds a 0 or low-surrogate cell" % plane)
        kinds = (sum(1 for c in table if c == CELL_UNASSIGNED),
                 sum(1 for c in table if 0xD800 <= c <= 0xDBFF),
                 sum(1 for c in table if c == CELL_COMPOSED),
                 sum(1 for c in table if c not in (CELL_UNASSIGNED, CELL_COMPOSED)
                     and not 0xD800 <= c <= 0xDBFF))
        check(kinds == expected_kinds[plane],
              "plane %d cells (unassigned, supplementary, composed, plain) = %s, expected %s"
              % (plane, kinds, expected_kinds[plane]))

    # Supplementary side table.
    nonbmp.sort()
    check(len(nonbmp) == 303, "%d supplementary entries, expected 303" % len(nonbmp))
    plane1_keys = sum(1 for _, key, _ in nonbmp if key & 0x0080)
    check((plane1_keys, len(nonbmp) - plane1_keys) == (26, 277),
          "supplementary entries per plane %d/%d, expected 26/277"
          % (plane1_keys, len(nonbmp) - plane1_keys))
    check(all(a[0] < b[0] for a, b in zip(nonbmp, nonbmp[1:])),
          "supplementary code points are not strictly ascending")
    check(all(a[2] <= b[2] for a, b in zip(nonbmp, nonbmp[1:])),
          "supplementary high surrogates are not ascending")
    check(len(set(key for _, key, _ in nonbmp)) == len(nonbmp), "supplementary keys repeat")
    check(nonbmp[0][0] == 0x2000B and nonbmp[-1][0] == 0x2A6B2,
          "supplementary code points span U+%X..U+%X, expected U+2000B..U+2A6B2"
          % (nonbmp[0][0], nonbmp[-1][0]))
    per_hs = collections.Counter(hs for _, _, hs in nonbmp)
    check(len(per_hs) == 42, "%d distinct high surrogates, expected 42" % len(per_hs))
    check(max(per_hs.values()) == 19,
          "most frequent high surrogate in %d entries, expected 19" % max(per_hs.values()))
    by_key = {key: cp for cp, key, _ in nonbmp}
    for key, cp in sorted(NONBMP_TELLING.items()):
        check(by_key.get(key) == cp, "supplementary key 0x%04X gives %s, expected U+%X"
              % (key, "U+%X" % by_key[key] if key in by_key else "nothing", cp))
    check(all(cp not in (0, 0xFFFD) for cp, _, _ in nonbmp),
          "supplementary table holds 0 or U+FFFD")

    # Composed side table.
    check(all(a[0] < b[0] for a, b in zip(compose, compose[1:])),
          "composed entries are not in ascending key order")
    want = [(key_of(1, r, c), f, s) for (r, c), (f, s) in sorted(COMPOSED.items())]
    check(compose == want, "composed entries differ from the expected 25: got %s"
          % ["%04X:%04X+%04X" % e for e in compose])
    check(len(compose) == 25, "%d composed entries, expected 25" % len(compose))
    check(all(0 not in (f, s) and 0xFFFD not in (f, s) for _, f, s in compose),
          "composed table holds 0 or U+FFFD")

    # Every marker cell has its entry and every entry its cell.
    for plane in (1, 2):
        for index, c in enumerate(planes[plane]):
            key = key_of(plane, index // 94 + 1, index % 94 + 1)
            if 0xD800 <= c <= 0xDBFF:
                check(key in by_key and high_surrogate(by_key[key]) == c,
                      "supplementary cell 0x%04X without its entry" % key)
    check(len(by_key) == 26 + 277, "supplementary entries without their cells")

    return planes, nonbmp, compose


def hex_rows(values, per_line, width):
    fmt = "0x%%0%dX" % width
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(fmt % v for v in values[i:i + per_line]) + ",")
    return "\n".join(lines)


def run_table(table):
    """The plane table indexed by the byte pair as a little-endian 16-bit value.
    Out-of-range pairs, marker cells and U+FFFD hold 0, which no cell holds."""
    run = [0] * 0x10000
    for row in range(94):
        for cell in range(94):
            v = table[row * 94 + cell]
            if 0xD800 <= v <= 0xDBFF or v in (0xFFFD, 0xFFFF):
                continue
            run[(0x21 + row) | (0x21 + cell) << 8] = v
    check(sum(1 for v in run if v) == sum(1 for v in table
                                          if not (0xD800 <= v <= 0xDBFF or v in (0xFFFD, 0xFFFF))),
          "run table lost cells")
    return run


def low_surrogates(table, nonbmp, plane):
    """Low surrogate of every supplementary cell of the plane, in plane-table order."""
    by_key = {key: cp for cp, key, hs in nonbmp}
    low = [0] * (94 * 94)
    for row in range(94):
        for cell in range(94):
            v = table[row * 94 + cell]
            if 0xD800 <= v <= 0xDBFF:
                cp = by_key[key_of(plane, row + 1, cell + 1)]
                check(high_surrogate(cp) == v, "supplementary cell and entry disagree")
                low[row * 94 + cell] = 0xDC00 + ((cp - 0x10000) & 0x3FF)
    return low


def render(planes, nonbmp, compose):
    out = []
    out.append("// SPDX-License-Identifier: MIT")
    out.append("// Generated by tools/gen_tables.py; do not edit. Regenerate with: " + COMMAND)
    out.append("// JIS X 0213:2004 to Unicode; cell encoding and side-table layout in tables.h.")
    out.append('#include "iso2022jp2004/tables.h"')
    out.append("")
    out.append('extern "C" {')
    out.append("")
    out.append("const uint16_t _qeb_tbl_jisx0201roman_to_ucs2[128] = {")
    out.append(hex_rows(list(range(128)), 16, 2))
    out.append("};")
    for name, plane in (("_qeb_tbl_jisx0208_to_ucs2", 1), ("_qeb_tbl_jisx0213p2_to_ucs2", 2)):
        out.append("")
        out.append("// plane %d, row-major: element (row - 1) * 94 + (cell - 1)" % plane)
        out.append("const uint16_t %s[QEB_PLANE_CELLS] = {" % name)
        table = planes[plane]
        for row in range(94):
            out.append("    // row %d" % (row + 1))
            out.append(hex_rows(table[row * 94:(row + 1) * 94], 16, 4))
        out.append("};")
    run_tables = (
        ("_qeb_run_tbl_plane%d", "QEB_RUN_CELLS",
         "// plane %d for bulk runs: element b1 | b2 << 8; 0 where a run must stop",
         lambda plane: run_table(planes[plane])),
        ("_qeb_x0213_low_surrogate_p%d", "QEB_PLANE_CELLS",
         "// plane %d: low surrogate of each supplementary cell, else 0 (the cell holds the high one)",
         lambda plane: low_surrogates(planes[plane], nonbmp, plane)),
    )
    for name, size, comment, values in run_tables:
        for plane in (1, 2):
            out.append("")
            out.append(comment % plane)
            out.append("const uint16_t %s[%s] = {" % (name % plane, size))
            out.append(hex_rows(values(plane), 16, 4))
            out.append("};")
    out.append("")
    out.append("// ascending by key")
    out.append("const qeb_compose_entry _qeb_x0213_compose_tbl[QEB_COMPOSE_ENTRIES + 1] = {")
    for key, first, second in compose:
        out.append("    {0x%04X, 0x%04X, 0x%04X}," % (key, first, second))
    out.append("    {0, 0, 0},")
    out.append("};")
    out.append("")
    out.append("}")
    return "\n".join(out) + "\n"


def utf8_pair_cell(u):
    """A run-table unit as its UTF-8, little-endian in 32 bits: three bytes with 0xFF
    above them, two with 0 and then 0x7F above them, and 0 (a run's stop) for the
    rest: one-byte characters, the table's 0 and surrogates (no run unit is one)."""
    if u >= 0x800 and not 0xD800 <= u <= 0xDFFF:
        return 0xFF000000 | (0x80 | u & 0x3F) << 16 | (0x80 | u >> 6 & 0x3F) << 8 | 0xE0 | u >> 12
    if 0x80 <= u < 0x800:
        return 0x7F000000 | (0x80 | u & 0x3F) << 8 | 0xC0 | u >> 6
    return 0


def render_utf8_cells(planes):
    out = []
    out.append("// SPDX-License-Identifier: MIT")
    out.append("// Generated by tools/gen_tables.py; do not edit. Regenerate with: " + UTF8_CELLS_COMMAND)
    out.append("// The run tables of tables.cpp with each unit already made UTF-8; cell layout in tables.h.")
    out.append('#include "iso2022jp2004/tables.h"')
    out.append("")
    out.append('extern "C" {')
    out.append("")
    out.append("const uint32_t _qeb_utf8_pair_cells[2][QEB_RUN_CELLS] = {")
    counts = {}
    for plane in (1, 2):
        cells = [utf8_pair_cell(u) for u in run_table(planes[plane])]
        counts[plane] = (sum(1 for c in cells if c >> 24 == 0xFF), sum(1 for c in cells if c >> 24 == 0x7F))
        out.append("    {")
        for b2 in range(256):
            row = cells[b2 << 8:(b2 + 1) << 8]
            if any(row):
                out.append("        // plane %d, second byte 0x%02X" % (plane, b2))
            for i in range(0, 256, 16):
                out.append("        " + ", ".join("0x%08X" % c if c else "0" for c in row[i:i + 16]) + ",")
        out.append("    },")
    out.append("};")
    out.append("")
    out.append("}")
    check(counts == {1: (8340, 403), 2: (2159, 0)},
          "UTF-8 cells (three-byte, two-byte) per plane %s, expected {1: (8340, 403), 2: (2159, 0)}" % counts)
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------
# The encoding table: the inverse of the decoding table above.

# Output sets of an encoder, as the cell encoding of encode_tables.h numbers them.
SET_JISX0208, SET_PLANE1, SET_PLANE2 = 1, 2, 3
SET_ESC = {SET_JISX0208: b"\x1b$B", SET_PLANE1: b"\x1b$(Q", SET_PLANE2: b"\x1b$(P"}
JISX0208_POSITIONS = 6879

# Code points the peers give for cells where this table differs from theirs:
# (code point) -> (row, cell) of plane 1. Text decoded elsewhere encodes here.
PEER_CODE_POINTS = {
    0xFF07: (2, 15), 0xFF02: (2, 16), 0xFF0D: (2, 17),
    0x2985: (2, 54), 0x2986: (2, 55), 0x2014: (1, 29),
}

ENC_BLOCK_SHIFT = 6
ENC_BLOCK = 1 << ENC_BLOCK_SHIFT


def enc_cell(set_no, row, cell):
    """Cell of the encoding table: the byte pair with the set in bits 7 and 15."""
    return ((0x20 + row) << 8 | (0x20 + cell)) | (0x0080 if set_no & 1 else 0) | (
        0x8000 if set_no & 2 else 0)


def enc_cell_parts(v):
    return ((v >> 15) << 1 | (v >> 7) & 1), ((v >> 8) & 0x7F) - 0x20, (v & 0x7F) - 0x20


def jisx0208_positions():
    """(row, cell) positions of JIS X 0208, as Python's iso2022_jp codec assigns them."""
    out = set()
    for row in range(1, 95):
        for cell in range(1, 95):
            try:
                (b"\x1b$B" + bytes([0x20 + row, 0x20 + cell])).decode("iso2022_jp")
            except UnicodeDecodeError:
                continue
            out.add((row, cell))
    return out


def canonical_pair(cp):
    """The two code points of cp's canonical decomposition when NFC composes them back, else None."""
    d = unicodedata.decomposition(chr(cp))
    if not d or d.startswith("<"):
        return None
    parts = [int(x, 16) for x in d.split()]
    if len(parts) != 2:
        return None  # singleton decompositions compose to something else
    if unicodedata.normalize("NFC", chr(parts[0]) + chr(parts[1])) != chr(cp):
        return None  # a composition exclusion
    return parts[0], parts[1]


def build_encode(planes, nonbmp, compose):
    x0208 = jisx0208_positions()
    check(len(x0208) == JISX0208_POSITIONS, "%d JIS X 0208 positions, expected %d"
          % (len(x0208), JISX0208_POSITIONS))
    by_key = {key: cp for cp, key, _ in nonbmp}
    enc = {}           # code point -> cell
    ascii_cells = []
    for plane in (1, 2):
        for index, v in enumerate(planes[plane]):
            row, cell = index // 94 + 1, index % 94 + 1
            if v in (CELL_UNASSIGNED, CELL_COMPOSED):
                if plane == 1 and (row, cell) in x0208:
                    check(False, "JIS X 0208 position %s is not a single character here"
                          % pos_name(1, row, cell))
                continue
            cp = by_key[key_of(plane, row, cell)] if 0xD800 <= v <= 0xDBFF else v
            if cp < 0x80:
                ascii_cells.append((row, cell))  # ASCII first
                continue
            check(cp not in enc, "U+%04X has two positions" % cp)
            if plane == 2:
                set_no = SET_PLANE2
            else:
                set_no = SET_JISX0208 if (row, cell) in x0208 else SET_PLANE1
            enc[cp] = enc_cell(set_no, row, cell)
    check(sorted(ascii_cells) == [(2, 15), (2, 16), (2, 17)],
          "plane 1 positions decoding to ASCII: %s, expected 1-2-15..17" % pos_list(1, ascii_cells))
    decoded_singles = len(enc)
    for cp, (row, cell) in sorted(PEER_CODE_POINTS.items()):
        check(cp not in enc, "peer code point U+%04X already has a position" % cp)
        enc[cp] = enc_cell(SET_JISX0208 if (row, cell) in x0208 else SET_PLANE1, row, cell)
    reached = set(v for v in enc.values() if enc_cell_parts(v)[0] == SET_JISX0208)
    check(len(reached) == JISX0208_POSITIONS,
          "code points reach %d JIS X 0208 positions, expected all %d"
          % (len(reached), JISX0208_POSITIONS))
    check(decoded_singles == 2 * 8836 - 39 - 6400 - 25 - 3,
          "%d single code points to encode, expected every single-character cell but 1-2-15..17"
          % decoded_singles)

    # Round trip: every cell read back through the decoding table gives its code point.
    for cp, v in enc.items():
        set_no, row, cell = enc_cell_parts(v)
        plane = 2 if set_no == SET_PLANE2 else 1
        d = planes[plane][(row - 1) * 94 + cell - 1]
        back = by_key.get(key_of(plane, row, cell)) if 0xD800 <= d <= 0xDBFF else d
        check(back == cp or cp in PEER_CODE_POINTS,
              "U+%04X encodes to %s, which decodes to U+%04X" % (cp, pos_name(plane, row, cell), back))

    # Compositions: the 25 composed characters, then NFC pairs whose result has a position.
    pairs = {}  # (first, second) -> (result code point or 0, cell)
    for key, first, second in compose:
        row, cell = ((key >> 8) & 0x7F) - 0x20, (key & 0x7F) - 0x20
        check((row, cell) not in x0208, "composed %s is a JIS X 0208 position" % pos_name(1, row, cell))
        pairs[(first, second)] = (0, enc_cell(SET_PLANE1, row, cell))
    nfc = 0
    todo, seen = sorted(enc), set(enc)
    while todo:
        cp = todo.pop()
        pair = canonical_pair(cp)
        if pair is None:
            continue
        check(pair not in pairs, "U+%04X U+%04X composes twice" % pair)
        check(pair[0] in enc or pair[0] < 0x80,
              "U+%04X composes from U+%04X, which has no position" % (cp, pair[0]))
        pairs[pair] = (cp, enc[cp])
        nfc += 1
        if pair[0] not in seen:  # a base may itself be composed
            seen.add(pair[0])
            todo.append(pair[0])
    check(nfc == 208, "%d NFC compositions with a position, expected 208" % nfc)
    for (first, second), (cp, v) in pairs.items():
        if cp:
            check(unicodedata.normalize("NFC", chr(first) + chr(second)) == chr(cp),
                  "U+%04X U+%04X: NFC does not give U+%04X" % (first, second, cp))
    seconds = set(s for _, s in pairs)
    for s in seconds:
        # The encoder's fast runs take ASCII and JIS X 0208 characters without
        # looking for a combining mark after them only because none is one.
        check(s >= 0x80 and (s not in enc or enc_cell_parts(enc[s])[0] != SET_JISX0208),
              "combining U+%04X is ASCII or JIS X 0208" % s)

    # Agreement with the codec's encoder wherever its decoder agrees with this table.
    disagree = []
    for cp, v in sorted(enc.items()):
        set_no, row, cell = enc_cell_parts(v)
        plane = 2 if set_no == SET_PLANE2 else 1
        ours = SET_ESC[set_no] + bytes([0x20 + row, 0x20 + cell]) + b"\x1b(B"
        if decode(plane, row, cell) != [cp]:
            continue
        try:
            theirs = chr(cp).encode("iso2022_jp_2004")
        except UnicodeEncodeError:
            theirs = None
        if theirs != ours:
            disagree.append(cp)
    check(not disagree, "the codec encodes differently: %s"
          % ", ".join("U+%04X" % cp for cp in disagree[:20]))
    for (first, second), (cp, v) in pairs.items():
        if cp == 0:
            set_no, row, cell = enc_cell_parts(v)
            check((chr(first) + chr(second)).encode("iso2022_jp_2004")
                  == SET_ESC[set_no] + bytes([0x20 + row, 0x20 + cell]) + b"\x1b(B",
                  "the codec composes U+%04X U+%04X differently" % (first, second))
    return enc, pairs


def render_encode(enc, pairs):
    limit = (max(enc) | (ENC_BLOCK - 1)) + 1
    blocks = [(0,) * ENC_BLOCK]  # shared by every block without a position
    block_of = {blocks[0]: 0}
    index = []
    for base in range(0, limit, ENC_BLOCK):
        cells = tuple(enc.get(cp, 0) for cp in range(base, base + ENC_BLOCK))
        if cells not in block_of:
            block_of[cells] = len(blocks)
            blocks.append(cells)
        index.append(block_of[cells])
    check(blocks[0] == (0,) * ENC_BLOCK, "block 0 is not empty")
    check(len(blocks) < 0x10000, "too many blocks")
    for cp, v in enc.items():
        check(blocks[index[cp >> ENC_BLOCK_SHIFT]][cp & (ENC_BLOCK - 1)] == v, "lookup lost U+%04X" % cp)
    out = []
    out.append("// SPDX-License-Identifier: MIT")
    out.append("// Generated by tools/gen_tables.py; do not edit. Regenerate with: " + ENCODE_COMMAND)
    out.append("// Unicode to JIS X 0213:2004, the inverse of tables.cpp; cell encoding in encode_tables.h.")
    out.append('#include "iso2022jp2004/encode_tables.h"')
    out.append("")
    out.append("static_assert(QEB_ENC_LIMIT == 0x%X, \"regenerate encode_tables.h's limit\");" % limit)
    out.append("static_assert(QEB_ENC_BLOCK_SHIFT == %d, \"regenerate with the header's block size\");"
               % ENC_BLOCK_SHIFT)
    out.append("static_assert(QEB_ENC_COMPOSE_ENTRIES == %d, \"regenerate with the header's count\");"
               % len(pairs))
    out.append("")
    out.append('extern "C" {')
    out.append("")
    out.append("// block of each %d code points, from U+0000" % ENC_BLOCK)
    out.append("const uint16_t _qeb_enc_index[QEB_ENC_LIMIT >> QEB_ENC_BLOCK_SHIFT] = {")
    out.append(hex_rows(index, 16, 4))
    out.append("};")
    out.append("")
    out.append("const uint16_t _qeb_enc_cells[%d << QEB_ENC_BLOCK_SHIFT] = {" % len(blocks))
    for i, b in enumerate(blocks):
        out.append("    // block %d" % i)
        out.append(hex_rows(list(b), 16, 4))
    out.append("};")
    out.append("")
    out.append("// ascending by first, then second code point")
    out.append("const qeb_enc_compose_entry _qeb_enc_compose_tbl[QEB_ENC_COMPOSE_ENTRIES] = {")
    for (first, second), (cp, v) in sorted(pairs.items()):
        out.append("    {0x%04X, 0x%04X, 0x%04X, 0x%04X}," % (first, second, cp, v))
    out.append("};")
    out.append("")
    out.append("}")
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------
# The mail decoder's tables: the other sets ISO-2022-JP reads as mailboxes hold it.

MAIL_COMMAND = "python3 tools/gen_tables.py --mail-tables > src/iso2022jp/mail_tables.cpp"

# name -> (the escape sequence designating it, the codec that carries it, assigned cells)
MAIL_SETS = (
    ("jisx0212", b"\x1b$(D", "iso2022_jp_2", 6067),
    ("gb2312", b"\x1b$A", "iso2022_jp_2", 7445),
    ("ksx1001", b"\x1b$(C", "iso2022_jp_2", 8227),
)

# Cells where the codec's value is not the one decoded; see tests/tables/mail_tables_test.cpp.
# JIS X 0212 2-23, the tilde: a double-byte cell kept apart from ASCII 0x7E, as plane 1's
# tilde (1-2-18) is. KS X 1001 2-72, the postal code mark the 2002 edition added.
MAIL_FIXED = {
    ("jisx0212", 2, 23): (0x007E, 0xFF5E),
    ("ksx1001", 2, 72): (None, 0x327E),
}

MAIL_ISO8859_7_UNASSIGNED = {0xAE, 0xD2, 0xFF}


def mail_decode(esc, codec, row, cell):
    try:
        text = (esc + bytes([0x20 + row, 0x20 + cell])).decode(codec)
    except UnicodeDecodeError:
        return None
    return [ord(ch) for ch in text]


def mail_cell_value(name, row, cell, cps):
    """The one BMP code point of a cell, or 0 when empty; anything else stops the generator."""
    if cps is None:
        return 0
    where = "%s %d-%d" % (name, row, cell)
    check(len(cps) == 1, "%s: the codec gives %d code points" % (where, len(cps)))
    check(0x80 <= cps[0] <= 0xFFFF and not 0xD800 <= cps[0] <= 0xDFFF and cps[0] != 0xFFFD,
          "%s: the codec gives U+%04X, which a cell of this table cannot hold" % (where, cps[0]))
    return cps[0]


def build_mail(planes):
    sets = {}
    for name, esc, codec, assigned in MAIL_SETS:
        cells = []
        for row in range(1, 95):
            for cell in range(1, 95):
                cps = mail_decode(esc, codec, row, cell)
                fixed = MAIL_FIXED.get((name, row, cell))
                if fixed is not None:
                    codec_value, value = fixed
                    check(cps == ([codec_value] if codec_value is not None else None),
                          "%s %d-%d: the codec gives %r, expected %r" % (name, row, cell, cps, codec_value))
                    cps = [value]
                cells.append(mail_cell_value(name, row, cell, cps))
        count = sum(1 for v in cells if v)
        check(count == assigned, "%s has %d assigned cells, expected %d" % (name, count, assigned))
        sets[name] = cells

    high = []
    for byte in range(0xA0, 0x100):
        try:
            text = bytes([byte]).decode("iso8859_7")
        except UnicodeDecodeError:
            high.append(0)
            continue
        check(len(text) == 1 and 0xA0 <= ord(text) <= 0xFFFF,
              "ISO-8859-7 0x%02X: the codec gives %r" % (byte, text))
        high.append(ord(text))
    unassigned = set(0xA0 + i for i, v in enumerate(high) if v == 0)
    check(unassigned == MAIL_ISO8859_7_UNASSIGNED, "ISO-8859-7 leaves %s unassigned, expected %s"
          % (sorted(unassigned), sorted(MAIL_ISO8859_7_UNASSIGNED)))

    # JIS X 0208 as the codec has it, and the cells where it means another code point
    # than plane 1 of the decoding table above.
    present = []
    aliases = []
    for row in range(1, 95):
        for cell in range(1, 95):
            cps = mail_decode(b"\x1b$B", "iso2022_jp", row, cell)
            present.append(1 if cps is not None else 0)
            if cps is None:
                continue
            cp = mail_cell_value("jisx0208", row, cell, cps)
            if cp != planes[1][(row - 1) * 94 + cell - 1]:
                aliases.append((cp, row, cell))
    check(sum(present) == JISX0208_POSITIONS, "%d JIS X 0208 positions, expected %d"
          % (sum(present), JISX0208_POSITIONS))
    aliases.sort()
    check(len(set(cp for cp, _, _ in aliases)) == len(aliases), "a JIS X 0208 alias code point repeats")
    return sets, high, present, aliases


def render_mail(sets, high, present, aliases):
    out = []
    out.append("// SPDX-License-Identifier: MIT")
    out.append("// generated by tools/gen_tables.py --mail-tables; do not edit. Regenerate with: " + MAIL_COMMAND)
    out.append("// Layout in mail_tables.h.")
    out.append('#include "iso2022jp/mail_tables.h"')
    out.append("")
    out.append("namespace qeb {")
    for name, _, _, _ in MAIL_SETS:
        out.append("")
        out.append("const uint16_t mail_%s_cells[94 * 94] = {" % name)
        cells = sets[name]
        for row in range(94):
            out.append("    // row %d" % (row + 1))
            out.append(hex_rows(cells[row * 94:(row + 1) * 94], 16, 4))
        out.append("};")
    out.append("")
    out.append("const uint16_t mail_iso8859_7_high[96] = {")
    out.append(hex_rows(high, 16, 4))
    out.append("};")
    out.append("")
    out.append("const uint8_t mail_jisx0208_cell_present[94 * 94] = {")
    for row in range(94):
        out.append("    // row %d" % (row + 1))
        for i in range(0, 94, 32):
            out.append("    " + ", ".join(str(v) for v in present[row * 94 + i:row * 94 + min(i + 32, 94)]) + ",")
    out.append("};")
    out.append("")
    out.append("// ascending by code point")
    out.append("const mail_jisx0208_alias mail_jisx0208_aliases[%d] = {" % max(len(aliases), 1))
    for cp, row, cell in aliases:
        out.append("    {0x%04X, %d, %d}," % (cp, row, cell))
    if not aliases:
        out.append("    {0, 0, 0},  // none: an array cannot be empty")
    out.append("};")
    out.append("const unsigned mail_jisx0208_alias_count = %d;" % len(aliases))
    out.append("")
    out.append("}  // namespace qeb")
    return "\n".join(out) + "\n"


# The marks that may join the character in front of them: scalar.h's run_may_join.
RUN_MAY_JOIN = ((0x2E5, 0x2E9), (0x300, 0x36F), (0x3099, 0x309A))
RUN_ASCII_TAG = 0x7F00


def render_encode_run_cells(enc, pairs):
    """Every BMP code point's cell as the vector runs take it: ASCII that goes out
    as itself tagged, the encoding table's cell for the rest, 0 for what the runs
    leave to the unit loop (ESC, SO, SI, no position, surrogates, and the marks
    that may join a character before them unless they are JIS X 0208)."""
    for first, second in pairs:
        check(any(lo <= second <= hi for lo, hi in RUN_MAY_JOIN),
              "U+%04X joins U+%04X but is outside the runs' marks" % (second, first))
    cells = []
    for cp in range(0x10000):
        if cp < 0x80:
            carried = cp != 0x1B and (cp & 0xFE) != 0x0E
            cells.append(RUN_ASCII_TAG | cp if carried else 0)
            continue
        v = enc.get(cp, 0)
        if v & 0x8080 != 0x0080 and any(lo <= cp <= hi for lo, hi in RUN_MAY_JOIN):
            v = 0
        check(v == 0 or v & 0x7F00 != RUN_ASCII_TAG, "U+%04X looks like ASCII" % cp)
        cells.append(v)
    cells.append(0)  # a 32-bit load at the last cell reads this one too
    out = []
    out.append("// SPDX-License-Identifier: MIT")
    out.append("// Generated by tools/gen_tables.py; do not edit. Regenerate with: " + ENCODE_RUN_CELLS_COMMAND)
    out.append("// The encoders' vector runs' cell of every BMP code point; layout in encode_tables.h.")
    out.append('#include "iso2022jp2004/encode_tables.h"')
    out.append("")
    out.append("static_assert(QEB_ENC_RUN_ASCII == 0x%04X, \"regenerate with the header's ASCII tag\");"
               % RUN_ASCII_TAG)
    out.append("")
    out.append('extern "C" {')
    out.append("")
    out.append("const uint16_t _qeb_enc_run_cells[0x10000 + 1] = {")
    for i in range(0, len(cells), 16):
        out.append("    " + ", ".join("0x%04X" % v if v else "0" for v in cells[i:i + 16]) + ",")
    out.append("};")
    out.append("")
    out.append("}")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", metavar="FILE",
                        help="compare FILE with what would be generated; exit 1 if it differs")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--encode", action="store_true",
                       help="generate the encoding table (encode_tables.cpp) instead")
    which.add_argument("--utf8-cells", action="store_true",
                       help="generate the run tables' UTF-8 cells (utf8_cells.cpp) instead")
    which.add_argument("--mail-tables", action="store_true",
                       help="generate the mail decoder's tables (src/iso2022jp/mail_tables.cpp) instead")
    which.add_argument("--encode-run-cells", action="store_true",
                       help="generate the encoders' vector runs' BMP cells (encode_run_cells.cpp) instead")
    args = parser.parse_args()
    command = ENCODE_COMMAND if args.encode else UTF8_CELLS_COMMAND if args.utf8_cells else COMMAND
    if args.mail_tables:
        command = MAIL_COMMAND
    if args.encode_run_cells:
        command = ENCODE_RUN_CELLS_COMMAND
    try:
        tables = build()
        if args.encode:
            text = render_encode(*build_encode(*tables))
        elif args.utf8_cells:
            text = render_utf8_cells(tables[0])
        elif args.mail_tables:
            text = render_mail(*build_mail(tables[0]))
        elif args.encode_run_cells:
            text = render_encode_run_cells(*build_encode(*tables))
        else:
            text = render(*tables)
    except CheckFailed as e:
        sys.stderr.write("gen_tables.py: check failed: %s\n" % e)
        return 1
    if args.check:
        with open(args.check, encoding="ascii") as f:
            if f.read() != text:
                sys.stderr.write("gen_tables.py: %s is not what the generator produces; "
                                 "regenerate with: %s\n" % (args.check, command))
                return 1
        return 0
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
