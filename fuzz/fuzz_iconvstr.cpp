// SPDX-License-Identifier: MIT
// One-shot conversion: _icv_iconvstr on input that ends at an inaccessible page,
// into output that ends at one, compared with what it is defined as: a fresh
// descriptor with the two low flag bits, one call of the reference loop on the
// input up to its first NUL (or all of it with ICV_NUL_IS_DATA).
//
// Input layout: flags (4 bytes, little-endian), room (2 bytes: top bit clear means
// room for any output, set means the low 15 bits modulo the largest output + 1),
// then the text.
#include <cstdint>
#include <string>

#include "fuzz_common.h"

using namespace qeb_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    const int32_t flags = static_cast<int32_t>(data[0] | data[1] << 8 | data[2] << 16 |
                                               static_cast<uint32_t>(data[3]) << 24);
    const unsigned room_code = data[4] | data[5] << 8;
    const unsigned char *text = data + 6;
    const size_t len = size - 6;
    if (len > MAX_TEXT) return 0;
    const size_t full = len * MAX_UNIT_OUTPUT + 2;
    const size_t room = (room_code & 0x8000) ? (room_code & 0x7FFF) % (full + 1) : full;

    areas &a = shared_areas();
    const unsigned char *in = place_input(text, len, false);
    output_window w;
    w.place(a.out_fast, room);
    size_t inlen = len, outlen = room;
    errno = 0;
    const size_t rc = _icv_iconvstr(reinterpret_cast<const char *>(in), &inlen,
                                    reinterpret_cast<char *>(w.start), &outlen, flags);
    const int err = rc == ICV_FAILED ? errno : 0;
    if (!w.front_intact()) fail("one-shot wrote in front of the output", flags);
    if (inlen > len || outlen > room) fail("one-shot raised a count", flags);

    size_t n = len;
    if (!(flags & ICV_NUL_IS_DATA)) {
        const void *nul = memchr(text, 0, len);
        if (nul) n = static_cast<size_t>(static_cast<const unsigned char *>(nul) - text);
    }
    icv_descriptor *ref = open_or_die(flags & (ICV_NUL_IS_DATA | ICV_REPLACE_INVALID));
    output_window wr;
    wr.place(a.out_ref, room);
    const call_record r = guarded_call(linked_decoder().kind, qeb_iconv_reference, ref, in, n, wr);
    require(check_call(r), ref->behavior, r);
    _icv_close(ref);

    if (rc != r.rc) fail("one-shot result differs from the reference conversion", flags);
    if (rc == ICV_FAILED && err != r.err) fail("one-shot errno differs", flags);
    if (len - inlen != r.consumed()) fail("one-shot consumed differs", flags);
    if (room - outlen != r.written() || memcmp(w.start, r.out0, r.written()) != 0)
        fail("one-shot output differs", flags);
    if (rc != ICV_FAILED && r.consumed() != n) fail("one-shot success without consuming all", flags);
    return 0;
}
