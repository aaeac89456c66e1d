// The escape-driven runs in SSE2, which every x86-64 has.
#include "runs.h"

#if defined(QEB_ESCAPE_DRIVEN_RUNS)
#include "escape_driven.h"
#include "sse2.h"

namespace qeb {

inline uint64_t esc_bits(const isa_sse2 &k, const unsigned char *p) {
    uint64_t bits = 0;
    for (size_t i = 0; i < ESC_WINDOW; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        bits |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, k.esc))))
                << i;
    }
    return bits;
}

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

// The first n bits of a step's mask (n at most 32).
inline uint32_t low_bits(const isa_sse2 &, uint32_t mask, size_t n) {
    return mask & static_cast<uint32_t>((uint64_t{1} << n) - 1);
}

void escape_driven_runs_sse2(run_cursors *rc, const unsigned char *end) {
    escape_driven_loop<isa_sse2>(rc, end);
}

}  // namespace qeb
#endif
