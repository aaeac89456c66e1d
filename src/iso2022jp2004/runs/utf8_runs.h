/*
 * Bulk runs for UTF-8 output, from the same loops as the UTF-16LE runs
 * (bulk_runs.h): a UTF-8 module needs no mark, so its runs start at once.
 */
#ifndef QEB_RUNS_UTF8_RUNS_H
#define QEB_RUNS_UTF8_RUNS_H

#include "bulk_runs.h"
#include "utf8_blocks.h"

namespace qeb {

// Plugs UTF-8 output into the shared bulk loops, which receive the first struct as a template
// argument and reach the block converters through its static functions. The second struct offers
// two ways in: one advances a set of cursors, the other tries a whole call on the caller's own
// pointers. Both do nothing when the runs are unsupported, leaving the input to the caller.
struct utf8_run_target {
    static constexpr size_t ascii_out = 1;
    // Each two-byte pair becomes three bytes, so 32 pair bytes give 32 + 16 = 48.
    static constexpr size_t pair_out(size_t pair_bytes) { return pair_bytes + pair_bytes / 2; }
    template <bool restoring>
    static size_t ascii(const unsigned char *in, unsigned char *out, size_t limit) {
        return utf8_ascii_span<restoring>(in, out, limit);
    }
    static size_t pairs(const unsigned char *in, unsigned char *out, size_t pairs, const uint16_t *table) {
        return utf8_pair_span(in, out, pairs, table);
    }
    static size_t special_pair(const unsigned char *in, unsigned char *out, bool plane1) {
        return utf8_special_pair(in, out, plane1);
    }
#if defined(QEB_ESCAPE_DRIVEN_RUNS)
    static void escape_driven(bool avx2, run_cursors *rc, const unsigned char *end, const unsigned char *out_end) {
        // The output end goes along because a step may store past its result: the AVX2 pair step
        // writes 52 bytes for 48.
        avx2 ? escape_driven_runs_utf8_avx2(rc, end, out_end) : escape_driven_runs_utf8_sse2(rc, end, out_end);
    }
#endif
};

template <escape_kernel kernel>
struct utf8_runs {
    static void run(cursors *c, icv_descriptor *cd) {
        if (runs_supported) bulk_runs_for<utf8_run_target, kernel>(c, cd);
    }

    // True when the runs took the whole input (see escape_driven_call).
    static bool whole_call(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf, size_t *outleft) {
#if defined(QEB_ESCAPE_DRIVEN_RUNS)
        if (!runs_supported || !escape_driven_call_fits(cd, *inleft, *outleft, 0)) return false;
        unsigned char *const out = reinterpret_cast<unsigned char *>(*outbuf);
        unsigned char *const end = escape_driven_call<utf8_run_target, kernel>(cd, inbuf, inleft, out, out + *outleft);
        // Null leaves the caller's output pointer and count as they were.
        if (end == nullptr) return false;
        *outleft -= static_cast<size_t>(end - out);
        *outbuf = reinterpret_cast<char *>(end);
        // False here can follow real progress, so the caller must carry on from the updated
        // pointers and counts.
        return *inleft == 0;
#else
        (void)cd, (void)inbuf, (void)inleft, (void)outbuf, (void)outleft;
        return false;
#endif
    }
};

}  // namespace qeb

#endif
