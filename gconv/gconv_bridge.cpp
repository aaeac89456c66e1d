// SPDX-License-Identifier: MIT
/*
 * External gconv module: the C library's iconv reaches the decoder and the
 * encoder through this bridge. Its steps:
 *
 *   ISO-2022-JP-2004//  -> INTERNAL         (UCS-4, host order)
 *   ISO-2022-JP-2004//  -> ISO-10646/UTF8/  (UTF-8: one step for -t UTF-8)
 *   ISO-2022-JP-2004//  -> UTF-16//         (host order, byte-order mark)
 *   ISO-2022-JP-2004//  -> UTF-16LE//
 *   INTERNAL            -> ISO-2022-JP-2004//
 *   ISO-10646/UTF8/     -> ISO-2022-JP-2004//
 *
 * Every call rebuilds a descriptor on the stack from the 8-byte state that
 * glibc keeps per descriptor and runs the core's unit loop for the step's
 * target or source straight into the step's output.
 *
 * Per-descriptor state (data->__statep, all-zero = initial):
 *   word, bits 0-1: designation (decoders: 0 ASCII, 1 plane 1, 3 plane 2;
 *                   encoders: the output's, 0 ASCII .. 3 plane 2)
 *   word, bit 2:    the byte-order mark has been written (UTF-16 step)
 *   word, bit 3:    the input's start has been read (encoders)
 *   word, bits 4-6: encoders: how many output bytes are owed (0-6)
 *   word, bits 8-23: encoders: owed bytes 5 and 6
 *   pending:        decoders: the second code point of a composed character
 *                   whose first one has been delivered; encoders: the base
 *                   character waiting for a combining mark, or, while bytes
 *                   are owed, the first four of them; or 0
 *
 * An encoder step never hands back input it was given because the output ran
 * out inside a unit: the library's EUC-JISX0213 and SHIFT_JISX0213 decoders,
 * steps in front of it, cannot stop between the two code points of a composed
 * character when they convert a round again. The unit that does not fit is
 * taken whole; what fits goes out, the rest (a designation and a pair at most)
 * is owed and goes out first in the next call, before any input is read. A
 * base waits only between units, so it never waits while bytes are owed.
 */
#include <errno.h>
#include <gconv.h>
#include <stdint.h>
#include <string.h>

#include "iso2022jp2004/decoder.h"
#include "iso2022jp2004/encoder.h"
#include "iso2022jp2004/encoder_runs/runs.h"
#include "family/family_internal.h"
#include "next_step.h"
#include "family/qeb_iconv_common.h"
#include "iso2022jp2004/decoder_runs/ucs4_runs.h"
#include "sources/ucs4_source.h"
#include "targets/utf16.h"
#include "targets/utf8.h"
#include "iso2022jp2004/decoder_runs/utf8_runs.h"
#include "sources/utf8_source.h"

#define QEB_GCONV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

enum step_kind {
    DECODE_UCS4,
    DECODE_UTF8,
    DECODE_UTF16,
    DECODE_UTF16LE,
    ENCODE_UCS4,
    ENCODE_UTF8,
};

struct step_spec {
    const char *from;
    const char *to;
    step_kind kind;
    int min_from, max_from, min_to, max_to;
};

// The longest input unit of a decoder is an escape sequence (4 bytes); its
// longest output a composed character (two code points), with the mark in
// front for UTF-16. An encoder's longest output is a designation and a pair.
const step_spec STEPS[] = {
    {"ISO-2022-JP-2004//", "INTERNAL", DECODE_UCS4, 1, 4, 4, 8},
    {"ISO-2022-JP-2004//", "ISO-10646/UTF8/", DECODE_UTF8, 1, 4, 1, 8},
    {"ISO-2022-JP-2004//", "UTF-16//", DECODE_UTF16, 1, 4, 2, 8},
    {"ISO-2022-JP-2004//", "UTF-16LE//", DECODE_UTF16LE, 1, 4, 2, 8},
    {"INTERNAL", "ISO-2022-JP-2004//", ENCODE_UCS4, 4, 4, 1, 8},
    {"ISO-10646/UTF8/", "ISO-2022-JP-2004//", ENCODE_UTF8, 1, 4, 1, 8},
};

// Output bytes handed to a next step at a time. When the final buffer is tiny
// the next step stops early and the round is converted again; a short round
// keeps that cost small, a long one saves nothing measurable.
const size_t ROUND_BYTES = 8192;

constexpr uint32_t DESIGNATION_BITS = 3;
constexpr uint32_t MARK_WRITTEN = 4;
constexpr uint32_t INPUT_STARTED = 8;
constexpr uint32_t OWED_SHIFT = 4;
constexpr uint32_t OWED_COUNT = 7u << OWED_SHIFT;
constexpr uint32_t OWED_TAIL_SHIFT = 8;
constexpr uint32_t OWED_TAIL = 0xFFFFu << OWED_TAIL_SHIFT;
constexpr size_t OWED_MAX = 6;  // ESC $ ( Q and a pair

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr int32_t HOST_BYTE_ORDER = 0;
#else
constexpr int32_t HOST_BYTE_ORDER = 1;  // the descriptor's value for little-endian
#endif

struct bridge_state {
    uint32_t word;
    uint32_t pending;
};
static_assert(sizeof(bridge_state) <= sizeof(__mbstate_t), "state must fit glibc's mbstate");

inline bridge_state load_state(const __mbstate_t *statep) {
    bridge_state st;
    memcpy(&st, statep, sizeof st);
    return st;
}

inline void store_state(__mbstate_t *statep, const bridge_state &st) {
    memcpy(statep, &st, sizeof st);
}

struct owed_bytes {
    unsigned char b[OWED_MAX];
    size_t n;
};

inline owed_bytes load_owed(const bridge_state &st) {
    owed_bytes o;
    o.n = (st.word & OWED_COUNT) >> OWED_SHIFT;
    const uint16_t tail = static_cast<uint16_t>((st.word & OWED_TAIL) >> OWED_TAIL_SHIFT);
    memcpy(o.b, &st.pending, 4);
    memcpy(o.b + 4, &tail, 2);
    return o;
}

// Bytes are owed only over a state whose pending base is 0.
inline void store_owed(bridge_state &st, const unsigned char *b, size_t n) {
    const bool was_owed = (st.word & OWED_COUNT) != 0;
    unsigned char all[OWED_MAX] = {};
    memcpy(all, b, n);
    uint16_t tail;
    memcpy(&tail, all + 4, 2);
    st.word = (st.word & ~(OWED_COUNT | OWED_TAIL)) | (static_cast<uint32_t>(n) << OWED_SHIFT) |
              (static_cast<uint32_t>(tail) << OWED_TAIL_SHIFT);
    if (n != 0)
        memcpy(&st.pending, all, 4);
    else if (was_owed)
        st.pending = 0;
}

struct round_result {
    int status;  // __GCONV_EMPTY_INPUT, _FULL_OUTPUT, _ILLEGAL_INPUT, _INCOMPLETE_INPUT
    size_t irreversible;
    bool skipped;  // bad input was skipped under __GCONV_IGNORE_ERRORS
};

// The step's cursors as the core's entry points take them.
struct io {
    const char *in;
    size_t inleft;
    char *out;
    size_t outleft;

    io(const unsigned char *ip, const unsigned char *iend, unsigned char *op, const unsigned char *oend)
        : in(reinterpret_cast<const char *>(ip)),
          inleft(static_cast<size_t>(iend - ip)),
          out(reinterpret_cast<char *>(op)),
          outleft(static_cast<size_t>(oend - op)) {}

    void skip(size_t n) {
        in += n;
        inleft -= n;
    }
    // As much of b[0..n) as fits; returns how much.
    size_t put(const unsigned char *b, size_t n) {
        if (n > outleft) n = outleft;
        memcpy(out, b, n);
        out += n;
        outleft -= n;
        return n;
    }
    void commit(const unsigned char **ip, unsigned char **op) const {
        *ip = reinterpret_cast<const unsigned char *>(in);
        *op = reinterpret_cast<unsigned char *>(out);
    }
};

/* ---- Decoding ---- */

// The bridge's behaviour word for decoding: an unassigned position is illegal
// input, as the C library's own decoders have it.
constexpr int32_t DECODE_BEHAVIOR = ICV_NONIDENT_FAIL;

template <class Target>
void decoder_descriptor(icv_descriptor *d, const bridge_state &st, int32_t byte_order) {
    memset(d, 0, sizeof *d);
    Target::reset(d);
    d->byte_order = byte_order;
    d->bom_written = 1;  // the UTF-16 step writes its mark itself
    d->behavior = DECODE_BEHAVIOR;
    d->designation = static_cast<int32_t>(st.word & DESIGNATION_BITS);
}

// The unit loop writes a composed character whole or not at all. With room for
// its first code point only, the pair is decoded alone, the first code point
// written and the second kept for later, so that a next step that stops between
// the two can have the round converted again to exactly there.
template <class Target>
void split_composed(io &c, icv_descriptor *d, bridge_state &st) {
    if (d->designation != ICV_DESIGNATION_PLANE1 || c.inleft < 2) return;
    icv_descriptor probe = *d;
    unsigned char cps[8];
    const char *ip = c.in;
    size_t il = 2;
    char *sp = reinterpret_cast<char *>(cps);
    size_t sl = sizeof cps;
    if (qeb::decoder<qeb::ucs4_target>::convert<qeb::no_runs>(&probe, &ip, &il, &sp, &sl) == ICV_FAILED ||
        sl != 0)
        return;
    uint32_t first, second;
    memcpy(&first, cps, 4);
    memcpy(&second, cps + 4, 4);
    if (Target::write(first, &c.out, &c.outleft, d) == -1) return;
    st.pending = second;
    c.skip(2);
}

/*
 * Converts from *inptr into *outptr..outend. With room for k code points it
 * stops after exactly k of them when the input has them, splitting a composed
 * character if need be: a re-run can stop at any code-point boundary the next
 * step asks for. Units that write nothing (escape sequences) after the last
 * code point that fits are read, so where a call stops does not depend on the
 * size of the output.
 */
template <class Target, class Runs>
round_result decode_round(bridge_state &st, const unsigned char **inptr, const unsigned char *inend,
                          unsigned char **outptr, const unsigned char *outend, bool ignore,
                          int32_t byte_order) {
    round_result r = {__GCONV_EMPTY_INPUT, 0, false};
    io c(*inptr, inend, *outptr, outend);
    icv_descriptor d;
    decoder_descriptor<Target>(&d, st, byte_order);
    if (st.pending != 0) {
        if (Target::write(st.pending, &c.out, &c.outleft, &d) == -1) {
            r.status = __GCONV_FULL_OUTPUT;
            return r;
        }
        st.pending = 0;
    }
    while (c.inleft != 0) {
        if (qeb::decoder<Target>::template convert<Runs>(&d, &c.in, &c.inleft, &c.out, &c.outleft) !=
            ICV_FAILED)
            break;
        const int err = errno;
        if (err == E2BIG) {
            split_composed<Target>(c, &d, st);
            r.status = __GCONV_FULL_OUTPUT;
            break;
        }
        if (err == EILSEQ && ignore) {
            // Skip what the C library's decoders skip: the first byte of an
            // illegal sequence, the whole pair of an unassigned position.
            c.skip(d.failed_nonident ? 2 : 1);
            ++r.irreversible;
            r.skipped = true;
            continue;
        }
        r.status = err == EILSEQ ? __GCONV_ILLEGAL_INPUT : __GCONV_INCOMPLETE_INPUT;
        break;
    }
    st.word = (st.word & ~DESIGNATION_BITS) | (static_cast<uint32_t>(d.designation) & DESIGNATION_BITS);
    c.commit(inptr, outptr);
    return r;
}

using utf16_runs = qeb::utf16le_runs<qeb::KERNEL_AT_LOAD>;
using utf8_runs = qeb::utf8_runs<qeb::KERNEL_AT_LOAD>;

inline void put_mark(unsigned char *p, int32_t byte_order) { qeb::store16(p, 0xFEFF, byte_order == 1); }

/*
 * UTF-16 with its byte-order mark, as the C library's UTF-16 step writes it
 * behind an INTERNAL step: the mark goes in front of the first character of
 * the descriptor's first call that gets one (and again after a reset), and
 * goes out alone when the character after it does not fit.
 */
round_result utf16_round(bridge_state &st, const unsigned char **inptr, const unsigned char *inend,
                         unsigned char **outptr, const unsigned char *outend, bool ignore) {
    if (st.word & MARK_WRITTEN)
        return decode_round<qeb::utf16_target, utf16_runs>(st, inptr, inend, outptr, outend, ignore,
                                                            HOST_BYTE_ORDER);
    unsigned char *const out = *outptr;
    if (outend - out < 2)
        return decode_round<qeb::utf16_target, utf16_runs>(st, inptr, inend, outptr, out, ignore,
                                                            HOST_BYTE_ORDER);
    unsigned char *after = out + 2;
    const round_result r = decode_round<qeb::utf16_target, utf16_runs>(st, inptr, inend, &after, outend,
                                                                       ignore, HOST_BYTE_ORDER);
    if (after != out + 2 || r.status == __GCONV_FULL_OUTPUT) {
        put_mark(out, HOST_BYTE_ORDER);
        st.word |= MARK_WRITTEN;
        *outptr = after;
    }
    return r;
}

/* ---- Encoding ---- */

template <class Source>
void encoder_descriptor(icv_descriptor *d, const bridge_state &st, bool translit) {
    memset(d, 0, sizeof *d);
    qeb::encoder<Source>::reset(d);
    // Under //TRANSLIT a character without a position becomes the geta mark
    // (the module's own replacement); otherwise it fails as the library's
    // encoders fail.
    d->behavior = translit ? 0 : ICV_NONIDENT_FAIL;
    d->designation = static_cast<int32_t>(st.word & DESIGNATION_BITS);
    d->input_started = (st.word & INPUT_STARTED) != 0;
    d->pending_base = (st.word & OWED_COUNT) != 0 ? 0 : st.pending;
}

// The descriptor's state with `owed` bytes owed (the first `now` of them
// written already).
template <class Source>
void encoder_state(bridge_state &st, const icv_descriptor &d, const owed_bytes &owed, size_t now = 0) {
    st.word = (st.word & MARK_WRITTEN) | (static_cast<uint32_t>(d.designation) & DESIGNATION_BITS) |
              (d.input_started ? INPUT_STARTED : 0);
    st.pending = d.pending_base;
    store_owed(st, owed.b + now, owed.n - now);
}

// Owed bytes go out first, as many as fit: true when none are left.
bool pay_owed(bridge_state &st, io &c) {
    const owed_bytes o = load_owed(st);
    if (o.n == 0) return true;
    const size_t now = c.put(o.b, o.n);
    store_owed(st, o.b + now, o.n - now);
    return now == o.n;
}

// The unit that did not fit in the output, converted into `owed` on a copy of
// the descriptor: false, and nothing changed, when it does not fit there
// either, fails otherwise or would leave a base waiting beside owed bytes.
template <class Source>
bool owe_unit(io &c, icv_descriptor &d, owed_bytes &owed) {
    icv_descriptor t = d;
    qeb::enc_cursors u = {c.in, c.inleft, reinterpret_cast<char *>(owed.b), sizeof owed.b};
    if (qeb::encoder<Source>::one_unit(&u, &t) == qeb::encoder<Source>::UNIT_FAILED || t.pending_base != 0)
        return false;
    owed.n = sizeof owed.b - u.outleft;
    c.skip(static_cast<size_t>(u.in - c.in));
    d = t;
    return true;
}

// How many bytes //IGNORE skips at an illegal sequence: a whole UCS-4 unit;
// in UTF-8 the lead byte and the continuation bytes that were well-formed
// before the bad one, as the library's UTF-8 decoder skips them.
inline size_t illegal_skip(const qeb::ucs4_source *, const io &) { return 4; }
inline size_t illegal_skip(const qeb::utf8_source *, const io &c) {
    const qeb::read_result r =
        qeb::utf8_source::read(reinterpret_cast<const unsigned char *>(c.in), c.inleft, nullptr);
    return r.n > 1 ? static_cast<size_t>(r.n - 1) : 1;
}

// What a call that owes bytes ends with. After the last of its input they
// wait as a base waits, for the next call or the flush (the iconv program
// flushes only after a call that did not end with E2BIG). Input that the
// library's decoder in front of the step would have refused ends the call as
// it would have: the step from UTF-8 writes what the step from INTERNAL writes.
template <class Source>
int after_owed(const io &c, const icv_descriptor &d, bool ignore) {
    if (c.inleft == 0) return __GCONV_EMPTY_INPUT;
    if (!ignore) {
        const qeb::read_result next =
            Source::read(reinterpret_cast<const unsigned char *>(c.in), c.inleft, &d);
        if (next.status == qeb::READ_ILLEGAL) return __GCONV_ILLEGAL_INPUT;
        if (next.status == qeb::READ_TRUNCATED) return __GCONV_INCOMPLETE_INPUT;
    }
    return __GCONV_FULL_OUTPUT;
}

template <class Source, class Runs>
round_result encode_round(bridge_state &st, const unsigned char **inptr, const unsigned char *inend,
                          unsigned char **outptr, const unsigned char *outend, int flags) {
    round_result r = {__GCONV_EMPTY_INPUT, 0, false};
    io c(*inptr, inend, *outptr, outend);
    if (!pay_owed(st, c)) {
        r.status = __GCONV_FULL_OUTPUT;
        c.commit(inptr, outptr);
        return r;
    }
    icv_descriptor d;
    encoder_descriptor<Source>(&d, st, (flags & __GCONV_TRANSLIT) != 0);
    owed_bytes owed = {{}, 0};
    while (c.inleft != 0) {
        if (qeb::encoder<Source>::template convert<Runs>(&d, &c.in, &c.inleft, &c.out, &c.outleft) !=
            ICV_FAILED)
            break;
        const int err = errno;
        if (err == EILSEQ && (flags & __GCONV_IGNORE_ERRORS)) {
            // A character without a position goes as a whole; so does the
            // input's start, whatever the skipped character was.
            const size_t n = d.failed_nonident
                                 ? static_cast<size_t>(Source::read(reinterpret_cast<const unsigned char *>(c.in),
                                                                    c.inleft, &d)
                                                           .n)
                                 : illegal_skip(static_cast<const Source *>(nullptr), c);
            c.skip(n);
            d.input_started = 1;
            ++r.irreversible;
            r.skipped = true;
            continue;
        }
        r.status = err == E2BIG    ? __GCONV_FULL_OUTPUT
                   : err == EILSEQ ? __GCONV_ILLEGAL_INPUT
                                   : __GCONV_INCOMPLETE_INPUT;
        if (err == E2BIG && owe_unit<Source>(c, d, owed))
            r.status = after_owed<Source>(c, d, (flags & __GCONV_IGNORE_ERRORS) != 0);
        break;
    }
    r.irreversible += d.nonident_count;
    encoder_state<Source>(st, d, owed, c.put(owed.b, owed.n));
    c.commit(inptr, outptr);
    return r;
}

// The end of the text: owed bytes, the waiting base character and the return
// to ASCII, each unit owed in turn, so that any room makes progress.
template <class Source>
int encode_finish(bridge_state &st, unsigned char **outptr, const unsigned char *outend) {
    io c(nullptr, nullptr, *outptr, outend);
    int status = __GCONV_OK;
    while (status == __GCONV_OK) {
        if (!pay_owed(st, c)) {
            status = __GCONV_FULL_OUTPUT;
            break;
        }
        icv_descriptor d;
        encoder_descriptor<Source>(&d, st, false);
        owed_bytes owed = {{}, 0};
        qeb::enc_cursors u = {nullptr, 0, reinterpret_cast<char *>(owed.b), sizeof owed.b};
        const bool ok = d.pending_base != 0
                            ? qeb::encoder<Source>::flush_pending(&u, &d) != qeb::encoder<Source>::UNIT_FAILED
                            : qeb::enc_designate(&u, &d, ICV_DESIGNATION_ASCII);
        if (!ok) {
            status = __GCONV_FULL_OUTPUT;  // longer than any unit of the bridge's
            break;
        }
        owed.n = sizeof owed.b - u.outleft;
        if (owed.n == 0) break;
        encoder_state<Source>(st, d, owed);
    }
    *outptr = reinterpret_cast<unsigned char *>(c.out);
    return status;
}

/* ---- The step's kind ---- */

round_result convert(step_kind kind, bridge_state &st, const unsigned char **inptr,
                     const unsigned char *inend, unsigned char **outptr, const unsigned char *outend,
                     int flags) {
    const bool ignore = (flags & __GCONV_IGNORE_ERRORS) != 0;
    switch (kind) {
    case DECODE_UCS4:
        return decode_round<qeb::ucs4_target, qeb::ucs4_runs>(st, inptr, inend, outptr, outend, ignore, 0);
    case DECODE_UTF8:
        return decode_round<qeb::utf8_target, utf8_runs>(st, inptr, inend, outptr, outend, ignore, 0);
    case DECODE_UTF16:
        return utf16_round(st, inptr, inend, outptr, outend, ignore);
    case DECODE_UTF16LE:
        return decode_round<qeb::utf16_target, utf16_runs>(st, inptr, inend, outptr, outend, ignore, 1);
    case ENCODE_UCS4:
        return encode_round<qeb::ucs4_source, qeb::ucs4_encoder_runs>(st, inptr, inend, outptr, outend, flags);
    case ENCODE_UTF8:
        break;
    }
    return encode_round<qeb::utf8_source, qeb::utf8_encoder_runs<qeb::ENC_KERNEL_AT_LOAD>>(st, inptr, inend, outptr,
                                                                                        outend, flags);
}

// Writes what returns the output to the initial state: __GCONV_OK, or
// __GCONV_FULL_OUTPUT with what was written (an encoder's part of it; a
// decoder's nothing) and the rest kept in the state.
int finish(step_kind kind, bridge_state &st, unsigned char **outptr, const unsigned char *outend) {
    if (kind == ENCODE_UCS4) return encode_finish<qeb::ucs4_source>(st, outptr, outend);
    if (kind == ENCODE_UTF8) return encode_finish<qeb::utf8_source>(st, outptr, outend);
    if (st.pending == 0) return __GCONV_OK;
    icv_descriptor d;
    char *out = reinterpret_cast<char *>(*outptr);
    size_t outleft = static_cast<size_t>(outend - *outptr);
    int64_t rc;
    if (kind == DECODE_UCS4) {
        decoder_descriptor<qeb::ucs4_target>(&d, st, 0);
        rc = qeb::ucs4_target::write(st.pending, &out, &outleft, &d);
    } else if (kind == DECODE_UTF8) {
        decoder_descriptor<qeb::utf8_target>(&d, st, 0);
        rc = qeb::utf8_target::write(st.pending, &out, &outleft, &d);
    } else {
        decoder_descriptor<qeb::utf16_target>(&d, st, kind == DECODE_UTF16 ? HOST_BYTE_ORDER : 1);
        rc = qeb::utf16_target::write(st.pending, &out, &outleft, &d);
    }
    if (rc == -1) return __GCONV_FULL_OUTPUT;
    *outptr = reinterpret_cast<unsigned char *>(out);
    return __GCONV_OK;
}

/* ---- The gconv protocol ---- */

// Hands out..end to the next step; returns its status and where it stopped.
inline int pass_down(__gconv_fct fct, struct __gconv_step *step, struct __gconv_step_data *data,
                     const unsigned char *end, const unsigned char **stopped, size_t *irreversible,
                     int consume_incomplete) {
    *stopped = data->__outbuf;
    return fct(step + 1, data + 1, stopped, end, nullptr, irreversible, 0, consume_incomplete);
}

int flush(step_kind kind, struct __gconv_step *step, struct __gconv_step_data *data, __gconv_fct fct,
          unsigned char **outbufstart, size_t *irreversible, int do_flush, int consume_incomplete) {
    const bool last = (data->__flags & __GCONV_IS_LAST) != 0;
    if (do_flush == 1) {
        bridge_state st = load_state(data->__statep);
        unsigned char *const out = outbufstart != nullptr ? *outbufstart : data->__outbuf;
        unsigned char *end = out;
        const int status = finish(kind, st, &end, data->__outbufend);
        if (end != out) {
            if (outbufstart != nullptr) {
                *outbufstart = end;
            } else if (last) {
                data->__outbuf = end;
            } else {
                const unsigned char *stopped;
                const int next_status =
                    pass_down(fct, step, data, end, &stopped, irreversible, consume_incomplete);
                if (stopped != end) return next_status;  // not taken: it stays due
            }
        }
        if (status != __GCONV_OK) {
            store_state(data->__statep, st);  // E2BIG: the rest waits
            return status;
        }
    }
    memset(data->__statep, 0, sizeof *data->__statep);
    data->__invocation_counter = 0;
    if (last || outbufstart != nullptr) return __GCONV_OK;
    return fct(step + 1, data + 1, nullptr, nullptr, nullptr, irreversible, do_flush, consume_incomplete);
}

}  // namespace

/* The family's dispositions reach a target through the hooks. Inside the
 * bridge only the encoders' dispositions can reach one (the replacement under
 * //TRANSLIT). */
extern "C" const icv_target_hooks qeb_target_hooks = {qeb::enc_replace_hex, qeb::enc_replace_invalid};

QEB_GCONV_EXPORT int gconv_init(struct __gconv_step *step) {
    if (step->__from_name == nullptr || step->__to_name == nullptr) return __GCONV_NOCONV;
    for (const step_spec &s : STEPS) {
        if (strcmp(step->__from_name, s.from) != 0 || strcmp(step->__to_name, s.to) != 0) continue;
        step->__min_needed_from = s.min_from;
        step->__max_needed_from = s.max_from;
        step->__min_needed_to = s.min_to;
        step->__max_needed_to = s.max_to;
        step->__stateful = 1;
        step->__btowc_fct = nullptr;
        // Shared by every descriptor of the path: only the step's constant kind.
        step->__data = const_cast<step_spec *>(&s);
        return __GCONV_OK;
    }
    return __GCONV_NOCONV;
}

QEB_GCONV_EXPORT void gconv_end(struct __gconv_step *) {}

QEB_GCONV_EXPORT int gconv(struct __gconv_step *step, struct __gconv_step_data *data,
                           const unsigned char **inptrp, const unsigned char *inend,
                           unsigned char **outbufstart, size_t *irreversible, int do_flush,
                           int consume_incomplete) {
    const step_kind kind = static_cast<const step_spec *>(step->__data)->kind;
    const bool last = (data->__flags & __GCONV_IS_LAST) != 0;
    const bool ignore = (data->__flags & __GCONV_IGNORE_ERRORS) != 0;
    __gconv_fct fct = nullptr;
    if (!last && outbufstart == nullptr) {
        fct = qeb_gconv::next_function(step);
        if (fct == nullptr)
            return __GCONV_ILLEGAL_INPUT;  // unknown pointer scheme: refuse, never guess
    }
    size_t dummy_count = 0;
    if (irreversible == nullptr) irreversible = &dummy_count;
    if (do_flush)
        return flush(kind, step, data, fct, outbufstart, irreversible, do_flush, consume_incomplete);

    bridge_state st = load_state(data->__statep);
    bool skipped = false;
    int status;
    for (;;) {
        unsigned char *const start = outbufstart != nullptr ? *outbufstart : data->__outbuf;
        unsigned char *out = start;
        const unsigned char *const round_in = *inptrp;
        const bridge_state round_state = st;
        unsigned char *end = data->__outbufend;
        if (!last && outbufstart == nullptr && static_cast<size_t>(end - start) > ROUND_BYTES)
            end = start + ROUND_BYTES;
        round_result r = convert(kind, st, inptrp, inend, &out, end, data->__flags);
        status = r.status;
        skipped = skipped || r.skipped;
        if (outbufstart != nullptr || last) {
            if (outbufstart != nullptr)
                *outbufstart = out;
            else
                data->__outbuf = out;
            *irreversible += r.irreversible;
            break;
        }
        if (out == start) {
            *irreversible += r.irreversible;
            break;
        }
        const unsigned char *stopped;
        const int next_status =
            pass_down(fct, step, data, out, &stopped, irreversible, consume_incomplete);
        if (stopped != out) {
            // The next step took only part of the round: convert the round
            // again, stopping exactly where it stopped.
            st = round_state;
            *inptrp = round_in;
            unsigned char *again = start;
            r = convert(kind, st, inptrp, inend, &again, stopped, data->__flags);
            *irreversible += r.irreversible;
            status = next_status == __GCONV_EMPTY_INPUT || next_status == __GCONV_OK
                         ? __GCONV_FULL_OUTPUT
                         : next_status;
            break;
        }
        *irreversible += r.irreversible;
        if (next_status == __GCONV_ILLEGAL_INPUT && ignore) {
            skipped = true;  // it skipped something and took everything: go on
        } else if (next_status != __GCONV_EMPTY_INPUT && next_status != __GCONV_OK) {
            status = next_status;
            break;
        }
        if (status != __GCONV_FULL_OUTPUT) break;
        // Our buffer was full and the next step took all of it: next round.
    }
    store_state(data->__statep, st);
    ++data->__invocation_counter;
    if (status == __GCONV_EMPTY_INPUT && skipped) status = __GCONV_ILLEGAL_INPUT;
    return status;
}
