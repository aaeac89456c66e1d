// SPDX-License-Identifier: MIT
// The encoder's runs over UTF-16 in SSE2, which every x86-64 has.
#include "iso2022jp2004/encoder_runs/runs.h"

#if defined(QEB_ENCODER_VECTOR_RUNS)
#include "iso2022jp2004/encoder_runs/sse2.h"

namespace qeb {

void encoder_runs_utf16_sse2(enc_cursors *c, icv_descriptor *cd, kernel_sets) {
    if (cd->byte_order == 1)
        portable_runs<utf16_reader<true>, utf16_blocks_sse2<true>, kernel_sets>(c, cd);
    else
        portable_runs<utf16_reader<false>, utf16_blocks_sse2<false>, kernel_sets>(c, cd);
}

}  // namespace qeb
#endif
