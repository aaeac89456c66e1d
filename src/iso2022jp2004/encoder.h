// SPDX-License-Identifier: MIT
/*
 * The ISO-2022-JP-2004 encoder: the unit loop, written once for any Unicode
 * source (a reader type), as the decoder is written once for any target.
 *
 * Output is canonical: ASCII for U+0000..U+007F but ESC, SO and SI; ESC $ B for
 * JIS X 0208 positions, ESC $ ( Q for the rest of plane 1, ESC $ ( P for plane
 * 2; a designation only when it changes, ESC ( B at the end. A base character
 * that a combining mark may still join waits in the descriptor (and, while
 * restoring, a ', " or -, which may have to go out as a plane-1 pair).
 *
 * A unit is one code point of input (or one restored notation, or one illegal
 * sequence). A unit that fails commits nothing and puts the descriptor back as
 * it was before it, so a retry with more input or more room produces exactly
 * what one call would have.
 *
 * A source is a type with
 *   static read_result read(const unsigned char *p, size_t left, const icv_descriptor *);
 *   static int64_t restore(cursors *, icv_descriptor *);   // just after an 'I' or 'N'
 *   static bool start(cursors *, icv_descriptor *, read_result *);  // input's first unit
 *   static const int32_t illegal_unit;  // bytes an illegal unit always consumes (0: one, as the family does)
 * and a run policy a type with
 *   static void run(cursors *, icv_descriptor *);
 * that converts what it safely can between units. The sets are what the
 * encoder writes besides ASCII: every plane (jisx0213_sets, the default), or
 * JIS X 0208 alone for mail (jisx0208_sets), where every other character is
 * non-identical and no designation of a plane is ever chosen.
 */
#ifndef QEB_ISO2022JP2004_ENCODER_H
#define QEB_ISO2022JP2004_ENCODER_H

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "iso2022jp2004/encode_tables.h"
#include "iso2022jp2004/escape_grammar.h"
#include "family/family_internal.h"
#include "family/qeb_iconv_common.h"

namespace qeb {

#define QEB_ENC_GETA_MARK 0x222Eu

struct enc_cursors {
    const char *in;
    size_t inleft;
    char *out;
    size_t outleft;
};

enum read_status { READ_OK, READ_ILLEGAL, READ_TRUNCATED };

struct read_result {
    read_status status;
    int32_t n;    // bytes of the code point, or of the illegal sequence taken so far
    uint32_t cp;  // READ_OK only
};

// What an encoder writes besides ASCII: every set of JIS X 0213
// (ISO-2022-JP-2004), or JIS X 0208 alone (ISO-2022-JP as mail carries it).
// cell(cp) is cp's cell in those sets, or 0.
struct jisx0213_sets {
    static const bool planes = true;
    static uint32_t cell(uint32_t cp) { return enc_cell(cp); }
};

// The cell that JIS X 0208 as mail reads it gives a code point whose own cell
// lies elsewhere (or nowhere) in JIS X 0213, or 0 (jisx0208_cells.cpp).
uint32_t jisx0208_alias_cell(uint32_t cp);

struct jisx0208_sets {
    static const bool planes = false;
    static uint32_t cell(uint32_t cp) {
        const uint32_t c = enc_cell(cp);
        return (c & QEB_ENC_SET_MASK) == QEB_ENC_SET_JISX0208 ? c : jisx0208_alias_cell(cp);
    }
};

// Whether the composition e makes a character the sets have.
template <class Sets>
inline bool enc_sets_compose(const qeb_enc_compose_entry *e) {
    return e != nullptr && (Sets::planes || (e->cell & QEB_ENC_SET_MASK) == QEB_ENC_SET_JISX0208);
}

struct enc_no_runs {
    static void run(enc_cursors *, icv_descriptor *) {}
};

inline bool enc_put(enc_cursors *c, const unsigned char *b, size_t n) {
    if (c->outleft < n) {
        errno = E2BIG;
        return false;
    }
    memcpy(c->out, b, n);
    c->out += n;
    c->outleft -= n;
    return true;
}

inline const escape_sequence &enc_escape(int32_t designation) {
    return known_escapes[designation_escape(designation)];
}

inline bool enc_double_byte(int32_t designation) {
    return designation == ICV_DESIGNATION_JISX0208 || designation == ICV_DESIGNATION_PLANE1_2004 ||
           designation == ICV_DESIGNATION_PLANE2;
}

inline bool enc_printable(unsigned char b) { return b >= 0x21 && b <= 0x7E; }

// ASCII that goes out as itself: what a decoder reads in the ASCII state as
// that character, all but ESC, SO and SI, which have no counterpart.
constexpr bool enc_ascii_carried(uint32_t cp) {
    return cp < 0x80 && !illegal_in_ascii(static_cast<unsigned char>(cp)) && cp != ESC;
}

// A byte that ASCII reads as a character became notation only where a
// double-byte set was in force (a lone first byte, or out of range there).
inline bool enc_illegal_only_in_pairs(unsigned char b) { return enc_ascii_carried(b); }

// The designation under which a decoder reads the pair as unassigned again: no
// position is unassigned in both planes, and plane 1 has only these few (ESC $
// B reads plane 1 too).
inline int32_t enc_unassigned_in(unsigned char b1, unsigned char b2) {
    static const struct {
        unsigned char row, first, last;
    } plane1_gaps[] = {{0x24, 0x7C, 0x7E}, {0x28, 0x5F, 0x66}, {0x28, 0x7D, 0x7E}, {0x2C, 0x74, 0x7C},
                       {0x2D, 0x58, 0x5E}, {0x2D, 0x70, 0x72}, {0x2D, 0x74, 0x77}, {0x2D, 0x7A, 0x7C}};
    for (const auto &g : plane1_gaps)
        if (b1 == g.row && b2 >= g.first && b2 <= g.last) return ICV_DESIGNATION_JISX0208;
    return ICV_DESIGNATION_PLANE2;
}

// Whether a double-byte set reads the last of these restored bytes (the bytes
// after an ESC) as the first byte of a pair, which the next byte may complete.
inline bool enc_pair_open(const unsigned char *b, size_t n) {
    bool open = false;
    for (size_t i = 0; i < n; ++i) open = enc_printable(b[i]) && !open;
    return open;
}

// What the restored bytes after a broken escape sequence need of the set a
// decoder reads them in, to come out as the notation they were: nothing (8-bit
// bytes, SO, SI), a double-byte set (a lone graphic byte, a control), or the
// designation of the plane where their pair is unassigned.
constexpr int32_t ENC_NEED_NOTHING = -2, ENC_NEED_DOUBLE_BYTE = -3;

inline int32_t enc_set_needed(const unsigned char *b, size_t n) {
    int32_t need = ENC_NEED_NOTHING;
    for (size_t i = 0; i < n; ++i) {
        if (enc_printable(b[i]) && i + 1 < n && enc_printable(b[i + 1])) {
            need = enc_unassigned_in(b[i], b[i + 1]);
            ++i;
        } else if (enc_illegal_only_in_pairs(b[i]) && need == ENC_NEED_NOTHING) {
            need = ENC_NEED_DOUBLE_BYTE;
        }
    }
    return need;
}

// Restored bytes of an escape sequence are held back until the sequence is
// complete or broken. A decoder then reads the bytes after the ESC again in the
// set in force, which the text does not show when a designation came directly
// before the ESC: a designation written in front of the ESC is never seen, so
// the set is chosen here for what those bytes need. When they need nothing and
// more restored bytes follow (not a character: then_anew), a double-byte set is
// the better guess, since only there does a lone graphic byte or an unassigned
// pair read as notation; the plane in force stays. Released before a
// character, the character designates anew, so that it cannot complete the
// broken sequence.
// Without the planes, a pair that only plane 2 leaves unassigned cannot be
// notation again: a double-byte set is all that is chosen then.
template <class Sets = jisx0213_sets>
inline bool enc_release_escape(enc_cursors *c, icv_descriptor *cd, bool then_anew) {
    const size_t len = static_cast<size_t>(cd->restored_escape_len);
    int32_t need = enc_set_needed(cd->restored_escape + 1, len - 1);
    if (!Sets::planes && need == ICV_DESIGNATION_PLANE2) need = ENC_NEED_DOUBLE_BYTE;
    const bool in_plane1 =
        cd->designation == ICV_DESIGNATION_JISX0208 || cd->designation == ICV_DESIGNATION_PLANE1_2004;
    int32_t set = cd->designation;
    if (need == ICV_DESIGNATION_JISX0208 && !in_plane1)
        set = ICV_DESIGNATION_JISX0208;
    else if (need == ICV_DESIGNATION_PLANE2)
        set = ICV_DESIGNATION_PLANE2;
    else if ((need == ENC_NEED_DOUBLE_BYTE || (need == ENC_NEED_NOTHING && !then_anew)) &&
             !enc_double_byte(cd->designation))
        set = ICV_DESIGNATION_JISX0208;
    if (set != cd->designation) {
        const escape_sequence &seq = enc_escape(set);
        if (!enc_put(c, seq.bytes, seq.len)) return false;
        cd->designation = set;
    }
    if (!enc_put(c, cd->restored_escape, len)) return false;
    cd->restored_escape_len = 0;
    // The set in force stays; the bytes after ESC are read again in it.
    cd->restored_half_pair =
        enc_double_byte(cd->designation) && enc_pair_open(cd->restored_escape + 1, len - 1);
    if (then_anew) {
        cd->designation = ICV_DESIGNATION_UNKNOWN;
        cd->restored_half_pair = 0;
    }
    return true;
}

// The plane-1 cell of an ASCII character that 1-2-15..17 decode to, or 0
// (always without the planes).
template <class Sets = jisx0213_sets>
inline uint32_t enc_ascii_pair(uint32_t cp) {
    if (!Sets::planes) return 0;
    switch (cp) {
    case '\'': return QEB_ENC_SET_PLANE1 | 0x222F;
    case '"': return QEB_ENC_SET_PLANE1 | 0x2230;
    case '-': return QEB_ENC_SET_PLANE1 | 0x2231;
    default: return 0;
    }
}

// While restoring, such a character waits, as a base waits for a mark: a
// restored byte after it may need it written as its pair.
template <class Sets = jisx0213_sets>
inline bool enc_ascii_waits(uint32_t cp, bool restoring) {
    return restoring && enc_ascii_pair<Sets>(cp) != 0;
}

// Before anything the module writes: restored bytes that left the stream inside
// an escape sequence or a pair make the next character designate anew.
template <class Sets = jisx0213_sets>
inline bool enc_settle(enc_cursors *c, icv_descriptor *cd) {
    if (cd->restored_escape_len != 0 && !enc_release_escape<Sets>(c, cd, true)) return false;
    if (cd->restored_half_pair) {
        cd->designation = ICV_DESIGNATION_UNKNOWN;
        cd->restored_half_pair = 0;
    }
    return true;
}

template <class Sets = jisx0213_sets>
inline bool enc_designate(enc_cursors *c, icv_descriptor *cd, int32_t designation) {
    if (!enc_settle<Sets>(c, cd)) return false;
    if (cd->designation == designation) return true;
    const escape_sequence &seq = enc_escape(designation);
    if (!enc_put(c, seq.bytes, seq.len)) return false;
    cd->designation = designation;
    return true;
}

// A byte restored into the output (the restoration stored it just before c->out):
// it goes out where it stands, and the encoder follows what it does to the
// stream a decoder reads.
template <class Sets = jisx0213_sets>
inline bool enc_restored(enc_cursors *c, icv_descriptor *cd, unsigned char b) {
    --c->out;  // written below, or held
    ++c->outleft;
    if (b == ESC) {
        if (cd->restored_escape_len != 0 && !enc_release_escape<Sets>(c, cd, false)) return false;
        cd->restored_escape[0] = ESC;
        cd->restored_escape_len = 1;
        cd->restored_half_pair = 0;
        return true;
    }
    if (cd->restored_escape_len != 0) {
        const size_t len = static_cast<size_t>(cd->restored_escape_len);
        cd->restored_escape[len] = b;
        cd->restored_escape_len = static_cast<int8_t>(len + 1);
        bool prefix = false;
        for (const accepted_escape &e : accepted_escapes) {
            const escape_sequence &a = known_escapes[e.id];
            if (a.len < len + 1 || memcmp(a.bytes, cd->restored_escape, len + 1) != 0) continue;
            if (a.len == len + 1) {
                if (!enc_put(c, cd->restored_escape, len + 1)) return false;
                cd->designation = designation_after(e.id);
                cd->restored_escape_len = 0;
                return true;
            }
            prefix = true;
        }
        // A graphic byte that may start a pair waits for the byte after it: the
        // two may be an unassigned pair, which tells the plane.
        if (prefix || (len + 1 < sizeof cd->restored_escape && enc_pair_open(cd->restored_escape + 1, len)))
            return true;
        return enc_release_escape<Sets>(c, cd, false);
    }
    if (!enc_put(c, &b, 1)) return false;
    if (enc_double_byte(cd->designation))
        cd->restored_half_pair = enc_printable(b) ? static_cast<int8_t>(!cd->restored_half_pair) : 0;
    return true;
}

// The hooks the family's dispositions write through. The ISO-2022-JP writers
// announce a single-byte notation with ESC ( J, which ISO-2022-JP-2004 lacks:
// the output returns to ASCII first, and the designation follows what was written.
template <class Sets = jisx0213_sets>
inline int64_t enc_replace_hex(unsigned char byte, const char **inbuf, char **outbuf,
                               size_t *outbytesleft, icv_descriptor *cd, int32_t kind) {
    enc_cursors c = {*inbuf, 0, *outbuf, *outbytesleft};
    const int32_t before = cd->designation;
    if (!enc_designate<Sets>(&c, cd, ICV_DESIGNATION_ASCII) ||
        __replace_hex_iso2022jp(byte, inbuf, &c.out, &c.outleft, cd, kind) == -1) {
        cd->designation = before;
        return -1;
    }
    *outbuf = c.out;
    *outbytesleft = c.outleft;
    return 0;
}

template <class Sets = jisx0213_sets>
inline int64_t enc_replace_invalid(const char **inbuf, char **outbuf, size_t *outbytesleft,
                                   icv_descriptor *cd) {
    enc_cursors c = {*inbuf, 0, *outbuf, *outbytesleft};
    const int32_t before = cd->designation;
    const uint32_t rc = cd->replacement_char;
    bool ok = enc_settle<Sets>(&c, cd);
    if (ok && rc <= 0x7E) ok = enc_designate<Sets>(&c, cd, ICV_DESIGNATION_ASCII);
    if (!ok || __replace_invalid_iso2022jp(&c.out, &c.outleft, cd) == -1) {
        cd->designation = before;
        return -1;
    }
    if (rc > 0xFF) cd->designation = ICV_DESIGNATION_JISX0208;
    *outbuf = c.out;
    *outbytesleft = c.outleft;
    return 0;
}

template <class Source, class Sets = jisx0213_sets>
struct encoder {
    enum unit_result { UNIT_DONE, UNIT_FAILED };

    static unit_result write_ascii(enc_cursors *c, icv_descriptor *cd, uint32_t cp) {
        if (!enc_designate<Sets>(c, cd, ICV_DESIGNATION_ASCII)) return UNIT_FAILED;
        const unsigned char b = static_cast<unsigned char>(cp);
        return enc_put(c, &b, 1) ? UNIT_DONE : UNIT_FAILED;
    }

    static unit_result write_cell(enc_cursors *c, icv_descriptor *cd, uint32_t cell) {
        if (!enc_designate<Sets>(c, cd, enc_cell_designation(cell))) return UNIT_FAILED;
        const unsigned char pair[2] = {enc_cell_byte1(cell), enc_cell_byte2(cell)};
        return enc_put(c, pair, 2) ? UNIT_DONE : UNIT_FAILED;
    }

    // A code point known to have a position (ASCII or a cell).
    static unit_result write_known(enc_cursors *c, icv_descriptor *cd, uint32_t cp) {
        return cp < 0x80 ? write_ascii(c, cd, cp) : write_cell(c, cd, Sets::cell(cp));
    }

    static unit_result flush_pending(enc_cursors *c, icv_descriptor *cd) {
        if (cd->pending_base == 0) return UNIT_DONE;
        const uint32_t base = cd->pending_base;
        cd->pending_base = 0;
        return write_known(c, cd, base);
    }

    // The n bytes before c->in are the offending sequence (the family's convention).
    static unit_result illegal_point(enc_cursors *c, icv_descriptor *cd, int32_t n) {
        if (!(cd->behavior & ICV_ILLEGAL_MASK)) {
            cd->failed_nonident = 0;
            errno = EILSEQ;
            return UNIT_FAILED;
        }
        if (flush_pending(c, cd) == UNIT_FAILED) return UNIT_FAILED;
        const unsigned char *first = reinterpret_cast<const unsigned char *>(c->in) - n;
        if (__icv_illegal(&c->in, &c->inleft, &c->out, &c->outleft, cd, n) == -1) return UNIT_FAILED;
        // A code unit is illegal as a whole: the rest of it goes with the first byte.
        for (int32_t i = 1; i < Source::illegal_unit; ++i) {
            if ((cd->behavior & (ICV_ILLEGAL_DISCARD | ICV_ILLEGAL_REPLACE_HEX)) == ICV_ILLEGAL_REPLACE_HEX &&
                __replace_hex(first[i], &c->in, &c->out, &c->outleft, cd, ICV_HEX_CONTINUATION) == -1)
                return UNIT_FAILED;
            ++c->in;
            --c->inleft;
        }
        count_illegal(cd);
        return UNIT_DONE;
    }

    // The input ended inside a sequence. Replacing it consumes the rest of the input.
    static unit_result truncation_point(enc_cursors *c, icv_descriptor *cd) {
        if (!(cd->behavior & ICV_REPLACE_INVALID)) {
            errno = EINVAL;
            return UNIT_FAILED;
        }
        if (flush_pending(c, cd) == UNIT_FAILED) return UNIT_FAILED;
        c->in += c->inleft;
        if (__icv_invalid(&c->in, &c->out, &c->outleft, cd) == -1) return UNIT_FAILED;
        c->inleft = 0;
        ++cd->truncated_replaced;
        return UNIT_DONE;
    }

    // A character without a counterpart; its n input bytes stand before c->in.
    static unit_result non_identical(enc_cursors *c, icv_descriptor *cd, int32_t n) {
        switch (nonident_disposition(&c->in, &c->out, &c->outleft, cd, n)) {
        case NONIDENT_FAILED: return UNIT_FAILED;
        case NONIDENT_DONE: return UNIT_DONE;
        case NONIDENT_UNHANDLED: break;
        }
        if (__replace_invalid(&c->in, &c->out, &c->outleft, cd) == -1) return UNIT_FAILED;
        ++cd->nonident_replaced;
        return UNIT_DONE;
    }

    static bool is_base(uint32_t cp) { return enc_compose_first(cp) != nullptr; }

    static bool restoring(const icv_descriptor *cd) { return (cd->behavior & ICV_RESTORE_MASK) != 0; }

    // The byte that the notation starting with r restores, or -1; nothing is
    // consumed or written.
    static int peek_restored(const enc_cursors *c, icv_descriptor *cd, const read_result &r) {
        if (r.status != READ_OK || !((r.cp == 'I' && (cd->behavior & ICV_ILLEGAL_RESTORE_HEX)) ||
                                     (r.cp == 'N' && (cd->behavior & ICV_NONIDENT_RESTORE_HEX))))
            return -1;
        unsigned char byte;
        enc_cursors t = {c->in + r.n, c->inleft - static_cast<size_t>(r.n), reinterpret_cast<char *>(&byte), 1};
        return Source::restore(&t, cd) == 1 ? byte : -1;
    }

    static unit_result code_point(enc_cursors *c, icv_descriptor *cd, uint32_t cp, int32_t n) {
        if (cd->pending_base != 0) {
            const qeb_enc_compose_entry *e = enc_compose(cd->pending_base, cp);
            if (enc_sets_compose<Sets>(e)) {
                cd->pending_base = 0;
                if (e->result != 0 && is_base(e->result)) {
                    cd->pending_base = e->result;
                    return UNIT_DONE;
                }
                return write_cell(c, cd, e->cell);
            }
            if (flush_pending(c, cd) == UNIT_FAILED) return UNIT_FAILED;
        }
        const bool known = cp < 0x80 ? enc_ascii_carried(cp) : Sets::cell(cp) != 0;
        if (!known) return non_identical(c, cd, n);
        if (is_base(cp) || enc_ascii_waits<Sets>(cp, restoring(cd))) {
            cd->pending_base = cp;
            return UNIT_DONE;
        }
        return write_known(c, cd, cp);
    }

    static unit_result one_unit(enc_cursors *c, icv_descriptor *cd) {
        read_result r;
        if (!cd->input_started) {
            if (Source::start(c, cd, &r)) {  // a byte-order mark, used up
                cd->input_started = 1;
                return UNIT_DONE;
            }
            cd->input_started = 1;
        } else {
            r = Source::read(reinterpret_cast<const unsigned char *>(c->in), c->inleft, cd);
        }
        if (r.status == READ_TRUNCATED) return truncation_point(c, cd);
        // A waiting base that this code point does not join goes out as a unit
        // of its own, so that no unit needs room for two characters. A waiting
        // ', " or - before a restored byte that reads as notation only in a
        // double-byte set goes out as its pair in plane 1: a decoder reads the
        // character the same, and the byte after it in that set, as before.
        if (cd->pending_base != 0 &&
            !(r.status == READ_OK && enc_sets_compose<Sets>(enc_compose(cd->pending_base, r.cp)))) {
            const uint32_t pair = enc_ascii_pair<Sets>(cd->pending_base);
            if (pair != 0) {
                const int b = peek_restored(c, cd, r);
                if (b >= 0 && enc_illegal_only_in_pairs(static_cast<unsigned char>(b))) {
                    cd->pending_base = 0;
                    return write_cell(c, cd, pair);
                }
            }
            return flush_pending(c, cd);
        }
        c->in += r.n;
        c->inleft -= static_cast<size_t>(r.n);
        if (r.status == READ_ILLEGAL) return illegal_point(c, cd, r.n);
        if ((r.cp == 'I' && (cd->behavior & ICV_ILLEGAL_RESTORE_HEX)) ||
            (r.cp == 'N' && (cd->behavior & ICV_NONIDENT_RESTORE_HEX))) {
            // The restored byte goes out where it stands: after a waiting base.
            const icv_descriptor saved_cd = *cd;
            const enc_cursors saved = *c;
            if (flush_pending(c, cd) == UNIT_FAILED) return UNIT_FAILED;
            char *before = c->out;
            const int64_t restored = Source::restore(c, cd);
            if (restored == -1) return UNIT_FAILED;
            if (restored == 1)
                return enc_restored<Sets>(c, cd, static_cast<unsigned char>(*before)) ? UNIT_DONE : UNIT_FAILED;
            *c = saved;
            *cd = saved_cd;
        }
        return code_point(c, cd, r.cp, r.n);
    }

    // The end of the text: the waiting base and the return to ASCII.
    static size_t finish(icv_descriptor *cd, char **outbuf, size_t *outbytesleft) {
        icv_descriptor saved = *cd;
        enc_cursors c = {nullptr, 0, *outbuf, *outbytesleft};
        if (flush_pending(&c, cd) == UNIT_FAILED || !enc_designate<Sets>(&c, cd, ICV_DESIGNATION_ASCII)) {
            *cd = saved;
            return ICV_FAILED;
        }
        *outbuf = c.out;
        *outbytesleft = c.outleft;
        return 0;
    }

    static void reset(icv_descriptor *cd) {
        cd->designation = ICV_DESIGNATION_ASCII;
        cd->pending_base = 0;
        cd->input_started = 0;
        cd->byte_order = 0;
        cd->bom_written = 0;
        cd->replacement_char = QEB_ENC_GETA_MARK;
        cd->restored_escape_len = 0;
        cd->restored_half_pair = 0;
        __clearbuf(&cd->carried_history);
    }

    static void commit(const enc_cursors &c, const char **inbuf, size_t *inleft, char **outbuf,
                       size_t *outleft) {
        *inbuf = c.in;
        *inleft = c.inleft;
        *outbuf = c.out;
        *outleft = c.outleft;
    }

    template <class Runs>
    static size_t convert(icv_descriptor *cd, const char **inbuf, size_t *inbytesleft,
                          char **outbuf, size_t *outbytesleft) {
        if (inbuf == nullptr || *inbuf == nullptr) {
            if (outbuf != nullptr && *outbuf != nullptr && outbytesleft != nullptr) {
                if (finish(cd, outbuf, outbytesleft) == ICV_FAILED) return ICV_FAILED;
            }
            reset(cd);
            return 0;
        }
        enc_cursors c = {*inbuf, *inbytesleft, *outbuf, *outbytesleft};
        size_t result = cd->nonident_count;
        while (c.inleft != 0) {
            Runs::run(&c, cd);
            commit(c, inbuf, inbytesleft, outbuf, outbytesleft);
            if (c.inleft == 0) break;
            const icv_descriptor before = *cd;
            if (one_unit(&c, cd) == UNIT_FAILED) {
                const int err = errno;
                const int32_t failed_nonident = cd->failed_nonident;
                *cd = before;
                if (err == EILSEQ) cd->failed_nonident = failed_nonident;
                errno = err;
                result = ICV_FAILED;
                break;
            }
            commit(c, inbuf, inbytesleft, outbuf, outbytesleft);
            result = cd->nonident_count;
        }
        return result;
    }
};

}  // namespace qeb

#endif
