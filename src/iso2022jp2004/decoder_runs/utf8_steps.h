// SPDX-License-Identifier: MIT
/*
 * The UTF-8 steps of the escape-driven loop; each kernel file defines
 * utf8_pair_table, utf8_ascii_step, utf8_pair_step, utf8_few_pairs and
 * utf8_has_few_pairs for its instruction set, and utf8_has_short_pairs (with
 * utf8_short_pair_step where it is true).
 */
#ifndef QEB_RUNS_UTF8_STEPS_H
#define QEB_RUNS_UTF8_STEPS_H

#include "iso2022jp2004/decoder_runs/escape_driven.h"
#include "iso2022jp2004/decoder_runs/utf8_blocks.h"

namespace qeb {

struct utf8_steps {
    static constexpr size_t ascii_out = 1;
    static constexpr size_t pair_out(size_t pair_bytes) { return pair_bytes * 3 / 2; }
    // The run table, or the pre-encoded cells, of a plane.
    template <class isa>
    static QEB_ALWAYS_INLINE auto pair_table(bool plane1) {
        return utf8_pair_table(static_cast<const isa *>(nullptr), plane1);
    }
    template <class isa>
    static QEB_ALWAYS_INLINE uint32_t ascii(const isa &k, const unsigned char *in, unsigned char *out) {
        return utf8_ascii_step(k, in, out);
    }
    // prefetch: whether a step may prefetch output (not on a short input's copy).
    template <class isa, class table_type>
    static QEB_ALWAYS_INLINE uint32_t pairs(const isa &k, const unsigned char *in, unsigned char *out,
                                            table_type table, bool prefetch) {
        return utf8_pair_step(k, in, out, table, prefetch);
    }
    // Whether short pair runs take a step of their own (utf8_has_few_pairs, in each kernel file).
    template <class isa>
    static constexpr bool has_few_pairs = utf8_has_few_pairs(static_cast<const isa *>(nullptr));
    template <class isa>
    static constexpr bool short_pairs = utf8_has_short_pairs(static_cast<const isa *>(nullptr));
    template <class isa, class table_type>
    static QEB_ALWAYS_INLINE uint32_t short_pair_step(const isa &k, const unsigned char *in, unsigned char *out,
                                                      table_type table, uint32_t &shorts) {
        return utf8_short_pair_step(k, in, out, table, shorts);
    }
    template <class isa, class table_type>
    static QEB_ALWAYS_INLINE uint32_t few_pairs(const isa &k, const unsigned char *in, unsigned char *out,
                                                table_type table) {
        return utf8_few_pairs(k, in, out, table);
    }
    static QEB_ALWAYS_INLINE size_t special_pair(const unsigned char *in, unsigned char *out, bool plane1) {
        return utf8_special_pair(in, out, plane1);
    }
};

}  // namespace qeb

#endif
