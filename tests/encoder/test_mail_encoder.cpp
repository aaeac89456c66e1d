// SPDX-License-Identifier: MIT
// The mail encoders (UTF-16 and UTF-8 to ISO-2022-JP): ASCII and JIS X 0208
// alone, ASCII again before every line end and at the end; every other
// character through the family's dispositions for non-identical characters.
#include <gtest/gtest.h>

#include <random>

#include "support/libc_iconv.h"
#include "support/params.h"

using namespace qeb_test;

namespace {

const bytes GETA = B("1B 24 42 22 2E");  // 1-2-14 after ESC $ B
const bytes TO_ASCII = B("1B 28 42");
const char32_t GETA_MARK = 0x3013;

whole_result convert(const module &m, const bytes &in, int32_t behavior = 0) {
    const whole_result r = convert_whole(m, in, behavior);
    EXPECT_TRUE(r.ok()) << m.name << ": " << r.problem << " on " << hex(in);
    return r;
}

bool graphic(char b) { return b >= 0x21 && b <= 0x7E; }

// Why a mailer may not send these bytes as ISO-2022-JP, or "": escape
// sequences ESC ( B and ESC $ B alone, graphic pairs after ESC $ B with no
// line end among them, 7-bit bytes but ESC, SO and SI, ASCII at the end, and
// every pair one the C library's ISO-2022-JP converter reads.
std::string not_mail(const bytes &jp) {
    bool ascii = true;
    for (size_t i = 0; i < jp.size();) {
        const unsigned char b = static_cast<unsigned char>(jp[i]);
        const std::string at = " at byte " + std::to_string(i);
        if (b == 0x1B) {
            if (jp.compare(i, 3, "\x1b(B") == 0) ascii = true;
            else if (jp.compare(i, 3, "\x1b$B") == 0) ascii = false;
            else return "an escape sequence other than ESC ( B and ESC $ B" + at;
            i += 3;
        } else if (b >= 0x80 || b == 0x0E || b == 0x0F) {
            return "a byte mail does not carry" + at;
        } else if (ascii) {
            ++i;
        } else if (b == '\r' || b == '\n') {
            return "a line end inside JIS X 0208" + at;
        } else if (i + 1 < jp.size() && graphic(jp[i]) && graphic(jp[i + 1])) {
            i += 2;
        } else {
            return "half a pair" + at;
        }
    }
    if (!ascii) return "not back in ASCII at the end";
    std::string utf8_out;
    if (!libc_transcode(jp, "ISO-2022-JP", "UTF-8", &utf8_out)) return "the C library's ISO-2022-JP rejects it";
    return "";
}

// Decoded by the family's decoder of either form, as code points.
text decoded(unicode_form f, const bytes &jp) {
    const whole_result o = convert_whole(decoder(f), jp, 0, nullptr, 0);
    EXPECT_TRUE(o.ok() && o.rc != ICV_FAILED) << decoder(f).name << " on " << hex(jp);
    return code_points(f, o.out);
}

class MailEncoder : public testing::TestWithParam<module_kind> {
protected:
    void SetUp() override { QEB_REQUIRE_MODULE(mod()); }
    const module &mod() const { return mail_encoder(GetParam().form); }
    unicode_form form() const { return GetParam().form; }
    bytes encode(const text &t) const { return encode_as(form(), t); }
};

// Characters mail has no cell for, each with what it is.
const struct {
    text ch;
    const char *what;
} NON_IDENTICAL[] = {
    {U"\u4FF1", "plane 1 of JIS X 0213 only"},
    {U"\u2225", "a symbol of plane 1 only"},
    {U"\uFF5E", "1-2-18, not JIS X 0208"},
    {U"\U00020089", "plane 2"},
    {U"\u00A5", "JIS X 0201 yen sign"},
    {U"\u203E", "JIS X 0201 overline"},
    {U"\u309A", "a mark that only JIS X 0213 composes"},
    {U"\uFFFD", "the replacement character"},
    {U"\U0001F600", "outside every table"},
    {U"\x1B", "ESC"},
};

}  // namespace

// ASCII and JIS X 0208, a designation only where the set changes, ASCII again
// before each CR and LF; what JIS X 0213 composes into its own cells is a
// base and a non-identical mark here, what canonical composition makes of
// JIS X 0208 is its cell.
TEST_P(MailEncoder, WritesAsciiAndJisX0208Only) {
    const struct {
        text in;
        bytes want;
        uint64_t count;
    } cases[] = {
        {U"a\u3042b", B("'a' 1B 24 42 24 22 1B 28 42 'b'"), 0},
        {U"\u3042\n\u3044", B("1B 24 42 24 22 1B 28 42 0A 1B 24 42 24 24 1B 28 42"), 0},
        {U"\u3042\r\n\r\u3044\u3046", B("1B 24 42 24 22 1B 28 42 0D 0A 0D 1B 24 42 24 24 24 26 1B 28 42"), 0},
        {U"\u2015\uFF3C\u301C\u2016\u2212", B("1B 24 42 21 3D 21 40 21 41 21 42 21 5D 1B 28 42"), 0},
        {U"\u304B\u3099", B("1B 24 42 24 2C 1B 28 42"), 0},            // が by canonical composition
        {U"=\u0338", B("1B 24 42 21 62 1B 28 42"), 0},                  // ≠
        {U"\u304B\u309A", B("1B 24 42 24 2B 22 2E 1B 28 42"), 1},       // 1-4-87 is JIS X 0213's
        {U"e\u0301", B("'e' 1B 24 42 22 2E 1B 28 42"), 1},               // é has no JIS X 0208 cell
        {U"\u4FF1\u3042", B("1B 24 42 22 2E 24 22 1B 28 42"), 1},
        {U"\u00A5\n", B("1B 24 42 22 2E 1B 28 42 0A"), 1},
        {U"'\"-~\\", B("27 22 2D 7E 5C"), 0},
        {U"", B(""), 0},
    };
    for (const auto &c : cases) {
        const whole_result o = convert(mod(), encode(c.in));
        EXPECT_EQ(hex(o.out), hex(c.want)) << hex(utf8(c.in));
        EXPECT_EQ(o.count, c.count) << hex(utf8(c.in));
        EXPECT_EQ(not_mail(o.out), "") << hex(o.out);
    }
}

// Each non-identical character under each disposition, between ASCII and
// inside a JIS X 0208 stretch: the GETA mark and a count by default, nothing
// (still counted) when dropped or omitted, the notation of its input bytes in
// ASCII, or EILSEQ at the character under the fail bit with the output up to it.
TEST_P(MailEncoder, NonIdenticalCharactersTakeTheDispositions) {
    for (const auto &n : NON_IDENTICAL) {
        bytes notation;
        for (char b : encode(n.ch)) {
            char digits[8];
            snprintf(digits, sizeof digits, "NI--%02X", static_cast<unsigned char>(b));
            notation += digits;
        }
        const struct {
            text before, after;
            bytes head, tail;  // the output around the character's
            bytes in_jis;      // what a mark in force of JIS X 0208 becomes
        } contexts[] = {
            {U"a", U"b", B("'a'"), B("'b'"), TO_ASCII},
            {U"\u3042", U"\u3044", B("1B 24 42 24 22"), B("1B 24 42 24 24 1B 28 42"), TO_ASCII},
        };
        for (const auto &ctx : contexts) {
            const bool jis = ctx.before == U"\u3042";
            const struct {
                int32_t behavior;
                size_t rc;
                bytes middle;
            } dispositions[] = {
                {0, 1, jis ? B("22 2E") : GETA},
                {ICV_NONIDENT_DISCARD, 1, B("")},
                {ICV_NONIDENT_OMIT, 1, B("")},
                {ICV_NONIDENT_REPLACE_HEX, 1, (jis ? TO_ASCII : B("")) + notation},
                {ICV_NONIDENT_FAIL, ICV_FAILED, B("")},
                {ICV_NONIDENT_FAIL | ICV_NONIDENT_REPLACE_HEX, ICV_FAILED, B("")},
            };
            const bytes in = encode(ctx.before + n.ch + ctx.after);
            for (const auto &d : dispositions) {
                const std::string what = std::string(n.what) + (jis ? " in JIS X 0208" : " in ASCII") +
                                         ", behaviour " + std::to_string(d.behavior);
                const whole_result o = convert(mod(), in, d.behavior);
                EXPECT_EQ(o.rc, d.rc) << what;
                bytes want;
                if (d.rc == ICV_FAILED) {
                    EXPECT_EQ(o.err, EILSEQ) << what;
                    EXPECT_EQ(o.consumed, encode(ctx.before).size()) << what;
                    EXPECT_EQ(o.after.failed_nonident, 1) << what;
                    EXPECT_EQ(o.count, 0u) << what;
                    want = ctx.head + (jis ? TO_ASCII : B(""));  // the end call after the failure
                } else {
                    EXPECT_EQ(o.consumed, in.size()) << what;
                    EXPECT_EQ(o.count, 1u) << what;
                    // A notation leaves ASCII in force, dropping leaves the set as it was.
                    const bool jis_after = jis && d.middle.find("NI--") == bytes::npos;
                    bytes tail = ctx.tail;
                    if (jis_after) tail = tail.substr(3);
                    if (!jis && d.middle == GETA) tail = TO_ASCII + tail;
                    want = ctx.head + d.middle + tail;
                }
                EXPECT_EQ(hex(o.out), hex(want)) << what;
                EXPECT_EQ(not_mail(o.out), "") << what << ": " << hex(o.out);
            }
        }
    }
}

// Restored bytes go out as they are, but what the encoder chooses itself is
// never a plane: after a broken escape sequence a pair that only plane 2
// leaves unassigned gets ESC $ B, and ', " and - stay ASCII before a byte that
// is notation only in a double-byte set (ISO-2022-JP-2004 writes ESC $ ( P
// and the plane-1 pairs 1-2-15..17 there).
TEST_P(MailEncoder, RestorationChoosesNoPlane) {
    const int32_t R = ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_RESTORE_HEX;
    const struct {
        text in;
        bytes want;
    } cases[] = {
        {U"IL--1BNI--30NI--21", B("1B 24 42 1B 30 21 1B 28 42")},
        {U"\u3042IL--1BNI--30NI--21", B("1B 24 42 24 22 1B 30 21 1B 28 42")},
        {U"IL--1BNI--24NI--7C", B("1B 24 42 1B 24 7C 1B 28 42")},
        {U"'IL--24", B("27 24")},
        {U"a\"NI--24NI--7C", B("'a\"' 24 7C")},
        {U"IL--1BIL--24IL--28IL--51NI--21NI--21\u3042", B("1B 24 28 51 21 21 1B 24 42 24 22 1B 28 42")},
        {U"aIL--80b", B("'a' 80 'b'")},
    };
    for (const auto &c : cases) {
        const whole_result o = convert(mod(), encode(c.in), R);
        EXPECT_EQ(hex(o.out), hex(c.want)) << hex(utf8(c.in));
    }
}

// Every cut of the input and every small output room give the bytes of one
// call, the end call included, and no call writes outside its room.
TEST_P(MailEncoder, EveryCutAndOutputRoom) {
    const text sample = U"Ab\u3042\r\n\u304B\u3099\u4FF1\U00020089x\u00A5\n\u304B\u309A e\u0301\u4E9C";
    const int32_t behaviors[] = {0, ICV_NONIDENT_REPLACE_HEX, ICV_NONIDENT_DISCARD, ICV_NONIDENT_FAIL};
    const bytes in = encode(sample);
    for (int32_t behavior : behaviors) {
        const whole_result whole = convert(mod(), in, behavior);
        EXPECT_EQ(not_mail(whole.out), "") << hex(whole.out);
        for (size_t split = 0; split <= in.size(); ++split) {
            for (size_t room : {1, 2, 3, 4, 5, 6, 7, 9, 64}) {
                const stream_result st = stream(mod(), in, behavior, split, room);
                ASSERT_TRUE(st.guards_ok) << st.problem << ", split " << split << " room " << room;
                ASSERT_EQ(st.err, whole.err) << "split " << split << " room " << room;
                ASSERT_EQ(st.consumed, whole.consumed) << "split " << split << " room " << room;
                // After EILSEQ the stream makes no end call; the one call was followed by one.
                const bytes want = whole.err == 0 ? whole.out : whole.out.substr(0, st.out.size());
                ASSERT_EQ(hex(st.out), hex(want))
                    << "behaviour " << behavior << " split " << split << " room " << room;
            }
        }
    }
}

// Text of JIS X 0208, ASCII, line ends and characters mail lacks, encoded and
// decoded again by the family's decoders of both forms: the text comes back,
// each character without a cell as the GETA mark, and the bytes are mail.
TEST_P(MailEncoder, RoundTripThroughTheFamilysDecoders) {
    const struct {
        text in, back;
    } pieces[] = {
        {U"\u3042", U"\u3042"}, {U"\u4E9C", U"\u4E9C"}, {U"\u7199", U"\u7199"}, {U"\u2015", U"\u2015"},
        {U"\uFF3C", U"\uFF3C"}, {U"\u03B1", U"\u03B1"}, {U"\u0436", U"\u0436"}, {U"\u00D7", U"\u00D7"},
        {U"a", U"a"},           {U" ", U" "},           {U"\n", U"\n"},         {U"\r\n", U"\r\n"},
        {U"\t", U"\t"},         {U"~", U"~"},           {U"\u304B\u3099", U"\u304C"},
        {U"\u4FF1", text(1, GETA_MARK)},                {U"\U00020089", text(1, GETA_MARK)},
        {U"\u00A5", text(1, GETA_MARK)},                {U"e\u0301", text(U"e") + GETA_MARK},
        {U"\u304B\u309A", text(U"\u304B") + GETA_MARK}, {U"\U0001F600", text(1, GETA_MARK)},
    };
    std::mt19937 rng(1468);
    for (int round = 0; round < 300; ++round) {
        text in, want;
        uint64_t non_identical = 0;
        for (int i = static_cast<int>(rng() % 40); i > 0; --i) {
            const auto &p = pieces[rng() % (sizeof pieces / sizeof *pieces)];
            in += p.in;
            want += p.back;
            non_identical += p.back.find(GETA_MARK) != text::npos;
        }
        const whole_result o = convert(mod(), encode(in));
        ASSERT_EQ(not_mail(o.out), "") << hex(o.out);
        ASSERT_EQ(o.count, non_identical) << hex(utf8(in));
        for (unicode_form f : {UTF16, UTF8})
            ASSERT_TRUE(decoded(f, o.out) == want) << form_name(f) << " decoder on " << hex(o.out);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, MailEncoder, testing::ValuesIn(EVERY_ENCODER), form_param_name);
