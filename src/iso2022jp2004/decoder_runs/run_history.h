// SPDX-License-Identifier: MIT
/*
 * What the runs do with the escape history, for the careful runs and the
 * kernels alike.
 */
#ifndef QEB_RUNS_RUN_HISTORY_H
#define QEB_RUNS_RUN_HISTORY_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <utility>

#include "iso2022jp2004/escape_grammar.h"

namespace qeb {

// Whether the history ends in the start of a sequence the replay knows, but
// not the whole of it (a lone ESC taken as one unit, say): the units still to
// come could finish it, and the rebuild below, which sees only the bytes the
// runs took, would lose it.
inline bool history_ends_open(const icv_esc_history *h) {
    for (int i = 0; i < h->len; ++i) {
        if (h->data[i] != ESC) continue;
        const int open = h->len - i;
        for (const escape_sequence &e : known_escapes) {
            if (e.len <= open) continue;
            int same = 1;  // the ESC
            while (same < open && e.bytes[same] == h->data[i + same]) ++same;
            if (same == open) return true;
        }
    }
    return false;
}

// The history is read only by a replay in front of a hex notation, so runs
// keep it only when a hex disposition is chosen, or while it ends open (a later
// call may choose one); then they push each unit's first byte as the unit loop
// does (only the last eight can matter).
inline bool run_needs_history(const icv_descriptor *cd) {
    return (cd->behavior & (ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX)) != 0 ||
           (cd->carried_history.len != 0 && history_ends_open(&cd->carried_history));
}

// The escape-driven runs serve descriptors that keep no history and restore nothing.
inline bool escape_driven_serves(const icv_descriptor *cd) {
    return (cd->behavior & ICV_RESTORE_MASK) == 0 && !run_needs_history(cd);
}

// The accepted sequence of length len whose bytes are the word x (first byte
// lowest), as straight-line compares.
template <size_t len, size_t... i>
inline bool accepted_word_of_length(uint32_t x, std::index_sequence<i...>) {
    return ((escape_length(accepted_escapes[i].id) == len && x == escape_word(accepted_escapes[i].id)) || ...);
}

// Runs that keep no history leave it behind the input, and a behaviour word
// changed between calls may want it in the next one. A replay only ever finds
// an escape sequence that ends right before the byte in hand, and the runs take
// ESC only as the start of an accepted sequence; so, the history they found not
// ending open (run_needs_history), what they leave can be rebuilt from the
// bytes they took: the sequence they ended with, or nothing. The last four
// bytes are read as one word and the history stored whole: a string ends in an
// escape sequence more often than not, and byte by byte that took a tenth of
// a short call.
inline void rebuild_history(icv_esc_history *h, const unsigned char *start, const unsigned char *in) {
    static_assert(sizeof h->data == 8, "the history is rebuilt from one word");
    static_assert(
        [] {
            for (const accepted_escape &e : accepted_escapes)
                if (escape_length(e.id) != 3 && escape_length(e.id) != 4) return false;
            return true;
        }(),
        "every accepted sequence is three or four bytes");
    const size_t taken = static_cast<size_t>(in - start);
    uint32_t last;  // in[-4] lowest; bytes before start read as 0, which begins no sequence
    if (__builtin_expect(taken >= 4, 1)) {
        memcpy(&last, in - 4, 4);
    } else {
        last = 0;
        for (size_t i = 1; i <= taken; ++i) last |= uint32_t{in[-static_cast<ptrdiff_t>(i)]} << (32 - 8 * i);
    }
    constexpr auto all = std::make_index_sequence<ACCEPTED_COUNT>{};
    uint64_t data = 0;
    signed char len = 0;
    if (accepted_word_of_length<3>(last >> 8, all)) {
        data = last >> 8;
        len = 3;
    } else if (accepted_word_of_length<4>(last, all)) {
        data = last;
        len = 4;
    }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(h->data, &data, sizeof h->data);
#else
    for (size_t i = 0; i < sizeof h->data; ++i) h->data[i] = static_cast<unsigned char>(data >> 8 * i);
#endif
    h->len = len;
}

}  // namespace qeb

#endif
