// SPDX-License-Identifier: MIT
// Encoding through iconv(3) when the output runs out inside a unit: the
// composed characters of JIS X 0213 (a base and a combining mark, which the
// library's EUC-JISX0213 and SHIFT_JISX0213 decoders deliver as two code
// points and cannot stop between on a re-run), the designation in front of
// a pair, the flush. Whatever the room of each call, the calls must end, each
// making progress, with the bytes of one roomy call.
#include <gtest/gtest.h>

#include "gconv_support.h"

using namespace qeb_gconv_test;
using qeb_test::B;
using qeb_test::guarded_buffer;
using qeb_test::hex;

namespace {

const char CHARSET[] = "ISO-2022-JP-2004";
const iconv_t FAILED_CD = reinterpret_cast<iconv_t>(-1);
const char *const SOURCES[] = {"EUC-JISX0213", "SHIFT_JISX0213", "UTF-8", "UTF-16LE", "WCHAR_T"};
// The iconv program's output buffer.
const size_t PROGRAM_ROOM = 32768;

struct descriptor {
    iconv_t cd;
    explicit descriptor(const std::string &from) : cd(iconv_open(CHARSET, from.c_str())) {}
    ~descriptor() {
        if (cd != FAILED_CD) iconv_close(cd);
    }
    bool ok() const { return cd != FAILED_CD; }
};

struct conversion {
    bytes out;
    int err = 0;           // of the conversion, or -1 when the flush failed
    bool ended = true;     // false: the calls ran past their bound
    bool progress = true;  // every call with room took input or wrote output
    bool guards_ok = true;
};

// One call with room for all of it, then the flush.
conversion roomy(const std::string &from, const bytes &in) {
    conversion c;
    descriptor d(from);
    if (!d.ok()) {
        c.err = -1;
        return c;
    }
    std::vector<char> buf(in.size() * 8 + 64);
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = buf.data();
    size_t ol = buf.size();
    if (iconv(d.cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) c.err = errno;
    if (iconv(d.cd, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) c.err = -1;
    c.out.assign(buf.data(), op);
    return c;
}

// The whole input with exactly `room` bytes of output a call, the output
// taken away after each, then the flush with the same room, as a program with
// a fixed buffer does; at most `max_calls` calls in all.
conversion fixed_room(const std::string &from, const bytes &in, size_t room, size_t max_calls) {
    conversion c;
    descriptor d(from);
    if (!d.ok()) {
        c.err = -1;
        return c;
    }
    guarded_buffer buf(room);
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    size_t calls = 0;
    bool flushing = false;
    for (;;) {
        if (++calls > max_calls) {
            c.ended = false;
            break;
        }
        char *op = buf.data();
        size_t ol = room;
        const size_t before = il;
        errno = 0;
        const size_t rc = flushing ? iconv(d.cd, nullptr, nullptr, &op, &ol) : iconv(d.cd, &ip, &il, &op, &ol);
        const int err = rc == static_cast<size_t>(-1) ? errno : 0;
        c.guards_ok = c.guards_ok && buf.guards_intact() && op == buf.data() + (room - ol);
        c.out.append(buf.data(), op);
        if (err == E2BIG) {
            c.progress = c.progress && (il != before || ol != room);
            continue;
        }
        if (flushing) {
            if (err != 0) c.err = -1;
            break;
        }
        c.err = err;
        if (err != 0) break;
        flushing = true;
    }
    return c;
}

// Unicode (UTF-8) in a source charset, through the library's own converters.
bytes in_source(const bytes &utf8, const std::string &from) {
    bytes out;
    if (from == "UTF-8") return utf8;
    EXPECT_TRUE(transcode_from(utf8, "UTF-8", from, &out)) << from << " cannot hold " << hex(utf8);
    return out;
}

// The positions of plane 1 that the module decodes to two code points, as
// UTF-8, with the pair that the encoder writes for each (designation included).
struct composed {
    bytes utf8;
    bytes unit;
};

size_t code_points(const bytes &utf8) {
    size_t n = 0;
    for (char ch : utf8) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    return n;
}

const std::vector<composed> &composed_characters() {
    static const std::vector<composed> list = [] {
        std::vector<composed> v;
        for (int row = 0x21; row <= 0x7E; ++row)
            for (int cell = 0x21; cell <= 0x7E; ++cell) {
                const bytes pair = {static_cast<char>(row), static_cast<char>(cell)};
                const expected_result e = expected(ESC_PLANE1_2004 + pair, "UTF-8");
                if (e.err != 0 || code_points(e.out) != 2) continue;
                const encoder_result enc = encoder_module_convert(e.out);
                // The unit is what comes before the return to ASCII.
                if (enc.err != 0 || enc.out.size() < 3) continue;
                v.push_back({e.out, enc.out.substr(0, enc.out.size() - 3)});
            }
        return v;
    }();
    return list;
}

TEST(GconvEncodeRooms, TheModuleHasTwentyFiveComposedCharacters) {
    const encoder_result probe = encoder_module_convert("a");
    ASSERT_EQ(probe.err, 0) << probe.error;
    EXPECT_EQ(composed_characters().size(), 25u);
    for (const composed &c : composed_characters())
        EXPECT_EQ(hex(c.unit.substr(0, 4)), hex(ESC_PLANE1_2004)) << hex(c.utf8);
}

// Every composed character, in texts that put it after ASCII, after a pair
// of JIS X 0208, twice in a row, and before a base character that waits
// for the flush, from every source the library reaches the encoder from, at
// every room from 1 to 16 bytes.
TEST(GconvEncodeRooms, ComposedCharactersAtEveryRoomGiveTheRoomyCallsBytes) {
    ASSERT_EQ(composed_characters().size(), 25u);
    for (const char *from : SOURCES) {
        for (const composed &c : composed_characters()) {
            const bytes texts[] = {
                c.utf8,
                "ab" + c.utf8 + "c",
                B("E4 BA 9C") + c.utf8 + c.utf8,
                c.utf8 + B("E3 81 8B"),  // U+304B waits for a mark that never comes
            };
            for (const bytes &utf8 : texts) {
                const bytes in = in_source(utf8, from);
                const conversion want = roomy(from, in);
                ASSERT_EQ(want.err, 0) << from << " " << hex(utf8);
                const encoder_result module = encoder_module_convert(utf8);
                ASSERT_EQ(hex(want.out), hex(module.out)) << from << " " << hex(utf8);
                for (size_t room = 1; room <= 16; ++room) {
                    const conversion got = fixed_room(from, in, room, 4 * want.out.size() + 16);
                    const std::string what = std::string(from) + " " + hex(utf8) + " room " + std::to_string(room);
                    ASSERT_TRUE(got.ended) << what << ": no end after " << got.out.size() << " bytes";
                    ASSERT_EQ(got.err, 0) << what;
                    ASSERT_EQ(hex(got.out), hex(want.out)) << what;
                    ASSERT_TRUE(got.progress) << what << ": a call took nothing and wrote nothing";
                    ASSERT_TRUE(got.guards_ok) << what;
                }
            }
        }
    }
}

// The flush at tiny rooms: U+304B after ASCII waits for a mark until the
// flush, which writes its designation and pair and then the return to ASCII,
// 8 bytes, more than all but the last of these rooms.
TEST(GconvEncodeRooms, FlushAtEveryRoomEndsWithTheRoomyCallsBytes) {
    const bytes utf8 = B("E3 81 8B E3 82 9A F0 A0 80 8B 'x' E3 81 8B");
    for (const char *from : SOURCES) {
        const bytes in = in_source(utf8, from);
        const conversion want = roomy(from, in);
        ASSERT_EQ(want.err, 0) << from;
        for (size_t room = 1; room <= 8; ++room) {
            const conversion got = fixed_room(from, in, room, 64);
            ASSERT_TRUE(got.ended) << from << " room " << room;
            ASSERT_EQ(hex(got.out), hex(want.out)) << from << " room " << room;
            ASSERT_TRUE(got.progress) << from << " room " << room;
        }
    }
}

// ---- The iconv program's buffer edges ------------------------------------------

// ASCII and composed characters laid out so that the unit of each one (its
// designation and pair) starts `before` bytes ahead of the next multiple of the
// program's buffer, for every `before` from 0 (the edge falls in front of it)
// to the unit's length (just after it), one edge each.
struct edge_text {
    bytes utf8;
    std::vector<std::pair<size_t, bytes>> units;  // where each unit must start in the output
};

edge_text edges(const std::vector<const composed *> &chars) {
    edge_text t;
    size_t out = 0;  // output so far; the text starts in ASCII
    size_t edge = PROGRAM_ROOM;
    for (const composed *c : chars)
        for (size_t before = 0; before <= c->unit.size(); ++before, edge += PROGRAM_ROOM) {
            const size_t start = edge - before;
            const size_t fill = start - out - (out == 0 ? 0 : 3);  // after ESC ( B
            t.utf8.append(fill, 'a');
            t.utf8 += c->utf8;
            t.units.push_back({start, c->unit});
            out = start + c->unit.size();
        }
    t.utf8 += "\n";
    return t;
}

// Each composed character at the 32 and 64 KiB edges, at every offset, in
// calls of the program's room, from every source.
TEST(GconvEncodeRooms, ComposedCharactersAcrossTheProgramsBufferEdgesThroughIconv3) {
    ASSERT_EQ(composed_characters().size(), 25u);
    for (const composed &c : composed_characters()) {
        for (size_t before = 0; before <= c.unit.size(); ++before) {
            // One at 32 KiB, one at 64 KiB, at the same offset.
            bytes utf8(PROGRAM_ROOM - before, 'a');
            utf8 += c.utf8;
            utf8.append(PROGRAM_ROOM - c.unit.size() - 3, 'a');
            utf8 += c.utf8 + "\n";
            const encoder_result module = encoder_module_convert(utf8);
            ASSERT_EQ(module.err, 0) << module.error;
            ASSERT_EQ(hex(module.out.substr(PROGRAM_ROOM - before, c.unit.size())), hex(c.unit));
            ASSERT_EQ(hex(module.out.substr(2 * PROGRAM_ROOM - before, c.unit.size())), hex(c.unit));
            for (const char *from : SOURCES) {
                const bytes in = in_source(utf8, from);
                const conversion want = roomy(from, in);
                ASSERT_EQ(want.err, 0) << from;
                ASSERT_TRUE(want.out == module.out) << from << " " << hex(c.utf8);
                const conversion got = fixed_room(from, in, PROGRAM_ROOM, 8);
                const std::string what = std::string(from) + " " + hex(c.utf8) + " " + std::to_string(before) +
                                         " bytes before the edge";
                ASSERT_TRUE(got.ended) << what;
                ASSERT_EQ(got.err, 0) << what;
                ASSERT_TRUE(got.out == want.out)
                    << what << ": " << got.out.size() << " bytes, expected " << want.out.size();
            }
        }
    }
}

// The iconv program on `file`, killed after `seconds` or when its output
// passes `cap` bytes.
run_result iconv_program(const std::vector<std::string> &args, const std::string &file, size_t cap,
                         unsigned seconds) {
    std::vector<std::string> argv = {"iconv"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(file);
    return run(argv, "", program_env(), env_or_empty("QEB_ICONV_PROGRAM"), {cap, seconds});
}

// The program itself, with GCONV_PATH naming the build's bridge: every composed
// character at every offset from one edge of its buffer, in one file, and a
// composed character as the file's last character across the first edge.
TEST(GconvEncodeRooms, IconvProgramWritesTheRoomyBytesWithComposedCharactersAtItsBufferEdges) {
    ASSERT_FALSE(env_or_empty("QEB_ICONV_PROGRAM").empty()) << "QEB_ICONV_PROGRAM is not set";
    ASSERT_EQ(composed_characters().size(), 25u);
    std::vector<const composed *> all;
    for (const composed &c : composed_characters()) all.push_back(&c);
    const composed &final = composed_characters().back();
    const edge_text texts[] = {
        edges(all),
        {bytes(PROGRAM_ROOM - 3, 'a') + final.utf8, {{PROGRAM_ROOM - 3, final.unit}}},
    };
    for (const edge_text &t : texts) {
        const encoder_result module = encoder_module_convert(t.utf8);
        ASSERT_EQ(module.err, 0) << module.error;
        for (const auto &u : t.units) ASSERT_EQ(hex(module.out.substr(u.first, u.second.size())), hex(u.second));
        for (const char *from : SOURCES) {
            const bytes in = in_source(t.utf8, from);
            const conversion want = roomy(from, in);
            ASSERT_TRUE(want.out == module.out) << from;
            const std::string dir = make_temp_dir("edges");
            const std::string file = dir + "/in";
            ASSERT_TRUE(write_file(file, in));
            const run_result r =
                iconv_program({"-f", from, "-t", CHARSET}, file, 2 * want.out.size() + 4096, 60);
            unlink(file.c_str());
            rmdir(dir.c_str());
            EXPECT_EQ(r.status, 0) << from << ": " << r.err;
            EXPECT_TRUE(r.out == want.out) << from << ": " << r.out.size() << " bytes, expected "
                                           << want.out.size();
        }
    }
}

}  // namespace
