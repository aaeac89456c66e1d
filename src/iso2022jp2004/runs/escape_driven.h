/*
 * Escape-driven runs. In real text a designation changes every few dozen bytes,
 * and a run loop that finds its own end mispredicts that branch at almost every
 * run. Here the ends come from a bit mask of the ESC bytes ahead, so finding the
 * next run costs a bit scan; each run is converted 32 bytes to a step, which
 * most runs fit in, and only a byte the run may not hold takes a branch that is
 * seldom taken. Lookups then feed no address of a later step.
 *
 * The loop is written once here; each instruction set gives it its steps
 * (esc_bits, ascii_step, pair_step, low_bits, init_constants on its constants
 * record) in a file of its own, which instantiates it.
 */
#ifndef QEB_RUNS_ESCAPE_DRIVEN_H
#define QEB_RUNS_ESCAPE_DRIVEN_H

#include <stddef.h>
#include <stdint.h>

#include "runs.h"
#include "scalar.h"

namespace qeb {

constexpr size_t ESC_WINDOW = 64;
// Room the escape-driven loop leaves before the end: a run's last step reads up
// to 31 bytes past the ESC that ends it, and an escape is read four bytes at once.
constexpr size_t ESC_LOOKAHEAD = 64;
static_assert(ESC_LOOKAHEAD >= 32 + MAX_ESCAPE, "a step and an escape must fit in the lookahead");

#define QEB_ALWAYS_INLINE __attribute__((always_inline)) inline

// Large conversions leave the caches; the hardware's prefetchers alone leave
// the runs waiting for lines of input and, above all, of output. Each input
// line is prefetched as its window is scanned; output, once an ASCII run.
// Prefetches never fault, so they may point past either end.
constexpr size_t PREFETCH_DISTANCE = 2048;

QEB_ALWAYS_INLINE void prefetch_output(const unsigned char *out) {
    __builtin_prefetch(out + PREFETCH_DISTANCE, 1);
}

// The run from in to stop (an ESC), of pairs or of ASCII bytes. Returns false,
// with in at the byte, when something before stop ends the run; a pair cut by
// stop does too.
template <class isa, bool pairs>
QEB_ALWAYS_INLINE bool run_to(const isa &k, const unsigned char *&in, unsigned char *&out,
                              const unsigned char *stop, const uint16_t *table) {
    constexpr size_t out_per_in = pairs ? 1 : 2;
    size_t left = static_cast<size_t>(stop - in);
    uint32_t stops;
    for (;;) {
        stops = pairs ? pair_step(k, in, out, table) : ascii_step(k, in, out);
        if (__builtin_expect(left <= 32, 1)) break;
        if (__builtin_expect(stops != 0, 0)) goto ended;
        in += 32;
        out += 32 * out_per_in;
        left -= 32;
        if (!pairs) prefetch_output(out);  // a long ASCII run's output line
    }
    // Only the first left bytes of the last step belong to the run.
    stops = low_bits(k, stops, left);
    if (__builtin_expect(stops == 0, 1)) {
        in = stop;
        out += left * out_per_in;
        return true;
    }
ended:
    const size_t first = static_cast<unsigned>(__builtin_ctz(stops));
    in += first;
    out += first * out_per_in;
    return false;
}

// The end of the run at in: the next ESC from the window masks, or a cut where a
// long run has been scanned far enough ahead (a multiple of 32 bytes from in, so
// no pair is split, and never an ESC; the scan then does not run out of the
// cache before the run is converted). False once the next window would reach into the lookahead.
template <class isa>
QEB_ALWAYS_INLINE bool next_esc(const isa &k, const unsigned char *in, const unsigned char *&window,
                                uint64_t &escs, const unsigned char *last_window,
                                const unsigned char **stop) {
    while (__builtin_expect(escs == 0, 0)) {
        window += ESC_WINDOW;
        if (__builtin_expect(window > last_window, 0)) return false;
        escs = esc_bits(k, window);
        __builtin_prefetch(window + PREFETCH_DISTANCE, 0);
        // After an escape at a window's end, in can lie past the window start.
        // The cut lies before the window, whose first byte may be an ESC that
        // would then be taken without its bit being cleared.
        const ptrdiff_t ahead = window - in;
        if (__builtin_expect(ahead >= static_cast<ptrdiff_t>(4 * ESC_WINDOW), 0)) {
            *stop = in + ((ahead - 1) & ~ptrdiff_t{31});
            return true;
        }
    }
    *stop = window + static_cast<unsigned>(__builtin_ctzll(escs));
    escs &= escs - 1;
    // Every ESC before in has been taken; should one be left, the careful runs
    // take over rather than a run of negative length.
    return __builtin_expect(*stop >= in, 1);
}

// Runs and accepted escapes while a whole window and its lookahead lie before
// end; stops, cursors at a unit boundary, at anything else. Each kind of run
// tests first for the escape that usually ends it: text goes back and forth
// between ASCII and JIS X 0208.
template <class isa>
QEB_ALWAYS_INLINE void escape_driven_loop(run_cursors *rc, const unsigned char *end) {
    const unsigned char *in = rc->in;
    unsigned char *out = rc->out;
    if (static_cast<size_t>(end - in) < ESC_WINDOW + ESC_LOOKAHEAD) return;
    const unsigned char *const last_window = end - ESC_WINDOW - ESC_LOOKAHEAD;
    isa k;
    init_constants(&k);
    const unsigned char *window = in;
    uint64_t escs = esc_bits(k, window);
    const unsigned char *stop;
    const uint16_t *table;
    int32_t d = rc->designation;
    if (d != ICV_DESIGNATION_ASCII) goto pairs;
ascii:
    prefetch_output(out);  // once for an ASCII run and the pairs that follow it
    if (!next_esc(k, in, window, escs, last_window, &stop) || !run_to<isa, false>(k, in, out, stop, nullptr))
        goto done;
    if (__builtin_expect(starts_with<ESC_JISX0208>(in), 1)) {
        in += 3;
        d = ICV_DESIGNATION_PLANE1;
        table = _qeb_run_tbl_plane1;
        goto pair_run;
    }
    goto other_escape;
pairs:
    table = d == ICV_DESIGNATION_PLANE1 ? _qeb_run_tbl_plane1 : _qeb_run_tbl_plane2;
pair_run:
    if (!next_esc(k, in, window, escs, last_window, &stop)) goto done;
    // A supplementary character holds a run up only for its surrogate pair,
    // which keeps to the output bound (four bytes for two).
    while (!run_to<isa, true>(k, in, out, stop, table)) {
        if (stop - in < 2 || !supplementary_pair(in, out, d == ICV_DESIGNATION_PLANE1)) goto done;
        in += 2;
        out += 4;
    }
    if (__builtin_expect(starts_with<ESC_ASCII>(in), 1)) {
        in += 3;
        d = ICV_DESIGNATION_ASCII;
        goto ascii;
    }
other_escape: {
    // A long run cut short goes on.
    if (*in != ESC) {
        if (d == ICV_DESIGNATION_ASCII) goto ascii;
        goto pair_run;
    }
    const size_t len = accepted_escape_at(in, 4, &d);
    if (len == 0) goto done;
    in += len;
    if (d == ICV_DESIGNATION_ASCII) goto ascii;
    goto pairs;
}
done:
    rc->in = in;
    rc->out = out;
    rc->designation = d;
}

}  // namespace qeb

#endif
