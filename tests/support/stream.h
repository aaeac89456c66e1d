// SPDX-License-Identifier: MIT
// Conversion calls for the test suites, through any module of the family: one
// call with exactly n bytes of output room; the one driver that feeds a text
// through the EINVAL/E2BIG protocol at any input split and output room, the
// encoders' end call included; and the one-call reference (one call with room
// for anything, then the end call). Input ends at an inaccessible page, output
// ends at one with sentinels in front, and every call passes the checks of
// call.h. No test framework.
#ifndef QEB_SUPPORT_STREAM_H
#define QEB_SUPPORT_STREAM_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"
#include "call.h"

namespace qeb_test {

struct call_result {
    size_t rc = ICV_FAILED;
    int err = 0;
    size_t consumed = 0;
    bytes out;                      // committed output only
    const char *problem = nullptr;  // the first per-call check that failed, or nullptr
    bool ok() const { return problem == nullptr; }
};

inline call_result result_of(const call_record &rec, size_t room) {
    call_result r;
    r.rc = rec.rc;
    r.err = rec.err;
    r.consumed = rec.consumed();
    r.out = rec.output();
    r.problem = check_call(rec);
    if (!r.problem && rec.outleft0 != room) r.problem = "output area smaller than the room asked for";
    return r;
}

// One call on cd: `in` placed at the end of `input`, `room` bytes of room at the end of `output`.
inline call_result call_in(const module &m, qeb_iconv_fn fn, const guarded_area &input, const guarded_area &output,
                           icv_descriptor *cd, const bytes &in, size_t room) {
    return result_of(call_on_text(m.kind, fn, cd, input, in, output, room), room);
}

inline call_result end_call_in(const module &m, qeb_iconv_fn fn, const guarded_area &output, icv_descriptor *cd,
                               size_t room) {
    output_window w;
    w.place(output, room);
    return result_of(guarded_end_call(m.kind, fn, cd, w), room);
}

inline call_result unmapped() {
    call_result r;
    r.problem = "cannot map guarded buffers";
    return r;
}

// One conversion call on cd with exactly `room` bytes of room, through fn (the
// module's _icv_iconv unless given).
inline call_result call_once(const module &m, icv_descriptor *cd, const bytes &in, size_t room,
                             qeb_iconv_fn fn = nullptr) {
    const guarded_area input(in.size(), READ_ONLY_INPUT), output(room + output_window::SENTINEL);
    if (!input.ready() || !output.ready()) return unmapped();
    return call_in(m, fn ? fn : m.iconv, input, output, cd, in, room);
}

// The end call (cd, NULL, NULL, &out, &outleft) with exactly `room` bytes of room.
inline call_result end_once(const module &m, icv_descriptor *cd, size_t room, qeb_iconv_fn fn = nullptr) {
    const guarded_area output(room + output_window::SENTINEL);
    if (!output.ready()) return unmapped();
    return end_call_in(m, fn ? fn : m.iconv, output, cd, room);
}

// How a text is handed over: the first `split` bytes first; the rest once they
// are used up or EINVAL is seen, all at once, or `piece` bytes at a time when
// piece is not 0. Each call gets `room` bytes, doubled while calls make no
// progress. The end call comes once all input is converted (encoders, unless
// told otherwise). Stops at EILSEQ unless skip_illegal, which goes on after the
// offending byte as a caller may.
struct stream_plan {
    size_t split = SIZE_MAX;
    size_t room = 4096;
    size_t piece = 0;
    int end_call = -1;  // -1: the module's direction decides
    bool skip_illegal = false;
};

struct stream_result {
    bytes out;
    size_t rc = 0;   // last successful result, or ICV_FAILED
    int err = 0;     // errno of a final failure (EILSEQ, or EINVAL at the very end)
    size_t consumed = 0;
    uint64_t count = 0;
    bool guards_ok = true;  // every call passed the per-call checks
    std::string problem;    // the first one that failed, with the call's number
    int calls = 0;
    int einval_waits = 0;  // EINVAL answered with the rest of the input
    int e2big_waits = 0;   // E2BIG answered with more room
    int skipped = 0;       // bytes skipped after EILSEQ
    icv_descriptor end{};  // the descriptor's fields after the last call
    std::vector<size_t> results;  // every call's result, 0x100000 + errno for a failure
};

const size_t STREAM_MAX_ROOM = 4096;

inline stream_result stream_on(const module &m, icv_descriptor *cd, const bytes &in, const stream_plan &p,
                               qeb_iconv_fn fn = nullptr) {
    if (!fn) fn = m.iconv;
    stream_result s;
    const guarded_area input(in.size(), READ_ONLY_INPUT),
        output(std::max<size_t>(p.room, STREAM_MAX_ROOM) + output_window::SENTINEL);
    if (!input.ready() || !output.ready()) {
        s.guards_ok = false;
        s.problem = "cannot map guarded buffers";
        s.rc = ICV_FAILED;
        return s;
    }
    const bool end_call = p.end_call < 0 ? m.kind.dir == ENCODER : p.end_call != 0;
    size_t pos = 0;  // first unconsumed byte
    size_t avail = std::min(p.split, in.size());
    size_t room = p.room;
    bool ending = false;
    const auto more_input = [&] {
        avail = p.piece == 0 || in.size() - avail <= p.piece ? in.size() : avail + p.piece;
    };
    while (s.calls < 100000) {
        if (!ending && avail == in.size() && pos == in.size() && s.calls > 0) {
            if (!end_call) break;
            ending = true;
            room = p.room;
        }
        const call_result r = ending ? end_call_in(m, fn, output, cd, room)
                                     : call_in(m, fn, input, output, cd, in.substr(pos, avail - pos), room);
        ++s.calls;
        s.results.push_back(r.rc == ICV_FAILED ? 0x100000u + static_cast<size_t>(r.err) : r.rc);
        if (r.problem && s.guards_ok) {
            s.guards_ok = false;
            s.problem = std::string(r.problem) + (ending ? " (end call " : " (call ") + std::to_string(s.calls) + ")";
        }
        s.out += r.out;
        pos += r.consumed;
        const bool progress = r.consumed != 0 || !r.out.empty();
        if (r.rc != ICV_FAILED) {
            if (ending) break;
            s.rc = r.rc;
            room = p.room;
            if (avail == in.size() && pos == in.size()) {
                if (!end_call) break;
                continue;
            }
            if (pos == avail) more_input();
            continue;
        }
        if (r.err == E2BIG) {
            ++s.e2big_waits;
            room = progress ? p.room : (room == 0 ? 1 : room * 2);
            if (room > STREAM_MAX_ROOM) {
                s.err = E2BIG;
                s.rc = ICV_FAILED;
                break;
            }
            continue;
        }
        if (r.err == EINVAL && avail < in.size()) {
            ++s.einval_waits;
            more_input();
            room = p.room;
            continue;
        }
        if (r.err == EILSEQ && p.skip_illegal && !ending) {
            ++s.skipped;
            ++pos;
            room = p.room;
            continue;
        }
        s.rc = ICV_FAILED;
        s.err = r.err;
        break;
    }
    if (s.calls >= 100000) {
        s.guards_ok = false;
        s.problem = "100000 calls without an end";
    }
    s.consumed = pos;
    s.count = cd->nonident_count;
    s.end = *cd;
    s.end.esc_history = nullptr;
    return s;
}

// The same on a fresh descriptor of the module, opened with `behavior`.
inline stream_result stream(const module &m, const bytes &in, int32_t behavior, const stream_plan &p,
                            qeb_iconv_fn fn = nullptr) {
    icv_descriptor *cd = m.ok() ? m.open(behavior) : nullptr;
    if (cd == nullptr) {
        stream_result s;
        s.guards_ok = false;
        s.problem = m.ok() ? "cannot open a descriptor" : m.error;
        s.rc = ICV_FAILED;
        return s;
    }
    stream_result s = stream_on(m, cd, in, p, fn);
    m.close(cd);
    return s;
}

inline stream_result stream(const module &m, const bytes &in, int32_t behavior, size_t split, size_t room,
                            qeb_iconv_fn fn = nullptr, size_t piece = 0) {
    stream_plan p;
    p.split = split;
    p.room = room;
    p.piece = piece;
    return stream(m, in, behavior, p, fn);
}

// The one-call reference: a fresh descriptor, one call with room for any
// output, then (encoders) the end call.
struct whole_result {
    bytes out;
    size_t rc = ICV_FAILED;  // the conversion call's
    int err = 0;             // its errno; E2BIG of the end call too
    size_t consumed = 0;
    uint64_t count = 0;
    icv_descriptor after{};  // after the conversion call
    std::string problem;     // a per-call check that failed, or why nothing ran
    bool ok() const { return problem.empty(); }
};

inline size_t ample_room(const module &m, size_t inlen) { return inlen * 16 + 2 * max_unit_output(m.kind); }

inline whole_result convert_whole(const module &m, const bytes &in, int32_t behavior, qeb_iconv_fn fn = nullptr,
                                  int end_call = -1) {
    whole_result w;
    icv_descriptor *cd = m.ok() ? m.open(behavior) : nullptr;
    if (cd == nullptr) {
        w.problem = m.ok() ? "cannot open a descriptor" : m.error;
        return w;
    }
    if (!fn) fn = m.iconv;
    const size_t room = ample_room(m, in.size());
    const guarded_area input(in.size(), READ_ONLY_INPUT), output(room + output_window::SENTINEL);
    if (!input.ready() || !output.ready()) {
        w.problem = "cannot map guarded buffers";
        m.close(cd);
        return w;
    }
    const call_record r = call_on_text(m.kind, fn, cd, input, in, output, room);
    w.rc = r.rc;
    w.err = r.err;
    w.consumed = r.consumed();
    w.out = r.output();
    w.after = r.after;
    w.after.esc_history = nullptr;
    if (const char *why = check_call(r)) w.problem = why;
    else if (r.failed() && r.err == E2BIG) w.problem = "the one call's room was too small";
    if (end_call < 0 ? m.kind.dir == ENCODER : end_call != 0) {
        const call_result e = end_call_in(m, fn, output, cd, room - r.written());
        w.out += e.out;
        if (e.problem && w.problem.empty()) w.problem = std::string(e.problem) + " (end call)";
        if (e.rc == ICV_FAILED && w.err == 0) w.err = e.err;
    }
    w.count = cd->nonident_count;
    m.close(cd);
    return w;
}

}  // namespace qeb_test

#endif
