// SPDX-License-Identifier: MIT
// The system's iconv program with GCONV_PATH naming the build's gconv folder.
#include <gtest/gtest.h>

#include "gconv_support.h"

using namespace qeb_gconv_test;
using qeb_test::B;
using qeb_test::hex;

namespace {

std::string iconv_program() {
    const std::string p = env_or_empty("QEB_ICONV_PROGRAM");
    return p.empty() ? "iconv" : p;
}

run_result iconv_cmd(const std::vector<std::string> &args, const bytes &input,
                     std::vector<std::string> env = program_env()) {
    std::vector<std::string> argv = {"iconv"};  // the name its messages begin with
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input, env, iconv_program());
}

struct temp_file {
    std::string dir, path;
    explicit temp_file(const bytes &data) : dir(make_temp_dir("cmd")), path(dir + "/input") {
        write_file(path, data);
    }
    ~temp_file() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

TEST(GconvCommand, EnvironmentNamesTheBuildsGconvFolder) {
    const std::string dir = env_or_empty("GCONV_PATH");
    ASSERT_FALSE(dir.empty()) << "GCONV_PATH is not set for this test";
    EXPECT_FALSE(read_file(dir + "/gconv-modules").empty()) << dir;
}

TEST(GconvCommand, FilesConvertToWhatTheModuleWritesForEachTarget) {
    struct input {
        std::string name;
        bytes text;
    };
    std::vector<input> inputs = {{"every position", every_position_text()},
                                 {"large text", large_text(3 << 20, 4242)},
                                 {"feature text", feature_text()}};
    for (const std::string &f : sample_files()) inputs.push_back({f, read_file(f)});
    EXPECT_GT(inputs.size(), 3u) << "no samples/*.jis found in " << env_or_empty("QEB_SOURCE_DIR");
    for (const input &in : inputs) {
        temp_file file(in.text);
        for (const char *target : {"UTF-8", "UTF-16", "UTF-16LE", "UTF-32"}) {
            const expected_result e = expected(in.text, target);
            ASSERT_TRUE(e.representable);
            ASSERT_EQ(e.err, 0) << in.name;
            const run_result r = iconv_cmd({"-f", "ISO-2022-JP-2004", "-t", target, file.path}, "");
            EXPECT_EQ(r.status, 0) << in.name << " " << target << ": " << r.err;
            EXPECT_EQ(r.err, "") << in.name << " " << target;
            EXPECT_TRUE(r.out == e.out) << in.name << " -> " << target << ": " << r.out.size()
                                        << " bytes, expected " << e.out.size();
        }
        // The same from standard input.
        const expected_result e = expected(in.text, "UTF-8");
        const run_result r = iconv_cmd({"-f", "ISO-2022-JP-2004", "-t", "UTF-8"}, in.text);
        EXPECT_EQ(r.status, 0) << in.name;
        EXPECT_TRUE(r.out == e.out) << in.name << " from standard input";
    }
}

TEST(GconvCommand, ShippedSamplesConvertToTheirUtf8Text) {
    const std::vector<std::string> files = sample_files();
    ASSERT_FALSE(files.empty()) << "no samples/*.jis in " << env_or_empty("QEB_SOURCE_DIR");
    int compared = 0;
    for (const std::string &f : files) {
        const expected_result e = expected(read_file(f), "UTF-8");
        const run_result r = iconv_cmd({"-f", "ISO-2022-JP-2004", "-t", "UTF-8", f}, "");
        EXPECT_EQ(r.status, 0) << f << ": " << r.err;
        EXPECT_TRUE(r.out == e.out) << f;
        const std::string utf8 = f.substr(0, f.size() - 4) + ".utf8";
        if (access(utf8.c_str(), R_OK) == 0) {
            EXPECT_TRUE(r.out == read_file(utf8)) << f << " differs from " << utf8;
            ++compared;
        }
    }
    EXPECT_GE(compared, 1) << "no sample comes with its .utf8 text";
}

TEST(GconvCommand, EucJisx0213TargetGetsEveryAssignedPosition) {
    int kept = 0;
    const bytes text = representable_positions("EUC-JISX0213", &kept);
    EXPECT_GT(kept, 28800);  // of 28827 assigned positions
    const expected_result e = expected(text, "EUC-JISX0213");
    ASSERT_TRUE(e.representable);
    temp_file file(text);
    const run_result r = iconv_cmd({"-f", "ISO-2022-JP-2004", "-t", "EUC-JISX0213", file.path}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == e.out);
    EXPECT_GT(e.out.size(), 50000u);
}

TEST(GconvCommand, AliasesAndLowerCaseNamesWork) {
    const bytes text = feature_text();
    const expected_result e = expected(text, "UTF-8");
    for (const char *name :
         {"ISO2022JP2004", "CSISO2022JP2004", "iso-2022-jp-2004", "csiso2022jp2004"}) {
        const run_result r = iconv_cmd({"-f", name, "-t", "UTF-8"}, text);
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(hex(r.out), hex(e.out)) << name;
    }
    const run_result list = iconv_cmd({"-l"}, "");
    EXPECT_EQ(list.status, 0);
    for (const char *name : {"ISO-2022-JP-2004//", "ISO2022JP2004//", "CSISO2022JP2004//"})
        EXPECT_NE(list.out.find(name), std::string::npos) << name << " missing from iconv -l";
}

// Encoding: the program's bytes are the UTF-8 encoder module's, and decoding
// them gives the text back.
TEST(GconvCommand, EncodesFromUtf8AsTheEncoderModuleAndRoundTrips) {
    const bytes jis = large_text(100000, 17) + feature_text();
    const expected_result u = expected(jis, "UTF-8");
    ASSERT_EQ(u.err, 0);
    const encoder_result want = encoder_module_convert(u.out);
    ASSERT_EQ(want.err, 0) << want.error;
    for (const char *from : {"UTF-8", "utf8", "UTF8"}) {
        const run_result enc = iconv_cmd({"-f", from, "-t", "ISO-2022-JP-2004"}, u.out);
        EXPECT_EQ(enc.status, 0) << enc.err;
        EXPECT_TRUE(enc.out == want.out) << from << ": " << enc.out.size() << " bytes, expected "
                                         << want.out.size();
        const run_result dec = iconv_cmd({"-f", "ISO-2022-JP-2004", "-t", "UTF-8"}, enc.out);
        EXPECT_EQ(dec.status, 0) << dec.err;
        EXPECT_TRUE(dec.out == u.out) << from;
    }
    // The text ends in ASCII: the flush has returned to it.
    const run_result kanji = iconv_cmd({"-f", "UTF-8", "-t", "ISO-2022-JP-2004"}, "\xE4\xBA\x9C");
    EXPECT_EQ(hex(kanji.out), "1B 24 42 30 21 1B 28 42");
}

// A character without a position: the program reports it as the library's own
// encoders do; -c skips it. //TRANSLIT reaches only a step that reads the
// library's INTERNAL form (from UTF-16 here), which writes the geta mark; the
// one-step path from UTF-8 never sees the request.
TEST(GconvCommand, EncodingACharacterWithoutAPosition) {
    const bytes in = B("'a' F0 9F 98 80 'b'");  // U+1F600
    const run_result plain = iconv_cmd({"-f", "UTF-8", "-t", "ISO-2022-JP-2004"}, in);
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err, "iconv: illegal input sequence at position 1\n");
    EXPECT_EQ(plain.out, "a");
    const run_result skipped = iconv_cmd({"-c", "-f", "UTF-8", "-t", "ISO-2022-JP-2004"}, in);
    EXPECT_EQ(skipped.status, 0) << skipped.err;
    EXPECT_EQ(skipped.out, "ab");
    bytes utf16;
    ASSERT_TRUE(transcode_from(in, "UTF-8", "UTF-16", &utf16));
    const run_result geta = iconv_cmd({"-f", "UTF-16", "-t", "ISO-2022-JP-2004//TRANSLIT"}, utf16);
    EXPECT_EQ(geta.status, 0) << geta.err;
    EXPECT_EQ(hex(geta.out), "61 1B 24 42 22 2E 1B 28 42 62");
    const run_result direct = iconv_cmd({"-f", "UTF-8", "-t", "ISO-2022-JP-2004//TRANSLIT"}, in);
    EXPECT_EQ(direct.status, 1);
    EXPECT_EQ(direct.out, "a");
}

// Each illegal or incomplete input: the output up to it, the program's message
// with the position of the sequence's first byte, exit status 1.
TEST(GconvCommand, ErrorMessagesNameThePositionOfTheOffendingSequence) {
    struct row {
        bytes in;
        int err;
    } rows[] = {
        {B("'AB' 80 'CD'"), EILSEQ},
        {B("'x' 1B 28 4A 'y'"), EILSEQ},
        {B("1B 24 28 51 24 77 1B 24 28 44"), EILSEQ},
        {B("1B 24 42 30 21 20"), EILSEQ},
        {B("1B 24 28 50 21 21 30 0A"), EILSEQ},
        {B("'A' 1B 24 28"), EINVAL},
        {B("1B 24 28 51 24 77 24"), EINVAL},
    };
    for (const row &r : rows) {
        const expected_result e = expected(r.in, "UTF-8");
        ASSERT_EQ(e.err, r.err) << hex(r.in);
        const std::string message =
            r.err == EILSEQ
                ? "iconv: illegal input sequence at position " + std::to_string(e.consumed) + "\n"
                : std::string("iconv: incomplete character or shift sequence at end of buffer\n");
        const run_result c = iconv_cmd({"-f", "ISO-2022-JP-2004", "-t", "UTF-8"}, r.in);
        EXPECT_EQ(c.status, 1) << hex(r.in);
        EXPECT_EQ(c.err, message) << hex(r.in);
        EXPECT_EQ(hex(c.out), hex(e.out)) << hex(r.in);
    }
}

// Inputs that the C library's ISO-2022-JP-3 decoder reads the same way: the
// program must behave identically, with and without -c and //IGNORE.
TEST(GconvCommand, BehavesLikeTheLibrarysOwnDecoderOnTheSameBytes) {
    const bytes inputs[] = {
        B("'AB' 80 'CD'"),
        B("'A' 80 81 'B' 1B 24 42 30 21 1B 28 42 FF 'C'"),
        B("'A' 1B"),
        B("'A' 1B 24 28"),
        B("1B 24 42 30"),
        B("1B 24 28 51 24 22 1B 28 42 'ok'"),
        B("80 1B 24 28 51 24 22"),
    };
    const std::vector<std::vector<std::string>> modes = {
        {"-t", "UTF-8"}, {"-c", "-t", "UTF-8"}, {"-t", "UTF-8//IGNORE"}, {"-c", "-t", "UTF-16"}};
    for (const bytes &in : inputs) {
        for (const std::vector<std::string> &mode : modes) {
            std::vector<std::string> ours = {"-f", "ISO-2022-JP-2004"},
                                     theirs = {"-f", "ISO-2022-JP-3"};
            ours.insert(ours.end(), mode.begin(), mode.end());
            theirs.insert(theirs.end(), mode.begin(), mode.end());
            const run_result a = iconv_cmd(ours, in);
            const run_result b = iconv_cmd(theirs, in, {"GCONV_PATH"});
            EXPECT_EQ(a.status, b.status) << hex(in) << " " << mode[0] << " " << mode.back();
            EXPECT_EQ(a.err, b.err) << hex(in) << " " << mode[0];
            EXPECT_EQ(hex(a.out), hex(b.out)) << hex(in) << " " << mode[0];
        }
    }
}

// An unassigned position is illegal input to the program, as in the library's
// own decoders; -c skips both bytes of it.
TEST(GconvCommand, UnassignedPositionIsIllegalInputAndMinusCSkipsThePair) {
    const bytes in = B("'a' 1B 24 42 24 7C 30 21 1B 28 42 'b'");
    const run_result plain = iconv_cmd({"-f", "ISO-2022-JP-2004", "-t", "UTF-8"}, in);
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err, "iconv: illegal input sequence at position 4\n");
    EXPECT_EQ(hex(plain.out), "61");
    for (const char *to : {"UTF-8", "UTF-16LE", "UTF-32LE"}) {
        const run_result skipped = iconv_cmd({"-c", "-f", "ISO-2022-JP-2004", "-t", to}, in);
        EXPECT_EQ(skipped.status, 0) << to << ": " << skipped.err;
        bytes want;
        ASSERT_TRUE(transcode_from(B("'a' E4 BA 9C 'b'"), "UTF-8", to, &want));
        EXPECT_EQ(hex(skipped.out), hex(want)) << to;
    }
}

// -c drops exactly what the module's discard disposition drops.
TEST(GconvCommand, SkippingIllegalInputMatchesTheModulesDiscard) {
    bytes text = large_text(200000, 31);
    for (size_t pos = 1000; pos < text.size(); pos += 7919)
        text.insert(pos, pos % 3 ? B("80") : B("1B 28 4A"));
    // Without a disposition the module stops at the first inserted byte (or at
    // the pair it cut), so -c has something to drop.
    const expected_result plain = expected(text, "UTF-8");
    EXPECT_EQ(plain.err, EILSEQ);
    EXPECT_LE(plain.consumed, 1000u);
    EXPECT_GE(plain.consumed, 999u);
    // Skipping shifts pairs: the new ones may be unassigned, and -c drops them whole.
    const expected_result e = expected(text, "UTF-8", ICV_ILLEGAL_DISCARD | ICV_NONIDENT_OMIT);
    const run_result r = iconv_cmd({"-c", "-f", "ISO-2022-JP-2004", "-t", "UTF-8"}, text);
    if (e.err == 0) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.status, 1) << r.err;
    }
    EXPECT_TRUE(r.out == e.out) << r.out.size() << " bytes, expected " << e.out.size();
}

}  // namespace
