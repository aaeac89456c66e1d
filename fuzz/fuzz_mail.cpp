// SPDX-License-Identifier: MIT
// The mail decoders (ISO-2022-JP to UTF-16 and to UTF-8), each an instrumented
// build loaded by file name: any behaviour word, the input fed in pieces with
// small output rooms through the EINVAL/E2BIG protocol, against one roomy
// call. Output, failure, errno, input consumed, every count and the
// designation must agree, and both decoders must write the same code points
// (without restoration, whose bytes are no code points).
// Left out of the cut comparison, as in fuzz_cuts: runs where a call's end cut
// a notation to be restored, or a truncation was replaced at a call's end.
//
// Input layout:
//   0..2            behaviour word (low 17 bits)
//   3               k: number of cut records (low 5 bits)
//   4 .. 4+2k       cut records: length of the next piece, output room of its calls
//   then            the text
#include <errno.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "family/qeb_iconv_common.h"
#include "support/stream.h"
#include "support/unicode.h"

#ifndef QEB_FUZZ_MODULE_DIR
#error "QEB_FUZZ_MODULE_DIR names the directory of the instrumented modules"
#endif

namespace {

using namespace qeb_test;

const size_t MAX_TEXT = 2048;
const size_t MAX_ROOM = 4096;

[[noreturn]] void fail(const char *what, const module &m, int32_t behavior, const std::string &detail = "") {
    std::fprintf(stderr, "INVARIANT VIOLATED: %s (%s, behaviour 0x%05X)%s%s\n", what, m.name.c_str(),
                 static_cast<unsigned>(behavior), detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

std::string where_different(const text &a, const text &b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    char line[96];
    std::snprintf(line, sizeof line, "code point %zu: U+%04X and U+%04X (of %zu and %zu)", i,
                  i < a.size() ? static_cast<unsigned>(a[i]) : 0u, i < b.size() ? static_cast<unsigned>(b[i]) : 0u,
                  a.size(), b.size());
    return line;
}

module instrumented(const char *file) {
    module_kind k;
    if (!kind_of_file(file, &k)) std::abort();
    module m = load_module(std::string(QEB_FUZZ_MODULE_DIR) + "/" + file, k);
    if (!m.ok()) {
        std::fprintf(stderr, "%s\n", m.error.c_str());
        std::abort();
    }
    return m;
}

const module &utf16_decoder() {
    static const module m = instrumented("ISO-2022-JP_TO_UTF-16.so");
    return m;
}
const module &utf8_decoder() {
    static const module m = instrumented("ISO-2022-JP_TO_UTF-8.so");
    return m;
}

struct run_result {
    bytes out;
    bool failed = false;
    int err = 0;
    size_t consumed = 0;
    icv_descriptor end{};
    bool by_design_different = false;
};

run_result one_shot(const module &m, int32_t behavior, const bytes &text) {
    const whole_result w = convert_whole(m, text, behavior);
    if (!w.ok()) fail("the one call", m, behavior, w.problem);
    run_result r;
    r.out = w.out;
    r.failed = w.rc == ICV_FAILED;
    r.err = r.failed ? w.err : 0;
    r.consumed = w.consumed;
    r.end = w.after;
    return r;
}

bool restore_notation_cut(int32_t behavior, const bytes &text, size_t end) {
    if (!(behavior & ICV_RESTORE_MASK)) return false;
    for (size_t i = end > 5 ? end - 5 : 0; i < end; ++i)
        if (text[i] == 'I' || text[i] == 'N') return true;
    return false;
}

run_result in_pieces(const module &m, int32_t behavior, const bytes &text, const uint8_t *plan, size_t k) {
    run_result r;
    icv_descriptor *cd = m.open(behavior);
    if (cd == nullptr) fail("cannot open a descriptor", m, behavior);
    const guarded_area input(text.size(), READ_ONLY_INPUT), output(MAX_ROOM + output_window::SENTINEL);
    if (!input.ready() || !output.ready()) fail("cannot map guarded buffers", m, behavior);
    const size_t len = text.size();
    size_t pos = 0, avail = 0, step = 0, room = 0;
    const auto next_piece = [&] {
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
    for (int calls = 0;; ++calls) {
        if (calls > 100000) fail("no progress", m, behavior);
        const uint64_t truncated_before = cd->truncated_replaced;
        const call_result c = call_in(m, m.iconv, input, output, cd, text.substr(pos, avail - pos), room);
        if (!c.ok()) fail("a call in pieces", m, behavior, c.problem);
        r.out += c.out;
        pos += c.consumed;
        const bool final_piece = avail == len;
        if (!final_piece && cd->truncated_replaced != truncated_before) r.by_design_different = true;
        if (!final_piece && restore_notation_cut(behavior, text, avail)) r.by_design_different = true;
        if (c.rc != ICV_FAILED) {
            if (final_piece && pos == len) break;
            if (pos == avail) next_piece();
            continue;
        }
        if (c.err == E2BIG) {
            // A unit larger than the room gets more for its next call only.
            if (c.consumed == 0 && c.out.empty()) {
                room = room ? 2 * room : 1;
                if (room > MAX_ROOM) fail("E2BIG with room for any unit", m, behavior);
            }
            continue;
        }
        if (c.err == EINVAL && !final_piece) {
            next_piece();
            continue;
        }
        r.failed = true;
        r.err = c.err;
        break;
    }
    r.consumed = pos;
    r.end = *cd;
    m.close(cd);
    return r;
}

bool same_counts(const icv_descriptor &a, const icv_descriptor &b) {
    return a.nonident_count == b.nonident_count && a.illegal_discarded == b.illegal_discarded &&
           a.illegal_replaced == b.illegal_replaced && a.illegal_hex == b.illegal_hex &&
           a.truncated_replaced == b.truncated_replaced && a.nonident_replaced == b.nonident_replaced &&
           a.nonident_discarded == b.nonident_discarded && a.nonident_hex == b.nonident_hex &&
           a.designation == b.designation;
}

void compare(const module &m, int32_t behavior, const run_result &whole, const run_result &pieces) {
    if (pieces.by_design_different) return;
    if (pieces.failed != whole.failed) fail("one way failed, the other did not", m, behavior);
    if (pieces.err != whole.err) fail("different errno", m, behavior);
    if (pieces.consumed != whole.consumed) fail("different input consumed", m, behavior);
    if (pieces.out != whole.out) fail("different output", m, behavior);
    if (!same_counts(pieces.end, whole.end)) fail("different counts or designation", m, behavior);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const int32_t behavior = static_cast<int32_t>((data[0] | data[1] << 8 | data[2] << 16) & 0x1FFFF);
    const size_t k = data[3] & 0x1F;
    if (size < 4 + 2 * k) return 0;
    const uint8_t *plan = data + 4;
    const bytes in(reinterpret_cast<const char *>(data + 4 + 2 * k), size - 4 - 2 * k);
    if (in.empty() || in.size() > MAX_TEXT) return 0;

    const module &m16 = utf16_decoder(), &m8 = utf8_decoder();
    const run_result whole16 = one_shot(m16, behavior, in);
    const run_result whole8 = one_shot(m8, behavior, in);
    compare(m16, behavior, whole16, in_pieces(m16, behavior, in, plan, k));
    compare(m8, behavior, whole8, in_pieces(m8, behavior, in, plan, k));

    // The same reading written in two forms; restoration writes bytes, not code points.
    if (whole16.failed != whole8.failed || whole16.err != whole8.err || whole16.consumed != whole8.consumed)
        fail("the two decoders stop differently", m8, behavior);
    if (!same_counts(whole16.end, whole8.end)) fail("the two decoders count differently", m8, behavior);
    if (behavior & ICV_RESTORE_MASK) return 0;
    const text t16 = code_points(UTF16, after_mark(whole16.out)), t8 = code_points(UTF8, whole8.out);
    if (t16 != t8) fail("the two decoders write different code points", m8, behavior, where_different(t16, t8));
    return 0;
}
