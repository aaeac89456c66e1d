// Test helpers: byte strings, guarded output buffers and a driver that feeds a
// conversion through the EINVAL/E2BIG protocol at any input split and output size.
#ifndef QEB_TEST_HARNESS_H
#define QEB_TEST_HARNESS_H

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qeb_iconv_common.h"
#include "run_variants.h"

namespace qeb_test {

using bytes = std::string;

// "1B 24 42 'AB'" style: hex pairs and quoted ASCII runs.
inline bytes B(const char *text) {
    bytes out;
    for (const char *p = text; *p;) {
        if (*p == ' ') {
            ++p;
        } else if (*p == '\'') {
            for (++p; *p && *p != '\''; ++p) out.push_back(*p);
            if (*p) ++p;
        } else {
            unsigned v = 0;
            std::sscanf(p, "%2x", &v);
            out.push_back(static_cast<char>(v));
            p += 2;
        }
    }
    return out;
}

inline std::string hex(const bytes &b) {
    std::string s;
    char tmp[4];
    for (unsigned char c : b) {
        std::snprintf(tmp, sizeof tmp, "%s%02X", s.empty() ? "" : " ", c);
        s += tmp;
    }
    return s;
}

// UTF-16LE of ASCII text, for readable expectations.
inline bytes U(const char *ascii) {
    bytes out;
    for (const char *p = ascii; *p; ++p) {
        out.push_back(*p);
        out.push_back('\0');
    }
    return out;
}

inline bytes u16(std::initializer_list<unsigned> units) {
    bytes out;
    for (unsigned u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

const bytes BOM = "\xFF\xFE";

// An output area of exactly n usable bytes between sentinel runs.
struct guarded_buffer {
    static const size_t guard = 32;
    std::vector<unsigned char> mem;
    size_t size;
    explicit guarded_buffer(size_t n) : mem(n + 2 * guard, 0xA5), size(n) {}
    char *data() { return reinterpret_cast<char *>(mem.data() + guard); }
    bool guards_intact() const {
        for (size_t i = 0; i < guard; ++i)
            if (mem[i] != 0xA5 || mem[guard + size + i] != 0xA5) return false;
        return true;
    }
};

typedef size_t (*iconv_fn)(icv_descriptor *, const char **, size_t *, char **, size_t *);

struct call_result {
    size_t rc;
    int err;
    size_t consumed;
    bytes out;  // committed output only
};

// One conversion call on cd with exactly outsize bytes of room.
inline call_result call_once(icv_descriptor *cd, const bytes &in, size_t outsize, bool *guards_ok,
                             iconv_fn fn = _icv_iconv) {
    guarded_buffer buf(outsize);
    const char *ip = in.data();
    size_t il = in.size();
    char *op = buf.data();
    size_t ol = outsize;
    errno = 0;
    call_result r;
    r.rc = fn(cd, &ip, &il, &op, &ol);
    r.err = r.rc == ICV_FAILED ? errno : 0;
    r.consumed = in.size() - il;
    r.out.assign(buf.data(), outsize - ol);
    if (guards_ok) *guards_ok = buf.guards_intact() && op == buf.data() + (outsize - ol) &&
                                ip == in.data() + r.consumed;
    return r;
}

struct stream_result {
    bytes out;
    size_t rc = 0;   // last successful result, or ICV_FAILED
    int err = 0;     // errno of a final failure (EILSEQ, or EINVAL at the very end)
    size_t consumed = 0;
    uint64_t count = 0;
    bool guards_ok = true;
    int calls = 0;
};

// Converts in on a fresh descriptor. The input arrives in two pieces split at
// `split` (the second piece only after the first is used up or EINVAL is seen);
// each call gets `outsize` bytes of room, doubled temporarily when a call makes
// no progress. Stops at EILSEQ, or at EINVAL once all input has arrived.
inline stream_result convert_stream(const bytes &in, int32_t behavior, size_t split, size_t outsize,
                                    iconv_fn fn = _icv_iconv) {
    stream_result s;
    icv_descriptor *cd = static_cast<icv_descriptor *>(_icv_open_attr(behavior, nullptr));
    size_t pos = 0;         // first unconsumed byte
    size_t avail = split < in.size() ? split : in.size();
    size_t room = outsize;
    for (;;) {
        bytes piece = in.substr(pos, avail - pos);
        bool ok = true;
        call_result r = call_once(cd, piece, room, &ok, fn);
        ++s.calls;
        s.guards_ok = s.guards_ok && ok;
        s.out += r.out;
        pos += r.consumed;
        const bool progress = r.consumed != 0 || !r.out.empty();
        if (r.rc != ICV_FAILED) {
            s.rc = r.rc;
            if (avail == in.size() && pos == in.size()) break;
            if (pos == avail) avail = in.size();
            continue;
        }
        if (r.err == E2BIG) {
            room = progress ? outsize : (room == 0 ? 1 : room * 2);
            if (room > 4096) { s.err = E2BIG; s.rc = ICV_FAILED; break; }
            continue;
        }
        if (r.err == EINVAL && avail < in.size()) {
            avail = in.size();
            room = outsize;
            continue;
        }
        s.rc = ICV_FAILED;
        s.err = r.err;
        break;
    }
    if (s.calls > 100000) s.guards_ok = false;
    s.consumed = pos;
    s.count = cd->nonident_count;
    _icv_close(cd);
    return s;
}

}  // namespace qeb_test

#endif
