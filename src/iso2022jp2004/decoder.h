// SPDX-License-Identifier: MIT
/*
 * The ISO-2022-JP-2004 decoder: the unit loop, written once for any target.
 *
 * The decoder's state is the designation in the descriptor. Each pass of the
 * loop takes one unit (a character or an escape sequence), writes its code
 * points through the target and commits the caller's cursors; a unit that fails
 * commits nothing and puts back bom_written and nonident_count, so a retry with
 * more input or more room produces exactly what a single call would have.
 *
 * A target is a type with
 *   static int64_t write(uint32_t cp, char **out, size_t *outleft, icv_descriptor *);
 *   static void reset(icv_descriptor *);
 * a grammar a type like iso2022jp2004_grammar (escape_grammar.h), and a run
 * policy a type with
 *   static void run(cursors *, icv_descriptor *);
 * that converts what it safely can between units (see runs/bulk_runs.h).
 */
#ifndef QEB_ISO2022JP2004_DECODER_H
#define QEB_ISO2022JP2004_DECODER_H

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "iso2022jp2004/escape_grammar.h"
#include "family/qeb_iconv_common.h"
#include "iso2022jp2004/decoder_runs/runs.h"
#include "iso2022jp2004/tables.h"

namespace qeb {

// The loop's working copies of the caller's four cursors.
struct cursors {
    const char *in;
    size_t inleft;
    char *out;
    size_t outleft;
};

// No bulk runs: every byte goes through the unit loop.
struct no_runs {
    static void run(cursors *, icv_descriptor *) {}
    static size_t call(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf, size_t *outleft,
                       call_fallback fallback) {
        return fallback(cd, inbuf, inleft, outbuf, outleft);
    }
};

template <class Target, class Grammar = iso2022jp2004_grammar>
struct decoder {
    enum unit_result { UNIT_DONE, UNIT_FAILED };

    static unsigned char take_byte(cursors *c) {
        const unsigned char b = static_cast<unsigned char>(*c->in);
        ++c->in;
        --c->inleft;
        return b;
    }

    static void history_feed(icv_descriptor *cd, unsigned char b) { __putbuf(cd->esc_history, b); }

    static unit_result illegal_point(cursors *c, icv_descriptor *cd, int32_t n) {
        if (cd->behavior & ICV_ILLEGAL_MASK) {
            if (__icv_illegal(&c->in, &c->inleft, &c->out, &c->outleft, cd, n) == -1)
                return UNIT_FAILED;
            count_illegal(cd);
            return UNIT_DONE;
        }
        cd->failed_nonident = 0;
        errno = EILSEQ;
        return UNIT_FAILED;
    }

    // The input ended inside a sequence. Replacing it consumes the rest of the input.
    static unit_result truncation_point(cursors *c, icv_descriptor *cd) {
        if (cd->behavior & ICV_REPLACE_INVALID) {
            if (__icv_invalid(&c->in, &c->out, &c->outleft, cd) == -1) return UNIT_FAILED;
            c->inleft = 0;
            ++cd->truncated_replaced;
            return UNIT_DONE;
        }
        errno = EINVAL;
        return UNIT_FAILED;
    }

    static unit_result write_point(cursors *c, icv_descriptor *cd, uint32_t cp, int32_t n) {
        if (cp == 0xFFFD) return unassigned_point(c, cd, n);
        if (Target::write(cp, &c->out, &c->outleft, cd) == -1) return UNIT_FAILED;
        return UNIT_DONE;
    }

    // A position without a Unicode counterpart.
    static unit_result unassigned_point(cursors *c, icv_descriptor *cd, int32_t n) {
        switch (nonident_disposition(&c->in, &c->out, &c->outleft, cd, n)) {
        case NONIDENT_FAILED: return UNIT_FAILED;
        case NONIDENT_DONE: return UNIT_DONE;
        case NONIDENT_UNHANDLED: break;
        }
        if (Target::write(0xFFFD, &c->out, &c->outleft, cd) == -1) return UNIT_FAILED;
        ++cd->nonident_replaced;
        return UNIT_DONE;
    }

    static unit_result double_byte(cursors *c, icv_descriptor *cd, int32_t designation, uint32_t b1,
                                   uint32_t b2) {
        uint32_t index = 0;
        pair_cell_index(b1, b2, &index);  // both bytes are graphic here
        if (designation == ICV_DESIGNATION_PLANE1) {
            const uint32_t cell = plane_cells(true)[index];
            const uint32_t key = qeb_key_plane1(b1, b2);
            if (qeb_cell_is_nonbmp(cell))
                return write_point(c, cd, _qeb_lookup_x0213_nonbmp(key, cell), 2);
            if (cell == QEB_CELL_COMPOSED) {
                uint32_t second = 0;
                const uint32_t first = _qeb_lookup_x0213_compose(key, &second);
                if (write_point(c, cd, first, 2) == UNIT_FAILED) return UNIT_FAILED;
                return write_point(c, cd, second, 2);
            }
            return write_point(c, cd, cell, 2);
        }
        const uint32_t cell = plane_cells(false)[index];
        if (qeb_cell_is_nonbmp(cell))
            return write_point(c, cd, _qeb_lookup_x0213_nonbmp(qeb_key_plane2(b1, b2), cell), 2);
        return write_point(c, cd, cell, 2);
    }

    // ESC has been taken; designation changes only once a whole sequence is read.
    static unit_result escape_sequence(cursors *c, icv_descriptor *cd) {
        uint32_t seq = ESC;
        for (size_t n = 1;;) {
            if (c->inleft == 0) return truncation_point(c, cd);
            const unsigned char b = take_byte(c);
            history_feed(cd, b);
            seq |= static_cast<uint32_t>(b) << (8 * n);
            ++n;
            const escape_match m = Grammar::match(seq, n);
            if (m.kind == ESCAPE_NONE) return illegal_point(c, cd, static_cast<int32_t>(n));
            if (m.kind == ESCAPE_COMPLETE) {
                cd->designation = m.designation;
                return UNIT_DONE;
            }
        }
    }

    static unit_result one_unit(cursors *c, icv_descriptor *cd) {
        const unsigned char b = take_byte(c);
        history_feed(cd, b);
        if constexpr (Grammar::own_units) {
            if (b == ESC) return Grammar::template escape_sequence<decoder>(c, cd);
            return Grammar::template unit<decoder>(c, cd, b);
        }
        if (b == ESC) return escape_sequence(c, cd);

        if (cd->designation == ICV_DESIGNATION_ASCII) {
            if (illegal_in_ascii(b)) return illegal_point(c, cd, 1);
            if ((cd->behavior & ICV_RESTORE_MASK) && c->inleft >= 5 && (b == 'I' || b == 'N')) {
                const int64_t r = __restore_hex_ascii(&c->in, &c->inleft, &c->out, &c->outleft, cd);
                if (r == 1) return UNIT_DONE;
                if (r == -1) return UNIT_FAILED;
            }
            return write_point(c, cd, _qeb_tbl_jisx0201roman_to_ucs2[b], 1);
        }

        if (!in_double_byte_range(b)) return illegal_point(c, cd, 1);
        if (c->inleft == 0) return truncation_point(c, cd);
        const unsigned char b2 = take_byte(c);  // the second byte never feeds the history
        if (!in_double_byte_range(b2)) return illegal_point(c, cd, 2);
        return double_byte(c, cd, cd->designation, b, b2);
    }

    static void commit(const cursors &c, const char **inbuf, size_t *inleft, char **outbuf,
                       size_t *outleft) {
        *inbuf = c.in;
        *inleft = c.inleft;
        *outbuf = c.out;
        *outleft = c.outleft;
    }

    // One conversion call, or the reset call when there is no input. Runs convert
    // between units; each stops before anything that could reach a disposition, a
    // restoration, an escape sequence it does not accept, or the end of the input
    // or output, so every observable result is the one the unit loop gives.
    template <class Runs>
    static size_t convert(icv_descriptor *cd, const char **inbuf, size_t *inbytesleft,
                          char **outbuf, size_t *outbytesleft) {
        if (inbuf == nullptr || *inbuf == nullptr) {
            cd->designation = ICV_DESIGNATION_ASCII;
            Target::reset(cd);
            memset(cd->carried_history.data, 0, sizeof cd->carried_history.data);  // as __clearbuf
            cd->carried_history.len = 0;
            return 0;
        }
        // Most calls on short strings end in the runs: they go first, without the loop's frame.
        return Runs::call(cd, inbuf, inbytesleft, outbuf, outbytesleft, &convert_input<Runs>);
    }

    // Out of line, so that a reset call does not set up the conversion's frame.
    template <class Runs>
    __attribute__((noinline)) static size_t convert_input(icv_descriptor *cd, const char **inbuf,
                                                          size_t *inbytesleft, char **outbuf,
                                                          size_t *outbytesleft) {
        cursors c = {*inbuf, *inbytesleft, *outbuf, *outbytesleft};
        // The history is kept in the descriptor itself while the call runs: a
        // failed unit puts back what it had.
        cd->esc_history = &cd->carried_history;

        // Runs convert no unassigned position, so they leave the count as it is.
        size_t result = cd->nonident_count;
        if (c.inleft != 0) Runs::run(&c, cd);
        while (c.inleft != 0) {
            commit(c, inbuf, inbytesleft, outbuf, outbytesleft);
            const int32_t bom_before = cd->bom_written;
            const uint64_t count_before = cd->nonident_count;
            const icv_esc_history history_before = cd->carried_history;
            if (one_unit(&c, cd) == UNIT_FAILED) {
                cd->bom_written = bom_before;
                cd->nonident_count = count_before;
                cd->carried_history = history_before;
                cd->esc_history = nullptr;
                return ICV_FAILED;
            }
            result = cd->nonident_count;
            if (c.inleft != 0) Runs::run(&c, cd);
        }
        commit(c, inbuf, inbytesleft, outbuf, outbytesleft);
        cd->esc_history = nullptr;
        return result;
    }
};

}  // namespace qeb

#endif
