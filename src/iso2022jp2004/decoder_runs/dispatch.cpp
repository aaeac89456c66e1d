// SPDX-License-Identifier: MIT
// The instruction set of the escape-driven runs, chosen once at load.
#include "iso2022jp2004/decoder_runs/runs.h"

#if defined(QEB_ESCAPE_DRIVEN_RUNS)
namespace qeb {

bool cpu_runs_avx2() {
    __builtin_cpu_init();
    // Exactly the features avx2.cpp is compiled for: a virtual CPU may offer
    // AVX2 and BMI2 without BMI1.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2");
}

extern const bool use_avx2_runs = cpu_runs_avx2();

}  // namespace qeb
#endif
