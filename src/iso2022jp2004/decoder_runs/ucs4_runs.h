// SPDX-License-Identifier: MIT
/*
 * Bulk runs for the UCS-4 target: plain characters and accepted escape
 * sequences between the unit loop's units, with the UTF-16 runs' loops and
 * tables (the careful runs only: no vector kernel writes UCS-4).
 */
#ifndef QEB_RUNS_UCS4_RUNS_H
#define QEB_RUNS_UCS4_RUNS_H

#include "iso2022jp2004/decoder_runs/bulk_runs.h"
#include "targets/ucs4.h"

namespace qeb {

// What the careful runs write for UCS-4: four bytes a code point.
struct ucs4_run_target {
    static constexpr size_t ascii_out = 4;
    static constexpr size_t pair_out(size_t pair_bytes) { return 2 * pair_bytes; }
    template <bool restoring>
    static size_t ascii(const unsigned char *in, unsigned char *out, size_t limit) {
        size_t n = 0;
        while (n < limit && !ends_ascii_run<restoring>(in[n])) {
            store32(out + 4 * n, in[n]);
            ++n;
        }
        return n;
    }
    static size_t pairs(const unsigned char *in, unsigned char *out, size_t pairs, const uint16_t *table) {
        size_t n = 0;
        for (; n < 2 * pairs; n += 2) {
            const uint16_t u = table[load16(in + n)];
            if (u == 0) break;
            store32(out + 2 * n, u);
        }
        return n;
    }
    static size_t special_pair(const unsigned char *in, unsigned char *out, bool plane1) {
        unsigned char units[4];
        if (!supplementary_pair(in, units, plane1)) return 0;
        const uint32_t high = units[0] | static_cast<uint32_t>(units[1]) << 8;
        const uint32_t low = units[2] | static_cast<uint32_t>(units[3]) << 8;
        store32(out, join_surrogates(high, low));
        return 4;
    }
#if defined(QEB_ESCAPE_DRIVEN_RUNS)
    // No vector kernel writes UCS-4: the careful runs do all of it.
    static void escape_driven(bool, run_cursors *, const unsigned char *, const unsigned char *) {}
#endif
};

// The careful runs assume at most two output bytes per input byte, and UCS-4
// takes four for ASCII: they are shown half the room they have.
struct ucs4_runs {
    static void run(cursors *c, icv_descriptor *cd) {
        if (!runs_supported) return;
        cursors half = {c->in, c->inleft, c->out, c->outleft / 2};
        bulk_runs_for<ucs4_run_target, KERNEL_SSE2>(&half, cd);
        c->outleft -= static_cast<size_t>(half.out - c->out);
        c->out = half.out;
        c->in = half.in;
        c->inleft = half.inleft;
    }
    static size_t call(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf, size_t *outleft,
                       call_fallback fallback) {
        return fallback(cd, inbuf, inleft, outbuf, outleft);
    }
};

}  // namespace qeb

#endif
