// SPDX-License-Identifier: MIT
// The gconv bridge inside the C library's iconv(3), on paths of one and two
// steps: to ISO-2022-JP-2004 from a charset the fuzz bytes choose (the library's
// own decoder in front of the bridge's encoder, or the bridge alone from
// UTF-8), and from it to a charset the library writes (the bridge's decoder in
// front of the library's encoder). Each input is converted in one roomy call
// and then again in calls with small output rooms, the input handed over in up
// to three pieces: output, the error that ended it and the input taken must be
// the same. Calls are bounded, so a conversion that never ends traps; on the
// paths to ISO-2022-JP-2004 so does a call with room that ends with E2BIG
// having taken no input and written nothing. Every call's input is read-only
// and ends at an inaccessible page, and its output ends at one with sentinels
// in front (the harness's guarded areas).
//
// The bridge (an instrumented build beside this target) is found through
// GCONV_PATH, set before the first iconv_open.
//
// Input layout:
//   0       the path (modulo the number of paths)
//   1       bit 0: the text is made of the snippets below, else it is raw bytes
//           of the source charset; bit 1: //TRANSLIT on the paths to
//           ISO-2022-JP-2004 (a character without a position becomes the geta mark)
//   2..9    eight output rooms, used in turn
//   10, 11  where the input is cut, as fractions of 256
//   then    the text
#include <errno.h>
#include <iconv.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/guarded.h"

#ifndef QEB_FUZZ_GCONV_DIR
#error "QEB_FUZZ_GCONV_DIR names the directory of the instrumented bridge and its gconv-modules"
#endif

namespace {

using bytes = std::string;
using qeb_test::guarded_area;
using qeb_test::output_window;

struct path {
    const char *from, *to;
    bool encodes;  // to ISO-2022-JP-2004: every call with room makes progress
};

const path PATHS[] = {
    {"EUC-JISX0213", "ISO-2022-JP-2004", true},   {"SHIFT_JISX0213", "ISO-2022-JP-2004", true},
    {"UTF-8", "ISO-2022-JP-2004", true},          {"UTF-16LE", "ISO-2022-JP-2004", true},
    {"WCHAR_T", "ISO-2022-JP-2004", true},        {"ISO-2022-JP-2004", "EUC-JISX0213", false},
    {"ISO-2022-JP-2004", "SHIFT_JISX0213", false}, {"ISO-2022-JP-2004", "UTF-16BE", false},
};
const size_t NPATHS = sizeof PATHS / sizeof PATHS[0];

// UTF-8 snippets: the bases and marks of every composed character, ones of
// both planes, ASCII that the encoder treats apart, and characters without a
// position. Those a source cannot hold are dropped when the text is made.
const char *const SNIPPETS[32] = {
    "a",
    "\n",
    "'",
    "-",
    "\\",
    "\x1b",
    "\xE4\xBA\x9C",          // U+4E9C, JIS X 0208
    "\xE2\x80\x95",          // U+2015
    "\xE3\x81\x8B",          // U+304B, base of a composed kana
    "\xE3\x82\xAB",          // U+30AB
    "\xE3\x82\xBB",          // U+30BB
    "\xE3\x83\x84",          // U+30C4
    "\xE3\x83\x88",          // U+30C8
    "\xE3\x87\xB7",          // U+31F7
    "\xE3\x82\x9A",          // U+309A, its mark
    "\xC3\xA6",              // U+00E6
    "\xC9\x94",              // U+0254
    "\xCA\x8C",              // U+028C
    "\xC9\x99",              // U+0259
    "\xC9\x9A",              // U+025A
    "\xCB\xA9",              // U+02E9
    "\xCB\xA5",              // U+02E5
    "\xCC\x80",              // U+0300
    "\xCC\x81",              // U+0301
    "\xF0\xA0\x80\x8B",      // U+2000B, plane 1
    "\xF0\xA0\x82\x89",      // U+20089, plane 2
    "\xE4\xB8\x82",          // U+4E02, plane 2
    "\xE3\x81\x8B\xE3\x82\x9A",  // a composed kana whole
    "\xF0\x9F\x98\x80",      // U+1F600: no position
    "\xEF\xBF\xBD",          // U+FFFD: no position
    "\xEF\xBB\xBF",          // U+FEFF
    "\xC2\x80",              // U+0080: no position
};

[[noreturn]] void trap(const char *what, const path &p, const bytes &in) {
    std::fprintf(stderr, "INVARIANT VIOLATED: %s (%s to %s, %zu input bytes:", what, p.from, p.to, in.size());
    for (size_t i = 0; i < in.size() && i < 96; ++i)
        std::fprintf(stderr, " %02X", static_cast<unsigned char>(in[i]));
    std::fprintf(stderr, "%s)\n", in.size() > 96 ? " ..." : "");
    std::abort();
}

iconv_t open_or_die(const char *to, const char *from) {
    const iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        std::fprintf(stderr, "cannot open %s to %s through the bridge in %s: %s\n", from, to, QEB_FUZZ_GCONV_DIR,
                     std::strerror(errno));
        std::abort();
    }
    return cd;
}

// The UTF-8 text in the source charset, each character the source cannot hold
// left out (the library's encoder still composes a base and its mark).
bytes in_charset(const bytes &utf8, const char *charset) {
    static iconv_t cds[NPATHS] = {};
    size_t k = 0;
    while (std::strcmp(PATHS[k].from, charset) != 0) ++k;
    if (cds[k] == nullptr) cds[k] = open_or_die(charset, "UTF-8");
    iconv_t cd = cds[k];
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::vector<char> buf(utf8.size() * 4 + 64);
    char *ip = const_cast<char *>(utf8.data());
    size_t il = utf8.size();
    char *op = buf.data();
    size_t ol = buf.size();
    while (il != 0 && iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
        if (errno != EILSEQ) break;
        do {
            ++ip;
            --il;
        } while (il != 0 && (static_cast<unsigned char>(*ip) & 0xC0) == 0x80);
    }
    iconv(cd, nullptr, nullptr, &op, &ol);
    return bytes(buf.data(), op);
}

// Three tone letters U+02E5 and U+02E9 in turn from EUC-JISX0213 or
// SHIFT_JISX0213: both are a base and a mark, the decoder may have paired them
// otherwise than the encoder composes them (a lone one, then a pair), and the
// encoder's units then end inside the decoder's pairs, where the library's
// decoder cannot stop on a re-run. No state of eight bytes holds a whole run of
// them, and the library's own targets fail on such text as well; it is left out.
bool tone_letters_in_turn(const path &p, const bytes &in) {
    if (std::strcmp(p.from, "EUC-JISX0213") != 0 && std::strcmp(p.from, "SHIFT_JISX0213") != 0) return false;
    const iconv_t cd = open_or_die("WCHAR_T", p.from);
    std::vector<wchar_t> buf(in.size() + 4);
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = reinterpret_cast<char *>(buf.data());
    size_t ol = buf.size() * sizeof(wchar_t);
    iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    const size_t n = static_cast<size_t>(reinterpret_cast<wchar_t *>(op) - buf.data());
    auto tone = [](wchar_t c) { return c == 0x02E5 || c == 0x02E9; };
    for (size_t i = 2; i < n; ++i)
        if (tone(buf[i - 2]) && tone(buf[i - 1]) && tone(buf[i]) && buf[i - 2] != buf[i - 1] && buf[i - 1] != buf[i])
            return true;
    return false;
}

struct result {
    bytes out;
    int err = 0;  // what ended the conversion: 0, EILSEQ or EINVAL; -1 the flush failed
    size_t consumed = 0;
};

// Input read-only and ending at an inaccessible page; output ending at one,
// with sentinels in front.
struct guarded_call_areas {
    guarded_area input, output;
    output_window w;
    char *in(const bytes &text, size_t from, size_t to) {
        return reinterpret_cast<char *>(const_cast<unsigned char *>(input.place(text.data() + from, to - from)));
    }
    char *out(size_t room) {
        w.place(output, room);
        return w.data();
    }
    // The output cursors of a call that began with `room` bytes at out(room).
    void check(const path &p, const bytes &in, const char *op, size_t ol, size_t room) const {
        if (!w.front_intact()) trap("bytes in front of the output were changed", p, in);
        if (ol > room || op != w.data() + (room - ol)) trap("output position and output count disagree", p, in);
    }
};

guarded_call_areas &areas_for(size_t in_size, size_t out_size) {
    static guarded_call_areas a;
    if ((!a.input.ready() || a.input.cap() < in_size) && !a.input.init(in_size, qeb_test::READ_ONLY_INPUT))
        std::abort();
    const size_t out_cap = out_size + output_window::SENTINEL;
    if ((!a.output.ready() || a.output.cap() < out_cap) && !a.output.init(out_cap)) std::abort();
    return a;
}

result roomy(const path &p, const bytes &in) {
    result r;
    const iconv_t cd = open_or_die(p.to, p.from);
    const size_t room = in.size() * 16 + 64;
    guarded_call_areas &a = areas_for(in.size(), room);
    char *ip = a.in(in, 0, in.size());
    size_t il = in.size();
    char *const start = a.out(room);
    char *op = start;
    size_t ol = room;
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) r.err = errno;
    if (r.err == E2BIG) trap("one roomy call ran out of room", p, in);
    r.consumed = in.size() - il;
    if (iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) r.err = -1;
    a.check(p, in, op, ol, room);
    r.out.assign(start, op);
    iconv_close(cd);
    return r;
}

// The same conversion in calls whose rooms come from `rooms` in turn, the
// input arriving in pieces that end at `cuts` and then at its end. On a path
// to another charset a room too small for what the library's encoder writes
// at once grows while the calls make no progress, as a caller's would.
result small_rooms(const path &p, const bytes &in, const uint8_t *rooms, const size_t cuts[2]) {
    result r;
    const iconv_t cd = open_or_die(p.to, p.from);
    const size_t most = 256;
    guarded_call_areas &a = areas_for(in.size(), most);
    const size_t ends[3] = {cuts[0], cuts[1], in.size()};
    size_t piece = 0, pos = 0, turn = 0, grow = 0;
    size_t calls = 0;
    const size_t max_calls = 64 + 16 * in.size();
    auto next_room = [&]() {
        size_t room = rooms[turn++ % 8];
        room = room < 0xF8 ? room % 24 : 256;
        return room > grow ? room : grow;
    };
    bool flushing = false;
    for (;;) {
        if (++calls > max_calls) trap("the calls do not end", p, in);
        const size_t room = next_room();
        char *ip = a.in(in, pos, ends[piece]);
        size_t il = ends[piece] - pos;
        char *const buf = a.out(room);
        char *op = buf;
        size_t ol = room;
        errno = 0;
        const size_t rc = flushing ? iconv(cd, nullptr, nullptr, &op, &ol) : iconv(cd, &ip, &il, &op, &ol);
        const int err = rc == static_cast<size_t>(-1) ? errno : 0;
        a.check(p, in, op, ol, room);
        const size_t taken = ends[piece] - pos - il;
        pos += taken;
        r.out.append(buf, op);
        const bool progress = taken != 0 || op != buf;
        if (err == E2BIG) {
            if (progress) {
                grow = 0;
            } else if (room == 0) {
                grow = 1;
            } else {
                if (p.encodes) trap("a call with room took nothing and wrote nothing", p, in);
                grow = room * 2;
                if (grow > most) trap("no room is enough for the next call", p, in);
            }
            continue;
        }
        if (flushing) {
            if (err != 0) r.err = -1;
            break;
        }
        if ((err == 0 || err == EINVAL) && piece < 2) {
            ++piece;
            if (pos > ends[piece]) trap("a call took input past the end of its piece", p, in);
            continue;
        }
        r.err = err;
        flushing = true;
    }
    r.consumed = pos;
    iconv_close(cd);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("GCONV_PATH", QEB_FUZZ_GCONV_DIR, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 12 || size > 12 + 2048) return -1;
    path p = PATHS[data[0] % NPATHS];
    const std::string translit = std::string(p.to) + "//TRANSLIT";
    if (p.encodes && (data[1] & 2)) p.to = translit.c_str();
    const uint8_t *rooms = data + 2;
    const uint8_t *body = data + 12;
    const size_t body_len = size - 12;
    bytes in;
    if (data[1] & 1) {
        bytes utf8;
        for (size_t i = 0; i < body_len; ++i) {
            const char *s = SNIPPETS[body[i] & 31];
            // ASCII letters repeat, to move what follows across call boundaries.
            const size_t times = s[0] == 'a' ? 1 + (body[i] >> 5) * 5 : 1;
            for (size_t t = 0; t < times; ++t) utf8 += s;
        }
        in = std::strcmp(p.from, "UTF-8") == 0 ? utf8 : in_charset(utf8, p.from);
    } else {
        in.assign(reinterpret_cast<const char *>(body), body_len);
    }
    size_t cuts[2] = {in.size() * data[10] / 256, in.size() * data[11] / 256};
    if (cuts[0] > cuts[1]) std::swap(cuts[0], cuts[1]);

    if (tone_letters_in_turn(p, in)) return 0;
    const result want = roomy(p, in);
    const result got = small_rooms(p, in, rooms, cuts);
    if (got.err != want.err) trap("the error differs from one roomy call's", p, in);
    if (got.consumed != want.consumed) trap("the input taken differs from one roomy call's", p, in);
    if (got.out != want.out) trap("the output differs from one roomy call's", p, in);
    return 0;
}
