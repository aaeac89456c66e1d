// SPDX-License-Identifier: MIT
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

#include "iso2022jp2004/decoder.h"
#include "iso2022jp2004/decoder_runs/run_history.h"
#include "iso2022jp2004/decoder_runs/runs.h"
#include "iso2022jp2004/decoder_runs/scalar.h"
#include "iso2022jp2004/decoder_runs/sse2.h"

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

// What the runs write for UTF-16LE: the careful spans, the pairs written
// apart (supplementary characters), and the escape-driven kernels. A target's
// runs write at most two bytes for each byte they read.
struct utf16le_run_target {
    static constexpr size_t ascii_out = 2;
    static constexpr size_t pair_out(size_t pair_bytes) { return pair_bytes; }
    template <bool restoring>
    static size_t ascii(const unsigned char *in, unsigned char *out, size_t limit) {
        return ascii_span<restoring>(in, out, limit);
    }
    static size_t pairs(const unsigned char *in, unsigned char *out, size_t pairs, const uint16_t *table) {
        return pair_span(in, out, pairs, table);
    }
    static size_t special_pair(const unsigned char *in, unsigned char *out, bool plane1) {
        return supplementary_pair(in, out, plane1) ? 4 : 0;
    }
#if defined(QEB_ESCAPE_DRIVEN_RUNS)
    static void escape_driven(bool avx2, run_cursors *rc, const unsigned char *end, const unsigned char *out_end) {
        avx2 ? escape_driven_runs_avx2(rc, end, out_end) : escape_driven_runs_sse2(rc, end, out_end);
    }
    static size_t escape_driven_call(bool avx2, icv_descriptor *cd, const char **inbuf, size_t *inleft,
                                     char **outbuf, size_t *outleft, call_fallback fallback) {
        return avx2 ? escape_driven_call_avx2(cd, inbuf, inleft, outbuf, outleft, fallback)
                    : escape_driven_call_sse2(cd, inbuf, inleft, outbuf, outleft, fallback);
    }
#endif
};

// A whole call through the kernel's call entry (escape_driven_call), which
// hands what it does not finish to the unit loop's frame (fallback).
template <class target, escape_kernel kernel>
inline size_t escape_driven_call_for(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf,
                                     size_t *outleft, call_fallback fallback) {
#if defined(QEB_ESCAPE_DRIVEN_RUNS)
    return target::escape_driven_call(kernel == KERNEL_AVX2 || (kernel == KERNEL_AT_LOAD && use_avx2_runs), cd,
                                      inbuf, inleft, outbuf, outleft, fallback);
#else
    return fallback(cd, inbuf, inleft, outbuf, outleft);
#endif
}

template <class target, escape_kernel kernel>
inline void escape_driven_runs(const unsigned char *&in, unsigned char *&out, const unsigned char *end,
                               const unsigned char *out_end, int32_t *designation) {
#if defined(QEB_ESCAPE_DRIVEN_RUNS)
    run_cursors rc = {in, out, *designation};
    target::escape_driven(kernel == KERNEL_AVX2 || (kernel == KERNEL_AT_LOAD && use_avx2_runs), &rc, end,
                          out_end);
    in = rc.in;
    out = rc.out;
    *designation = rc.designation;
#else
    (void)in;
    (void)out;
    (void)end;
    (void)out_end;
    (void)designation;
#endif
}

inline void feed_run_history(icv_esc_history *h, const unsigned char *first, size_t count,
                             size_t stride) {
    const size_t skip = count > 8 ? count - 8 : 0;
    for (size_t i = skip; i < count; ++i) __putbuf(h, first[i * stride]);
}

template <class target, escape_kernel kernel, bool keep_history, bool restoring>
void bulk_runs(cursors *c, icv_descriptor *cd, bool escape_driven_tried = false) {
    const unsigned char *in = reinterpret_cast<const unsigned char *>(c->in);
    unsigned char *out = reinterpret_cast<unsigned char *>(c->out);
    const unsigned char *const out_end = out + c->outleft;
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
    if (escape_driven && !escape_driven_tried)
        escape_driven_runs<target, kernel>(in, out, end, out_end, &designation);
    escape_driven_tried = false;
    if (designation != ICV_DESIGNATION_ASCII) goto pairs;
ascii: {
    const size_t n = target::template ascii<restoring>(in, out, static_cast<size_t>(end - in));
    if (keep_history && n != 0) feed_run_history(history, in, n, 1);
    in += n;
    out += target::ascii_out * n;
    goto escape;
}
pairs: {
    const bool plane1 = designation == ICV_DESIGNATION_PLANE1;
    const uint16_t *const table = plane1 ? _qeb_run_tbl_plane1 : _qeb_run_tbl_plane2;
    for (;;) {
        const size_t n = target::pairs(in, out, static_cast<size_t>(end - in) / 2, table);
        if (keep_history && n != 0) feed_run_history(history, in, n / 2, 2);
        in += n;
        out += target::pair_out(n);
        // A pair the target writes apart (a supplementary character), and the run goes on.
        const size_t written = end - in < 2 ? 0 : target::special_pair(in, out, plane1);
        if (written == 0) break;
        if (keep_history) __putbuf(history, in[0]);
        in += 2;
        out += written;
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
    if (!keep_history && reinterpret_cast<const unsigned char *>(c->in) != in)
        rebuild_history(history, reinterpret_cast<const unsigned char *>(c->in), in);
    cd->designation = designation;
    c->inleft -= static_cast<size_t>(reinterpret_cast<const char *>(in) - c->in);
    c->in = reinterpret_cast<const char *>(in);
    c->outleft -= static_cast<size_t>(reinterpret_cast<char *>(out) - c->out);
    c->out = reinterpret_cast<char *>(out);
}

// The escape-driven runs alone, without the careful runs' frame: a short input
// mostly ends in them. False when something is left for the careful runs.
template <class target, escape_kernel kernel>
inline bool escape_driven_alone(cursors *c, icv_descriptor *cd) {
#if defined(QEB_ESCAPE_DRIVEN_RUNS)
    const unsigned char *in = reinterpret_cast<const unsigned char *>(c->in);
    unsigned char *out = reinterpret_cast<unsigned char *>(c->out);
    const size_t out_half = c->outleft / 2;  // as in bulk_runs
    const unsigned char *const end = in + (c->inleft < out_half ? c->inleft : out_half);
    int32_t designation = cd->designation;
    escape_driven_runs<target, kernel>(in, out, end, out + c->outleft, &designation);
    const size_t read = static_cast<size_t>(in - reinterpret_cast<const unsigned char *>(c->in));
    if (read != 0) {
        rebuild_history(cd->esc_history, reinterpret_cast<const unsigned char *>(c->in), in);  // as in bulk_runs
        cd->designation = designation;
        c->in += read;
        c->inleft -= read;
        c->outleft -= static_cast<size_t>(reinterpret_cast<char *>(out) - c->out);
        c->out = reinterpret_cast<char *>(out);
    }
    return in == end;
#else
    (void)c;
    (void)cd;
    return false;
#endif
}

template <class target, escape_kernel kernel>
inline void bulk_runs_for(cursors *c, icv_descriptor *cd) {
    const bool restoring = (cd->behavior & ICV_RESTORE_MASK) != 0;
    if (escape_driven_serves(cd)) {
        if (escape_driven_alone<target, kernel>(c, cd)) return;
        bulk_runs<target, kernel, false, false>(c, cd, true);
        return;
    }
    if (run_needs_history(cd))
        restoring ? bulk_runs<target, kernel, true, true>(c, cd) : bulk_runs<target, kernel, true, false>(c, cd);
    else
        restoring ? bulk_runs<target, kernel, false, true>(c, cd) : bulk_runs<target, kernel, false, false>(c, cd);
}

// The run policy of a UTF-16 module: little-endian output only. The mark
// goes in front of the first run that writes anything, as the unit loop
// writes it in front of the first code point: a call that converts only
// escape sequences leaves it due.
template <escape_kernel kernel>
struct utf16le_runs {
    static void run(cursors *c, icv_descriptor *cd) {
        if (!runs_supported || cd->byte_order != 1) return;
        if (cd->bom_written) {
            bulk_runs_for<utf16le_run_target, kernel>(c, cd);
            return;
        }
        if (c->outleft < 4) return;
        // Stored now, as runs store past what they commit; output only once a run writes behind it.
        store16le(reinterpret_cast<unsigned char *>(c->out), 0xFEFF);
        char *const after_mark = c->out + 2;
        c->out = after_mark;
        c->outleft -= 2;
        bulk_runs_for<utf16le_run_target, kernel>(c, cd);
        if (c->out != after_mark) {
            cd->bom_written = 1;
        } else {
            c->out -= 2;
            c->outleft += 2;
        }
    }

    static size_t call(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf, size_t *outleft,
                       call_fallback fallback) {
        return escape_driven_call_for<utf16le_run_target, kernel>(cd, inbuf, inleft, outbuf, outleft, fallback);
    }
};

}  // namespace qeb

#endif
