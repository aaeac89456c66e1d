// SPDX-License-Identifier: MIT
// What the fuzz targets share: the module linked into them as a harness record,
// guarded buffers set up once per process, the decoding of output sizes from
// fuzz bytes, and a failure that libFuzzer records.
#ifndef QEB_FUZZ_COMMON_H
#define QEB_FUZZ_COMMON_H

#include <cstdio>
#include <cstdlib>

#include "support/call.h"

namespace qeb_fuzz {

using namespace qeb_test;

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
        if (!a.input.init(MAX_TEXT + 4096, READ_ONLY_INPUT) || !a.out_fast.init(OUT_CAP) || !a.out_ref.init(OUT_CAP)) {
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
                  "[%s in %zu->%zu out %zu->%zu rc %zd errno %d designation %d->%d bom %d->%d count %llu->%llu]",
                  kind_name(r.kind).c_str(), r.inleft0, r.inleft, r.outleft0, r.outleft,
                  static_cast<ssize_t>(r.rc), r.err, r.before.designation, r.after.designation,
                  r.before.bom_written, r.after.bom_written,
                  static_cast<unsigned long long>(r.before.nonident_count),
                  static_cast<unsigned long long>(r.after.nonident_count));
    fail(problem, behavior, detail);
}

// The UTF-16 decoder linked into the target (instrumented with it), with its
// reference loop and pinned runs.
inline const module &linked_decoder() {
    static const module m = [] {
        module l = linked_decoder_entry_points("linked ISO-2022-JP-2004_TO_UTF-16");
        l.reference = qeb_iconv_reference;
        l.runs = qeb_run_variants(&l.run_count);
        return l;
    }();
    return m;
}

// A module of the family built for the fuzz targets, loaded by path, or the end.
inline const module &loaded_or_die(const module &m) {
    if (!m.ok()) {
        std::fprintf(stderr, "%s\n", m.error.c_str());
        std::abort();
    }
    return m;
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
    return shared_areas().input.place(p, n, at_head);
}

// The build of the bulk runs of `m` that `choice` names, or the first one this
// CPU has when it lacks that one.
inline qeb_iconv_fn runs_variant(const module &m, size_t choice) {
    const size_t n = m.run_count;
    if (n == 0) fail("no build of the bulk runs", 0);
    if (m.runs[choice % n].available) return m.runs[choice % n].convert;
    for (size_t i = 0; i < n; ++i)
        if (m.runs[i].available) return m.runs[i].convert;
    fail("no build of the bulk runs is available on this CPU", 0);
}

inline qeb_iconv_fn runs_variant(size_t choice) { return runs_variant(linked_decoder(), choice); }

// Runs the same call through `fast_fn` and the reference loop of `m` on twin
// descriptors, checks both and their agreement, and returns the record of
// `fast_fn`. The committed output is appended to *out when given.
inline call_record twin_checked(const module &m, icv_descriptor *fast, icv_descriptor *ref, const unsigned char *in,
                                size_t inlen, size_t room, std::string *out, qeb_iconv_fn fast_fn) {
    areas &a = shared_areas();
    const twin_record t = twin_call(m.kind, fast_fn, m.reference, fast, ref, in, inlen, a.out_fast, a.out_ref, room);
    require(t.problem, t.culprit().before.behavior, t.culprit());
    if (out) out->append(t.fast.out0, t.fast.written());
    return t.fast;
}

inline call_record twin_checked(icv_descriptor *fast, icv_descriptor *ref, const unsigned char *in, size_t inlen,
                                size_t room, std::string *out, qeb_iconv_fn fast_fn = _icv_iconv) {
    return twin_checked(linked_decoder(), fast, ref, in, inlen, room, out, fast_fn);
}

inline icv_descriptor *open_or_die(const module &m, int32_t behavior) {
    icv_descriptor *cd = m.open(behavior);
    if (cd == nullptr) fail("open failed", behavior);
    return cd;
}

inline icv_descriptor *open_or_die(int32_t behavior) { return open_or_die(linked_decoder(), behavior); }

}  // namespace qeb_fuzz

#endif
