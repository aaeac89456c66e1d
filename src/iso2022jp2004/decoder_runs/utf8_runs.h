// SPDX-License-Identifier: MIT
/*
 * Bulk runs for UTF-8 output, from the same loops as the UTF-16LE runs
 * (bulk_runs.h): a UTF-8 module needs no mark, so its runs start at once.
 */
#ifndef QEB_RUNS_UTF8_RUNS_H
#define QEB_RUNS_UTF8_RUNS_H

#include "iso2022jp2004/decoder_runs/bulk_runs.h"
#include "iso2022jp2004/decoder_runs/utf8_blocks.h"

namespace qeb {

// Hands the shared bulk-run loops their UTF-8 operations and output sizes. Span calls return input
// bytes consumed, from which the size members give the output length, while special_pair returns
// output bytes written.
struct utf8_run_target {
    static constexpr size_t ascii_out = 1;
    // Three bytes for each two-byte pair: 32 bytes read give 32 + 16 = 48 written.
    static constexpr size_t pair_out(size_t pair_bytes) { return pair_bytes + pair_bytes / 2; }
    template <bool restoring>
    static size_t ascii(const unsigned char *in, unsigned char *out, size_t limit) {
        return utf8_ascii_span<restoring>(in, out, limit);
    }
    // Takes a count of pairs but returns bytes read. With SSE2 the last block of eight stores 26
    // bytes for its 24, so out needs two bytes beyond pair_out(2 * pairs).
    static size_t pairs(const unsigned char *in, unsigned char *out, size_t pairs, const uint16_t *table) {
        return utf8_pair_span(in, out, pairs, table);
    }
    static size_t special_pair(const unsigned char *in, unsigned char *out, bool plane1) {
        return utf8_special_pair(in, out, plane1);
    }
#if defined(QEB_ESCAPE_DRIVEN_RUNS)
    // Pass avx2 as true only on a CPU with AVX2, BMI1 and BMI2, since nothing here checks.
    static void escape_driven(bool avx2, run_cursors *rc, const unsigned char *end, const unsigned char *out_end) {
        avx2 ? escape_driven_runs_utf8_avx2(rc, end, out_end) : escape_driven_runs_utf8_sse2(rc, end, out_end);
    }
    static size_t escape_driven_call(bool avx2, icv_descriptor *cd, const char **inbuf, size_t *inleft,
                                     char **outbuf, size_t *outleft, call_fallback fallback) {
        return avx2 ? escape_driven_call_utf8_avx2(cd, inbuf, inleft, outbuf, outleft, fallback)
                    : escape_driven_call_utf8_sse2(cd, inbuf, inleft, outbuf, outleft, fallback);
    }
#endif
};

template <escape_kernel kernel>
struct utf8_runs {
    // Where runs_supported is false, the cursors stay put and nothing is converted.
    static void run(cursors *c, icv_descriptor *cd) {
        if (runs_supported) bulk_runs_for<utf8_run_target, kernel>(c, cd);
    }

    static size_t call(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf, size_t *outleft,
                       call_fallback fallback) {
        return escape_driven_call_for<utf8_run_target, kernel>(cd, inbuf, inleft, outbuf, outleft, fallback);
    }
};

}  // namespace qeb

#endif
