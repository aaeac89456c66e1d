// SPDX-License-Identifier: MIT
// Same result however the input is cut: any behaviour word, the input fed in
// pieces with small output rooms through the EINVAL/E2BIG protocol, against one
// roomy call. Output, failure, errno, input consumed and every count must agree,
// except where the design says they differ: a notation to be restored that a
// call's end cuts, and a truncation replaced at a call's end under the replace
// bit.
//
// Input layout:
//   0..2            behaviour word (low 17 bits)
//   3               k: number of cut records (low 5 bits)
//   4 .. 4+2k       cut records: length of the next piece, output room of its calls
//   then            the text
#include <cstdint>
#include <string>

#include "fuzz_common.h"

using namespace qeb_fuzz;

namespace {

struct run_result {
    std::string out;
    bool failed = false;
    int err = 0;
    size_t consumed = 0;
    icv_descriptor end{};
    bool by_design_different = false;
};

// One call, its input ending at a guard page and its output room of exactly
// `room` bytes ending at one, checked as every call is.
size_t call(icv_descriptor *cd, const unsigned char *in, size_t len, size_t room, std::string *out,
            size_t *consumed, int *err) {
    const unsigned char *ip = place_input(in, len, false);
    output_window w;
    w.place(shared_areas().out_fast, room);
    const call_record r = guarded_call(linked_decoder().kind, _icv_iconv, cd, ip, len, w);
    require(check_call(r), r.before.behavior, r);
    *err = r.err;
    *consumed = r.consumed();
    out->append(r.out0, r.written());
    return r.rc;
}

run_result one_shot(int32_t behavior, const unsigned char *text, size_t len) {
    run_result r;
    icv_descriptor *cd = open_or_die(behavior);
    // A byte of input starts at most one unit.
    const size_t rc = call(cd, text, len, len * MAX_UNIT_OUTPUT + 2, &r.out, &r.consumed, &r.err);
    r.failed = rc == ICV_FAILED;
    r.end = *cd;
    _icv_close(cd);
    return r;
}

bool restore_notation_cut(int32_t behavior, const unsigned char *text, size_t end) {
    if (!(behavior & ICV_RESTORE_MASK)) return false;
    for (size_t i = end > 5 ? end - 5 : 0; i < end; ++i)
        if (text[i] == 'I' || text[i] == 'N') return true;
    return false;
}

run_result in_pieces(int32_t behavior, const unsigned char *text, size_t len, const uint8_t *plan,
                     size_t k) {
    run_result r;
    icv_descriptor *cd = open_or_die(behavior);
    size_t pos = 0, avail = 0, step = 0, room = 0;
    auto next_piece = [&] {
        if (step < k) {
            avail += 1 + plan[2 * step] % 64;
            room = plan[2 * step + 1];
            ++step;
        } else {
            avail = len;
            room = 64;
        }
        if (avail > len) avail = len;
    };
    next_piece();
    for (int guard = 0;; ++guard) {
        if (guard > 100000) fail("no progress", behavior);
        const uint64_t truncated_before = cd->truncated_replaced;
        size_t consumed = 0;
        int err = 0;
        const size_t out_before = r.out.size();
        const size_t rc = call(cd, text + pos, avail - pos, room, &r.out, &consumed, &err);
        pos += consumed;
        const bool final_piece = avail == len;
        if (!final_piece && cd->truncated_replaced != truncated_before) r.by_design_different = true;
        if (rc != ICV_FAILED) {
            if (final_piece && pos == len) break;
            if (!final_piece && restore_notation_cut(behavior, text, avail)) r.by_design_different = true;
            if (pos == avail) next_piece();
            continue;
        }
        if (err == E2BIG) {
            // A unit larger than the room gets more for its next call only.
            if (consumed == 0 && r.out.size() == out_before) room = room ? 2 * room : 1;
            continue;
        }
        if (err == EINVAL && !final_piece) {
            if (restore_notation_cut(behavior, text, avail)) r.by_design_different = true;
            next_piece();
            continue;
        }
        if (!final_piece && restore_notation_cut(behavior, text, avail)) r.by_design_different = true;
        r.failed = true;
        r.err = err;
        break;
    }
    r.consumed = pos;
    r.end = *cd;
    _icv_close(cd);
    return r;
}

bool same_counts(const icv_descriptor &a, const icv_descriptor &b) {
    return a.nonident_count == b.nonident_count && a.illegal_discarded == b.illegal_discarded &&
           a.illegal_replaced == b.illegal_replaced && a.illegal_hex == b.illegal_hex &&
           a.truncated_replaced == b.truncated_replaced && a.nonident_replaced == b.nonident_replaced &&
           a.nonident_discarded == b.nonident_discarded && a.nonident_hex == b.nonident_hex &&
           a.designation == b.designation;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const int32_t behavior = static_cast<int32_t>((data[0] | data[1] << 8 | data[2] << 16) & 0x1FFFF);
    const size_t k = data[3] & 0x1F;
    if (size < 4 + 2 * k) return 0;
    const uint8_t *plan = data + 4;
    const unsigned char *text = data + 4 + 2 * k;
    const size_t len = size - 4 - 2 * k;
    if (len == 0 || len > MAX_TEXT) return 0;

    const run_result whole = one_shot(behavior, text, len);
    const run_result pieces = in_pieces(behavior, text, len, plan, k);
    if (pieces.by_design_different) return 0;
    if (pieces.failed != whole.failed) fail("one way failed, the other did not", behavior);
    if (pieces.err != whole.err) fail("different errno", behavior);
    if (pieces.consumed != whole.consumed) fail("different input consumed", behavior);
    if (pieces.out != whole.out) fail("different output", behavior);
    if (!same_counts(pieces.end, whole.end)) fail("different counts or designation", behavior);
    return 0;
}
