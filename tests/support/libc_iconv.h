// SPDX-License-Identifier: MIT
// The C library's own converters, as an independent check of what the modules
// write: one string from one charset to another in one call and the flush.
// No test framework.
#ifndef QEB_SUPPORT_LIBC_ICONV_H
#define QEB_SUPPORT_LIBC_ICONV_H

#include <iconv.h>

#include <string>
#include <vector>

namespace qeb_test {

// False when the C library has no such conversion or `in` does not convert whole.
inline bool libc_transcode(const std::string &in, const std::string &from, const std::string &to,
                           std::string *out) {
    out->clear();
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::vector<char> buf(in.size() * 4 + 64);
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = buf.data();
    size_t ol = buf.size();
    size_t rc = il ? iconv(cd, &ip, &il, &op, &ol) : 0;
    if (rc != static_cast<size_t>(-1)) rc = iconv(cd, nullptr, nullptr, &op, &ol);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return false;
    out->assign(buf.data(), buf.size() - ol);
    return true;
}

inline bool utf16le_to_utf8(const std::string &in, std::string *out) {
    return libc_transcode(in, "UTF-16LE", "UTF-8", out);
}

}  // namespace qeb_test

#endif
