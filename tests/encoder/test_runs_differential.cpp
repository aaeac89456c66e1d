// SPDX-License-Identifier: MIT
// Every build of the encoder's bulk runs against the plain unit loop: random
// text, behaviours, input splits and output sizes give the same bytes, results,
// input positions and state. A build this CPU lacks is reported as skipped.
// Built once per source (QEB_TEST_SOURCE_UTF16 or not), linked with that
// encoder's variant library.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "encoder_support.h"
#include "iso2022jp2004/encode_tables.h"
#include "iso2022jp2004/encoder_runs/scalar.h"
#include "support/encoder_run_variants.h"

using namespace qeb_enc_test;

namespace {

#ifdef QEB_TEST_SOURCE_UTF16
bytes encode_text(const text &t, bool le) { return utf16(t, le, le); }
#else
bytes encode_text(const text &t, bool) { return utf8(t); }
#endif


struct run {
    bytes out;
    std::vector<size_t> results;
    std::vector<int> errors;
    std::vector<size_t> trace;  // input position after each call
    int32_t designation;
    uint32_t pending;
    uint64_t count;
};

// The input fed in pieces at the given cuts, each call with the given room.
run drive(size_t (*fn)(icv_descriptor *, const char **, size_t *, char **, size_t *), const bytes &in,
          int32_t behavior, const std::vector<size_t> &cuts, size_t room) {
    run r;
    icv_descriptor *cd = static_cast<icv_descriptor *>(_icv_open_attr(behavior, nullptr));
    size_t pos = 0;
    for (size_t k = 0; k <= cuts.size(); ++k) {
        const size_t avail = k < cuts.size() ? cuts[k] : in.size();
        for (int guard = 0; guard < 100000 && pos < avail; ++guard) {
            std::vector<char> buf(room);
            const char *ip = in.data() + pos;
            size_t il = avail - pos;
            char *op = buf.data();
            size_t ol = room;
            errno = 0;
            const size_t rc = fn(cd, &ip, &il, &op, &ol);
            r.results.push_back(rc);
            r.errors.push_back(rc == ICV_FAILED ? errno : 0);
            r.trace.push_back(static_cast<size_t>(ip - in.data()));
            r.out.append(buf.data(), room - ol);
            pos = static_cast<size_t>(ip - in.data());
            if (rc == ICV_FAILED && errno != E2BIG) {
                if (errno == EILSEQ) ++pos;  // skip the byte, as a caller going on would
                else break;
            }
        }
    }
    std::vector<char> tail(64);
    char *op = tail.data();
    size_t ol = tail.size();
    fn(cd, nullptr, nullptr, &op, &ol);
    r.out.append(tail.data(), tail.size() - ol);
    r.designation = cd->designation;
    r.pending = cd->pending_base;
    r.count = cd->nonident_count;
    _icv_close(cd);
    return r;
}

}  // namespace

void PrintTo(const qeb_run_variant &v, std::ostream *os) { *os << v.name; }

namespace {

std::vector<qeb_run_variant> every_run_variant() {
    size_t n = 0;
    const qeb_run_variant *v = qeb_encoder_run_variants(&n);
    return std::vector<qeb_run_variant>(v, v + n);
}

}  // namespace

class EncoderRuns : public ::testing::TestWithParam<qeb_run_variant> {
  protected:
    void SetUp() override {
        if (!GetParam().available)
            GTEST_SKIP() << "this CPU lacks " << GetParam().name
                         << ": its build of the encoder's runs is not tested here";
    }
    qeb_iconv_fn runs() const { return GetParam().convert; }
};

INSTANTIATE_TEST_SUITE_P(Runs, EncoderRuns, ::testing::ValuesIn(every_run_variant()),
                         [](const ::testing::TestParamInfo<qeb_run_variant> &i) { return std::string(i.param.name); });

// The runs take a character of any plane once the next is no mark that
// run_may_join names: every mark of the composition table must be one.
TEST(EncoderTable, EveryJoiningMarkEndsARun) {
    for (const qeb_enc_compose_entry &e : _qeb_enc_compose_tbl) {
        ASSERT_TRUE(qeb::run_may_join(e.second)) << std::hex << e.second;
        ASSERT_EQ(qeb::run_cell(e.second, false), 0u) << std::hex << e.second;
        // The AVX2 blocks look for the marks only among units of the planes.
        ASSERT_NE(qeb::enc_cell_bmp(e.second) & QEB_ENC_SET_MASK, QEB_ENC_SET_JISX0208) << std::hex << e.second;
    }
}

// The vector runs take a unit for JIS X 0208 by its cell alone.
TEST(EncoderTable, NoCellForAsciiOrSurrogates) {
    for (uint32_t cp = 0; cp < 0x80; ++cp) ASSERT_EQ(qeb::enc_cell_bmp(cp), 0u) << cp;
    for (uint32_t cp = 0xD800; cp < 0xE000; ++cp) ASSERT_EQ(qeb::enc_cell_bmp(cp), 0u) << cp;
}

// The vector runs take a unit by its run cell alone: it must say what run_cell
// says of every BMP code point (no surrogate is one the runs take).
TEST(EncoderTable, RunCellsTakeWhatRunCellTakes) {
    for (uint32_t cp = 0; cp < 0x10000; ++cp) {
        const uint32_t run = qeb::is_surrogate(cp) ? 0 : qeb::run_cell(cp, false);
        const uint32_t want = run & qeb::RUN_ASCII ? QEB_ENC_RUN_ASCII | (run & 0x7F) : run;
        ASSERT_EQ(_qeb_enc_run_cells[cp], want) << std::hex << cp;
    }
    ASSERT_EQ(_qeb_enc_run_cells[0x10000], 0u);
}

TEST_P(EncoderRuns, SameAsUnitLoop) {
    // Greek, Cyrillic and U+00D7 are JIS X 0208 in two UTF-8 bytes.
    const char32_t pool[] = {U'a',   U'z',    U' ',    U'\n',   U'e',    U'I',    U'N',     U'L',    U'-',
                             U'\'',  U'"',    U'8',    U'0',    U'=',    0x1B,    0x0E,     0,       0x3042,
                             0x304B, 0x309A, 0x3099, 0x0301, 0x0338, 0x4E9C, 0x4FF1, 0x20089, 0xFFFD,
                             0x00E9, 0x02E9, 0x02E5, 0xFF5E, 0x1F600, 0x03B1, 0x0436, 0x00D7,
                             0x00E6, 0x0300, 0x2175, 0x1F70, 0x3406, 0x4EBB};
    // Characters of all three double-byte sets, bases and their marks among them.
    const char32_t planes[] = {0x4E9C, 0x3042, 0x304B, 0x4FF1, 0x00E6, 0x2175, 0x3406, 0x4EBB,
                               0x0300, 0x309A, U'a', U'e'};
    const int32_t behaviors[] = {0, ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX, ICV_ILLEGAL_DISCARD,
                                 ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_RESTORE_HEX | ICV_NONIDENT_DISCARD,
                                 ICV_NONIDENT_FAIL};
    std::mt19937 rng(1234);
    // Minutes under the sanitizers beyond this; the mail encoders' runs are the
    // same code with fewer characters taken, and take a quarter.
#ifdef QEB_TEST_MAIL_SETS
    const int rounds = 100;
#else
    const int rounds = 400;
#endif
    for (int round = 0; round < rounds; ++round) {
        text t;
        const int n = static_cast<int>(rng() % 200);
        for (int i = 0; i < n; ++i) {
            const unsigned k = rng() % 100;
            if (k < 40) t += static_cast<char32_t>(U'a' + rng() % 26);      // long ASCII stretches
            else if (k < 70) t += static_cast<char32_t>(0x4E00 + rng() % 0x5000);  // mostly JIS X 0208 kanji
            else t += pool[rng() % (sizeof pool / sizeof *pool)];
            if (rng() % 50 == 0) t += U"IL--41NI--22";
            if (rng() % 50 == 0) t += U"'IL--24-IL--80";  // a plane-1 pair before the first, ASCII before the second
            if (rng() % 30 == 0)  // kana and kanji over whole vector blocks
                for (unsigned k = rng() % 40; k != 0; --k) t += static_cast<char32_t>(0x4E00 + rng() % 0x5000);
            if (rng() % 30 == 0)  // switching planes from one character to the next
                for (unsigned k = rng() % 40; k != 0; --k) t += planes[rng() % (sizeof planes / sizeof *planes)];
            if (rng() % 40 == 0)  // long enough for the widest ASCII blocks
                for (unsigned k = rng() % 300; k != 0; --k) t += static_cast<char32_t>(U' ' + rng() % 95);
        }
        bytes in = encode_text(t, rng() % 2 == 0);
        if (rng() % 8 == 0 && !in.empty()) in[rng() % in.size()] = static_cast<char>(0x80 | (rng() % 0x80));
        std::vector<size_t> cuts;
        for (size_t c = 0; c < 3 && !in.empty(); ++c) cuts.push_back(rng() % in.size());
        std::sort(cuts.begin(), cuts.end());
        const size_t room = 1 + rng() % (rng() % 2 ? 16 : 4096);
        const int32_t behavior = behaviors[rng() % (sizeof behaviors / sizeof *behaviors)];
        const run fast = drive(runs(), in, behavior, cuts, room);
        const run plain = drive(qeb_encoder_reference, in, behavior, cuts, room);
        ASSERT_EQ(hex(fast.out), hex(plain.out)) << "round " << round << " behaviour " << behavior << " room " << room
                                                 << " input " << hex(in);
        ASSERT_EQ(fast.results, plain.results) << "round " << round;
        ASSERT_EQ(fast.errors, plain.errors) << "round " << round;
        ASSERT_EQ(fast.trace, plain.trace) << "round " << round;
        ASSERT_EQ(fast.designation, plain.designation);
        ASSERT_EQ(fast.pending, plain.pending);
        ASSERT_EQ(fast.count, plain.count);
    }
}

// A base character and the mark that joins it, at every position of the
// vector blocks and after runs of either kind: the base must wait for the mark
// wherever the block ends.
TEST_P(EncoderRuns, BaseBeforeItsMarkAtEveryPosition) {
    const struct {
        char32_t filler, base, mark;
    } cases[] = {{U'a', U'e', 0x0301}, {0x4E9C, U'e', 0x0301}, {0x4E9C, 0x304B, 0x309A}, {U'a', 0x304B, 0x309A},
                 {0x3042, 0x304B, 0x3099}, {0x4FF1, 0x304B, 0x309A}, {0x4FF1, U'e', 0x0301},
                 {0x3406, 0x00E6, 0x0300}, {U'a', 0x00E6, 0x0300},    {0x4E9C, 0x02E9, 0x02E5},
                 // a plane-1 base of three UTF-8 bytes after characters of either plane
                 {0x4FF1, 0x31F7, 0x309A}, {0x3406, 0x31F7, 0x309A}, {0x4E9C, 0x31F7, 0x309A}};
    for (const auto &c : cases) {
        for (size_t n = 0; n < 100; ++n) {
            text t(n, c.filler);
            t += c.base;
            t += c.mark;
            t += U"xyz\u4E9C\u4E9Cabc";
            for (bool le : {true, false}) {
                const bytes in = encode_text(t, le);
                for (size_t room : {size_t{4096}, n + 8}) {  // the smaller ends the output near the base
                    const run fast = drive(runs(), in, 0, {}, room);
                    const run plain = drive(qeb_encoder_reference, in, 0, {}, room);
                    ASSERT_EQ(hex(fast.out), hex(plain.out)) << "filler " << static_cast<uint32_t>(c.filler)
                                                             << " n " << n << " room " << room;
                    ASSERT_EQ(fast.trace, plain.trace) << n;
                }
            }
        }
    }
}

// Ill-formed input in the forms the runs read fast, amid runs of ASCII and of
// kanji: it is the unit loop's (an overlong 'A' or alpha must not be taken for
// the character, a surrogate not for a cell). Each case at every run length
// before it, under the dispositions that consume it.
TEST_P(EncoderRuns, IllFormedFormsAmidRuns) {
#ifdef QEB_TEST_SOURCE_UTF16
    const bytes cases[] = {utf16(text{0xD800}), utf16(text{0xDC00}), utf16(text{0xDBFF, 0xDBFF}),
                           utf16(text{0xD83D, 0xDE00}), utf16(text{0xDC00, 0xD800})};
    const auto encoded = [](const text &t) { return utf16(t); };
#else
    const bytes cases[] = {B("E0 81 81"),    B("E0 8E B1"), B("ED A0 80"), B("ED BF BF"),   B("C1 81"),
                           B("C0 80"),       B("E3 81"),    B("E3 41 42"), B("F0 9F 98 80"), B("F8 88 80 80"),
                           B("E3 81 82 80"), B("CE")};
    const auto encoded = [](const text &t) { return utf8(t); };
#endif
    const int32_t behaviors[] = {ICV_ILLEGAL_DISCARD, ICV_ILLEGAL_REPLACE_HEX, 0};
    for (const bytes &bad : cases) {
        for (char32_t filler : {U'a', char32_t{0x4E9C}}) {
            for (size_t n = 0; n < 40; ++n) {
                const bytes in = encoded(text(n, filler)) + bad + encoded(text(n % 7 + 1, filler) + U"z\u4E9C");
                for (int32_t behavior : behaviors) {
                    const run fast = drive(runs(), in, behavior, {}, 4096);
                    const run plain = drive(qeb_encoder_reference, in, behavior, {}, 4096);
                    ASSERT_EQ(hex(fast.out), hex(plain.out)) << "input " << hex(in) << " behaviour " << behavior;
                    ASSERT_EQ(fast.trace, plain.trace) << hex(in);
                    ASSERT_EQ(fast.errors, plain.errors) << hex(in);
                }
            }
        }
    }
}
