// SPDX-License-Identifier: MIT
// The instruction set of the encoders' runs, chosen once at load.
#include "iso2022jp2004/encoder_runs/runs.h"

#if defined(QEB_ENCODER_VECTOR_RUNS)
namespace qeb {

bool cpu_encoder_runs_avx2() {
    __builtin_cpu_init();
    // Exactly the features avx2.cpp and utf8_avx2.cpp are compiled for.
    return __builtin_cpu_supports("avx2");
}

extern const bool use_avx2_encoder_runs = cpu_encoder_runs_avx2();

}  // namespace qeb
#endif
