// SPDX-License-Identifier: MIT
// The encoder's runs over UTF-8 in SSE2, which every x86-64 has.
#include "iso2022jp2004/encoder_runs/runs.h"

#if defined(QEB_ENCODER_VECTOR_RUNS)
#include "iso2022jp2004/encoder_runs/sse2.h"

namespace qeb {

void encoder_runs_utf8_sse2(enc_cursors *c, icv_descriptor *cd, kernel_sets) {
    portable_runs<utf8_reader, utf8_blocks_sse2, kernel_sets>(c, cd);
}

}  // namespace qeb
#endif
