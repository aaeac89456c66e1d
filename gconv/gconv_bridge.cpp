/*
 * External gconv module: the C library's iconv reaches the decoder through
 * this bridge as the step ISO-2022-JP-2004// -> INTERNAL (UCS-4, host order).
 *
 * Every call rebuilds an icv_descriptor on the stack from the 8-byte state
 * that glibc keeps per descriptor, runs _icv_iconv into a small UTF-16 stage
 * and widens the stage to UCS-4. The decoder and its tables are the module's
 * own object files; nothing here knows a character set.
 *
 * Per-descriptor state (data->__statep, all-zero = initial):
 *   word 0, bits 0-1: designation (0 ASCII, 1 plane 1, 3 plane 2)
 *   word 1:           second code point of a composed character whose first
 *                     code point has been delivered, or 0
 */
#include <errno.h>
#include <gconv.h>
#include <stdint.h>
#include <string.h>

#include "qeb_iconv_common.h"
#include "next_step.h"
#include "utf16.h"

#define QEB_GCONV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char CHARSET[] = "ISO-2022-JP-2004//";
const char INTERNAL_NAME[] = "INTERNAL";

// Room, in UTF-16 bytes, of one decoder call; a code point is 2 or 4 bytes there.
const size_t STAGE_BYTES = 4096;

// Code points handed to the next step at a time. When the final buffer is tiny
// the next step stops early and the round is converted again; a short round
// keeps that cost small, a long one saves nothing measurable.
const size_t ROUND_CODE_POINTS = 2048;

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

inline int32_t designation_of(const bridge_state &st) {
    const uint32_t d = st.word & 3;
    return d == 2 ? ICV_DESIGNATION_ASCII : static_cast<int32_t>(d);
}

inline void put_ucs4(unsigned char *&out, uint32_t cp) {
    memcpy(out, &cp, 4);
    out += 4;
}

inline uint32_t utf16_unit(const unsigned char *s) {
    return s[0] | static_cast<uint32_t>(s[1]) << 8;
}

// The stage holds whole code points: the decoder writes whole units only.
unsigned char *widen(const unsigned char *s, const unsigned char *end, unsigned char *out) {
    while (s < end) {
        uint32_t u = utf16_unit(s);
        s += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            const uint32_t lo = utf16_unit(s);
            s += 2;
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        }
        put_ucs4(out, u);
    }
    return out;
}

struct round_result {
    int status;  // __GCONV_EMPTY_INPUT, _FULL_OUTPUT, _ILLEGAL_INPUT, _INCOMPLETE_INPUT
    size_t irreversible;
    bool skipped;  // illegal input was skipped under __GCONV_IGNORE_ERRORS
};

/*
 * Converts from *inptr into out..outend, filling the output exactly: with k
 * code points of room it stops after exactly k code points when the input
 * has them, splitting a composed character if need be (its second code point
 * then waits in st.pending). That is what lets a re-run stop at any code-point
 * boundary the next step asks for.
 */
round_result convert(bridge_state &st, const unsigned char **inptr, const unsigned char *inend,
                     unsigned char **outptr, const unsigned char *outend, bool ignore) {
    round_result r = {__GCONV_EMPTY_INPUT, 0, false};
    unsigned char *out = *outptr;
    if (st.pending != 0) {
        if (outend - out < 4) {
            r.status = __GCONV_FULL_OUTPUT;
            return r;
        }
        put_ucs4(out, st.pending);
        st.pending = 0;
    }

    icv_descriptor d;
    memset(&d, 0, sizeof d);
    qeb::utf16_target::reset(&d);
    d.bom_written = 1;  // INTERNAL carries no byte-order mark
    d.designation = designation_of(st);

    const char *in = reinterpret_cast<const char *>(*inptr);
    size_t inleft = static_cast<size_t>(inend - *inptr);
    unsigned char stage[STAGE_BYTES];
    while (inleft != 0) {
        const size_t room = static_cast<size_t>(outend - out) / 4;
        if (room == 0) {
            r.status = __GCONV_FULL_OUTPUT;
            break;
        }
        // Two stage bytes per code point of room: whatever the decoder writes fits.
        char *sp = reinterpret_cast<char *>(stage);
        size_t sleft = room < STAGE_BYTES / 2 ? 2 * room : STAGE_BYTES;
        const size_t rc = _icv_iconv(&d, &in, &inleft, &sp, &sleft);
        const int err = rc == ICV_FAILED ? errno : 0;
        const unsigned char *staged = reinterpret_cast<unsigned char *>(sp);
        out = widen(stage, staged, out);
        if (err == 0) break;
        if (err == E2BIG) {
            if (staged != stage) continue;
            // One code point of room and a unit of four UTF-16 bytes: the
            // byte pair of a supplementary character, or of a composed one
            // that must be split. Only the pair is read, so that what follows
            // it (an escape sequence) stays unread.
            sp = reinterpret_cast<char *>(stage);
            sleft = 4;
            size_t pair_left = 2;
            _icv_iconv(&d, &in, &pair_left, &sp, &sleft);
            inleft -= 2 - pair_left;
            if (sp == reinterpret_cast<char *>(stage)) {
                r.status = __GCONV_FULL_OUTPUT;  // cannot happen: four bytes hold any unit
                break;
            }
            const uint32_t first = utf16_unit(stage);
            if (first >= 0xD800 && first <= 0xDBFF) {
                out = widen(stage, stage + 4, out);
            } else {
                put_ucs4(out, first);
                st.pending = utf16_unit(stage + 2);
            }
            continue;
        }
        if (err == EILSEQ) {
            if (!ignore) {
                r.status = __GCONV_ILLEGAL_INPUT;
                break;
            }
            // Skip the first byte of the illegal sequence, as the decoder's
            // discard disposition would, and count it like glibc's modules do.
            ++in;
            --inleft;
            ++r.irreversible;
            r.skipped = true;
            continue;
        }
        r.status = __GCONV_INCOMPLETE_INPUT;  // EINVAL: input ends inside a sequence
        break;
    }
    if (st.pending != 0) r.status = __GCONV_FULL_OUTPUT;
    st.word = static_cast<uint32_t>(d.designation);
    r.irreversible += d.nonident_count;
    *inptr = reinterpret_cast<const unsigned char *>(in);
    *outptr = out;
    return r;
}

// Hands out..end to the next step; returns its status and where it stopped.
inline int pass_down(__gconv_fct fct, struct __gconv_step *step, struct __gconv_step_data *data,
                     const unsigned char *end, const unsigned char **stopped, size_t *irreversible,
                     int consume_incomplete) {
    *stopped = data->__outbuf;
    return fct(step + 1, data + 1, stopped, end, nullptr, irreversible, 0, consume_incomplete);
}

int flush(struct __gconv_step *step, struct __gconv_step_data *data, __gconv_fct fct,
          unsigned char **outbufstart, size_t *irreversible, int do_flush, int consume_incomplete) {
    const bool last = (data->__flags & __GCONV_IS_LAST) != 0;
    bridge_state st = load_state(data->__statep);
    // Emitting the waiting second code point is what returns the state to initial.
    if (do_flush == 1 && st.pending != 0) {
        unsigned char *out = outbufstart != nullptr ? *outbufstart : data->__outbuf;
        if (data->__outbufend - out < 4) return __GCONV_FULL_OUTPUT;
        unsigned char *end = out;
        put_ucs4(end, st.pending);
        if (outbufstart != nullptr) {
            *outbufstart = end;
        } else if (last) {
            data->__outbuf = end;
        } else {
            const unsigned char *stopped;
            const int status =
                pass_down(fct, step, data, end, &stopped, irreversible, consume_incomplete);
            if (stopped != end) return status;  // not taken: it stays pending
        }
    }
    memset(data->__statep, 0, sizeof *data->__statep);
    data->__invocation_counter = 0;
    if (last || outbufstart != nullptr) return __GCONV_OK;
    return fct(step + 1, data + 1, nullptr, nullptr, nullptr, irreversible, do_flush,
               consume_incomplete);
}

}  // namespace

QEB_GCONV_EXPORT int gconv_init(struct __gconv_step *step) {
    if (step->__from_name == nullptr || step->__to_name == nullptr ||
        strcmp(step->__from_name, CHARSET) != 0 || strcmp(step->__to_name, INTERNAL_NAME) != 0)
        return __GCONV_NOCONV;  // the reverse direction is registered only so the name resolves
    step->__min_needed_from = 1;
    step->__max_needed_from = 4;  // the longest escape sequence
    step->__min_needed_to = 4;
    step->__max_needed_to = 8;  // a composed character is two code points
    step->__stateful = 1;
    step->__btowc_fct = nullptr;
    step->__data = nullptr;
    return __GCONV_OK;
}

QEB_GCONV_EXPORT void gconv_end(struct __gconv_step *) {}

QEB_GCONV_EXPORT int gconv(struct __gconv_step *step, struct __gconv_step_data *data,
                           const unsigned char **inptrp, const unsigned char *inend,
                           unsigned char **outbufstart, size_t *irreversible, int do_flush,
                           int consume_incomplete) {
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
        return flush(step, data, fct, outbufstart, irreversible, do_flush, consume_incomplete);

    bridge_state st = load_state(data->__statep);
    bool skipped = false;
    int status;
    for (;;) {
        unsigned char *const start = outbufstart != nullptr ? *outbufstart : data->__outbuf;
        unsigned char *out = start;
        const unsigned char *const round_in = *inptrp;
        const bridge_state round_state = st;
        unsigned char *end = data->__outbufend;
        if (!last && outbufstart == nullptr &&
            static_cast<size_t>(end - start) / 4 > ROUND_CODE_POINTS)
            end = start + 4 * ROUND_CODE_POINTS;
        round_result r = convert(st, inptrp, inend, &out, end, ignore);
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
            // again, stopping exactly at the code point where it stopped.
            const size_t taken = static_cast<size_t>(stopped - start) / 4 * 4;
            st = round_state;
            *inptrp = round_in;
            unsigned char *again = start;
            r = convert(st, inptrp, inend, &again, start + taken, ignore);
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
