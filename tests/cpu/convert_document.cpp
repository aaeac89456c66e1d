// SPDX-License-Identifier: MIT
// Converts a fixed document-shaped text (long enough for the escape-driven
// runs) with the module's own _icv_iconv and writes the UTF-16 to stdout, so
// that runs under emulated CPUs can be compared with the native one.
#include <cstdio>
#include <string>

#include "family/qeb_iconv_common.h"
#include "support/run_variants.h"

namespace {

std::string document() {
    std::string t;
    unsigned x = 12345;
    auto next = [&x] { return x = x * 1103515245u + 12345u, (x >> 16) & 0x7FFF; };
    for (int para = 0; para < 400; ++para) {
        t += "Line " + std::to_string(para) + ": plain ASCII text of some length, ";
        t += "\x1b$B";
        for (unsigned i = 0, n = 4 + next() % 40; i < n; ++i) {
            t.push_back(static_cast<char>(0x30 + next() % 0x1F));
            t.push_back(static_cast<char>(0x21 + next() % 94));
        }
        t += "\x1b(B more text\n";
        if (para % 7 == 0) t += "\x1b$(P\x21\x21\x22\x23\x1b(B";  // plane 2, a supplementary character
        if (para % 11 == 0) t += "\x1b$(Q\x24\x77\x2e\x22\x1b(B";  // composed and supplementary
    }
    return t;
}

}  // namespace

int main() {
    const std::string in = document();
    std::string out(4 * in.size() + 16, '\0');
    void *h = _icv_open_attr(0, nullptr);
    if (h == ICV_FAILED_OPEN) return 2;
    icv_descriptor *cd = static_cast<icv_descriptor *>(h);
    const char *ip = in.data();
    size_t il = in.size();
    char *op = &out[0];
    size_t ol = out.size();
    const size_t rc = _icv_iconv(cd, &ip, &il, &op, &ol);
    _icv_close(cd);
    if (rc == ICV_FAILED || il != 0) {
        std::fprintf(stderr, "conversion failed\n");
        return 1;
    }
    size_t count = 0;
    const qeb_run_variant *v = qeb_run_variants(&count);
    for (size_t i = 0; i < count; ++i)
        std::fprintf(stderr, "%s runs %s\n", v[i].name, v[i].available ? "usable" : "not usable");
    std::fwrite(out.data(), 1, out.size() - ol, stdout);
    return 0;
}
