// SPDX-License-Identifier: MIT
/*
 * --stats: what happened, on standard error. Every figure is a real count:
 * what the descriptor's dispositions did since it was opened (over all files),
 * and what was read and written.
 */
#ifndef JISCONV_STATS_H
#define JISCONV_STATS_H

#include <cstddef>
#include <cstdint>

#include "loader.h"

namespace jisconv {

struct Totals {
    bool restored;                // restoration: the output holds bytes, not characters
    uint64_t characters;          // written
    size_t nonident_conversions;  // the module's count
    uint64_t bytes_read;
    uint64_t bytes_written;
};

void print_stats(const icv_descriptor &cd, const Totals &totals);

}  // namespace jisconv

#endif
