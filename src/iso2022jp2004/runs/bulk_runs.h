/*
 * Bulk runs for UTF-16LE output: runs of plain characters, supplementary
 * characters and accepted escape sequences, converted between the unit loop's
 * units until something needs the unit loop. None of them can fail, write
 * U+FFFD or reach a disposition, so stopping anywhere leaves what the unit
 * loop would have committed.
 *
 * Two kinds: the escape-driven runs (x86-64, for descriptors that keep no
 * escape history and restore nothing: the usual case), one kernel per
 * instruction set; and the careful runs, for every descriptor on every
 * little-endian host, which take over where the escape-driven runs stop.
 */
#ifndef QEB_RUNS_BULK_RUNS_H
#define QEB_RUNS_BULK_RUNS_H

#include "decoder.h"
#include "runs.h"
#include "scalar.h"
#include "sse2.h"

namespace qeb {

#if !defined(__SSE2__)
template <bool restoring>
inline size_t ascii_span(const unsigned char *in, unsigned char *out, size_t limit) {
    return ascii_span_tail<restoring>(in, out, 0, limit);
}

inline size_t pair_span(const unsigned char *in, unsigned char *out, size_t pairs,
                        const uint16_t *table) {
    return pair_span_tail(in, out, 0, 2 * pairs, table);
}
#endif

// Which escape-driven kernel a policy runs.
enum escape_kernel { KERNEL_AT_LOAD, KERNEL_SSE2, KERNEL_AVX2 };

template <escape_kernel kernel>
inline void escape_driven_runs(const unsigned char *&in, unsigned char *&out,
                               const unsigned char *end, int32_t *designation) {
#if defined(QEB_ESCAPE_DRIVEN_RUNS)
    run_cursors rc = {in, out, *designation};
    if (kernel == KERNEL_AVX2 || (kernel == KERNEL_AT_LOAD && use_avx2_runs))
        escape_driven_runs_avx2(&rc, end);
    else
        escape_driven_runs_sse2(&rc, end);
    in = rc.in;
    out = rc.out;
    *designation = rc.designation;
#else
    (void)in;
    (void)out;
    (void)end;
    (void)designation;
#endif
}

// The history is read only by a replay in front of a hex notation, so runs
// keep it only when a hex disposition is chosen; then they push each unit's
// first byte as the unit loop does (only the last eight can matter).
inline bool run_needs_history(const icv_descriptor *cd) {
    return (cd->behavior & (ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX)) != 0;
}

inline void feed_run_history(icv_esc_history *h, const unsigned char *first, size_t count,
                             size_t stride) {
    const size_t skip = count > 8 ? count - 8 : 0;
    for (size_t i = skip; i < count; ++i) __putbuf(h, first[i * stride]);
}

template <escape_kernel kernel, bool keep_history, bool restoring>
void bulk_runs(cursors *c, icv_descriptor *cd) {
    const unsigned char *in = reinterpret_cast<const unsigned char *>(c->in);
    unsigned char *out = reinterpret_cast<unsigned char *>(c->out);
    // A run writes at most two bytes for each byte it reads, so ending the runs
    // at half the output room lets no step check the output.
    const size_t out_half = c->outleft / 2;
    const unsigned char *const end = in + (c->inleft < out_half ? c->inleft : out_half);
    int32_t designation = cd->designation;
    icv_esc_history *const history = cd->esc_history;
#if defined(QEB_ESCAPE_DRIVEN_RUNS)
    constexpr bool escape_driven = !keep_history && !restoring;
#else
    constexpr bool escape_driven = false;
#endif

runs:
    if (escape_driven) escape_driven_runs<kernel>(in, out, end, &designation);
    if (designation != ICV_DESIGNATION_ASCII) goto pairs;
ascii: {
    const size_t n = ascii_span<restoring>(in, out, static_cast<size_t>(end - in));
    if (keep_history && n != 0) feed_run_history(history, in, n, 1);
    in += n;
    out += 2 * n;
    goto escape;
}
pairs: {
    const bool plane1 = designation == ICV_DESIGNATION_PLANE1;
    const uint16_t *const table = plane1 ? _qeb_run_tbl_plane1 : _qeb_run_tbl_plane2;
    for (;;) {
        const size_t n = pair_span(in, out, static_cast<size_t>(end - in) / 2, table);
        if (keep_history && n != 0) feed_run_history(history, in, n / 2, 2);
        in += n;
        out += n;
        // A supplementary character: its surrogate pair, and the run goes on.
        if (end - in < 2 || !supplementary_pair(in, out, plane1)) break;
        if (keep_history) __putbuf(history, in[0]);
        in += 2;
        out += 4;
    }
}
escape: {
    const size_t len = accepted_escape_at(in, static_cast<size_t>(end - in), &designation);
    if (len != 0) {
        if (keep_history)
            for (size_t i = 0; i < len; ++i) __putbuf(history, in[i]);
        in += len;
        if (escape_driven) goto runs;
        if (designation == ICV_DESIGNATION_ASCII) goto ascii;
        goto pairs;
    }
}
    // Runs that keep no history leave it behind the input; nothing reads it in
    // this call, and an empty one replays nothing rather than something stale.
    if (!keep_history && reinterpret_cast<const char *>(in) != c->in) __clearbuf(history);
    cd->designation = designation;
    c->inleft -= static_cast<size_t>(reinterpret_cast<const char *>(in) - c->in);
    c->in = reinterpret_cast<const char *>(in);
    c->outleft -= static_cast<size_t>(reinterpret_cast<char *>(out) - c->out);
    c->out = reinterpret_cast<char *>(out);
}

// The run policy of a UTF-16 module: runs start only once the mark is written
// and the output is little-endian.
template <escape_kernel kernel>
struct utf16le_runs {
    static void run(cursors *c, icv_descriptor *cd) {
        if (!runs_supported || !cd->bom_written || cd->byte_order != 1) return;
        const bool restoring = (cd->behavior & ICV_RESTORE_MASK) != 0;
        if (run_needs_history(cd))
            restoring ? bulk_runs<kernel, true, true>(c, cd) : bulk_runs<kernel, true, false>(c, cd);
        else
            restoring ? bulk_runs<kernel, false, true>(c, cd) : bulk_runs<kernel, false, false>(c, cd);
    }
};

}  // namespace qeb

#endif
