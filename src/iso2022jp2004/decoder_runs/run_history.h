/*
 * What the runs do with the escape history, for the careful runs and the
 * kernels alike.
 */
#ifndef QEB_RUNS_RUN_HISTORY_H
#define QEB_RUNS_RUN_HISTORY_H

#include <stddef.h>
#include <string.h>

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

// Runs that keep no history leave it behind the input, and a behaviour word
// changed between calls may want it in the next one. A replay only ever finds
// an escape sequence that ends right before the byte in hand, and the runs take
// ESC only as the start of an accepted sequence; so, the history they found not
// ending open (run_needs_history), what they leave can be rebuilt from the
// bytes they took: the sequence they ended with, or nothing.
inline void rebuild_history(icv_esc_history *h, const unsigned char *start, const unsigned char *in) {
    memset(h->data, 0, sizeof h->data);  // as __clearbuf, without the call
    h->len = 0;
    for (size_t len = 3; len <= MAX_ESCAPE; ++len) {
        if (static_cast<size_t>(in - start) < len || in[-static_cast<ptrdiff_t>(len)] != ESC) continue;
        int32_t designation;
        if (accepted_escape_at(in - len, len, &designation) != len) continue;
        for (size_t i = len; i > 0; --i) __putbuf(h, in[-static_cast<ptrdiff_t>(i)]);
        return;
    }
}

}  // namespace qeb

#endif
