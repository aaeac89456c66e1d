// SPDX-License-Identifier: MIT
// The escape-driven runs in SSE2, which every x86-64 has.
#include "iso2022jp2004/decoder_runs/runs.h"

#if defined(QEB_ESCAPE_DRIVEN_RUNS)
#include "iso2022jp2004/decoder_runs/sse2_kernel.h"

namespace qeb {

// 32 ASCII bytes to 64 output bytes; the mask of the bytes other than ESC that
// end the run (the window masks already end it at its ESC).
inline uint32_t ascii_step(const isa_sse2 &k, const unsigned char *in, unsigned char *out) {
    return ascii_block<false, false>(k, in, out) | ascii_block<false, false>(k, in + 16, out + 32) << 16;
}

// 16 pairs to 32 output bytes; the mask, two bits a pair, of pairs that end the run.
inline uint32_t pair_step(const isa_sse2 &, const unsigned char *in, unsigned char *out,
                          const uint16_t *table) {
    return pair_block(in, out, table) | pair_block(in + 16, out + 16, table) << 16;
}

QEB_KERNEL_ENTRY void escape_driven_runs_sse2(run_cursors *rc, const unsigned char *end, const unsigned char *out_end) {
    escape_driven_entry<isa_sse2, utf16le_steps>(rc, end, out_end);
}

QEB_KERNEL_ENTRY size_t escape_driven_call_sse2(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf,
                               size_t *outleft, call_fallback fallback) {
    return escape_driven_call<isa_sse2, utf16le_steps, true>(cd, inbuf, inleft, outbuf, outleft, fallback);
}

}  // namespace qeb
#endif
