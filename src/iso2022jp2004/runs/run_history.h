/*
 * What the runs do with the escape history, for the careful runs and the
 * kernels alike.
 */
#ifndef QEB_RUNS_RUN_HISTORY_H
#define QEB_RUNS_RUN_HISTORY_H

#include <stddef.h>
#include <string.h>

#include "escape_grammar.h"

namespace qeb {

// The history is read only by a replay in front of a hex notation, so runs
// keep it only when a hex disposition is chosen; then they push each unit's
// first byte as the unit loop does (only the last eight can matter).
inline bool run_needs_history(const icv_descriptor *cd) {
    return (cd->behavior & (ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX)) != 0;
}

// The escape-driven runs serve descriptors that keep no history and restore nothing.
inline bool escape_driven_serves(const icv_descriptor *cd) {
    return (cd->behavior & ICV_RESTORE_MASK) == 0 && !run_needs_history(cd);
}

// Runs that keep no history leave it behind the input, and a behaviour word
// changed between calls may want it in the next one. A replay only ever finds
// an escape sequence that ends right before the byte in hand, and the runs take
// ESC only as the start of an accepted sequence; so what they leave can be
// rebuilt from the bytes they took: the sequence they ended with, or nothing.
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
