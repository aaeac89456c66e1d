// SPDX-License-Identifier: MIT
/*
 * Bulk-run pieces every host has: the byte-at-a-time tails of the spans, the
 * supplementary characters, and the little-endian test the runs depend on.
 * Runs write UTF-16LE code units and no byte-order mark.
 */
#ifndef QEB_RUNS_SCALAR_H
#define QEB_RUNS_SCALAR_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "iso2022jp2004/escape_grammar.h"
#include "iso2022jp2004/tables.h"

namespace qeb {

// The run tables are indexed by a pair loaded as a little-endian value, and runs
// store code units in host order: they serve little-endian hosts only.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool runs_supported = true;
#else
constexpr bool runs_supported = false;
#endif

inline uint16_t load16(const unsigned char *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

inline void store16le(unsigned char *p, uint32_t unit) {
    p[0] = static_cast<unsigned char>(unit);
    p[1] = static_cast<unsigned char>(unit >> 8);
}

// ASCII bytes from in[n], up to limit; returns where the run ends.
template <bool restoring>
inline size_t ascii_span_tail(const unsigned char *in, unsigned char *out, size_t n, size_t limit) {
    while (n < limit && !ends_ascii_run<restoring>(in[n])) {
        out[2 * n] = in[n];
        out[2 * n + 1] = 0;
        ++n;
    }
    return n;
}

// Plain pairs from in[n], up to bytes; returns where the run ends. The run
// table is 0 for every pair that ends a run, 8-bit bytes included.
inline size_t pair_span_tail(const unsigned char *in, unsigned char *out, size_t n, size_t bytes,
                             const uint16_t *table) {
    for (; n < bytes; n += 2) {
        const uint16_t u = table[load16(in + n)];
        if (u == 0) break;
        memcpy(out + n, &u, 2);  // runs are entered only for little-endian output
    }
    return n;
}

// The pair at in, when it is a supplementary character, stored as its surrogate
// pair (four bytes); false for any other pair.
inline bool supplementary_pair(const unsigned char *in, unsigned char *out, bool plane1) {
    uint32_t index;
    if (!pair_cell_index(in[0], in[1], &index)) return false;
    const uint32_t high = plane_cells(plane1)[index];
    if (!qeb_cell_is_nonbmp(high)) return false;
    store16le(out, high);
    store16le(out + 2, plane_low_surrogates(plane1)[index]);
    return true;
}

}  // namespace qeb

#endif
