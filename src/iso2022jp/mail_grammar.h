// SPDX-License-Identifier: MIT
/*
 * What the mail decoders accept, defined once: ISO-2022-JP as mail carries it,
 * with the sets of its variants (ISO-2022-JP-1, -2, -3, -2004 and the Japanese
 * mail programs' extensions). Beside the ISO-2022-JP-2004 grammar
 * (iso2022jp2004/escape_grammar.h), whose sequences all mean the same here, so
 * the runs, which read that grammar, serve this decoder while it is in one of
 * that grammar's sets.
 *
 * The state is the designation word (qeb_iconv_common.h): the set in force in
 * its low byte, SO's shift and the G2 set above it. Control bytes (and SPACE
 * and DEL, which no 94-character set holds) are themselves in every set and
 * change nothing, so a line break inside kanji neither fails nor ends the set.
 */
#ifndef QEB_ISO2022JP_MAIL_GRAMMAR_H
#define QEB_ISO2022JP_MAIL_GRAMMAR_H

#include <stddef.h>
#include <stdint.h>

#include "family/family_internal.h"
#include "iso2022jp/mail_tables.h"
#include "iso2022jp2004/decoder.h"
#include "iso2022jp2004/escape_grammar.h"

namespace qeb {

// What a sequence does besides designating a G0 set (ICV_DESIGNATION_* of the
// low byte) or a G2 set (ICV_DESIGNATION_G2_*).
constexpr int32_t MAIL_NO_EFFECT = -2;      // ESC & @: announces the 1990 JIS X 0208, which changed no mapping
constexpr int32_t MAIL_SINGLE_SHIFT = -3;   // ESC N: the next byte is G2's

struct mail_escape {
    unsigned char len;
    unsigned char bytes[4];
    int32_t action;
};

// The ISO-2022-JP-2004 sequences first, in that grammar's order.
inline constexpr mail_escape mail_escapes[] = {
    {3, {ESC, '(', 'B'}, ICV_DESIGNATION_ASCII},
    {3, {ESC, '$', 'B'}, ICV_DESIGNATION_PLANE1},
    {4, {ESC, '$', '(', 'Q'}, ICV_DESIGNATION_PLANE1},
    {4, {ESC, '$', '(', 'P'}, ICV_DESIGNATION_PLANE2},
    {4, {ESC, '$', '(', 'O'}, ICV_DESIGNATION_PLANE1},
    {3, {ESC, '(', 'J'}, ICV_DESIGNATION_JISX0201_ROMAN},
    {3, {ESC, '$', '@'}, ICV_DESIGNATION_PLANE1},  // the 1978 set, read with the 2004 one's table
    {4, {ESC, '$', '(', 'B'}, ICV_DESIGNATION_PLANE1},
    {3, {ESC, '&', '@'}, MAIL_NO_EFFECT},
    {3, {ESC, '(', 'I'}, ICV_DESIGNATION_JISX0201_KATAKANA},
    {4, {ESC, '$', '(', 'D'}, ICV_DESIGNATION_JISX0212},
    {3, {ESC, '$', 'A'}, ICV_DESIGNATION_GB2312},
    {4, {ESC, '$', '(', 'A'}, ICV_DESIGNATION_GB2312},  // as CPython's ISO-2022-JP-2 writes it
    {4, {ESC, '$', '(', 'C'}, ICV_DESIGNATION_KSX1001},
    {3, {ESC, '.', 'A'}, ICV_DESIGNATION_G2_LATIN1},
    {3, {ESC, '.', 'F'}, ICV_DESIGNATION_G2_GREEK},
    {2, {ESC, 'N'}, MAIL_SINGLE_SHIFT},
};

constexpr uint32_t mail_escape_word(const mail_escape &e) {
    uint32_t w = 0;
    for (size_t i = e.len; i-- > 0;) w = w << 8 | e.bytes[i];
    return w;
}

// Every sequence the runs take designates here what it does there.
constexpr bool mail_grammar_extends_2004() {
    for (const accepted_escape &a : accepted_escapes) {
        bool found = false;
        for (const mail_escape &e : mail_escapes)
            if (e.len == escape_length(a.id) && mail_escape_word(e) == escape_word(a.id))
                found = e.action == a.designation;
        if (!found) return false;
    }
    return true;
}
static_assert(mail_grammar_extends_2004(), "a sequence of the ISO-2022-JP-2004 grammar means something else here");

constexpr unsigned char SHIFT_IN = 0x0F;

// JIS X 0201 katakana, by SO or ESC ( I: 0x21..0x5F; the rest of the row is empty.
constexpr uint32_t katakana_cell(unsigned char b) { return b <= 0x5F ? 0xFF61u + (b - 0x21u) : 0xFFFDu; }

// JIS X 0201 Roman: ASCII but for the yen sign and the overline.
constexpr uint32_t roman_cell(unsigned char b) { return b == 0x5C ? 0xA5u : b == 0x7E ? 0x203Eu : b; }

struct mail_grammar {
    static constexpr bool own_units = true;

    // As match_escape over this table; the action in designation.
    static escape_match match(uint32_t seq, size_t n) {
        const uint32_t prefix = n >= 4 ? 0xFFFFFFFFu : (uint32_t{1} << (8 * n)) - 1;
        escape_match m = {ESCAPE_NONE, 0};
        for (const mail_escape &e : mail_escapes) {
            if (n > e.len || (mail_escape_word(e) & prefix) != (seq & prefix)) continue;
            if (n == e.len) return {ESCAPE_COMPLETE, e.action};
            m.kind = ESCAPE_PREFIX;
        }
        return m;
    }

    // ESC has been taken. An escape sequence is ESC, intermediate bytes
    // (0x20..0x2F), and a final byte (0x30..0x7E); the set changes only once a
    // whole one is read. One this grammar does not know is a single illegal
    // sequence, all of it, so that no byte of it is read as text: in a
    // double-byte set, the rest of ESC ( Z would be a pair. A byte that cannot
    // be part of a sequence ends it before itself and is read again.
    template <class D>
    static typename D::unit_result escape_sequence(cursors *c, icv_descriptor *cd) {
        uint32_t seq = ESC;
        for (size_t n = 1;;) {
            if (c->inleft == 0) return D::truncation_point(c, cd);
            const unsigned char b = static_cast<unsigned char>(*c->in);
            if (b < 0x20 || b > 0x7E) return unknown_escape<D>(c, cd, n);
            D::take_byte(c);
            D::history_feed(cd, b);
            seq |= static_cast<uint32_t>(b) << (8 * n);
            ++n;
            const escape_match m = match(seq, n);
            if (m.kind == ESCAPE_COMPLETE) return escape<D>(c, cd, m.designation);
            // None is longer than four bytes: a longer one is cut there.
            if (m.kind == ESCAPE_NONE && (b >= 0x30 || n == 4)) return unknown_escape<D>(c, cd, n);
        }
    }

    // The n bytes before the input position, a sequence this grammar does not
    // know: what the illegal-input disposition does with its first byte, and
    // the rest consumed with it (as notation too, when that is the disposition).
    template <class D>
    static typename D::unit_result unknown_escape(cursors *c, icv_descriptor *cd, size_t n) {
        if (!(cd->behavior & ICV_ILLEGAL_MASK) || n == 1) return D::illegal_point(c, cd, static_cast<int32_t>(n));
        const char *ip = c->in;
        size_t il = c->inleft;
        char *op = c->out;
        size_t ol = c->outleft;
        if (__icv_illegal(&ip, &il, &op, &ol, cd, static_cast<int32_t>(n)) == -1) return D::UNIT_FAILED;
        if (!(cd->behavior & ICV_ILLEGAL_DISCARD) && (cd->behavior & ICV_ILLEGAL_REPLACE_HEX))
            for (size_t i = n - 1; i > 0; --i)
                if (__replace_hex(static_cast<unsigned char>(c->in[-static_cast<ptrdiff_t>(i)]), &ip, &op, &ol, cd,
                                  ICV_HEX_CONTINUATION) == -1)
                    return D::UNIT_FAILED;
        c->out = op;
        c->outleft = ol;
        count_illegal(cd);
        return D::UNIT_DONE;
    }

    template <class D>
    static typename D::unit_result escape(cursors *c, icv_descriptor *cd, int32_t action) {
        const int32_t d = cd->designation;
        switch (action) {
        case MAIL_NO_EFFECT: return D::UNIT_DONE;
        case MAIL_SINGLE_SHIFT: return single_shift<D>(c, cd, d & ICV_DESIGNATION_G2_MASK);
        case ICV_DESIGNATION_G2_LATIN1:
        case ICV_DESIGNATION_G2_GREEK: cd->designation = (d & ~ICV_DESIGNATION_G2_MASK) | action; break;
        default: cd->designation = (d & ~ICV_DESIGNATION_SET_MASK) | action; break;
        }
        return D::UNIT_DONE;
    }

    // ESC N and the byte after it, 0x20..0x7F, as the upper half of the G2 set.
    // Without a G2 set, or before any other byte, ESC N is an illegal
    // sequence of its own, and the byte after it is read again.
    template <class D>
    static typename D::unit_result single_shift(cursors *c, icv_descriptor *cd, int32_t g2) {
        if (g2 == 0) return unknown_escape<D>(c, cd, 2);
        if (c->inleft == 0) return D::truncation_point(c, cd);
        const unsigned char b = static_cast<unsigned char>(*c->in);
        if (b < 0x20 || b > 0x7F) return unknown_escape<D>(c, cd, 2);
        D::take_byte(c);
        D::history_feed(cd, b);
        const uint32_t high = b + 0x80u;
        const uint32_t cp = g2 == ICV_DESIGNATION_G2_LATIN1 ? high : mail_iso8859_7_high[high - 0xA0];
        return D::write_point(c, cd, cp != 0 ? cp : 0xFFFDu, 3);
    }

    // Any unit but an escape sequence; b, its first byte, is taken.
    template <class D>
    static typename D::unit_result unit(cursors *c, icv_descriptor *cd, unsigned char b) {
        const int32_t d = cd->designation;
        if (b == SHIFT_OUT) {
            cd->designation = d | ICV_DESIGNATION_SHIFT_OUT;
            return D::UNIT_DONE;
        }
        if (b == SHIFT_IN) {
            cd->designation = d & ~ICV_DESIGNATION_SHIFT_OUT;
            return D::UNIT_DONE;
        }
        if (b >= 0x80) return D::illegal_point(c, cd, 1);
        if (b <= 0x20 || b == 0x7F) return D::write_point(c, cd, b, 1);
        if (d & ICV_DESIGNATION_SHIFT_OUT) return D::write_point(c, cd, katakana_cell(b), 1);
        const int32_t set = d & ICV_DESIGNATION_SET_MASK;
        switch (set) {
        case ICV_DESIGNATION_ASCII:
        case ICV_DESIGNATION_JISX0201_ROMAN:
            if ((cd->behavior & ICV_RESTORE_MASK) && c->inleft >= 5 && (b == 'I' || b == 'N')) {
                const int64_t r = __restore_hex_ascii(&c->in, &c->inleft, &c->out, &c->outleft, cd);
                if (r == 1) return D::UNIT_DONE;
                if (r == -1) return D::UNIT_FAILED;
            }
            return D::write_point(c, cd, set == ICV_DESIGNATION_ASCII ? b : roman_cell(b), 1);
        case ICV_DESIGNATION_JISX0201_KATAKANA: return D::write_point(c, cd, katakana_cell(b), 1);
        default: break;
        }
        if (c->inleft == 0) return D::truncation_point(c, cd);
        const unsigned char b2 = D::take_byte(c);  // the second byte never feeds the history
        if (!in_double_byte_range(b2)) return D::illegal_point(c, cd, 2);
        if (set == ICV_DESIGNATION_PLANE1 || set == ICV_DESIGNATION_PLANE2) return D::double_byte(c, cd, set, b, b2);
        const uint16_t *const cells = set == ICV_DESIGNATION_JISX0212 ? mail_jisx0212_cells
                                      : set == ICV_DESIGNATION_GB2312 ? mail_gb2312_cells
                                                                      : mail_ksx1001_cells;
        const uint32_t cell = cells[(b - 0x21u) * 94 + (b2 - 0x21u)];
        return D::write_point(c, cd, cell != 0 ? cell : 0xFFFDu, 2);
    }
};

}  // namespace qeb

#endif
