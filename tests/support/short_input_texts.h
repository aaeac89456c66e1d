// SPDX-License-Identifier: MIT
// Inputs short enough to be converted from a copy behind a row of ESC bytes,
// with each piece the runs must stop at or take whole (escape sequences, whole
// and cut; a repeated designation; a lone byte in a pair run; the cells a run
// hands over; bytes ASCII may not hold) at every offset of the copy's first
// 140 bytes, behind ASCII and behind pairs whose run starts at an odd and at an
// even offset.
#ifndef QEB_TEST_SHORT_INPUT_TEXTS_H
#define QEB_TEST_SHORT_INPUT_TEXTS_H

#include <vector>

#include "bytes.h"

namespace qeb_test {

inline std::vector<bytes> short_input_texts() {
    static const char *pieces[] = {
        "\x1b(B",         "\x1b$B",       "\x1b$(Q",       "\x1b$(O",     "\x1b$(P\x21\x21\x1b(B",
        "\x1b$B\x1b$B",   "\x1b(B\x1b(B", "\x1b$B\x1b$(Q", "\x30",        "\x30\x21\x30",
        "\x2e\x22",       "\x24\x77",     "\x22\x30",      "\x26\x21",    "\x21\x21",
        "\x80",           "\x0e",         "\x0f",          "\n",          "\x7f",
        "\x1b",           "\x1b$",        "\x1b$(",        "\x1b(J",      "\x1b$B\x30\x21\x1b(B",
    };
    std::vector<bytes> texts;
    for (const char *piece : pieces)
        for (int lead_kind = 0; lead_kind < 3; ++lead_kind)
            for (size_t lead = 0; lead <= 140; ++lead) {
                bytes t;
                if (lead_kind == 0) {
                    t = bytes(lead, 'a');
                } else {
                    // The pair run begins at offset 3 or, behind one ASCII byte, at 4.
                    t = lead_kind == 2 ? "x\x1b$B" : "\x1b$B";
                    for (size_t k = 0; k < lead / 2; ++k) t += "\x30\x21";
                }
                t += piece;
                t += "\x31\x22\x1b(Bxyz";
                texts.push_back(t);
            }
    return texts;
}

// Texts on either side of the length under which a call is converted whole
// by the runs (192 bytes), some ending in an escape sequence (whose history the
// whole call rebuilds), and one of escape sequences alone (no output, so no
// UTF-16 mark). The rooms to try them with are the caller's: every size from a
// few bytes under twice the length plus the bound's spill and mark to a few over.
inline std::vector<bytes> whole_call_texts() {
    std::vector<bytes> texts = {"\x1b$B\x1b(B", "a", "ab\x1b$B\x30\x21\x1b(B"};
    for (size_t len : {60, 189, 190, 191, 192, 193, 194})
        for (bool escape_last : {false, true}) {
            bytes t = "ab\x1b$B";
            for (int k = 0; k < 20; ++k) t += "\x30\x21";
            t += "\x1b(B";
            const bytes tail = escape_last ? bytes("\x1b$B\x31\x22\x1b(B") : bytes("xyz\n");
            while (t.size() + tail.size() < len) t += 'q';
            texts.push_back(t + tail);
        }
    return texts;
}

}  // namespace qeb_test

#endif
