// SPDX-License-Identifier: MIT
// Control requests, resets and conversions in any order on one pair of twin
// descriptors (_icv_iconv and the reference loop). Every conversion call is
// checked as in the streaming target; every control request against the request
// table, kept here as a model of the behaviour word; every reset against what a
// reset must leave.
//
// Input layout: initial behaviour (2 bytes), then operations, each an op byte and
// its operands:
//   op % 8 in 0..2: convert: length (1 byte, mod 48), room (1 byte), that many
//                   text bytes, appended to what the last call left unconsumed
//   3:              the same, after dropping what was left unconsumed
//   4:              reset call (bit 3 of op: null input pointer, else a pointer
//                   to a null position)
//   5:              control request: code (1 byte), argument (4 bytes)
//   6:              ICVCTL_SET_BEHAVIOR with a 2-byte argument
//   7:              close both and reopen with a 2-byte behaviour
#include <cstdint>
#include <string>

#include "fuzz_common.h"

using namespace qeb_fuzz;

namespace {

struct reader {
    const uint8_t *p, *end;
    bool has(size_t n) const { return static_cast<size_t>(end - p) >= n; }
    uint8_t u8() { return *p++; }
    uint16_t u16() {
        const uint16_t v = static_cast<uint16_t>(p[0] | p[1] << 8);
        p += 2;
        return v;
    }
    int32_t i32() {
        const uint32_t v = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
        p += 4;
        return static_cast<int32_t>(v);
    }
};

// Request codes from one byte: mostly 0 to 8, sometimes negative or large.
int32_t request_from(uint8_t b) {
    if (b >= 0xF0) return static_cast<int8_t>(b);
    if (b >= 0xE0) return 0x100 + b;
    return static_cast<int32_t>(b % 10) - 1;
}

void control(icv_descriptor *cd, int32_t request, int32_t value, int32_t *model) {
    int32_t arg = value;
    const int32_t was = *model;
    errno = 4242;
    const int32_t rc = _icv_iconvctl(cd, request, &arg);
    const int err = errno;
    int32_t want_rc = 0, want_arg = value;
    switch (static_cast<uint32_t>(request)) {
    case ICVCTL_GET_BEHAVIOR:
        want_rc = want_arg = was;
        break;
    case ICVCTL_GET_DISCARD:
        want_arg = (was & ICV_DISCARD_MASK) != 0;
        break;
    case ICVCTL_GET_OMIT:
        want_arg = (was & ICV_NONIDENT_OMIT) != 0;
        break;
    case ICVCTL_SET_BEHAVIOR:
        *model = value;
        break;
    case ICVCTL_SET_DISCARD:
        *model = value ? ICV_DISCARD_MASK : (was & ~ICV_DISCARD_MASK);
        break;
    case ICVCTL_SET_OMIT:
        want_rc = -1;
        if (err != ENOTSUP) fail("ICVCTL_SET_OMIT did not set ENOTSUP", was);
        break;
    case ICVCTL_GET_QUERY_FLAG:
        want_arg = cd->query_flag;
        break;
    default:
        want_rc = -1;
        if (err != ENOTSUP) fail("an unknown request did not fail with ENOTSUP", was);
        break;
    }
    if (rc != want_rc) fail("control request returned the wrong value", was);
    if (arg != want_arg) fail("control request stored the wrong value", was);
    if (cd->behavior != *model) fail("control request left the wrong behaviour word", was);
}

void reset(icv_descriptor *cd, bool null_pointer) {
    const icv_descriptor before = *cd;
    const char *null_position = nullptr;
    size_t inleft = 77, outleft = 99;
    char dummy;
    char *out = &dummy;
    const size_t rc = _icv_iconv(cd, null_pointer ? nullptr : &null_position, &inleft, &out, &outleft);
    if (rc != 0) fail("reset call did not return 0", before.behavior);
    if (inleft != 77 || outleft != 99 || out != &dummy || null_position != nullptr)
        fail("reset call touched the caller's variables", before.behavior);
    if (cd->designation != 0 || cd->bom_written != 0 || cd->byte_order != 1 ||
        cd->replacement_char != 0xFFFD)
        fail("reset call did not restore the initial state", before.behavior);
    if (cd->nonident_count != before.nonident_count || cd->behavior != before.behavior)
        fail("reset call changed the count or the behaviour", before.behavior);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    reader rd = {data, data + size};
    if (!rd.has(2)) return 0;
    int32_t model = rd.u16();
    icv_descriptor *fast = open_or_die(model), *ref = open_or_die(model);
    std::string pending;
    size_t last_rc = 0;
    while (rd.has(1)) {
        const uint8_t op = rd.u8();
        switch (op % 8) {
        case 3:
            pending.clear();
            [[fallthrough]];
        case 0:
        case 1:
        case 2: {
            if (!rd.has(2)) break;
            size_t n = rd.u8() % 48;
            const size_t room = room_from(rd.u8());
            if (!rd.has(n)) n = static_cast<size_t>(rd.end - rd.p);
            pending.append(reinterpret_cast<const char *>(rd.p), n);
            rd.p += n;
            if (pending.size() > MAX_TEXT) pending.erase(0, pending.size() - MAX_TEXT);
            const unsigned char *in =
                place_input(reinterpret_cast<const unsigned char *>(pending.data()), pending.size(), op & 0x40);
            const call_record f = twin_checked(fast, ref, in, pending.size(), room, nullptr);
            if (!f.failed()) {
                if (f.rc < last_rc) require("result decreased", model, f);
                last_rc = f.rc;
            }
            pending.erase(0, f.consumed());
            break;
        }
        case 4:
            reset(fast, op & 8);
            reset(ref, op & 8);
            break;
        case 5: {
            if (!rd.has(5)) break;
            const int32_t request = request_from(rd.u8());
            const int32_t value = rd.i32();
            int32_t model_ref = model;
            control(fast, request, value, &model);
            control(ref, request, value, &model_ref);
            break;
        }
        case 6: {
            if (!rd.has(2)) break;
            const int32_t value = rd.u16();
            int32_t model_ref = model;
            control(fast, ICVCTL_SET_BEHAVIOR, value, &model);
            control(ref, ICVCTL_SET_BEHAVIOR, value, &model_ref);
            break;
        }
        case 7:
            if (!rd.has(2)) break;
            _icv_close(fast);
            _icv_close(ref);
            model = rd.u16();
            fast = open_or_die(model);
            ref = open_or_die(model);
            pending.clear();
            last_rc = 0;
            break;
        }
        if (fast->designation != ref->designation || fast->bom_written != ref->bom_written ||
            fast->nonident_count != ref->nonident_count || fast->behavior != ref->behavior)
            fail("twin descriptors drifted apart", model);
    }
    _icv_close(fast);
    _icv_close(ref);
    return 0;
}
