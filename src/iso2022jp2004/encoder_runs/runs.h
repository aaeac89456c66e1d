// SPDX-License-Identifier: MIT
/*
 * Bulk runs of the encoders: ASCII and JIS X 0208 characters converted between
 * units, without the unit loop's bookkeeping (scalar.h says when they may).
 * One kernel per source and instruction set, and the choice between them, made
 * once when the module is loaded; the run policies a module binds.
 */
#ifndef QEB_ENCODER_RUNS_RUNS_H
#define QEB_ENCODER_RUNS_RUNS_H

#include "iso2022jp2004/encoder.h"
#include "iso2022jp2004/encoder_runs/scalar.h"

namespace qeb {

// Which kernel a run policy calls.
enum enc_kernel { ENC_KERNEL_AT_LOAD, ENC_KERNEL_SSE2, ENC_KERNEL_AVX2 };

#if defined(__x86_64__) && defined(__SSE2__)
#define QEB_ENCODER_VECTOR_RUNS 1

// From a plain state (enc_runs_may_start), what the runs take from c; the
// UTF-16 kernels read the byte order the descriptor holds. Each kernel file is
// built once for each kind of encoder (the sets it writes), and each build
// links only its own.
void encoder_runs_utf16_sse2(enc_cursors *c, icv_descriptor *cd, jisx0213_sets);
void encoder_runs_utf16_avx2(enc_cursors *c, icv_descriptor *cd, jisx0213_sets);
void encoder_runs_utf8_sse2(enc_cursors *c, icv_descriptor *cd, jisx0213_sets);
void encoder_runs_utf8_avx2(enc_cursors *c, icv_descriptor *cd, jisx0213_sets);
void encoder_runs_utf16_sse2(enc_cursors *c, icv_descriptor *cd, jisx0208_sets);
void encoder_runs_utf16_avx2(enc_cursors *c, icv_descriptor *cd, jisx0208_sets);
void encoder_runs_utf8_sse2(enc_cursors *c, icv_descriptor *cd, jisx0208_sets);
void encoder_runs_utf8_avx2(enc_cursors *c, icv_descriptor *cd, jisx0208_sets);

#if defined(QEB_ENCODER_KERNELS_JISX0208)
using kernel_sets = jisx0208_sets;
#else
using kernel_sets = jisx0213_sets;
#endif

// Every feature the AVX2 kernels are compiled for.
bool cpu_encoder_runs_avx2();

// Set once at load from the CPU; nothing changes it afterwards.
extern const bool use_avx2_encoder_runs;

template <enc_kernel kernel>
inline bool enc_kernel_is_avx2() {
    return kernel == ENC_KERNEL_AVX2 || (kernel == ENC_KERNEL_AT_LOAD && use_avx2_encoder_runs);
}
#endif

template <enc_kernel kernel, class Sets = jisx0213_sets>
struct utf16_encoder_runs {
    static void run(enc_cursors *c, icv_descriptor *cd) {
        if (!enc_runs_may_start(cd)) return;
#if defined(QEB_ENCODER_VECTOR_RUNS)
        enc_kernel_is_avx2<kernel>() ? encoder_runs_utf16_avx2(c, cd, Sets{}) : encoder_runs_utf16_sse2(c, cd, Sets{});
#else
        if (cd->byte_order == 1)
            portable_runs<utf16_reader<true>, no_blocks, Sets>(c, cd);
        else
            portable_runs<utf16_reader<false>, no_blocks, Sets>(c, cd);
#endif
    }
};

template <enc_kernel kernel, class Sets = jisx0213_sets>
struct utf8_encoder_runs {
    static void run(enc_cursors *c, icv_descriptor *cd) {
        if (!enc_runs_may_start(cd)) return;
#if defined(QEB_ENCODER_VECTOR_RUNS)
        enc_kernel_is_avx2<kernel>() ? encoder_runs_utf8_avx2(c, cd, Sets{}) : encoder_runs_utf8_sse2(c, cd, Sets{});
#else
        portable_runs<utf8_reader, no_blocks, Sets>(c, cd);
#endif
    }
};

// UCS-4 (the gconv bridge's) has the run loop alone, on every host.
struct ucs4_encoder_runs {
    static void run(enc_cursors *c, icv_descriptor *cd) {
        if (enc_runs_may_start(cd)) portable_runs<ucs4_reader, ucs4_blocks>(c, cd);
    }
};

}  // namespace qeb

#endif
