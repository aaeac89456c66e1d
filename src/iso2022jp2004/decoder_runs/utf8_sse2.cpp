// SPDX-License-Identifier: MIT
// The escape-driven runs for UTF-8 output in SSE2, which every x86-64 has.
#include "iso2022jp2004/decoder_runs/runs.h"

#if defined(QEB_ESCAPE_DRIVEN_RUNS)
#include "iso2022jp2004/decoder_runs/sse2_kernel.h"
#include "iso2022jp2004/decoder_runs/utf8_steps.h"

namespace qeb {

inline const uint16_t *utf8_pair_table(const isa_sse2 *, bool plane1) {
    return plane1 ? _qeb_run_tbl_plane1 : _qeb_run_tbl_plane2;
}

// 32 ASCII bytes copied; the mask of the bytes other than ESC that end the run.
inline uint32_t utf8_ascii_step(const isa_sse2 &k, const unsigned char *in, unsigned char *out) {
    return utf8_ascii_block<false, false>(k, in, out) | utf8_ascii_block<false, false>(k, in + 16, out + 16) << 16;
}

// 16 pairs to 48 bytes (50 stored); the mask, two bits a pair, of the pairs that end the run.
inline uint32_t utf8_pair_step(const isa_sse2 &, const unsigned char *in, unsigned char *out,
                               const uint16_t *table, bool) {
    return utf8_pair_block(in, out, table) | utf8_pair_block(in + 16, out + 24, table) << 16;
}

constexpr bool utf8_has_few_pairs(const isa_sse2 *) { return true; }
// Two-byte characters end the run.
constexpr bool utf8_has_short_pairs(const isa_sse2 *) { return false; }

inline uint32_t utf8_few_pairs(const isa_sse2 &, const unsigned char *in, unsigned char *out,
                               const uint16_t *table) {
    return utf8_pair_block(in, out, table);
}

QEB_KERNEL_ENTRY void escape_driven_runs_utf8_sse2(run_cursors *rc, const unsigned char *end, const unsigned char *out_end) {
    escape_driven_entry<isa_sse2, utf8_steps>(rc, end, out_end);
}

QEB_KERNEL_ENTRY size_t escape_driven_call_utf8_sse2(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf,
                                    size_t *outleft, call_fallback fallback) {
    return escape_driven_call<isa_sse2, utf8_steps, false>(cd, inbuf, inleft, outbuf, outleft, fallback);
}

}  // namespace qeb
#endif
