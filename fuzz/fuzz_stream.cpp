// SPDX-License-Identifier: MIT
// Streaming conversion: the input text is fed in chunks with output room chosen
// by the fuzz input, through _icv_iconv and the reference loop side by side, each
// call's input ending (or starting) at an inaccessible page and its output ending
// at one. The stream is then compared with a one-shot conversion of the whole text
// where the behaviour word makes the output independent of the cuts.
//
// Input layout: behaviour (2 bytes, little-endian; bit 0x80, which no behaviour
// uses, stands for ICV_NONIDENT_FAIL; the top bit picks the build of the bulk
// runs: set, the first (SSE2); clear, the second (AVX2), or the first on a CPU
// without it), k (1 byte, low 5 bits), k pairs (chunk, room) used in turn, then
// the text. Chunk 255 means "the rest"; room codes are decoded by room_from().
// The top bit of the chunk byte puts that call's input at the start of the
// guarded area instead of its end.
#include <cstdint>
#include <string>

#include "fuzz_common.h"

using namespace qeb_fuzz;

namespace {

struct stream_end {
    std::string out;
    size_t consumed = 0;
    int err = 0;  // 0, EILSEQ or EINVAL
    uint64_t count = 0;
};

// The two exceptions by design (fuzz_cuts narrows them to the cuts that hit them).
bool cut_invariant(int32_t behavior) {
    return (behavior & (ICV_REPLACE_INVALID | ICV_RESTORE_MASK)) == 0;
}

stream_end one_shot(qeb_iconv_fn runs, int32_t behavior, const unsigned char *text, size_t len) {
    icv_descriptor *fast = open_or_die(behavior), *ref = open_or_die(behavior);
    const unsigned char *in = place_input(text, len, false);
    stream_end e;
    const call_record r = twin_checked(fast, ref, in, len, len * MAX_UNIT_OUTPUT + 2, &e.out, runs);
    if (r.failed() && r.err == E2BIG) require("one-shot output room too small", behavior, r);
    e.consumed = r.consumed();
    e.err = r.err;
    e.count = fast->nonident_count;
    _icv_close(fast);
    _icv_close(ref);
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const qeb_iconv_fn runs = runs_variant(data[1] & 0x80 ? 0 : 1);
    const int32_t low = data[0] | (data[1] & 0x7F) << 8;
    const int32_t behavior = low & 0x80 ? (low & ~0x80) | ICV_NONIDENT_FAIL : low;
    const size_t k = data[2] & 0x1F;
    if (size < 3 + 2 * k) return 0;
    const uint8_t *plan = data + 3;
    const unsigned char *text = data + 3 + 2 * k;
    const size_t len = size - 3 - 2 * k;
    if (len > MAX_TEXT) return 0;
    static const uint8_t whole[2] = {255, 0xFF};
    if (k == 0) plan = whole;
    const size_t steps = k ? k : 1;

    icv_descriptor *fast = open_or_die(behavior), *ref = open_or_die(behavior);
    stream_end s;
    size_t pos = 0, avail = 0, boost = 1, step = 0;
    bool need_input = false, need_room = false;
    size_t last_rc = 0;
    const size_t max_calls = 16 * len + 64;
    for (;;) {
        if (++step > max_calls) fail("stream makes no progress", behavior);
        const uint8_t chunk_code = plan[2 * ((step - 1) % steps)];
        size_t chunk = chunk_code == 255 ? len : (chunk_code & 0x7F);
        if (need_input && chunk == 0) chunk = 1;
        avail = avail + chunk < len ? avail + chunk : len;
        size_t room = room_from(plan[2 * ((step - 1) % steps) + 1]);
        if (need_room) {
            if (room < boost) room = boost;
            if (boost < 2 * MAX_UNIT_OUTPUT) boost *= 2;
        }
        const unsigned char *in = place_input(text + pos, avail - pos, chunk_code != 255 && (chunk_code & 0x80));
        const call_record f = twin_checked(fast, ref, in, avail - pos, room, &s.out, runs);
        pos += f.consumed();
        need_input = need_room = false;
        if (!f.failed()) {
            if (f.rc < last_rc) require("result decreased", behavior, f);
            last_rc = f.rc;
            if (pos == len) break;
            if (f.consumed() == 0) need_input = true;
            continue;
        }
        if (f.err == EILSEQ) {
            s.err = EILSEQ;
            break;
        }
        if (f.err == EINVAL) {
            if (avail == len) {
                s.err = EINVAL;
                break;
            }
            need_input = true;
            continue;
        }
        if (f.consumed() == 0) need_room = true;  // E2BIG
        else boost = 1;
    }
    s.consumed = pos;
    s.count = fast->nonident_count;
    _icv_close(fast);
    _icv_close(ref);

    if (!(behavior & ICV_RESTORE_MASK)) {
        if (const char *why = check_utf16(s.out)) fail(why, behavior);
        if (!s.out.empty() && s.out.compare(0, 2, "\xFF\xFE") != 0) fail("output does not begin with the mark", behavior);
        const size_t fffd = count_fffd(UTF16, s.out);
        if ((behavior & ICV_NONIDENT_MASK) ? fffd != 0 : fffd != s.count)
            fail("U+FFFD written does not match the non-identical count", behavior);
    }
    if (cut_invariant(behavior)) {
        const stream_end o = one_shot(runs, behavior, text, len);
        if (o.out != s.out) fail("chunked output differs from one-shot output", behavior);
        if (o.consumed != s.consumed || o.err != s.err || o.count != s.count)
            fail("chunked conversion ends differently from one-shot", behavior);
    }
    return 0;
}
