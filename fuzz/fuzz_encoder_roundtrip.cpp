// Round trip through both directions: any bytes decoded with hex notation,
// encoded back with restoration (UTF-16 and UTF-8 encoders) and decoded again
// with hex notation give the text of the first decoding (or one the encoders
// give the same bytes for, where they composed a base and a mark). They also run
// without restoration with the input cut at a point the fuzz bytes choose,
// which must not change their output (a notation cut by the end of a call's
// input is not restored, as in every module of the family, so restoring runs
// are not cut).
//
// The three modules are loaded by file name (instrumented builds beside this
// target): each defines the same entry points. Left out: input with notation
// text of its own ('-' bytes, or 1-2-17 twice where notation could stand), and
// the two cases that an encoder deciding as it reads cannot bring back (the
// design note says why): ', " or - followed by the notation of an 8-bit byte,
// SO or SI, and a designation followed at once by an escape sequence the
// decoder rejects and does not read a pair in, in text with an unassigned pair.
#include <dlfcn.h>
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/encoder_support.h"
#include "family/qeb_iconv_common.h"

#ifndef QEB_FUZZ_MODULE_DIR
#error "QEB_FUZZ_MODULE_DIR names the directory of the instrumented modules"
#endif

namespace {

using bytes = std::string;

struct module {
    void *(*open_attr)(int32_t, void *) = nullptr;
    size_t (*iconv)(icv_descriptor *, const char **, size_t *, char **, size_t *) = nullptr;
    void (*close)(icv_descriptor *) = nullptr;

    explicit module(const char *name) {
        const std::string path = std::string(QEB_FUZZ_MODULE_DIR) + "/" + name;
        void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
            std::abort();
        }
        open_attr = reinterpret_cast<decltype(open_attr)>(dlsym(h, "_icv_open_attr"));
        iconv = reinterpret_cast<decltype(iconv)>(dlsym(h, "_icv_iconv"));
        close = reinterpret_cast<decltype(close)>(dlsym(h, "_icv_close"));
        if (!open_attr || !iconv || !close) std::abort();
    }

    // Whole conversion, the input handed over in two calls cut at `cut`, then
    // the end call. False on any failure.
    bool run(const bytes &in, int32_t behavior, size_t cut, bytes *out) const {
        icv_descriptor *cd = static_cast<icv_descriptor *>(open_attr(behavior, nullptr));
        std::vector<char> buf(in.size() * 16 + 64);  // 12 bytes of notation for a byte at most
        char *op = buf.data();
        size_t ol = buf.size();
        const char *ip = in.data();
        size_t il = cut < in.size() ? cut : in.size();
        bool ok = iconv(cd, &ip, &il, &op, &ol) != ICV_FAILED || errno == EINVAL;
        il += in.size() - static_cast<size_t>(ip - in.data()) - il;
        ok = ok && iconv(cd, &ip, &il, &op, &ol) != ICV_FAILED && il == 0;
        ok = ok && iconv(cd, nullptr, nullptr, &op, &ol) != ICV_FAILED;
        close(cd);
        out->assign(buf.data(), buf.size() - ol);
        return ok;
    }
};

const module &decoder() {
    static module m("ISO-2022-JP-2004_TO_UTF-16.so");
    return m;
}
const module &utf16_encoder() {
    static module m("UTF-16_TO_ISO-2022-JP-2004.so");
    return m;
}
const module &utf8_encoder() {
    static module m("UTF-8_TO_ISO-2022-JP-2004.so");
    return m;
}

// The decoder's UTF-16LE (mark first) as UTF-8.
bytes utf16le_to_utf8(const bytes &u) { return qeb_enc_test::utf8(qeb_enc_test::from_utf16le(u)); }

// The cases the property does not cover (see the top), from the bytes and
// their first decoding in UTF-8.
bool beyond_the_fixed_point(const bytes &jp, const bytes &first) {
    for (size_t at = first.find("IL--"); at != bytes::npos; at = first.find("IL--", at + 1)) {
        if (at == 0 || at + 5 >= first.size() || bytes("'\"-").find(first[at - 1]) == bytes::npos) continue;
        const char d = first[at + 4], e = first[at + 5];
        if ((d >= '8' && d <= '9') || (d >= 'A' && d <= 'F') || (d == '0' && (e == 'E' || e == 'F'))) return true;
    }
    if (first.find("NI--") != bytes::npos) {
        static const char *const accepted[] = {"\x1b(B", "\x1b$B", "\x1b$(Q", "\x1b$(P", "\x1b$(O"};
        for (const char *d : {"\x1b$B\x1b", "\x1b$(Q\x1b", "\x1b$(O\x1b", "\x1b$(P\x1b"}) {
            const size_t len = std::strlen(d) - 1;  // the designation, without the ESC after it
            for (size_t at = jp.find(d); at != bytes::npos; at = jp.find(d, at + 1)) {
                bool rejected = true;
                for (const char *a : accepted) rejected = rejected && jp.compare(at + len, std::strlen(a), a) != 0;
                // two graphic bytes after the ESC make a pair, which shows the plane
                const auto graphic = [&](size_t i) { return i < jp.size() && jp[i] >= 0x21 && jp[i] <= 0x7E; };
                if (rejected && !(graphic(at + len + 1) && graphic(at + len + 2))) return true;
            }
        }
    }
    bytes plain;
    if (!decoder().run(jp, ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD, jp.size(), &plain)) return true;
    for (size_t i = 2; i + 3 < plain.size(); i += 2)
        if (plain.compare(i, 4, "-\0-\0", 4) == 0) return true;
    return false;
}

[[noreturn]] void fail(const char *what, const bytes &jp) {
    std::fprintf(stderr, "INVARIANT VIOLATED: %s for", what);
    for (unsigned char c : jp) std::fprintf(stderr, " %02X", c);
    std::fprintf(stderr, "\n");
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    const size_t cut_seed = data[0];
    bytes jp(reinterpret_cast<const char *>(data + 1), size - 1);
    if (jp.find('-') != bytes::npos) return 0;
    jp += "\x1b(B";

    const int32_t HEX = ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX;
    const int32_t RESTORE = ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_RESTORE_HEX;
    bytes first;
    if (!decoder().run(jp, HEX, jp.size(), &first)) fail("first decoding failed", jp);
    const bytes as_utf8 = utf16le_to_utf8(first);
    const bool beyond = beyond_the_fixed_point(jp, as_utf8);
    const struct {
        const module &m;
        bytes in;
    } ways[] = {{utf16_encoder(), first}, {utf8_encoder(), as_utf8}};
    for (const auto &w : ways) {
        bytes back, plain, plain_cut, again;
        if (!w.m.run(w.in, RESTORE, w.in.size(), &back)) fail("encoding failed", jp);
        if (!w.m.run(w.in, 0, w.in.size(), &plain)) fail("encoding without restoration failed", jp);
        if (!w.m.run(w.in, 0, cut_seed * w.in.size() / 256, &plain_cut)) fail("cut encoding failed", jp);
        if (plain_cut != plain) fail("a cut changed the encoding", jp);
        if (!decoder().run(back, HEX, back.size(), &again)) fail("second decoding failed", jp);
        if (again != first && !beyond) {
            // A base and a mark that were two positions become one (E + U+0308
            // is Ë): the texts are then canonically equal, and encode alike
            // without restoration, which writes notation as the text it is.
            bytes again_plain;
            const bytes again_in = &w.m == &utf8_encoder() ? utf16le_to_utf8(again) : again;
            if (!w.m.run(again_in, 0, again_in.size(), &again_plain) || again_plain != plain)
                fail("not a fixed point", jp);
        }
    }
    return 0;
}
