// SPDX-License-Identifier: MIT
/*
 * Escape-driven runs. In real text a designation changes every few dozen bytes,
 * and a run loop that finds its own end mispredicts that branch at almost every
 * run. Here the ends come from a bit mask of the ESC bytes ahead, so finding the
 * next run costs a bit scan; each run is converted 32 bytes to a step, which
 * most runs fit in, and only a byte the run may not hold takes a branch that is
 * seldom taken. Lookups then feed no address of a later step.
 *
 * The loop is written once here; each instruction set gives it its steps
 * (esc_bits, first_esc, ascii_step, pair_step, low_bits, init_constants on
 * its constants record, and copy_short and fill_escapes for short inputs) in a
 * file of its own, which instantiates it.
 */
#ifndef QEB_RUNS_ESCAPE_DRIVEN_H
#define QEB_RUNS_ESCAPE_DRIVEN_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "iso2022jp2004/decoder_runs/run_history.h"
#include "iso2022jp2004/decoder_runs/runs.h"
#include "iso2022jp2004/decoder_runs/scalar.h"
#include "iso2022jp2004/decoder_runs/sse2.h"

namespace qeb {

constexpr size_t ESC_WINDOW = 64;
// Room the escape-driven loop leaves before the end: a run's last step reads up
// to 31 bytes past the ESC that ends it, and an escape is read four bytes at once.
constexpr size_t ESC_LOOKAHEAD = 64;
static_assert(ESC_LOOKAHEAD >= 32 + MAX_ESCAPE, "a step and an escape must fit in the lookahead");

#define QEB_ALWAYS_INLINE __attribute__((always_inline)) inline
// A kernel's entry points: everything they call inlined, steps included, which
// GCC's heuristics leave out of line once the loop has grown (and an
// always_inline step of a target the loop's template does not carry cannot be).
#define QEB_KERNEL_ENTRY __attribute__((flatten))

// Large conversions leave the caches; the hardware's prefetchers alone leave
// the runs waiting for lines of input and, above all, of output. Each input
// line is prefetched as its window is scanned; output, once an ASCII run.
// Prefetches never fault, so they may point past either end.
constexpr size_t PREFETCH_DISTANCE = 2048;

QEB_ALWAYS_INLINE void prefetch_output(const unsigned char *out) {
#if defined(__x86_64__)
    // What GCC makes of the builtin here (no PREFETCHW on the baseline), with
    // the distance as the displacement: GCC took a register and an add for it.
    __asm__("prefetcht0 %c1(%0)" : : "r"(out), "i"(PREFETCH_DISTANCE));
#else
    __builtin_prefetch(out + PREFETCH_DISTANCE, 1);
#endif
}

// What a target gives the loop: its steps (a mask of the bytes that end the
// run, bit positions counted in input bytes), the table its pair steps read
// for each plane (pair_table), how many output bytes an ASCII
// byte and n bytes of pairs become, and the pairs a run hands over but the
// loop may still write itself (special_pair: bytes written, 0 to stop). A
// target whose pairs are not all as long (short_pairs) marks the shorter ones
// at a pair's second byte alone, and its pair step writes them at full length;
// when such a mark comes before any stop, short_pair_step converts the step
// again, closing them up, and returns its stops and the marks (shorts).
// UTF-16LE: two bytes an ASCII byte, one unit a pair, supplementary
// characters as surrogate pairs.
struct utf16le_steps {
    static constexpr size_t ascii_out = 2;
    static constexpr size_t pair_out(size_t pair_bytes) { return pair_bytes; }
    template <class isa>
    static QEB_ALWAYS_INLINE const uint16_t *pair_table(bool plane1) {
        return plane1 ? _qeb_run_tbl_plane1 : _qeb_run_tbl_plane2;
    }
    template <class isa>
    static QEB_ALWAYS_INLINE uint32_t ascii(const isa &k, const unsigned char *in, unsigned char *out) {
        return ascii_step(k, in, out);
    }
    template <class isa>
    static QEB_ALWAYS_INLINE uint32_t pairs(const isa &k, const unsigned char *in, unsigned char *out,
                                            const uint16_t *table, bool) {
        return pair_step(k, in, out, table);
    }
    // Eight pairs, for runs that short (most pair runs in real text).
    template <class isa>
    static constexpr bool has_few_pairs = true;
    template <class isa>
    static constexpr bool short_pairs = false;
    template <class isa>
    static QEB_ALWAYS_INLINE uint32_t few_pairs(const isa &, const unsigned char *in, unsigned char *out,
                                                const uint16_t *table) {
        return pair_block(in, out, table);
    }
    static QEB_ALWAYS_INLINE size_t special_pair(const unsigned char *in, unsigned char *out, bool plane1) {
        return supplementary_pair(in, out, plane1) ? 4 : 0;
    }
};

// The run from in to stop (an ESC), of pairs or of ASCII bytes. Returns false,
// with in at the byte, when something before stop ends the run; a pair cut by
// stop does too.
template <class isa, class steps, bool pairs, class table_type>
QEB_ALWAYS_INLINE bool run_to(const isa &k, const unsigned char *&in, unsigned char *&out,
                              const unsigned char *stop, table_type table) {
    size_t left = static_cast<size_t>(stop - in);
    uint32_t stops;
    for (;;) {
        if (pairs && steps::template has_few_pairs<isa> && left <= 16) {
            stops = steps::few_pairs(k, in, out, table);
            break;
        }
        stops = pairs ? steps::pairs(k, in, out, table, steps::bulk) : steps::ascii(k, in, out);
        if (__builtin_expect(left <= 32, 1)) break;
        if (__builtin_expect(stops != 0, 0)) goto ended;
        in += 32;
        out += pairs ? steps::pair_out(32) : 32 * steps::ascii_out;
        left -= 32;
        if (!pairs && steps::bulk) prefetch_output(out);  // a long ASCII run's output line
    }
    // Only the first left bytes of the last step belong to the run.
    stops = low_bits(k, stops, left);
    if (__builtin_expect(stops == 0, 1)) {
        in = stop;
        out += pairs ? steps::pair_out(left) : left * steps::ascii_out;
        return true;
    }
ended:
    if constexpr (pairs && steps::template short_pairs<isa>)
        if (__builtin_expect((stops & (0 - stops) & 0xAAAAAAAAu) != 0, 0)) goto shorter;
    {
        const size_t first = static_cast<unsigned>(__builtin_ctz(stops));
        in += first;
        out += pairs ? steps::pair_out(first) : first * steps::ascii_out;
        return false;
    }
shorter: __attribute__((unused));
    // A mark on a pair's second byte alone, before any stop: the target's
    // shorter pairs, which the step wrote at full length. The step again,
    // closing them up, and so the rest of the run.
    if constexpr (pairs && steps::template short_pairs<isa>) {
        uint32_t shorts;
        for (;;) {
            stops = steps::short_pair_step(k, in, out, table, shorts);
            if (left <= 32) {
                stops = low_bits(k, stops, left);
                if (stops == 0) {
                    in = stop;
                    out += steps::pair_out(left) - __builtin_popcount(low_bits(k, shorts, left));
                    return true;
                }
                break;
            }
            if (stops != 0) break;
            in += 32;
            out += steps::pair_out(32) - __builtin_popcount(shorts);
            left -= 32;
        }
        const size_t first = static_cast<unsigned>(__builtin_ctz(stops));
        in += first;
        out += steps::pair_out(first) - __builtin_popcount(shorts);
        return false;
    }
    __builtin_unreachable();
}

// How the next run ends (next_esc): at an ESC, at a cut in a long run of bulk
// text, or not within the windows.
enum class run_end { none, esc, cut };

// The end of the run at in: the next ESC from the window masks, or a cut where a
// long run has been scanned far enough ahead (a multiple of 32 bytes from in, so
// no pair is split, and never an ESC; the scan then does not run out of the
// cache before the run is converted; bulk text only). None once the next
// window would reach into the lookahead. Told apart where they are found, the
// usual end, an ESC, needs no test of its first byte.
// The next window's ESC mask, prefetching its input ahead in bulk text; false
// once the window would reach into the lookahead.
template <bool bulk, class isa>
QEB_ALWAYS_INLINE bool next_window(const isa &k, const unsigned char *&window, uint64_t &escs,
                                   const unsigned char *last_window) {
    window += ESC_WINDOW;
    if (__builtin_expect(window > last_window, 0)) return false;
    escs = esc_bits(k, window);
    if (bulk) __builtin_prefetch(window + PREFETCH_DISTANCE, 0);
    return true;
}

// A run starts at most a step behind its window's start (a cut leaves it so,
// and every other end of a run lies past it), so the first windows scanned
// for it cannot reach a cut, and take no test for one.
constexpr int WINDOWS_BEFORE_A_CUT = (4 * ESC_WINDOW - 32 - 1) / ESC_WINDOW;
static_assert(32 + WINDOWS_BEFORE_A_CUT * ESC_WINDOW < 4 * ESC_WINDOW, "those windows end before a cut");

template <bool bulk, class isa>
QEB_ALWAYS_INLINE run_end next_esc(const isa &k, const unsigned char *in, const unsigned char *&window,
                                   uint64_t &escs, const unsigned char *last_window,
                                   const unsigned char **stop) {
    if (__builtin_expect(escs == 0, 0)) {
        if (bulk) {
#pragma GCC unroll 4
            for (int i = 0; i < WINDOWS_BEFORE_A_CUT; ++i) {
                if (!next_window<bulk>(k, window, escs, last_window)) return run_end::none;
                if (escs != 0) goto found;
            }
        }
        while (escs == 0) {
            if (!next_window<bulk>(k, window, escs, last_window)) return run_end::none;
            if (!bulk) continue;
            // After an escape at a window's end, in can lie past the window start.
            // The cut lies before the window, whose first byte may be an ESC that
            // would then be taken without its bit being cleared.
            const ptrdiff_t ahead = window - in;
            if (__builtin_expect(ahead >= static_cast<ptrdiff_t>(4 * ESC_WINDOW), 0)) {
                *stop = in + ((ahead - 1) & ~ptrdiff_t{31});
                return run_end::cut;
            }
        }
    }
found:
    *stop = window + first_esc(k, escs);
    escs &= escs - 1;
    // Never behind in: every ESC before it has been taken, since the loop
    // passes an ESC only as the start of a sequence, at a stop whose bit is
    // cleared here, and the bytes a window may hold behind in are the rest of
    // such a sequence (no ESC among them). A test of it cost two instructions
    // a run.
    return run_end::esc;
}

// A pair run to stop; a pair the target writes apart (a supplementary
// character, say) holds it up only for itself, and keeps to the output bound
// (four bytes for two). False, with in at the byte, when something else ends it.
template <class isa, class steps, class table_type>
QEB_ALWAYS_INLINE bool pairs_to(const isa &k, const unsigned char *&in, unsigned char *&out,
                                const unsigned char *stop, table_type table, int32_t d) {
    while (!run_to<isa, steps, true>(k, in, out, stop, table)) {
        const size_t written = stop - in < 2 ? 0 : steps::special_pair(in, out, d == ICV_DESIGNATION_PLANE1);
        if (written == 0) return false;
        in += 2;
        out += written;
    }
    return true;
}

// Runs and accepted escapes while a whole window and its lookahead lie before
// end; stops, cursors at a unit boundary, at anything else. Each kind of run
// tests first for the escape that usually ends it: text goes back and forth
// between ASCII and JIS X 0208. True when it stopped because the next window
// would reach into the lookahead.
// The windows start at rc->in and go on while they start no later than last_window.
// copy_end, when not null, is where the ESC bytes behind a short input's copy begin.
template <class isa, class steps>
QEB_ALWAYS_INLINE bool escape_driven_loop(const isa &k, run_cursors *rc, const unsigned char *last_window,
                                          const unsigned char *copy_end) {
    const unsigned char *in = rc->in;
    unsigned char *out = rc->out;
    const unsigned char *window = in;
    uint64_t escs = esc_bits(k, window);
    const unsigned char *stop;
    run_end end;
    // Set before any pair run; not every compiler can tell.
    decltype(steps::template pair_table<isa>(true)) table = nullptr;
    int32_t d = rc->designation;
    if (d != ICV_DESIGNATION_ASCII) goto pairs;
ascii:
    if (steps::bulk) prefetch_output(out);  // once for an ASCII run and the pairs that follow it
    end = next_esc<steps::bulk>(k, in, window, escs, last_window, &stop);
    if (end == run_end::none) goto window_end;
    if (steps::bulk && __builtin_expect(end == run_end::cut, 0)) goto ascii_cut;
    // Short text often starts with an escape sequence and ends with one, in
    // front of the copy's end: an empty ASCII run takes no step there.
    if ((steps::bulk || stop != in) && !run_to<isa, steps, false>(k, in, out, stop, table)) goto done;
    if (__builtin_expect(continues_as<ESC_JISX0208>(in), 1)) {
        in += 3;
        d = ICV_DESIGNATION_PLANE1;
        table = steps::template pair_table<isa>(true);
        goto pair_run;
    }
    goto other_escape;
pairs:
    table = steps::template pair_table<isa>(d == ICV_DESIGNATION_PLANE1);
pair_run:
    end = next_esc<steps::bulk>(k, in, window, escs, last_window, &stop);
    if (end == run_end::none) goto window_end;
    if (steps::bulk && __builtin_expect(end == run_end::cut, 0)) goto pair_cut;
    if (!pairs_to<isa, steps>(k, in, out, stop, table, d)) goto done;
    if (__builtin_expect(continues_as<ESC_ASCII>(in), 1)) {
        in += 3;
        d = ICV_DESIGNATION_ASCII;
        if (!steps::bulk && in == copy_end) goto done;
        goto ascii;
    }
other_escape: {
    if (in == copy_end) goto done;  // every short input ends here: no sequence to try
    const size_t len = accepted_escape_at(in, 4, &d);
    if (len == 0) goto done;
    in += len;
    if (d == ICV_DESIGNATION_ASCII) goto ascii;
    goto pairs;
}
    // A long run cut short goes on.
ascii_cut:
    // The cut is whole steps ahead (next_esc).
    do {
        const uint32_t stops = steps::ascii(k, in, out);
        if (__builtin_expect(stops != 0, 0)) {
            const size_t first = static_cast<unsigned>(__builtin_ctz(stops));
            in += first;
            out += first * steps::ascii_out;
            goto done;
        }
        in += 32;
        out += 32 * steps::ascii_out;
        prefetch_output(out);
    } while (in != stop);
    goto ascii;
pair_cut:
    if (!pairs_to<isa, steps>(k, in, out, stop, table, d)) goto done;
    goto pair_run;
done:
    rc->in = in;
    rc->out = out;
    rc->designation = d;
    return false;
window_end:
    // A stop behind the cursor (see next_esc) is no window's end.
    rc->in = in;
    rc->out = out;
    rc->designation = d;
    return window > last_window;
}

// Inputs shorter than a window and its lookahead, and what a long input leaves
// before its end, are copied behind a row of ESC bytes: the loop then stops at
// the copy's end (an ESC no escape sequence begins with) rather than leaving
// the text to the careful runs and the unit loop. Output goes straight to the
// caller's room when the loop's widest step fits in it, else through a copy.
// (A long input leaves at most the lookahead, a window and the scan's lead on
// a long run, four windows: less than COPY_LIMIT.)
constexpr size_t SHORT_INPUT = ESC_WINDOW + ESC_LOOKAHEAD + ESC_WINDOW;
constexpr size_t COPY_LIMIT = 512;
// The copy's last window begins at its end, so no read goes further than a
// window past it: a step and an escape read less (ESC_LOOKAHEAD).
constexpr size_t COPY_PADDING = ESC_WINDOW;
static_assert(ESC_LOOKAHEAD <= COPY_PADDING, "the padding must hold what a step reads past a stop");
// The loop writes at most two bytes a byte read, and a step 64 bytes past its output position.
constexpr size_t STEP_SPILL = 64;

// Bulk text, which may not fit the cache: the loop prefetches and cuts long
// runs (next_esc), and takes short pair runs in the target's own step for them
// (has_few_pairs).
template <class steps>
struct loop_steps : steps {
    static constexpr bool bulk = true;
};

// On a short input's copy every target takes pair runs of up to eight pairs in
// its step for them: four in ten runs of short text are that short. Choosing
// the step by the run's length is a branch that text with pair runs of every
// length mispredicts, and the time it costs about matches what the lookups it
// saves would take; but a string then runs a tenth fewer instructions.
// Nor does it prefetch or cut long runs: a short input's copy and output are in the cache.
template <class steps>
struct copy_steps : steps {
    template <class isa>
    static constexpr bool has_few_pairs = true;
    static constexpr bool bulk = false;
};

// What a caller of the loop needs only after it, kept in memory while the loop
// runs (an empty asm that may change it): in registers it would take what the
// loop's cursors need, and the loop would spill those at every run.
template <class T>
QEB_ALWAYS_INLINE void hold_in_memory(T &x) {
    __asm__("" : "+m"(x));
}

// The n bytes at in copied to in_copy (room for them and the padding) and
// converted there from copy (its in at in_copy); returns the bytes taken.
// caller: what is held in memory meanwhile (hold_in_memory).
template <class isa, class steps, class held>
QEB_ALWAYS_INLINE size_t run_on_copy(const isa &k, unsigned char *in_copy, const unsigned char *in, size_t n,
                                     run_cursors *copy, held &caller) {
    copy_short(k, in_copy, in, n);
    fill_escapes(k, in_copy + n);
    hold_in_memory(caller);
    escape_driven_loop<isa, copy_steps<steps>>(k, copy, in_copy + n, in_copy + n);
    return static_cast<size_t>(copy->in - in_copy);
}

template <class isa, class steps>
QEB_ALWAYS_INLINE void escape_driven_entry(run_cursors *rc, const unsigned char *end,
                                           const unsigned char *out_end) {
    isa k;
    init_constants(&k);
    if (static_cast<size_t>(end - rc->in) >= SHORT_INPUT) {
        struct {
            run_cursors *rc;
            const unsigned char *end, *out_end;
        } held = {rc, end, out_end};
        run_cursors cursors = *rc;
        const unsigned char *const last_window = end - ESC_WINDOW - ESC_LOOKAHEAD;
        hold_in_memory(held);
        const bool at_window_end = escape_driven_loop<isa, loop_steps<steps>>(k, &cursors, last_window, nullptr);
        rc = held.rc;
        end = held.end;
        out_end = held.out_end;
        *rc = cursors;
        if (!at_window_end) return;
    }
    const size_t n = static_cast<size_t>(end - rc->in);
    if (n == 0 || n >= COPY_LIMIT) return;
    alignas(64) unsigned char in_copy[COPY_LIMIT + COPY_PADDING];
    alignas(64) unsigned char out_copy[2 * COPY_LIMIT + STEP_SPILL];
    const bool direct = static_cast<size_t>(out_end - rc->out) >= 2 * n + STEP_SPILL;
    run_cursors copy = {in_copy, direct ? rc->out : out_copy, rc->designation};
    const size_t read = run_on_copy<isa, steps>(k, in_copy, rc->in, n, &copy, rc);
    if (read == 0) return;
    if (!direct) {
        const size_t written = static_cast<size_t>(copy.out - out_copy);
        memcpy(rc->out, out_copy, written);
        copy.out = rc->out + written;
    }
    rc->in += read;
    rc->out = copy.out;
    rc->designation = copy.designation;
}

// A whole conversion call on a short input, for a kernel's call entry: the
// copy and the loop as above, straight into the caller's room, then what the
// unit loop's frame would commit. Whatever is left, and every call this does
// not serve (a longer input, less room, a descriptor that restores or keeps
// history), goes to fallback. marked: a UTF-16 module's, whose byte-order mark
// goes in front of the first output (little-endian only).

// The call's own arguments, which it needs again only after the loop (held by run_on_copy).
struct whole_call {
    icv_descriptor *cd;
    const char **inbuf;
    size_t *inleft;
    char **outbuf;
    size_t *outleft;
    call_fallback fallback;
};

template <class isa, class steps, bool marked>
QEB_ALWAYS_INLINE size_t escape_driven_call(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf,
                                            size_t *outleft, call_fallback fallback) {
    const size_t n = *inleft;
    const size_t mark = marked && !cd->bom_written ? 2 : 0;
    if (n - 1 >= SHORT_INPUT - 1 || *outleft < 2 * n + mark + STEP_SPILL || !escape_driven_serves(cd) ||
        (marked && cd->byte_order != 1))
        return fallback(cd, inbuf, inleft, outbuf, outleft);
    isa k;
    init_constants(&k);
    alignas(64) unsigned char in_copy[SHORT_INPUT + COPY_PADDING];
    run_cursors copy = {in_copy, reinterpret_cast<unsigned char *>(*outbuf) + mark, cd->designation};
    if (marked && mark != 0) store16le(copy.out - 2, 0xFEFF);  // stored now; output only once a run writes behind it
    whole_call c = {cd, inbuf, inleft, outbuf, outleft, fallback};
    const size_t read = run_on_copy<isa, steps>(k, in_copy, reinterpret_cast<const unsigned char *>(*inbuf), n,
                                                &copy, c);
    // Only the loop's output has been written since entry: the caller's
    // pointers and the descriptor are read again from memory.
    if (read == 0) return c.fallback(c.cd, c.inbuf, c.inleft, c.outbuf, c.outleft);
    cd = c.cd;
    const unsigned char *const in = reinterpret_cast<const unsigned char *>(*c.inbuf);
    unsigned char *const out = reinterpret_cast<unsigned char *>(*c.outbuf);
    rebuild_history(&cd->carried_history, in, in + read);
    cd->designation = copy.designation;
    unsigned char *end = copy.out;
    if (end == out + mark) end = out;
    else if (marked) cd->bom_written = 1;
    *c.inbuf = reinterpret_cast<const char *>(in + read);
    *c.inleft -= read;
    *c.outbuf = reinterpret_cast<char *>(end);
    *c.outleft -= static_cast<size_t>(end - out);
    if (*c.inleft != 0) return c.fallback(cd, c.inbuf, c.inleft, c.outbuf, c.outleft);
    return cd->nonident_count;
}

}  // namespace qeb

#endif
