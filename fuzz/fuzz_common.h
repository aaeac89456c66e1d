// What the fuzz targets share: guarded buffers set up once per process, the
// decoding of output sizes from fuzz bytes, and a failure that libFuzzer records.
#ifndef QEB_FUZZ_COMMON_H
#define QEB_FUZZ_COMMON_H

#include <cstdio>
#include <cstdlib>

#include "guarded_call.h"

namespace qeb_fuzz {

using namespace qeb_hard;

// Longest input a target accepts; one-shot output for it fits the output areas.
const size_t MAX_TEXT = 4096;
const size_t OUT_CAP = MAX_TEXT * MAX_UNIT_OUTPUT + 4096;

struct areas {
    guarded_area input;
    guarded_area out_fast;
    guarded_area out_ref;
};

inline areas &shared_areas() {
    static areas a;
    static bool ready = false;
    if (!ready) {
        if (!a.input.init(MAX_TEXT + 4096) || !a.out_fast.init(OUT_CAP) || !a.out_ref.init(OUT_CAP)) {
            std::fprintf(stderr, "cannot map guarded buffers\n");
            std::abort();
        }
        ready = true;
    }
    return a;
}

[[noreturn]] inline void fail(const char *what, int32_t behavior, const char *detail = "") {
    std::fprintf(stderr, "INVARIANT VIOLATED: %s (behaviour 0x%04X) %s\n", what,
                 static_cast<unsigned>(behavior), detail);
    std::abort();
}

inline void require(const char *problem, int32_t behavior, const call_record &r) {
    if (!problem) return;
    char detail[256];
    std::snprintf(detail, sizeof detail,
                  "[in %zu->%zu out %zu->%zu rc %zd errno %d designation %d->%d bom %d->%d count %llu->%llu]",
                  r.inleft0, r.inleft, r.outleft0, r.outleft, static_cast<ssize_t>(r.rc), r.err,
                  r.before.designation, r.after.designation, r.before.bom_written, r.after.bom_written,
                  static_cast<unsigned long long>(r.before.nonident_count),
                  static_cast<unsigned long long>(r.after.nonident_count));
    fail(problem, behavior, detail);
}

// Room for one call from one fuzz byte: mostly tiny, so that every unit meets the
// end of the output, sometimes large.
inline size_t room_from(uint8_t code) {
    if (code < 0xF0) return code;
    return static_cast<size_t>(code - 0xEF) * 256;
}

// Places `n` input bytes in the input area, ending at its guard page or (when
// `at_head`) starting right after its first guard page, read-only.
inline const unsigned char *place_input(const unsigned char *p, size_t n, bool at_head) {
    areas &a = shared_areas();
    a.input.unseal();
    unsigned char *dst = at_head ? a.input.head() : a.input.tail(n);
    if (n) memcpy(dst, p, n);
    a.input.seal();
    return dst;
}

// Runs the same call through _icv_iconv and the reference loop on twin
// descriptors, checks both and their agreement, and returns the record of
// _icv_iconv. The committed output is appended to *out when given.
// The module loop under test: _icv_iconv, or its runs pinned to one instruction set.
inline qeb_iconv_fn fast_loop = _icv_iconv;

inline call_record twin_call(icv_descriptor *fast, icv_descriptor *ref, const unsigned char *in,
                             size_t inlen, size_t room, std::string *out) {
    areas &a = shared_areas();
    output_window wf, wr;
    wf.place(a.out_fast, room);
    wr.place(a.out_ref, room);
    const call_record f = guarded_call(fast_loop, fast, in, inlen, wf);
    const call_record r = guarded_call(qeb_iconv_reference, ref, in, inlen, wr);
    require(check_call(r), r.before.behavior, r);
    require(check_call(f), f.before.behavior, f);
    require(check_same(f, r), f.before.behavior, f);
    if (out) out->append(f.out0, f.written());
    return f;
}

inline icv_descriptor *open_or_die(int32_t behavior) {
    void *cd = _icv_open_attr(behavior, nullptr);
    if (cd == ICV_FAILED_OPEN) fail("open failed", behavior);
    return static_cast<icv_descriptor *>(cd);
}

}  // namespace qeb_fuzz

#endif
