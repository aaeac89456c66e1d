// SPDX-License-Identifier: MIT
// One conversion call between guarded buffers with its cursors and descriptor
// before and after, and the checks that every call of any module of the family
// must pass whatever its input: cursor bookkeeping, result and errno,
// descriptor invariants, and agreement between a build of the bulk runs and the
// plain reference loop. Shared by the test suites and the fuzz targets, so it
// uses no test framework: checks return a message, or nullptr when they hold.
#ifndef QEB_SUPPORT_CALL_H
#define QEB_SUPPORT_CALL_H

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "guarded.h"
#include "module.h"

namespace qeb_test {

// The most one unit can write. A decoder to UTF-16: the mark, then hex
// notations of kind "NI" for both bytes of a double-byte character, preceded by
// the replay of a four-byte escape sequence: 2 + 6 * 12; to UTF-8 the same
// notations of six bytes each. An encoder: the notation of a four-byte UTF-8
// sequence (or a surrogate pair) after the return to ASCII, 3 + 4 * 6, or a
// held-back escape sequence's bytes with a designation in front. A call that
// fails with E2BIG and commits nothing must have had less room than this.
inline size_t max_unit_output(module_kind k) {
    if (k.dir == ENCODER) return 32;
    return k.form == UTF16 ? 74 : 36;
}
const size_t MAX_UNIT_OUTPUT = 74;  // the largest of them

// One conversion call with its cursors before and after.
struct call_record {
    module_kind kind{DECODER, UTF16};
    bool end_call = false;  // (cd, NULL, NULL, &out, &outleft)
    const char *in0;
    size_t inleft0;
    char *out0;
    size_t outleft0;
    const char *in;
    size_t inleft;
    char *out;
    size_t outleft;
    size_t rc;
    int err;
    icv_descriptor before;
    icv_descriptor after;
    bool front_intact;

    size_t consumed() const { return static_cast<size_t>(in - in0); }
    size_t written() const { return static_cast<size_t>(out - out0); }
    bool failed() const { return rc == ICV_FAILED; }
    std::string output() const { return std::string(out0, written()); }
};

inline void guarded_call_into(call_record &r, module_kind kind, qeb_iconv_fn fn, icv_descriptor *cd,
                              const unsigned char *in, size_t inlen, output_window &w) {
    r.kind = kind;
    r.end_call = false;
    r.in0 = r.in = reinterpret_cast<const char *>(in);
    r.inleft0 = r.inleft = inlen;
    r.out0 = r.out = reinterpret_cast<char *>(w.start);
    r.outleft0 = r.outleft = w.room;
    r.before = *cd;
    errno = 0;
    r.rc = fn(cd, &r.in, &r.inleft, &r.out, &r.outleft);
    r.err = r.rc == ICV_FAILED ? errno : 0;
    r.after = *cd;
    r.front_intact = w.front_intact();
}

inline call_record guarded_call(module_kind kind, qeb_iconv_fn fn, icv_descriptor *cd, const unsigned char *in,
                                size_t inlen, output_window &w) {
    call_record r;
    guarded_call_into(r, kind, fn, cd, in, inlen, w);
    return r;
}

// The call that ends a text: an encoder writes what it holds back and returns
// to ASCII; a decoder only resets.
inline call_record guarded_end_call(module_kind kind, qeb_iconv_fn fn, icv_descriptor *cd, output_window &w) {
    call_record r;
    r.kind = kind;
    r.end_call = true;
    r.in0 = r.in = nullptr;
    r.inleft0 = r.inleft = 0;
    r.out0 = r.out = reinterpret_cast<char *>(w.start);
    r.outleft0 = r.outleft = w.room;
    r.before = *cd;
    errno = 0;
    r.rc = fn(cd, nullptr, nullptr, &r.out, &r.outleft);
    r.err = r.rc == ICV_FAILED ? errno : 0;
    r.after = *cd;
    r.front_intact = w.front_intact();
    return r;
}

// One call on `text`, placed read-only at the end of `input`, with `room` bytes
// of room at the end of `output`.
inline call_record call_on_text(module_kind kind, qeb_iconv_fn fn, icv_descriptor *cd, const guarded_area &input,
                                const std::string &text, const guarded_area &output, size_t room) {
    const unsigned char *in = input.place(text.data(), text.size());
    output_window w;
    w.place(output, room);
    return guarded_call(kind, fn, cd, in, text.size(), w);
}

// An input and an output area for texts and output of up to a page, for calls
// of one module.
struct bench {
    const module &m;
    guarded_area in{4096, READ_ONLY_INPUT}, out{4096};
    explicit bench(const module &mod) : m(mod) {}
    bool ready() const { return in.ready() && out.ready(); }
    call_record convert(icv_descriptor *cd, const std::string &text, size_t room, qeb_iconv_fn fn = nullptr) {
        return call_on_text(m.kind, fn ? fn : m.iconv, cd, in, text, out, room);
    }
};

inline bool double_byte_range(unsigned char b) { return b >= 0x21 && b <= 0x7E; }

// A proper prefix of a UTF-8 sequence that could still be well-formed.
inline bool utf8_prefix(const unsigned char *p, size_t n) {
    if (n == 0 || n > 3) return false;
    const unsigned b0 = p[0];
    size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 < 0xE0) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 < 0xF0) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 < 0xF5) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return false;
    }
    if (n >= need) return false;
    for (size_t i = 1; i < n; ++i) {
        if (p[i] < lo || p[i] > hi) return false;
        lo = 0x80;
        hi = 0xBF;
    }
    return true;
}

// The mail decoders' truncation points: ESC and intermediate bytes (any escape
// sequence's start, known or not), ESC N with a G2 set (its byte to come), the
// first byte of a pair.
inline bool mail_truncated_unit(const unsigned char *p, size_t n, int32_t designation) {
    if (p[0] == 0x1B) {
        if (n == 2 && p[1] == 'N') return (designation & ICV_DESIGNATION_G2_MASK) != 0;
        for (size_t i = 1; i < n; ++i)
            if (p[i] < 0x20 || p[i] > 0x2F) return false;
        return true;
    }
    const int32_t set = designation & ICV_DESIGNATION_SET_MASK;
    return n == 1 && !(designation & ICV_DESIGNATION_SHIFT_OUT) && set != ICV_DESIGNATION_ASCII &&
           set != ICV_DESIGNATION_JISX0201_ROMAN && set != ICV_DESIGNATION_JISX0201_KATAKANA &&
           double_byte_range(p[0]);
}

// The designation words a mail decoder may hold: a set, SO's shift, a G2 set.
inline bool mail_designation(int32_t d) {
    if (d & ~(ICV_DESIGNATION_SET_MASK | ICV_DESIGNATION_SHIFT_OUT | ICV_DESIGNATION_G2_MASK)) return false;
    if ((d & ICV_DESIGNATION_G2_MASK) == ICV_DESIGNATION_G2_MASK) return false;
    const int32_t set = d & ICV_DESIGNATION_SET_MASK;
    return set <= ICV_DESIGNATION_KSX1001 && set != ICV_DESIGNATION_PLANE1_2004;
}

// True when the bytes left are a proper prefix of a unit of the module's
// input: for a decoder the five truncation points of ISO-2022-JP-2004, for an
// encoder a cut UTF-8 sequence, or a cut code unit or surrogate pair.
inline bool truncated_unit(module_kind k, const unsigned char *p, size_t n, const icv_descriptor &after) {
    if (k.dir == ENCODER) {
        if (k.form == UTF8) return utf8_prefix(p, n);
        if (n == 0 || n > 3) return false;
        if (n == 1) return true;
        const unsigned u = after.byte_order == 1 ? (p[0] | p[1] << 8) : (p[0] << 8 | p[1]);
        return u >= 0xD800 && u <= 0xDBFF;
    }
    if (n == 0 || n > 3) return false;
    if (k.reads == MAIL) return mail_truncated_unit(p, n, after.designation);
    if (p[0] == 0x1B) {
        if (n == 1) return true;
        if (n == 2) return p[1] == '$' || p[1] == '(';
        return p[1] == '$' && p[2] == '(';
    }
    return n == 1 && after.designation != ICV_DESIGNATION_ASCII && double_byte_range(p[0]);
}

// The per-disposition counters, in one order.
const size_t COUNTERS = 7;
inline void counters_of(const icv_descriptor &d, uint64_t (&c)[COUNTERS]) {
    const uint64_t v[COUNTERS] = {d.illegal_discarded,  d.illegal_replaced,   d.illegal_hex,
                                  d.truncated_replaced, d.nonident_replaced,  d.nonident_discarded,
                                  d.nonident_hex};
    for (size_t i = 0; i < COUNTERS; ++i) c[i] = v[i];
}

// Why the counters of `a` (after a call) do not follow from those of `b` (before
// it), or nullptr. With U+FFFD as the replacement, what the count of
// non-identical conversions gains is exactly what the replacements, unassigned
// positions and their dispositions gained.
inline const char *check_counters(const icv_descriptor &b, const icv_descriptor &a) {
    uint64_t cb[COUNTERS], ca[COUNTERS];
    counters_of(b, cb);
    counters_of(a, ca);
    uint64_t gained = 0;
    for (size_t i = 0; i < COUNTERS; ++i) {
        if (ca[i] < cb[i]) return "a disposition counter decreased";
        gained += ca[i] - cb[i];
    }
    if (a.nonident_count < b.nonident_count) return "nonident_count decreased";
    // Illegal input dropped or in hex is no non-identical conversion; a replacement
    // character other than U+FFFD is not counted either.
    const uint64_t counted = gained - (ca[0] - cb[0]) - (ca[2] - cb[2]);
    const uint64_t grew = a.nonident_count - b.nonident_count;
    if (b.replacement_char == 0xFFFD ? grew != counted : grew > counted)
        return "nonident_count and the disposition counters disagree";
    if ((b.behavior & ICV_NONIDENT_FAIL) && (ca[4] != cb[4] || ca[5] != cb[5] || ca[6] != cb[6]))
        return "an unassigned position was converted although ICV_NONIDENT_FAIL is set";
    return nullptr;
}

inline bool same_counters(const icv_descriptor &a, const icv_descriptor &b) {
    uint64_t ca[COUNTERS], cb[COUNTERS];
    counters_of(a, ca);
    counters_of(b, cb);
    return std::equal(ca, ca + COUNTERS, cb);
}

inline bool same_history(const icv_esc_history &a, const icv_esc_history &b) {
    return a.len == b.len && (a.len <= 0 || memcmp(a.data, b.data, static_cast<size_t>(a.len)) == 0);
}

// The encoders' own state, after carried_history.
inline bool same_encoder_state(const icv_descriptor &a, const icv_descriptor &b) {
    return a.pending_base == b.pending_base && a.input_started == b.input_started &&
           a.restored_escape_len == b.restored_escape_len && a.restored_half_pair == b.restored_half_pair &&
           memcmp(a.restored_escape, b.restored_escape, sizeof a.restored_escape) == 0;
}

// An encoder holding back a base (for a mark that may follow) or restored
// escape bytes: the next call may write them out as units of their own before
// it reads a byte, as when the byte is illegal.
inline bool holds_back(module_kind k, const icv_descriptor &d) {
    return k.dir == ENCODER && (d.pending_base != 0 || d.restored_escape_len != 0);
}

// What a failed unit must not have changed.
inline bool same_state(module_kind k, const icv_descriptor &a, const icv_descriptor &b) {
    return a.designation == b.designation && a.bom_written == b.bom_written &&
           a.nonident_count == b.nonident_count && same_counters(a, b) &&
           same_history(a.carried_history, b.carried_history) &&
           (k.dir == DECODER || (a.byte_order == b.byte_order && same_encoder_state(a, b)));
}

// Which escape sequences a hex notation written next would find right before its
// byte in history `h`, one bit each: what of the history is observable. Two
// histories may differ in bytes no replay can reach.
inline unsigned replay_signature(const icv_esc_history &h) {
    static const char *const sequences[] = {
        "\x1B(B", "\x1B(I", "\x1B(J", "\x1B$@", "\x1B$B", "\x1B$(B", "\x1B$(D",
        "\x1B&@\x1B$B", "\x1B&@\x1B$(B", "\x1B$(O", "\x1B$(P", "\x1B$(Q"};
    icv_esc_history next = h;
    __putbuf(&next, 0x80);
    unsigned sig = 0;
    for (unsigned i = 0; i < sizeof sequences / sizeof sequences[0]; ++i)
        if (__cmpbuf(&next, reinterpret_cast<const unsigned char *>(sequences[i]), strlen(sequences[i])) == 0)
            sig |= 1u << i;
    return sig;
}

// What must hold after the end call (or a decoder's reset with an output buffer).
inline const char *check_end_call(const call_record &r) {
    const icv_descriptor &b = r.before, &a = r.after;
    if (!r.front_intact) return "bytes in front of the output position were changed";
    if (r.out < r.out0 || r.outleft > r.outleft0 || r.written() != r.outleft0 - r.outleft)
        return "output position and output count disagree";
    if (a.behavior != b.behavior || a.replacement_char != b.replacement_char || a.query_flag != b.query_flag)
        return "the end call changed behavior, replacement_char or query_flag";
    if (a.nonident_count != b.nonident_count || !same_counters(a, b)) return "the end call changed a count";
    if (r.failed()) {
        if (r.err != E2BIG) return "the end call failed with an errno other than E2BIG";
        if (r.written() != 0 || !same_state(r.kind, a, b)) return "a failed end call left a trace";
        if (r.outleft >= max_unit_output(r.kind)) return "E2BIG at the end with room for any unit";
        return nullptr;
    }
    if (r.rc != 0) return "the end call did not return 0";
    if (r.kind.dir == DECODER && r.written() != 0) return "a decoder wrote output at the end";
    if (a.designation != 0 || a.carried_history.len != 0) return "the end call did not return to the initial state";
    if (r.kind.dir == ENCODER && (a.pending_base != 0 || a.input_started != 0 || a.restored_escape_len != 0))
        return "the end call left encoder state behind";
    return nullptr;
}

// What must hold after any conversion call, whatever the input.
inline const char *check_call(const call_record &r) {
    if (r.end_call) return check_end_call(r);
    const module_kind k = r.kind;
    const icv_descriptor &b = r.before, &a = r.after;
    if (!r.front_intact) return "bytes in front of the output position were changed";
    if (r.in < r.in0 || r.inleft > r.inleft0 || r.consumed() != r.inleft0 - r.inleft)
        return "input position and input count disagree";
    if (r.out < r.out0 || r.outleft > r.outleft0 || r.written() != r.outleft0 - r.outleft)
        return "output position and output count disagree";
    const bool flushed = holds_back(k, b) && r.written() != 0 && !same_encoder_state(a, b);
    if (r.written() != 0 && r.consumed() == 0 && !flushed) return "output committed without consuming input";
    if (k.dir == ENCODER ? a.designation < -1 || a.designation > 3
        : k.reads == MAIL ? !mail_designation(a.designation)
                          : a.designation != 0 && a.designation != 1 && a.designation != 3)
        return "designation out of range";
    if (a.bom_written != 0 && a.bom_written != 1) return "bom_written out of range";
    if (k.dir == DECODER ? a.byte_order != b.byte_order : a.byte_order != 0 && a.byte_order != 1)
        return "byte_order changed";
    if (a.replacement_char != b.replacement_char) return "replacement_char changed";
    if (a.behavior != b.behavior || a.query_flag != b.query_flag)
        return "a conversion call changed behavior or query_flag";
    if (const char *why = check_counters(b, a)) return why;
    if (a.carried_history.len < 0 || a.carried_history.len > 8) return "carried history length out of range";
    if (a.esc_history != nullptr) return "esc_history left set after the call";
    if (r.inleft0 == 0) {
        if (r.failed() || r.rc != b.nonident_count) return "empty call did not return the count";
        if (r.written() != 0 || !same_state(k, a, b)) return "empty call changed something";
        return nullptr;
    }
    if (!r.failed()) {
        if (r.inleft != 0) return "success with input left";
        if (r.rc != a.nonident_count) return "result is not the descriptor's count";
        return nullptr;
    }
    if (r.inleft == 0) return "failure with no input left";
    if (r.consumed() == 0 && !flushed && (r.written() != 0 || !same_state(k, a, b)))
        return "failed first unit left a trace";
    const unsigned char *rest = reinterpret_cast<const unsigned char *>(r.in);
    switch (r.err) {
    case EILSEQ:
        if (a.failed_nonident == 1) {
            if (!(b.behavior & ICV_NONIDENT_FAIL)) return "an unassigned position failed without ICV_NONIDENT_FAIL";
            return nullptr;
        }
        if (a.failed_nonident != 0) return "failed_nonident is neither 0 nor 1";
        if (b.behavior & ICV_ILLEGAL_MASK) return "EILSEQ although an illegal disposition is set";
        return nullptr;
    case EINVAL:
        if (b.behavior & ICV_REPLACE_INVALID) return "EINVAL although ICV_REPLACE_INVALID is set";
        if (!truncated_unit(k, rest, r.inleft, a)) return "EINVAL where the input left is no truncated unit";
        return nullptr;
    case E2BIG:
        if (r.outleft >= max_unit_output(k)) return "E2BIG with room for any unit";
        return nullptr;
    default:
        return "failure with an errno other than EILSEQ, EINVAL, E2BIG";
    }
}

// A build of the runs and the reference loop, given the same call, must agree in
// everything observable: result, errno, cursors, committed output and
// descriptor fields.
inline const char *check_same(const call_record &f, const call_record &r) {
    if (f.rc != r.rc) return "results differ";
    if (f.failed() && f.err != r.err) return "errno differs";
    if (f.consumed() != r.consumed()) return "consumed input differs";
    if (f.written() != r.written()) return "written output differs in length";
    if (memcmp(f.out0, r.out0, f.written()) != 0) return "written output differs";
    const icv_descriptor &a = f.after, &b = r.after;
    if (a.designation != b.designation) return "designation differs";
    if (a.bom_written != b.bom_written) return "bom_written differs";
    if (a.byte_order != b.byte_order) return "byte_order differs";
    if (a.nonident_count != b.nonident_count) return "nonident_count differs";
    if (a.behavior != b.behavior) return "behavior differs";
    if (a.replacement_char != b.replacement_char) return "replacement_char differs";
    if (a.query_flag != b.query_flag) return "query_flag differs";
    if ((a.esc_history == nullptr) != (b.esc_history == nullptr)) return "esc_history differs";
    if (!same_counters(a, b)) return "disposition counters differ";
    if (f.failed() && f.err == EILSEQ && a.failed_nonident != b.failed_nonident) return "failed_nonident differs";
    if (f.kind.dir == ENCODER && !same_encoder_state(a, b)) return "encoder state differs";
    // Kept only where a hex disposition can replay it.
    if ((a.behavior & (ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX)) &&
        !same_history(a.carried_history, b.carried_history) &&
        replay_signature(a.carried_history) != replay_signature(b.carried_history))
        return "carried escape history differs in what a replay would write";
    return nullptr;
}

// A decoder's output without restoration is well-formed in its form: UTF-16LE
// code units with no unpaired surrogate, or UTF-8. Returns nullptr or why not.
inline const char *check_utf16(const std::string &out) {
    if (out.size() % 2) return "odd output length";
    bool want_low = false;
    for (size_t i = 0; i < out.size(); i += 2) {
        const unsigned u = static_cast<unsigned char>(out[i]) | static_cast<unsigned char>(out[i + 1]) << 8;
        const bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
        if (want_low != low) return want_low ? "high surrogate without low" : "low surrogate without high";
        want_low = high;
    }
    return want_low ? "output ends inside a surrogate pair" : nullptr;
}

inline const char *check_utf8(const std::string &out) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(out.data());
    for (size_t i = 0; i < out.size();) {
        const unsigned b = p[i];
        const size_t need = b < 0x80 ? 1 : b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 0;
        if (need == 0) return "a byte that starts no UTF-8 sequence";
        if (need > 1) {
            const size_t left = out.size() - i;
            if (left < need) return utf8_prefix(p + i, left) ? "output ends inside a UTF-8 sequence"
                                                              : "ill-formed UTF-8 sequence";
            if (!utf8_prefix(p + i, need - 1) || (p[i + need - 1] & 0xC0) != 0x80) return "ill-formed UTF-8 sequence";
        }
        i += need;
    }
    return nullptr;
}

inline const char *check_form(unicode_form f, const std::string &out) {
    return f == UTF16 ? check_utf16(out) : check_utf8(out);
}

// How many U+FFFD a decoder's output holds.
inline size_t count_fffd(unicode_form f, const std::string &out) {
    size_t n = 0;
    if (f == UTF16) {
        for (size_t i = 0; i + 1 < out.size(); i += 2)
            if (static_cast<unsigned char>(out[i]) == 0xFD && static_cast<unsigned char>(out[i + 1]) == 0xFF) ++n;
        return n;
    }
    for (size_t at = out.find("\xEF\xBF\xBD"); at != std::string::npos; at = out.find("\xEF\xBF\xBD", at + 3)) ++n;
    return n;
}

// The same call through a build of the bulk runs and through the reference loop,
// on twin descriptors, each with its own output area and `room` bytes of room.
struct twin_record {
    call_record fast;
    call_record ref;
    const char *problem;  // nullptr when both calls pass and agree
    bool about_ref;       // the problem is the reference call's own

    const call_record &culprit() const { return about_ref ? ref : fast; }
};

// Into `t`, which a caller making many calls keeps (the records are large).
inline void twin_call_into(twin_record &t, module_kind kind, qeb_iconv_fn fast_fn, qeb_iconv_fn ref_fn,
                           icv_descriptor *fast, icv_descriptor *ref, const unsigned char *in, size_t inlen,
                           const guarded_area &out_fast, const guarded_area &out_ref, size_t room) {
    output_window wf, wr;
    wf.place(out_fast, room);
    wr.place(out_ref, room);
    guarded_call_into(t.fast, kind, fast_fn, fast, in, inlen, wf);
    guarded_call_into(t.ref, kind, ref_fn, ref, in, inlen, wr);
    t.about_ref = true;
    if ((t.problem = check_call(t.ref))) return;
    t.about_ref = false;
    if ((t.problem = check_call(t.fast))) return;
    t.problem = check_same(t.fast, t.ref);
}

inline twin_record twin_call(module_kind kind, qeb_iconv_fn fast_fn, qeb_iconv_fn ref_fn, icv_descriptor *fast,
                             icv_descriptor *ref, const unsigned char *in, size_t inlen,
                             const guarded_area &out_fast, const guarded_area &out_ref, size_t room) {
    twin_record t;
    twin_call_into(t, kind, fast_fn, ref_fn, fast, ref, in, inlen, out_fast, out_ref, room);
    return t;
}

}  // namespace qeb_test

#endif
