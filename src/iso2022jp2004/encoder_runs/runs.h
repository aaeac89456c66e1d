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
// UTF-16 kernels read the byte order the descriptor holds.
void encoder_runs_utf16_sse2(enc_cursors *c, icv_descriptor *cd);
void encoder_runs_utf16_avx2(enc_cursors *c, icv_descriptor *cd);
void encoder_runs_utf8_sse2(enc_cursors *c, icv_descriptor *cd);
void encoder_runs_utf8_avx2(enc_cursors *c, icv_descriptor *cd);

// Every feature the AVX2 kernels are compiled for.
bool cpu_encoder_runs_avx2();

// Set once at load from the CPU; nothing changes it afterwards.
extern const bool use_avx2_encoder_runs;

template <enc_kernel kernel>
inline bool enc_kernel_is_avx2() {
    return kernel == ENC_KERNEL_AVX2 || (kernel == ENC_KERNEL_AT_LOAD && use_avx2_encoder_runs);
}
#endif

template <enc_kernel kernel>
struct utf16_encoder_runs {
    static void run(enc_cursors *c, icv_descriptor *cd) {
        if (!enc_runs_may_start(cd)) return;
#if defined(QEB_ENCODER_VECTOR_RUNS)
        enc_kernel_is_avx2<kernel>() ? encoder_runs_utf16_avx2(c, cd) : encoder_runs_utf16_sse2(c, cd);
#else
        if (cd->byte_order == 1)
            portable_runs<utf16_reader<true>, no_blocks>(c, cd);
        else
            portable_runs<utf16_reader<false>, no_blocks>(c, cd);
#endif
    }
};

template <enc_kernel kernel>
struct utf8_encoder_runs {
    static void run(enc_cursors *c, icv_descriptor *cd) {
        if (!enc_runs_may_start(cd)) return;
#if defined(QEB_ENCODER_VECTOR_RUNS)
        enc_kernel_is_avx2<kernel>() ? encoder_runs_utf8_avx2(c, cd) : encoder_runs_utf8_sse2(c, cd);
#else
        portable_runs<utf8_reader, no_blocks>(c, cd);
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
