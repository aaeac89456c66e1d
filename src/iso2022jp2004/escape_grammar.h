// SPDX-License-Identifier: MIT
/*
 * What the ISO-2022-JP-2004 decoder accepts, defined once: the escape
 * sequences and the designation each selects, and the bytes that cannot stand
 * in the ASCII state. The unit loop, the bulk runs and (through the family's
 * table) the replay all read these; the encoders write the same sequences.
 */
#ifndef QEB_ISO2022JP2004_ESCAPE_GRAMMAR_H
#define QEB_ISO2022JP2004_ESCAPE_GRAMMAR_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <utility>

#include "family/family_internal.h"

namespace qeb {

struct accepted_escape {
    escape_id id;
    int32_t designation;
};

// The three plane-1 designations share one table. Most used first: the runs
// try them in this order.
inline constexpr accepted_escape accepted_escapes[] = {
    {ESC_ASCII, ICV_DESIGNATION_ASCII},
    {ESC_JISX0208, ICV_DESIGNATION_PLANE1},
    {ESC_JISX0213_2004_PLANE1, ICV_DESIGNATION_PLANE1},
    {ESC_JISX0213_PLANE2, ICV_DESIGNATION_PLANE2},
    {ESC_JISX0213_2000_PLANE1, ICV_DESIGNATION_PLANE1},
};

constexpr size_t escape_length(escape_id id) { return known_escapes[id].len; }

constexpr size_t longest_accepted_escape() {
    size_t n = 0;
    for (const accepted_escape &e : accepted_escapes)
        if (escape_length(e.id) > n) n = escape_length(e.id);
    return n;
}
constexpr size_t MAX_ESCAPE = longest_accepted_escape();
static_assert(MAX_ESCAPE <= 4, "the runs read an escape as one 32-bit word");

// A sequence as the runs compare it: its bytes as a little-endian word, and
// the mask of the bytes that belong to it.
constexpr uint32_t escape_word(escape_id id) {
    uint32_t w = 0;
    for (size_t i = known_escapes[id].len; i-- > 0;) w = w << 8 | known_escapes[id].bytes[i];
    return w;
}
constexpr uint32_t escape_mask(escape_id id) {
    return escape_length(id) >= 4 ? 0xFFFFFFFFu : (uint32_t{1} << (8 * escape_length(id))) - 1;
}

inline uint32_t load_escape_word(const unsigned char *p) {
    uint32_t x;
    memcpy(&x, p, 4);
    return x;
}

// The escape id begins at in (four bytes readable there). The template makes
// the word and mask constants of the comparison.
template <escape_id id>
inline bool starts_with(const unsigned char *in) {
    constexpr uint32_t word = escape_word(id), mask = escape_mask(id);
    return (load_escape_word(in) & mask) == word;
}

// The same where in[0] is known to be ESC, for a three-byte sequence: its two
// bytes after the ESC, in one compare.
template <escape_id id>
inline bool continues_as(const unsigned char *in) {
    static_assert(escape_length(id) == 3, "two bytes after the ESC");
    uint16_t x;
    memcpy(&x, in + 1, 2);
    return x == static_cast<uint16_t>(escape_word(id) >> 8);
}

constexpr size_t ACCEPTED_COUNT = sizeof accepted_escapes / sizeof accepted_escapes[0];

// Tried one after another in table order, as straight-line compares.
template <size_t... i>
inline size_t accepted_escape_word(uint32_t x, int32_t *designation, std::index_sequence<i...>) {
    size_t len = 0;
    (void)((((x & escape_mask(accepted_escapes[i].id)) == escape_word(accepted_escapes[i].id) &&
             (*designation = accepted_escapes[i].designation,
              len = escape_length(accepted_escapes[i].id), true)) ||
            ...));
    return len;
}

// The accepted escape sequence at in, with avail bytes readable there: its
// length (0 for none) and, through designation, what it selects.
inline size_t accepted_escape_at(const unsigned char *in, size_t avail, int32_t *designation) {
    if (avail < 4) {
        for (const accepted_escape &e : accepted_escapes) {
            const size_t len = escape_length(e.id);
            if (len > avail) continue;
            size_t same = 0;
            while (same < len && in[same] == known_escapes[e.id].bytes[same]) ++same;
            if (same == len) {
                *designation = e.designation;
                return len;
            }
        }
        return 0;
    }
    return accepted_escape_word(load_escape_word(in), designation,
                                std::make_index_sequence<ACCEPTED_COUNT>{});
}

enum escape_match_kind { ESCAPE_NONE, ESCAPE_PREFIX, ESCAPE_COMPLETE };

struct escape_match {
    escape_match_kind kind;
    int32_t designation;
};

// The first n bytes of a sequence (ESC first, as a little-endian word) against
// the grammar: none of the accepted sequences begins so, some do and need more,
// or one is complete.
inline escape_match match_escape(uint32_t seq, size_t n) {
    const uint32_t prefix = n >= 4 ? 0xFFFFFFFFu : (uint32_t{1} << (8 * n)) - 1;
    escape_match m = {ESCAPE_NONE, 0};
    for (const accepted_escape &e : accepted_escapes) {
        if (n > escape_length(e.id) || (escape_word(e.id) & prefix) != (seq & prefix)) continue;
        if (n == escape_length(e.id)) return {ESCAPE_COMPLETE, e.designation};
        m.kind = ESCAPE_PREFIX;
    }
    return m;
}

// The grammar of the ISO-2022-JP-2004 decoders, as a decoder's Grammar
// parameter takes it: the sequences above, and every other unit the
// decoder's own (decoder.h). A grammar with own_units reads every unit
// itself, escape sequences included, through the decoder's points.
struct iso2022jp2004_grammar {
    static constexpr bool own_units = false;
    static escape_match match(uint32_t seq, size_t n) { return match_escape(seq, n); }
};

// SO and SI (0x0E, 0x0F) would switch to a set this encoding does not have,
// and 8-bit bytes are outside it: none may stand in the ASCII state.
constexpr unsigned char SHIFT_OUT = 0x0E;
constexpr bool illegal_in_ascii(unsigned char b) { return b >= 0x80 || (b & 0xFE) == SHIFT_OUT; }

// The bytes that end an ASCII run: escapes, illegal bytes, and the letters
// that may start a hex notation while restoration is on.
template <bool restoring>
constexpr bool ends_ascii_run(unsigned char b) {
    return illegal_in_ascii(b) || b == ESC || (restoring && (b == 'I' || b == 'N'));
}

// The vector runs test a byte as ((b & ~1) == SHIFT_OUT) | top bit | (b == ESC):
// this checks, for all 256 bytes, that the test is the definition above.
constexpr bool vector_stop_test_matches() {
    for (unsigned b = 0; b < 256; ++b) {
        const bool vector = (b & 0xFEu) == SHIFT_OUT || (b & 0x80u) || b == ESC;
        if (vector != ends_ascii_run<false>(static_cast<unsigned char>(b))) return false;
    }
    return true;
}
static_assert(vector_stop_test_matches(), "the vector ASCII stop test differs from the grammar");

inline bool in_double_byte_range(unsigned char b) { return b >= 0x21 && b <= 0x7E; }

// The sequence an encoder writes for each of its output designations.
constexpr escape_id designation_escape(int32_t designation) {
    switch (designation) {
    case ICV_DESIGNATION_ASCII: return ESC_ASCII;
    case ICV_DESIGNATION_JISX0208: return ESC_JISX0208;
    case ICV_DESIGNATION_PLANE1_2004: return ESC_JISX0213_2004_PLANE1;
    default: return ESC_JISX0213_PLANE2;
    }
}

// The output designation after an accepted sequence (restored into the
// output): the decoders read plane 1 after ESC $ ( O as after ESC $ ( Q.
constexpr int32_t designation_after(escape_id id) {
    switch (id) {
    case ESC_ASCII: return ICV_DESIGNATION_ASCII;
    case ESC_JISX0208: return ICV_DESIGNATION_JISX0208;
    case ESC_JISX0213_PLANE2: return ICV_DESIGNATION_PLANE2;
    default: return ICV_DESIGNATION_PLANE1_2004;
    }
}

// Each output designation's sequence leads back to it, and a decoder reads
// after every accepted sequence in the set its output designation names.
constexpr bool designations_follow_grammar() {
    for (int32_t d : {ICV_DESIGNATION_ASCII, ICV_DESIGNATION_JISX0208, ICV_DESIGNATION_PLANE1_2004,
                      ICV_DESIGNATION_PLANE2})
        if (designation_after(designation_escape(d)) != d) return false;
    for (const accepted_escape &e : accepted_escapes) {
        const int32_t d = designation_after(e.id);
        if ((d == ICV_DESIGNATION_PLANE1_2004 ? ICV_DESIGNATION_PLANE1 : d) != e.designation) return false;
    }
    return true;
}
static_assert(designations_follow_grammar(), "the output designations and the escape grammar differ");

}  // namespace qeb

#endif
