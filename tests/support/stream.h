// Conversion calls for the GoogleTest suites: one call with exactly n bytes of
// output room, and a driver that feeds a text through the EINVAL/E2BIG protocol
// at any input split and output size. Input ends at an inaccessible page, output
// ends at one, and every call passes the checks of call.h. No test framework.
#ifndef QEB_SUPPORT_STREAM_H
#define QEB_SUPPORT_STREAM_H

#include <algorithm>
#include <string>
#include <vector>

#include "bytes.h"
#include "call.h"

namespace qeb_test {

struct call_result {
    size_t rc;
    int err;
    size_t consumed;
    bytes out;            // committed output only
    const char *problem;  // the first per-call check that failed, or nullptr
};

// One call on cd: `in` placed at the end of `input`, `outsize` bytes of room at the end of `output`.
inline call_result call_in(const guarded_area &input, const guarded_area &output, icv_descriptor *cd,
                           const bytes &in, size_t outsize, qeb_iconv_fn fn) {
    const call_record rec = call_on_text(fn, cd, input, in, output, outsize);
    call_result r;
    r.rc = rec.rc;
    r.err = rec.err;
    r.consumed = rec.consumed();
    r.out.assign(rec.out0, rec.written());
    r.problem = check_call(rec);
    if (!r.problem && rec.outleft0 != outsize) r.problem = "output area smaller than the room asked for";
    return r;
}

// One conversion call on cd with exactly outsize bytes of room. *guards_ok tells
// whether the call passed every per-call check (buffers untouched outside the
// committed bytes, cursors, result, errno and descriptor invariants).
inline call_result call_once(icv_descriptor *cd, const bytes &in, size_t outsize, bool *guards_ok,
                             qeb_iconv_fn fn = _icv_iconv) {
    const guarded_area input(in.size()), output(outsize + output_window::SENTINEL);
    if (!input.ready() || !output.ready()) {
        if (guards_ok) *guards_ok = false;
        return {ICV_FAILED, 0, 0, "", "cannot map guarded buffers"};
    }
    call_result r = call_in(input, output, cd, in, outsize, fn);
    if (guards_ok) *guards_ok = r.problem == nullptr;
    return r;
}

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
    icv_descriptor end{};  // the descriptor's fields after the last call
    std::vector<size_t> results;  // every call's result, 0x100000 + errno for a failure
};

// Converts in on the open descriptor cd. The first `split` bytes arrive first;
// the rest follows once they are used up or EINVAL is seen, all at once, or
// `piece` bytes at a time when piece is not 0. Each call gets `outsize` bytes of
// room, doubled temporarily when a call makes no progress. Stops at EILSEQ, or
// at EINVAL once all input has arrived.
inline stream_result convert_stream_on(icv_descriptor *cd, const bytes &in, size_t split, size_t outsize,
                                       qeb_iconv_fn fn, size_t piece = 0) {
    stream_result s;
    const guarded_area input(in.size()), output(std::max<size_t>(outsize, 4096) + output_window::SENTINEL);
    if (!input.ready() || !output.ready()) {
        s.guards_ok = false;
        s.problem = "cannot map guarded buffers";
        s.rc = ICV_FAILED;
        return s;
    }
    size_t pos = 0;  // first unconsumed byte
    size_t avail = split < in.size() ? split : in.size();
    size_t room = outsize;
    const auto more_input = [&] { avail = piece == 0 || in.size() - avail <= piece ? in.size() : avail + piece; };
    for (;;) {
        call_result r = call_in(input, output, cd, in.substr(pos, avail - pos), room, fn);
        ++s.calls;
        s.results.push_back(r.rc == ICV_FAILED ? 0x100000u + static_cast<size_t>(r.err) : r.rc);
        if (r.problem && s.guards_ok) {
            s.guards_ok = false;
            s.problem = std::string(r.problem) + " (call " + std::to_string(s.calls) + ")";
        }
        s.out += r.out;
        pos += r.consumed;
        const bool progress = r.consumed != 0 || !r.out.empty();
        if (r.rc != ICV_FAILED) {
            s.rc = r.rc;
            if (avail == in.size() && pos == in.size()) break;
            if (pos == avail) more_input();
            continue;
        }
        if (r.err == E2BIG) {
            ++s.e2big_waits;
            room = progress ? outsize : (room == 0 ? 1 : room * 2);
            if (room > 4096) { s.err = E2BIG; s.rc = ICV_FAILED; break; }
            continue;
        }
        if (r.err == EINVAL && avail < in.size()) {
            ++s.einval_waits;
            more_input();
            room = outsize;
            continue;
        }
        s.rc = ICV_FAILED;
        s.err = r.err;
        break;
    }
    if (s.calls > 100000) {
        s.guards_ok = false;
        s.problem = "more than 100000 calls";
    }
    s.consumed = pos;
    s.count = cd->nonident_count;
    s.end = *cd;
    s.end.esc_history = nullptr;
    return s;
}

// The same on a fresh descriptor of the linked module, opened with `behavior`.
inline stream_result convert_stream(const bytes &in, int32_t behavior, size_t split, size_t outsize,
                                    qeb_iconv_fn fn = _icv_iconv, size_t piece = 0) {
    icv_descriptor *cd = static_cast<icv_descriptor *>(_icv_open_attr(behavior, nullptr));
    if (static_cast<void *>(cd) == ICV_FAILED_OPEN) {
        stream_result s;
        s.guards_ok = false;
        s.problem = "cannot open a descriptor";
        s.rc = ICV_FAILED;
        return s;
    }
    stream_result s = convert_stream_on(cd, in, split, outsize, fn, piece);
    _icv_close(cd);
    return s;
}

}  // namespace qeb_test

#endif
