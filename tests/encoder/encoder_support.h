// Helpers for the encoder tests: the three modules opened by file name (each
// in its own namespace, as a host loads them), code-point strings in UTF-8 and
// UTF-16, and a driver that feeds a conversion through the EINVAL/E2BIG protocol
// at any input split and output size, the end call included.
#ifndef QEB_TEST_ENCODER_SUPPORT_H
#define QEB_TEST_ENCODER_SUPPORT_H

#include <dlfcn.h>
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "family/qeb_iconv_common.h"

namespace qeb_enc_test {

using qeb_test::B;
using qeb_test::bytes;
using qeb_test::hex;
using text = std::u32string;

struct module {
    void *handle = nullptr;
    void *(*open_attr)(int32_t, void *) = nullptr;
    size_t (*iconv)(icv_descriptor *, const char **, size_t *, char **, size_t *) = nullptr;
    void (*close)(icv_descriptor *) = nullptr;
    int32_t (*iconvctl)(icv_descriptor *, int32_t, void *) = nullptr;
    size_t (*iconvstr)(const char *, size_t *, char *, size_t *, int32_t) = nullptr;

    explicit module(const char *name) {
        const char *dir = std::getenv("QEB_MODULE_DIR");
        if (dir == nullptr) throw std::runtime_error("QEB_MODULE_DIR is not set (run through ctest)");
        const std::string path = std::string(dir) + "/" + name;
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw std::runtime_error("cannot load " + path + ": " + dlerror());
        open_attr = reinterpret_cast<decltype(open_attr)>(dlsym(handle, "_icv_open_attr"));
        iconv = reinterpret_cast<decltype(iconv)>(dlsym(handle, "_icv_iconv"));
        close = reinterpret_cast<decltype(close)>(dlsym(handle, "_icv_close"));
        iconvctl = reinterpret_cast<decltype(iconvctl)>(dlsym(handle, "_icv_iconvctl"));
        iconvstr = reinterpret_cast<decltype(iconvstr)>(dlsym(handle, "_icv_iconvstr"));
        if (!open_attr || !iconv || !close || !iconvctl || !iconvstr)
            throw std::runtime_error(path + " lacks an entry point");
    }
    module(const module &) = delete;
    module &operator=(const module &) = delete;

    icv_descriptor *open(int32_t behavior) const {
        return static_cast<icv_descriptor *>(open_attr(behavior, nullptr));
    }
};

inline const module &utf8_encoder() {
    static module m("UTF-8_TO_ISO-2022-JP-2004.so");
    return m;
}
inline const module &utf16_encoder() {
    static module m("UTF-16_TO_ISO-2022-JP-2004.so");
    return m;
}
inline const module &decoder() {
    static module m("ISO-2022-JP-2004_TO_UTF-16.so");
    return m;
}

inline bytes utf8(const text &t) {
    bytes out;
    for (char32_t c : t) {
        const uint32_t cp = c;
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

inline void put16(bytes *out, uint32_t u, bool le) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    if (le) {
        *out += lo;
        *out += hi;
    } else {
        *out += hi;
        *out += lo;
    }
}

// UTF-16 without a mark (big-endian unless le) or with one when bom is set.
inline bytes utf16(const text &t, bool le = false, bool bom = false) {
    bytes out;
    if (bom) put16(&out, 0xFEFF, le);
    for (char32_t c : t) {
        const uint32_t cp = c;
        if (cp >= 0x10000) {
            put16(&out, 0xD800 + ((cp - 0x10000) >> 10), le);
            put16(&out, 0xDC00 + ((cp - 0x10000) & 0x3FF), le);
        } else {
            put16(&out, cp, le);
        }
    }
    return out;
}

// The decoder's UTF-16LE output (after its mark) as code points.
inline text from_utf16le(const bytes &b) {
    text t;
    size_t i = 0;
    if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE) i = 2;
    for (; i + 1 < b.size(); i += 2) {
        uint32_t u = static_cast<unsigned char>(b[i]) | static_cast<unsigned char>(b[i + 1]) << 8;
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
            const uint32_t lo = static_cast<unsigned char>(b[i + 2]) | static_cast<unsigned char>(b[i + 3]) << 8;
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
        }
        t += static_cast<char32_t>(u);
    }
    return t;
}

struct outcome {
    bytes out;
    size_t rc = 0;        // result of the conversion call
    int err = 0;          // its errno when it failed
    size_t consumed = 0;  // input bytes used up
    uint64_t count = 0;   // nonident_count afterwards
    icv_descriptor after{};
};

// One conversion call with ample room, then the end call.
inline outcome convert(const module &m, const bytes &in, int32_t behavior = 0, bool finish = true) {
    outcome o;
    icv_descriptor *cd = m.open(behavior);
    std::vector<char> buf(in.size() * 16 + 64);
    const char *ip = in.data();
    size_t il = in.size();
    char *op = buf.data();
    size_t ol = buf.size();
    errno = 0;
    o.rc = m.iconv(cd, &ip, &il, &op, &ol);
    o.err = o.rc == ICV_FAILED ? errno : 0;
    o.consumed = in.size() - il;
    if (finish && m.iconv(cd, nullptr, nullptr, &op, &ol) == ICV_FAILED) o.err = -1;
    o.out.assign(buf.data(), buf.size() - ol);
    o.count = cd->nonident_count;
    o.after = *cd;
    m.close(cd);
    return o;
}

struct stream_outcome {
    bytes out;
    int err = 0;
    bool guards_ok = true;
};

// The input in two pieces cut at split (the second only once the first is used
// up or EINVAL is seen), each call with outsize bytes of room (more only while a
// call makes no progress), the end call with the same room; every call's output
// area lies between sentinels.
inline stream_outcome convert_stream(const module &m, const bytes &in, int32_t behavior, size_t split,
                                     size_t outsize) {
    const size_t guard = 16;
    stream_outcome s;
    icv_descriptor *cd = m.open(behavior);
    size_t pos = 0, avail = split < in.size() ? split : in.size(), room = outsize;
    bool ending = false;
    for (int calls = 0; calls < 200000; ++calls) {
        std::vector<unsigned char> mem(room + 2 * guard, 0xA5);
        char *start = reinterpret_cast<char *>(mem.data() + guard);
        char *op = start;
        size_t ol = room;
        bytes piece = in.substr(pos, avail - pos);
        const char *ip = piece.data();
        size_t il = piece.size();
        errno = 0;
        const size_t rc = ending ? m.iconv(cd, nullptr, nullptr, &op, &ol) : m.iconv(cd, &ip, &il, &op, &ol);
        const int err = errno;
        for (size_t i = 0; i < guard; ++i)
            if (mem[i] != 0xA5 || mem[guard + room + i] != 0xA5) s.guards_ok = false;
        if (ol > room || op != start + (room - ol)) s.guards_ok = false;
        s.out.append(start, room - ol);
        const size_t used = piece.size() - il;
        pos += used;
        const bool progress = used != 0 || ol != room;
        if (rc != ICV_FAILED) {
            if (ending) break;
            room = outsize;
            if (pos == in.size()) ending = true;
            else if (pos == avail) avail = in.size();
            continue;
        }
        if (err == E2BIG) {
            room = progress ? outsize : room + 1;
            continue;
        }
        if (err == EINVAL && avail < in.size()) {
            avail = in.size();
            continue;
        }
        s.err = err;
        break;
    }
    m.close(cd);
    return s;
}

}  // namespace qeb_enc_test

#endif
