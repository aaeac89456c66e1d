// SPDX-License-Identifier: MIT
// Round trip through both directions: any bytes decoded with hex notation,
// encoded back with restoration (UTF-16 and UTF-8 encoders) and decoded again
// with hex notation give the text of the first decoding (or one the encoders
// give the same bytes for, where they composed a base and a mark). They also run
// without restoration with the input cut at a point the fuzz bytes choose,
// which must not change their output (a notation cut by the end of a call's
// input is not restored, as in every module of the family, so restoring runs
// are not cut).
//
// The mail encoders (to ISO-2022-JP) take the same text without restoration,
// whole and cut: the cut changes nothing, the bytes are ASCII and JIS X 0208
// alone (ESC ( B and ESC $ B, no line end inside JIS X 0208, ASCII at the end),
// and the decoder reads them without a disposition.
//
// The modules are loaded by file name (instrumented builds beside this
// target), each defines the same entry points, and are driven through the
// harness, so every call is checked as in the test suites. Left out: input with notation
// text of its own ('-' bytes, or 1-2-17 twice where notation could stand), and
// the two cases that an encoder deciding as it reads cannot bring back (the
// design note says why): ', " or - followed by the notation of an 8-bit byte,
// SO or SI, and a designation followed at once by an escape sequence the
// decoder rejects and does not read a pair in, in text with an unassigned pair.
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "family/qeb_iconv_common.h"
#include "support/stream.h"
#include "support/unicode.h"

#ifndef QEB_FUZZ_MODULE_DIR
#error "QEB_FUZZ_MODULE_DIR names the directory of the instrumented modules"
#endif

namespace {

using namespace qeb_test;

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

const module &decoder() {
    static const module m = instrumented("ISO-2022-JP-2004_TO_UTF-16.so");
    return m;
}
const module &utf16_encoder() {
    static const module m = instrumented("UTF-16_TO_ISO-2022-JP-2004.so");
    return m;
}
const module &utf8_encoder() {
    static const module m = instrumented("UTF-8_TO_ISO-2022-JP-2004.so");
    return m;
}
const module &utf16_mail_encoder() {
    static const module m = instrumented("UTF-16_TO_ISO-2022-JP.so");
    return m;
}
const module &utf8_mail_encoder() {
    static const module m = instrumented("UTF-8_TO_ISO-2022-JP.so");
    return m;
}

// Whether the bytes are ISO-2022-JP as mail carries it.
bool is_mail(const bytes &jp) {
    bool ascii = true;
    for (size_t i = 0; i < jp.size();) {
        const unsigned char b = static_cast<unsigned char>(jp[i]);
        if (b == 0x1B) {
            if (jp.compare(i, 3, "\x1b(B") == 0) ascii = true;
            else if (jp.compare(i, 3, "\x1b$B") == 0) ascii = false;
            else return false;
            i += 3;
        } else if (b >= 0x80 || b == 0x0E || b == 0x0F) {
            return false;
        } else if (ascii) {
            ++i;
        } else if (b == '\r' || b == '\n' || i + 1 >= jp.size() || jp[i] < 0x21 || jp[i] > 0x7E ||
                   jp[i + 1] < 0x21 || jp[i + 1] > 0x7E) {
            return false;
        } else {
            i += 2;
        }
    }
    return ascii;
}

[[noreturn]] void fail(const char *what, const bytes &jp) {
    std::fprintf(stderr, "INVARIANT VIOLATED: %s for", what);
    for (unsigned char c : jp) std::fprintf(stderr, " %02X", c);
    std::fprintf(stderr, "\n");
    std::abort();
}

// Whole conversion through the harness's driver, the input handed over in two
// calls cut at `cut`, then (encoders) the end call; every call checked. False
// when the conversion fails; a call that breaks a rule of every call traps.
bool run(const module &m, const bytes &in, int32_t behavior, size_t cut, bytes *out, const bytes &jp) {
    stream_plan p;
    p.split = cut;
    p.room = in.size() * 16 + 64;  // 12 bytes of notation for a byte at most
    const stream_result s = stream(m, in, behavior, p);
    if (!s.guards_ok) {
        std::fprintf(stderr, "%s: %s\n", m.name.c_str(), s.problem.c_str());
        fail("a call broke a rule every call keeps", jp);
    }
    *out = s.out;
    return s.err == 0 && s.consumed == in.size();
}

// The decoder's UTF-16LE (mark first) as UTF-8.
bytes utf16le_to_utf8(const bytes &u) { return utf8(from_utf16le(u)); }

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
    if (!run(decoder(), jp, ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD, jp.size(), &plain, jp)) return true;
    for (size_t i = 2; i + 3 < plain.size(); i += 2)
        if (plain.compare(i, 4, "-\0-\0", 4) == 0) return true;
    return false;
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
    if (!run(decoder(), jp, HEX, jp.size(), &first, jp)) fail("first decoding failed", jp);
    const bytes as_utf8 = utf16le_to_utf8(first);
    const bool beyond = beyond_the_fixed_point(jp, as_utf8);
    const struct {
        const module &m;
        bytes in;
    } ways[] = {{utf16_encoder(), first}, {utf8_encoder(), as_utf8}};
    for (const auto &w : ways) {
        bytes back, plain, plain_cut, again;
        if (!run(w.m, w.in, RESTORE, w.in.size(), &back, jp)) fail("encoding failed", jp);
        if (!run(w.m, w.in, 0, w.in.size(), &plain, jp)) fail("encoding without restoration failed", jp);
        if (!run(w.m, w.in, 0, cut_seed * w.in.size() / 256, &plain_cut, jp)) fail("cut encoding failed", jp);
        if (plain_cut != plain) fail("a cut changed the encoding", jp);
        if (!run(decoder(), back, HEX, back.size(), &again, jp)) fail("second decoding failed", jp);
        if (again != first && !beyond) {
            // A base and a mark that were two positions become one (E + U+0308
            // is Ë): the texts are then canonically equal, and encode alike
            // without restoration, which writes notation as the text it is.
            bytes again_plain;
            const bytes again_in = &w.m == &utf8_encoder() ? utf16le_to_utf8(again) : again;
            if (!run(w.m, again_in, 0, again_in.size(), &again_plain, jp) || again_plain != plain)
                fail("not a fixed point", jp);
        }
    }
    const struct {
        const module &m;
        const bytes &in;
    } mail_ways[] = {{utf16_mail_encoder(), first}, {utf8_mail_encoder(), as_utf8}};
    for (const auto &w : mail_ways) {
        bytes mail, mail_cut, back;
        if (!run(w.m, w.in, 0, w.in.size(), &mail, jp)) fail("mail encoding failed", jp);
        if (!run(w.m, w.in, 0, cut_seed * w.in.size() / 256, &mail_cut, jp)) fail("cut mail encoding failed", jp);
        if (mail_cut != mail) fail("a cut changed the mail encoding", jp);
        if (!is_mail(mail)) fail("the mail encoding is not ASCII and JIS X 0208", jp);
        if (!run(decoder(), mail, 0, mail.size(), &back, jp)) fail("the decoder refused the mail encoding", jp);
    }
    return 0;
}
