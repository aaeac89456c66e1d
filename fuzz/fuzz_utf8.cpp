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
// here defines.
#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "fuzz_common.h"

using namespace qeb_fuzz;

namespace {

struct utf8_code {
    void *(*open_attr)(int32_t, void *) = nullptr;
    void (*close)(icv_descriptor *) = nullptr;
    qeb_iconv_fn reference = nullptr;
    qeb_iconv_fn fast[2] = {nullptr, nullptr};  // the CPU's best runs, SSE2 runs
};

const utf8_code &utf8() {
    static const utf8_code c = [] {
        utf8_code u;
        void *h = dlopen(QEB_FUZZ_UTF8_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            std::fprintf(stderr, "dlopen %s: %s\n", QEB_FUZZ_UTF8_LIBRARY, dlerror());
            std::abort();
        }
        u.open_attr = reinterpret_cast<void *(*)(int32_t, void *)>(dlsym(h, "_icv_open_attr"));
        u.close = reinterpret_cast<void (*)(icv_descriptor *)>(dlsym(h, "_icv_close"));
        u.reference = reinterpret_cast<qeb_iconv_fn>(dlsym(h, "qeb_utf8_reference"));
        typedef const qeb_run_variant *(*list_fn)(size_t *);
        const list_fn list = reinterpret_cast<list_fn>(dlsym(h, "qeb_utf8_run_variants"));
        if (!u.open_attr || !u.close || !u.reference || !list) {
            std::fprintf(stderr, "%s lacks a symbol\n", QEB_FUZZ_UTF8_LIBRARY);
            std::abort();
        }
        size_t count = 0;
        const qeb_run_variant *v = list(&count);
        u.fast[1] = v[0].convert;
        u.fast[0] = v[count - 1].available ? v[count - 1].convert : v[0].convert;
        return u;
    }();
    return c;
}

// UTF-16LE to UTF-8, here and not from the modules; false on a lone surrogate.
bool transcode(const std::string &u16, std::string *out) {
    for (size_t i = 0; i + 1 < u16.size(); i += 2) {
        uint32_t u = static_cast<unsigned char>(u16[i]) | static_cast<unsigned char>(u16[i + 1]) << 8;
        if (u >= 0xD800 && u < 0xDC00) {
            if (i + 3 >= u16.size()) return false;
            const uint32_t lo = static_cast<unsigned char>(u16[i + 2]) | static_cast<unsigned char>(u16[i + 3]) << 8;
            if (lo < 0xDC00 || lo >= 0xE000) return false;
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
        } else if (u >= 0xDC00 && u < 0xE000) {
            return false;
        }
        if (u < 0x80) {
            out->push_back(static_cast<char>(u));
        } else if (u < 0x800) {
            out->push_back(static_cast<char>(0xC0 | u >> 6));
            out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else if (u < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | u >> 12));
            out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | u >> 18));
            out->push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return u16.size() % 2 == 0;
}

// What must hold of any call of the UTF-8 module (check_call knows the UTF-16 mark).
const char *check_utf8_call(const call_record &r) {
    if (!r.front_intact) return "bytes in front of the output position were changed";
    if (r.consumed() != r.inleft0 - r.inleft) return "input position and input count disagree";
    if (r.written() != r.outleft0 - r.outleft) return "output position and output count disagree";
    if (r.written() != 0 && r.consumed() == 0) return "output committed without consuming input";
    if (r.failed() && r.err != EILSEQ && r.err != EINVAL && r.err != E2BIG) return "unexpected errno";
    if (!r.failed() && r.inleft != 0) return "success with input left";
    if (!r.failed() && r.rc != r.after.nonident_count) return "result is not the descriptor's count";
    return nullptr;
}

const char *check_utf8_same(const call_record &f, const call_record &r) {
    if (f.rc != r.rc) return "results differ";
    if (f.failed() && f.err != r.err) return "errno differs";
    if (f.consumed() != r.consumed()) return "consumed input differs";
    if (f.written() != r.written() || memcmp(f.out0, r.out0, f.written()) != 0) return "output differs";
    if (f.after.designation != r.after.designation) return "designation differs";
    if (f.after.nonident_count != r.after.nonident_count) return "nonident_count differs";
    if (memcmp(&f.after.illegal_discarded, &r.after.illegal_discarded,
               offsetof(icv_descriptor, carried_history) - offsetof(icv_descriptor, illegal_discarded)) != 0)
        return "counters differ";
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const utf8_code &u = utf8();
    const qeb_iconv_fn fast_fn = u.fast[(data[2] & 0x80) ? 1 : 0];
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
    icv_descriptor *fast = static_cast<icv_descriptor *>(u.open_attr(behavior, nullptr));
    icv_descriptor *ref = static_cast<icv_descriptor *>(u.open_attr(behavior, nullptr));
    size_t pos = 0, boost = 1;
    for (size_t step = 0; pos < len; ++step) {
        if (step > 16 * len + 64) fail("stream makes no progress", behavior);
        const uint8_t chunk_code = plan[2 * (step % steps)];
        size_t chunk = chunk_code == 255 ? len - pos : ((chunk_code & 0x7F) ? (chunk_code & 0x7F) : 1) * boost;
        if (chunk > len - pos) chunk = len - pos;
        const size_t room_code = room_from(plan[2 * (step % steps) + 1]);
        const size_t room = boost == 1 ? room_code : (room_code ? room_code : 1) * boost;
        const unsigned char *in = place_input(text + pos, chunk, (chunk_code & 0x80) != 0);
        output_window wf, wr;
        wf.place(a.out_fast, room);
        wr.place(a.out_ref, room);
        const call_record f = guarded_call(fast_fn, fast, in, chunk, wf);
        const call_record r = guarded_call(u.reference, ref, in, chunk, wr);
        require(check_utf8_call(f), behavior, f);
        require(check_utf8_call(r), behavior, r);
        require(check_utf8_same(f, r), behavior, f);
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
    icv_descriptor *c8 = static_cast<icv_descriptor *>(u.open_attr(behavior, nullptr));
    icv_descriptor *c16 = open_or_die(behavior);
    const unsigned char *in = place_input(text, len, false);
    output_window w8, w16;
    w8.place(a.out_fast, len * MAX_UNIT_OUTPUT + 2);
    w16.place(a.out_ref, len * MAX_UNIT_OUTPUT + 2);
    const call_record r8 = guarded_call(u.fast[0], c8, in, len, w8);
    const call_record r16 = guarded_call(_icv_iconv, c16, in, len, w16);
    u.close(c8);
    _icv_close(c16);
    std::string u16(r16.out0, r16.written()), want;
    if (u16.compare(0, 2, "\xFF\xFE") == 0) u16.erase(0, 2);
    if (!transcode(u16, &want)) fail("the UTF-16 module wrote ill-formed UTF-16", behavior);
    if (r8.rc != r16.rc || r8.err != r16.err || r8.consumed() != r16.consumed())
        fail("result, errno or input used differ from the UTF-16 module", behavior);
    if (want != std::string(r8.out0, r8.written())) fail("output differs from the UTF-16 module's, transcoded", behavior);
    return 0;
}
