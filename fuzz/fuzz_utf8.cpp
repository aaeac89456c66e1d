// SPDX-License-Identifier: MIT
// The UTF-8 module: its loop with the runs (the CPU's choice, or SSE2) against
// its reference loop, call for call through a stream of chunks and output
// rooms chosen by the fuzz input, each call's input ending at a read-only
// area's guard page and its output at a PROT_NONE page with sentinels in
// front; then one call of the whole text against the UTF-16 module's output
// transcoded to UTF-8 (without restoration, which writes raw bytes into both).
//
// Input layout: behaviour (3 bytes, little-endian; bit 23 pins the runs to
// SSE2), k (1 byte, low 5 bits), k pairs (chunk, room) used in turn, then the
// text. The UTF-8 module's code is a shared library of its own, built with the
// same instrumentation, since it defines the entry points the UTF-16 code linked
// here defines; the harness loads it as it loads every module.
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "support/unicode.h"

using namespace qeb_fuzz;

namespace {

// The UTF-8 decoder's code with its reference loop and pinned runs.
const module &utf8_decoder() {
    static const module m = load_module(QEB_FUZZ_UTF8_LIBRARY, {DECODER, UTF8}, true);
    return loaded_or_die(m);
}

// The CPU's best runs, or the SSE2 runs (the first listed).
qeb_iconv_fn runs_of(bool first) {
    const module &m = utf8_decoder();
    return first ? m.runs[0].convert : runs_variant(m, m.run_count - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const module &u = utf8_decoder();
    const qeb_iconv_fn fast_fn = runs_of((data[2] & 0x80) != 0);
    const int32_t behavior = data[0] | data[1] << 8 | (data[2] & 0x01) << 16;
    const size_t k = data[3] & 0x1F;
    if (size < 4 + 2 * k) return 0;
    const uint8_t *plan = data + 4;
    const unsigned char *text = data + 4 + 2 * k;
    const size_t len = size - 4 - 2 * k;
    if (len > MAX_TEXT) return 0;
    static const uint8_t whole[2] = {255, 0xFF};
    if (k == 0) plan = whole;
    const size_t steps = k ? k : 1;

    areas &a = shared_areas();
    icv_descriptor *fast = open_or_die(u, behavior);
    icv_descriptor *ref = open_or_die(u, behavior);
    size_t pos = 0, boost = 1;
    for (size_t step = 0; pos < len; ++step) {
        if (step > 16 * len + 64) fail("stream makes no progress", behavior);
        const uint8_t chunk_code = plan[2 * (step % steps)];
        size_t chunk = chunk_code == 255 ? len - pos : ((chunk_code & 0x7F) ? (chunk_code & 0x7F) : 1) * boost;
        if (chunk > len - pos) chunk = len - pos;
        const size_t room_code = room_from(plan[2 * (step % steps) + 1]);
        const size_t room = boost == 1 ? room_code : (room_code ? room_code : 1) * boost;
        const unsigned char *in = place_input(text + pos, chunk, (chunk_code & 0x80) != 0);
        const call_record f = twin_checked(u, fast, ref, in, chunk, room, nullptr, fast_fn);
        const bool input_ends = pos + chunk >= len;
        pos += f.consumed();
        if (f.failed() && f.err == EILSEQ) break;
        // No progress: more input (EINVAL) or more room (E2BIG) next time.
        boost = f.consumed() == 0 && f.written() == 0 ? (boost < 4096 ? boost * 2 : boost) : 1;
        if (f.failed() && f.err == EINVAL && input_ends) break;
    }
    u.close(fast);
    u.close(ref);

    if (behavior & ICV_RESTORE_MASK) return 0;
    // One call of the whole text: the UTF-16 module's output, transcoded.
    icv_descriptor *c8 = open_or_die(u, behavior);
    icv_descriptor *c16 = open_or_die(behavior);
    const unsigned char *in = place_input(text, len, false);
    output_window w8, w16;
    w8.place(a.out_fast, len * MAX_UNIT_OUTPUT + 2);
    w16.place(a.out_ref, len * MAX_UNIT_OUTPUT + 2);
    const call_record r8 = guarded_call(u.kind, u.iconv, c8, in, len, w8);
    const call_record r16 = guarded_call(linked_decoder().kind, _icv_iconv, c16, in, len, w16);
    u.close(c8);
    _icv_close(c16);
    require(check_call(r8), behavior, r8);
    require(check_call(r16), behavior, r16);
    const std::string u16 = after_mark(r16.output());
    if (const char *why = check_utf16(u16)) fail(why, behavior, "(the UTF-16 module's output)");
    if (const char *why = check_utf8(r8.output())) fail(why, behavior);
    if (r8.rc != r16.rc || r8.err != r16.err || r8.consumed() != r16.consumed())
        fail("result, errno or input used differ from the UTF-16 module", behavior);
    if (utf8(from_utf16le(u16)) != r8.output()) fail("output differs from the UTF-16 module's, transcoded", behavior);
    return 0;
}
