// SPDX-License-Identifier: MIT
#include "jisconv/stats.h"

#include <cstdio>
#include <string>
#include <utility>

namespace jisconv {

// Prints the --stats report to standard error: the descriptor's own counters for what was dropped,
// replaced or written in hex, then the totals the caller gathered, one labelled line each in a
// fixed order.
void print_stats(const icv_descriptor &cd, const Totals &totals)
{
    std::string characters = totals.restored ? "not counted (restored bytes are not characters)"
                                             : std::to_string(totals.characters);
    // The rows hold finished text rather than numbers because the first value can be a phrase:
    // when bytes were restored there is no character count to give. The other figures are printed
    // even when they are zero.
    const std::pair<const char *, std::string> rows[] = {
        {"characters converted", characters},
        {"illegal sequences dropped", std::to_string(cd.illegal_discarded)},
        {"illegal sequences replaced", std::to_string(cd.illegal_replaced)},
        {"illegal sequences written as hex", std::to_string(cd.illegal_hex)},
        {"truncated sequences replaced", std::to_string(cd.truncated_replaced)},
        {"non-identical characters replaced", std::to_string(cd.nonident_replaced)},
        {"non-identical characters dropped", std::to_string(cd.nonident_discarded)},
        {"non-identical characters written as hex", std::to_string(cd.nonident_hex)},
        {"non-identical conversions", std::to_string(totals.nonident_conversions)},
        {"bytes read", std::to_string(totals.bytes_read)},
        {"bytes written", std::to_string(totals.bytes_written)},
    };
    for (const auto &[label, value] : rows) std::fprintf(stderr, "%s: %s\n", label, value.c_str());
}

}  // namespace jisconv
