// SPDX-License-Identifier: MIT
// Which path the C library takes through the bridge, and that every path gives
// the same bytes: the one-step decoders to UTF-8 and UTF-16 against the step to
// INTERNAL followed by the library's own converter, the encoders from UTF-8
// and from INTERNAL against the UTF-8 encoder module.
#include <gconv.h>
#include <gtest/gtest.h>

#include "gconv_support.h"

using namespace qeb_gconv_test;
using qeb_test::B;
using qeb_test::guarded_buffer;
using qeb_test::hex;

namespace {

const iconv_t FAILED_CD = reinterpret_cast<iconv_t>(-1);

struct descriptor {
    iconv_t cd;
    descriptor(const std::string &to, const std::string &from)
        : cd(iconv_open(to.c_str(), from.c_str())) {}
    ~descriptor() {
        if (cd != FAILED_CD) iconv_close(cd);
    }
    bool ok() const { return cd != FAILED_CD; }
    // The steps the library chose, as "FROM>TO" joined by spaces.
    std::string steps() const {
        const __gconv_t g = static_cast<__gconv_t>(cd);
        std::string s;
        for (size_t i = 0; i < g->__nsteps; ++i)
            s += (i ? " " : "") + std::string(g->__steps[i].__from_name) + ">" + g->__steps[i].__to_name;
        return s;
    }
};

// ---- The path the library takes -------------------------------------------------

TEST(GconvPaths, EveryNameOfUtf8AndUtf16TakesTheOneStep) {
    struct row {
        const char *to, *from, *steps;
    } rows[] = {
        {"UTF-8", "ISO-2022-JP-2004", "ISO-2022-JP-2004//>ISO-10646/UTF8/"},
        {"utf8", "iso-2022-jp-2004", "ISO-2022-JP-2004//>ISO-10646/UTF8/"},
        {"UTF8", "CSISO2022JP2004", "ISO-2022-JP-2004//>ISO-10646/UTF8/"},
        {"utf-8//IGNORE", "ISO2022JP2004", "ISO-2022-JP-2004//>ISO-10646/UTF8/"},
        {"UTF-16", "ISO-2022-JP-2004", "ISO-2022-JP-2004//>UTF-16//"},
        {"utf16", "ISO-2022-JP-2004", "ISO-2022-JP-2004//>UTF-16//"},
        {"UTF-16LE", "ISO-2022-JP-2004", "ISO-2022-JP-2004//>UTF-16LE//"},
        {"utf16le", "ISO-2022-JP-2004", "ISO-2022-JP-2004//>UTF-16LE//"},
        // Everything else goes through the library's internal form.
        {"UTF-16BE", "ISO-2022-JP-2004", "ISO-2022-JP-2004//>INTERNAL INTERNAL>UTF-16BE//"},
        {"UTF-32", "ISO-2022-JP-2004", "ISO-2022-JP-2004//>INTERNAL INTERNAL>UTF-32//"},
        {"EUC-JISX0213", "ISO-2022-JP-2004", "ISO-2022-JP-2004//>INTERNAL INTERNAL>EUC-JISX0213//"},
        // Encoding.
        {"ISO-2022-JP-2004", "UTF-8", "ISO-10646/UTF8/>ISO-2022-JP-2004//"},
        {"iso2022jp2004", "utf8", "ISO-10646/UTF8/>ISO-2022-JP-2004//"},
        {"ISO-2022-JP-2004//TRANSLIT", "UTF-16", "UTF-16//>INTERNAL INTERNAL>ISO-2022-JP-2004//"},
        {"ISO-2022-JP-2004", "EUC-JP", "EUC-JP//>INTERNAL INTERNAL>ISO-2022-JP-2004//"},
    };
    for (const row &r : rows) {
        descriptor d(r.to, r.from);
        ASSERT_TRUE(d.ok()) << r.from << " -> " << r.to << ": " << strerror(errno);
        EXPECT_EQ(d.steps(), r.steps) << r.from << " -> " << r.to;
    }
}

// ---- One step against two, call for call --------------------------------------------

struct transcript {
    int status;
    std::string steps;  // the number of steps
    bytes calls;
};

transcript transcribe(const std::string &from, const std::string &to, const bytes &in,
                      const std::string &gconv_dir) {
    const std::string dir = make_temp_dir("paths");
    const std::string file = dir + "/in";
    write_file(file, in);
    std::vector<std::string> env = program_env();
    env.push_back("GCONV_PATH=" + gconv_dir);
    const run_result r = run({env_or_empty("QEB_GCONV_TRANSCRIPT"), from, to, file}, "", env);
    unlink(file.c_str());
    rmdir(dir.c_str());
    return {r.status, r.err, r.out};
}

// Texts that cross calls in every way: designations, composed characters (two
// code points), supplementary ones, and texts that end in bad input.
std::vector<bytes> decoder_inputs() {
    return {feature_text(),
            B("1B 24 28 51 24 77 1B 28 42 'x' 1B 24 28 51 2B 44 2B 65"),
            B("'ab' 1B 24 42 30 21 1B 24 28 51 24 7C 'z'"),   // unassigned
            B("'ab' 1B 24 28 51 24 77 1B 24 42 80 'z'"),      // illegal after an escape
            B("1B 24 28 50 21 21 7E 76 1B 24 28 4F 30"),      // ends inside a pair
            B("1B 24 42 1B 28 42")};                           // escape sequences only
}

TEST(GconvPaths, OneStepDecodersWriteWhatTheLibraryWritesBehindTheInternalStep) {
    const std::string direct = env_or_empty("QEB_BINARY_DIR") + "/gconv";
    const std::string indirect = env_or_empty("QEB_GCONV_INDIRECT_DIR");
    int compared = 0;
    for (const char *to : {"UTF-8", "UTF-16", "UTF-16LE"}) {
        for (const bytes &in : decoder_inputs()) {
            const transcript one = transcribe("ISO-2022-JP-2004", to, in, direct);
            const transcript two = transcribe("ISO-2022-JP-2004", to, in, indirect);
            ASSERT_EQ(one.status, 0) << one.steps;
            ASSERT_EQ(two.status, 0) << two.steps;
            ASSERT_EQ(one.steps, "1\n") << to;
            ASSERT_EQ(two.steps, "2\n") << to;
            ASSERT_EQ(one.calls, two.calls) << to << " " << hex(in);
            ++compared;
        }
    }
    EXPECT_EQ(compared, 3 * 6);
}

TEST(GconvPaths, OneStepEncoderFromUtf8WritesWhatTheStepFromInternalWrites) {
    const std::string direct = env_or_empty("QEB_BINARY_DIR") + "/gconv";
    const std::string indirect = env_or_empty("QEB_GCONV_INDIRECT_DIR");
    const bytes inputs[] = {
        B("EF BB BF 'a' E4 BA 9C E3 81 8B E3 82 9A E3 81 8B 'b' F0 A0 80 8B E2 85 AB"),
        B("'x' E3 81 8B"),           // a base waiting at the end
        B("'x' E4 BA 9C F0 9F 98 80 'y'"),  // no position
        B("'x' E4 BA 9C 80 'y'"),    // illegal
        B("'x' E4 BA"),              // ends inside a character
    };
    for (const bytes &in : inputs) {
        const transcript one = transcribe("UTF-8", "ISO-2022-JP-2004", in, direct);
        const transcript two = transcribe("UTF-8", "ISO-2022-JP-2004", in, indirect);
        ASSERT_EQ(one.steps, "1\n");
        ASSERT_EQ(two.steps, "2\n");
        ASSERT_EQ(one.calls, two.calls) << hex(in);
    }
}

// ---- Encoding through iconv(3) --------------------------------------------------------

struct drive_result {
    bytes out;
    int err = 0;
    size_t consumed = 0;
    bool guards_ok = true;
};

// The whole input with `room` bytes of output a call (more while a call cannot
// make progress), then the flush; under `ignore` EILSEQ after progress goes on.
drive_result drive(iconv_t cd, const bytes &in, size_t room, bool ignore = false) {
    drive_result d;
    size_t size = room;
    while (d.consumed < in.size()) {
        guarded_buffer buf(size);
        char *ip = const_cast<char *>(in.data()) + d.consumed;
        size_t il = in.size() - d.consumed;
        char *op = buf.data();
        size_t ol = size;
        errno = 0;
        const size_t rc = iconv(cd, &ip, &il, &op, &ol);
        const int err = rc == static_cast<size_t>(-1) ? errno : 0;
        const size_t taken = in.size() - d.consumed - il;
        d.out.append(buf.data(), size - ol);
        d.guards_ok = d.guards_ok && buf.guards_intact();
        d.consumed += taken;
        const bool progress = taken != 0 || ol != size;
        if (err == E2BIG || (err == EILSEQ && ignore && progress)) {
            if (err == EILSEQ) d.err = err;  // reported once the rest is converted
            size = progress ? room : size * 2;
            if (size > 4096) break;
            continue;
        }
        if (err != 0 || d.err == 0) d.err = err;
        break;
    }
    for (size = room;; size *= 2) {
        guarded_buffer buf(size);
        char *op = buf.data();
        size_t ol = size;
        const size_t rc = iconv(cd, nullptr, nullptr, &op, &ol);
        d.out.append(buf.data(), size - ol);
        if (rc != static_cast<size_t>(-1)) break;
        if (errno != E2BIG || size > 4096) {
            d.err = -1;
            break;
        }
    }
    return d;
}

// Unicode text from every assigned position (composed characters among them)
// and ASCII, as the module decodes it, in UTF-8.
const bytes &unicode_text() {
    static const bytes text = [] {
        const expected_result e = expected(every_position_text() + large_text(20000, 5), "UTF-8");
        return e.out;
    }();
    return text;
}

TEST(GconvEncode, EveryPathGivesTheEncoderModulesBytes) {
    const encoder_result want = encoder_module_convert(unicode_text());
    ASSERT_EQ(want.err, 0) << want.error;
    int compared = 0;
    for (const char *from : {"UTF-8", "UTF-16", "UTF-16BE", "UTF-32", "UCS-4", "WCHAR_T"}) {
        bytes in;
        ASSERT_TRUE(transcode_from(unicode_text(), "UTF-8", from, &in)) << from;
        descriptor d("ISO-2022-JP-2004", from);
        ASSERT_TRUE(d.ok()) << from;
        const drive_result r = drive(d.cd, in, 1 << 20);
        EXPECT_EQ(r.err, 0) << from;
        EXPECT_TRUE(r.out == want.out) << from << ": " << r.out.size() << " bytes, expected "
                                       << want.out.size();
        ++compared;
    }
    EXPECT_EQ(compared, 6);
}

// A leading byte-order mark is not a character of the text, whichever form
// brings it: UTF-8's EF BB BF, or U+FEFF that the library hands on from UCS-4
// or UTF-16BE. One later in the text is a character without a position.
TEST(GconvEncode, LeadingByteOrderMarkIsDroppedOnEveryPath) {
    const bytes text = B("EF BB BF 'a' E4 BA 9C");
    const encoder_result want = encoder_module_convert(text);
    ASSERT_EQ(hex(want.out), "61 1B 24 42 30 21 1B 28 42");
    for (const char *from : {"UTF-8", "UCS-4", "UTF-16BE", "UTF-32BE"}) {
        bytes in;
        ASSERT_TRUE(transcode_from(text, "UTF-8", from, &in)) << from;
        descriptor d("ISO-2022-JP-2004", from);
        const drive_result r = drive(d.cd, in, 64);
        EXPECT_EQ(r.err, 0) << from;
        EXPECT_EQ(hex(r.out), hex(want.out)) << from;
    }
    descriptor d("ISO-2022-JP-2004", "UCS-4");
    const drive_result later = drive(d.cd, B("00 00 00 61 00 00 FE FF"), 64);
    EXPECT_EQ(later.err, EILSEQ);
    EXPECT_EQ(later.consumed, 4u);
}

TEST(GconvEncode, EveryOutputSizeGivesTheOneCallBytes) {
    const bytes text = B("'ab' E4 BA 9C E3 81 8B E3 82 9A E3 81 8B 'c' F0 A0 80 8B CB A9 CB A5 CB A9 "
                         "E2 85 AB 'd' E3 81 8B");
    const encoder_result want = encoder_module_convert(text);
    ASSERT_EQ(want.err, 0) << want.error;
    for (const char *from : {"UTF-8", "UTF-16LE", "UCS-4"}) {
        bytes in;
        ASSERT_TRUE(transcode_from(text, "UTF-8", from, &in));
        for (size_t room = 1; room <= 24; ++room) {
            descriptor d("ISO-2022-JP-2004", from);
            const drive_result r = drive(d.cd, in, room);
            ASSERT_EQ(r.err, 0) << from << " room " << room;
            ASSERT_EQ(hex(r.out), hex(want.out)) << from << " room " << room;
            ASSERT_TRUE(r.guards_ok);
        }
    }
}

TEST(GconvEncode, FlushReturnsToAsciiAndResetWritesNothing) {
    const bytes in = B("E4 BA 9C");
    descriptor d("ISO-2022-JP-2004", "UTF-8");
    char out[16];
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out;
    size_t ol = sizeof out;
    ASSERT_EQ(iconv(d.cd, &ip, &il, &op, &ol), 0u);
    EXPECT_EQ(hex(bytes(out, op)), "1B 24 42 30 21");
    // Too little room for ESC ( B: what fits, E2BIG, and the next flush writes the rest.
    size_t small = 2;
    char *sp = op;
    EXPECT_EQ(iconv(d.cd, nullptr, nullptr, &sp, &small), static_cast<size_t>(-1));
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(small, 0u);
    ol -= static_cast<size_t>(sp - op);
    op = sp;
    ASSERT_EQ(iconv(d.cd, nullptr, nullptr, &op, &ol), 0u);
    EXPECT_EQ(hex(bytes(out, op)), "1B 24 42 30 21 1B 28 42");
    // A reset without an output buffer writes nothing; the next text designates anew.
    ip = const_cast<char *>(in.data());
    il = in.size();
    op = out;
    ol = sizeof out;
    ASSERT_EQ(iconv(d.cd, &ip, &il, &op, &ol), 0u);
    ASSERT_EQ(iconv(d.cd, nullptr, nullptr, nullptr, nullptr), 0u);
    ip = const_cast<char *>(in.data());
    il = in.size();
    ASSERT_EQ(iconv(d.cd, &ip, &il, &op, &ol), 0u);
    EXPECT_EQ(hex(bytes(out, op)), "1B 24 42 30 21 1B 24 42 30 21");
}

// EILSEQ at a character without a position or at ill-formed input, wherever
// the output size makes the calls stop; //IGNORE skips it and goes on.
TEST(GconvEncode, ErrorsStopAtTheOffendingCharacterAndIgnoreSkipsIt) {
    struct row {
        const char *name;
        bytes utf8;
        int err;
        size_t at;          // in UTF-8 bytes
        const char *ignored;  // output under //IGNORE
    } rows[] = {
        {"no position", B("'a' E4 BA 9C F0 9F 98 80 'b'"), EILSEQ, 4, "61 1B 24 42 30 21 1B 28 42 62"},
        {"lone combining mark", B("'a' E3 82 9A 'b'"), EILSEQ, 1, "61 62"},
        {"replacement character", B("E4 BA 9C EF BF BD E4 BA 9C"), EILSEQ, 3,
         "1B 24 42 30 21 30 21 1B 28 42"},
        {"bad continuation", B("'a' E4 41 'b'"), EILSEQ, 1, "61 41 62"},
        {"bad lead byte", B("'a' FF 'b'"), EILSEQ, 1, "61 62"},
        {"surrogate", B("'a' ED A0 80 'b'"), EILSEQ, 1, "61 62"},
        {"ends inside a character", B("'a' E4 BA"), EINVAL, 1, nullptr},
    };
    for (const row &r : rows) {
        for (size_t room = 1; room <= 64; ++room) {
            descriptor d("ISO-2022-JP-2004", "UTF-8");
            const drive_result c = drive(d.cd, r.utf8, room);
            ASSERT_EQ(c.err, r.err) << r.name << " room " << room;
            ASSERT_EQ(c.consumed, r.at) << r.name << " room " << room;
        }
        if (!r.ignored) continue;
        descriptor d("ISO-2022-JP-2004//IGNORE", "UTF-8");
        const drive_result c = drive(d.cd, r.utf8, 64, true);
        EXPECT_EQ(c.err, EILSEQ) << r.name;
        EXPECT_EQ(c.consumed, r.utf8.size()) << r.name;
        EXPECT_EQ(hex(c.out), r.ignored) << r.name;
    }
    // The same character through INTERNAL: skipped whole.
    bytes ucs4;
    ASSERT_TRUE(transcode_from(B("'a' F0 9F 98 80 'b'"), "UTF-8", "UCS-4", &ucs4));
    descriptor d("ISO-2022-JP-2004//IGNORE", "UCS-4");
    const drive_result c = drive(d.cd, ucs4, 64, true);
    EXPECT_EQ(hex(c.out), "61 62");
}

// //TRANSLIT reaches the step from INTERNAL only: there a character without a
// position becomes the geta mark and counts as irreversible; the step from
// UTF-8 is not told and fails as without it.
TEST(GconvEncode, TranslitWritesTheGetaMarkWhereTheLibraryPassesItOn) {
    const bytes text = B("'a' F0 9F 98 80 E4 BA 9C EF BF BD 'b'");  // U+1F600, U+FFFD
    bytes utf16;
    ASSERT_TRUE(transcode_from(text, "UTF-8", "UTF-16LE", &utf16));
    descriptor d("ISO-2022-JP-2004//TRANSLIT", "UTF-16LE");
    char out[64];
    char *ip = const_cast<char *>(utf16.data());
    size_t il = utf16.size();
    char *op = out;
    size_t ol = sizeof out;
    EXPECT_EQ(iconv(d.cd, &ip, &il, &op, &ol), 2u);
    ASSERT_EQ(iconv(d.cd, nullptr, nullptr, &op, &ol), 0u);
    EXPECT_EQ(hex(bytes(out, op)), "61 1B 24 42 22 2E 30 21 22 2E 1B 28 42 62");

    descriptor direct("ISO-2022-JP-2004//TRANSLIT", "UTF-8");
    const drive_result r = drive(direct.cd, text, 64);
    EXPECT_EQ(r.err, EILSEQ);
    EXPECT_EQ(r.consumed, 1u);
}

bytes utf8_of(uint32_t cp) {
    return {static_cast<char>(0xF0 | cp >> 18), static_cast<char>(0x80 | (cp >> 12 & 0x3F)),
            static_cast<char>(0x80 | (cp >> 6 & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
}

// Characters in the planes past the encoder's tables (U+2A6C0 on) have no
// position, whichever run of the step's they come after.
TEST(GconvEncode, CharactersPastTheTablesPlanesHaveNoPosition) {
    for (uint32_t cp = 0x2A6C0; cp <= 0x10FFFF; cp += 61) {
        for (const char *before : {"a", "\xE4\xBA\x9C"}) {
            const bytes utf8 = before + utf8_of(cp) + "a";
            for (const char *from : {"UCS-4", "UTF-16LE", "WCHAR_T"}) {
                bytes in;
                ASSERT_TRUE(transcode_from(utf8, "UTF-8", from, &in)) << from;
                descriptor d("ISO-2022-JP-2004", from);
                const drive_result r = drive(d.cd, in, 64);
                ASSERT_EQ(r.err, EILSEQ) << from << " U+" << std::hex << cp;
                ASSERT_EQ(r.consumed, strcmp(from, "UTF-16LE") == 0 ? 2u : 4u) << from << " U+" << std::hex << cp;
            }
        }
    }
}

// ---- Random texts against the modules ---------------------------------------------

struct lcg {
    uint32_t s;
    uint32_t operator()(uint32_t n) {
        s = s * 1103515245u + 12345u;
        return (s >> 8) % n;
    }
};

// Fragments of ISO-2022-JP-2004, bad ones among them: every call boundary
// and every disposition the bridge has meets them somewhere.
bytes random_jis(lcg &next) {
    static const char *const fragments[] = {
        "1B 28 42", "1B 24 42", "1B 24 28 51", "1B 24 28 4F", "1B 24 28 50", "'ab'", "0A", "'I'",
        "30 21", "24 77", "2B 65", "2E 22", "7E 76", "21 21", "24 7C",  // pairs, composed, unassigned
        "80", "0E", "1B 28 4A", "1B 24", "20", "7F", "30",              // bad ones
    };
    bytes t;
    const uint32_t n = 1 + next(40);
    for (uint32_t i = 0; i < n; ++i) t += B(fragments[next(sizeof fragments / sizeof fragments[0])]);
    return t;
}

TEST(GconvRandom, DecodingMatchesTheModuleAtAnyOutputSize) {
    lcg next{2004};
    int compared = 0;
    for (int round = 0; round < 300; ++round) {
        const bytes in = random_jis(next);
        const bool ignore = next(3) == 0;
        const char *targets[] = {"UTF-8", "UTF-16", "UTF-16LE", "UTF-32"};
        const std::string target = targets[next(4)];
        // //IGNORE skips the first byte of an illegal sequence and an
        // unassigned pair whole: the module's discard and omit.
        const expected_result e =
            expected(in, target, ignore ? ICV_ILLEGAL_DISCARD | ICV_NONIDENT_OMIT : ICV_NONIDENT_FAIL);
        ASSERT_TRUE(e.representable);
        const size_t room = 1 + next(next(2) ? 8 : 200);
        descriptor d(ignore ? target + "//IGNORE" : target, "ISO-2022-JP-2004");
        const drive_result r = drive(d.cd, in, room, ignore);
        if (e.err == EINVAL || !ignore) {
            ASSERT_EQ(r.err, e.err) << hex(in) << " " << target << " room " << room;
            ASSERT_EQ(r.consumed, e.consumed) << hex(in) << " " << target << " room " << room;
        }
        ASSERT_EQ(hex(r.out), hex(e.out)) << hex(in) << " " << target << " room " << room;
        ASSERT_TRUE(r.guards_ok);
        ++compared;
    }
    EXPECT_EQ(compared, 300);
}

TEST(GconvRandom, EncodingMatchesTheModuleAtAnyOutputSize) {
    // Characters of the set (composed ones from their parts), ones without a
    // position, a byte-order mark anywhere.
    static const char *const pieces[] = {
        "'a'", "'IL--41'", "0A", "E4 BA 9C", "E3 81 8B", "E3 82 9A", "E3 81 8B E3 82 9A", "CB A9", "CB A5",
        "F0 A0 80 8B", "E2 85 AB", "EF BC 87", "E2 80 94", "F0 9F 98 80", "EF BB BF", "1B", "C3 A6", "CC 80",
    };
    lcg next{17};
    int compared = 0;
    for (int round = 0; round < 300; ++round) {
        bytes utf8;
        const uint32_t n = 1 + next(30);
        for (uint32_t i = 0; i < n; ++i) utf8 += B(pieces[next(sizeof pieces / sizeof pieces[0])]);
        const encoder_result want = encoder_module_convert(utf8);
        ASSERT_NE(want.err, -1) << want.error;
        const char *from = next(2) ? "UTF-8" : "UTF-16LE";
        bytes in;
        ASSERT_TRUE(transcode_from(utf8, "UTF-8", from, &in));
        const size_t room = 1 + next(next(2) ? 8 : 200);
        descriptor d("ISO-2022-JP-2004", from);
        const drive_result r = drive(d.cd, in, room);
        ASSERT_EQ(r.err, want.err) << hex(utf8) << " " << from << " room " << room;
        if (want.err == 0) {
            ASSERT_EQ(hex(r.out), hex(want.out)) << hex(utf8) << " " << from << " room " << room;
        } else if (strcmp(from, "UTF-8") == 0) {
            ASSERT_EQ(r.consumed, want.consumed) << hex(utf8) << " room " << room;
        }
        ++compared;
    }
    EXPECT_EQ(compared, 300);
}

}  // namespace
