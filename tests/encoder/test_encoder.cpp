// SPDX-License-Identifier: MIT
// The encoders (UTF-16 and UTF-8 to ISO-2022-JP-2004) through their modules,
// each case on every encoder unless it is about one source's own form.
#include <gtest/gtest.h>
#include <iconv.h>

#include <random>
#include <set>

#include "support/params.h"

using namespace qeb_test;

namespace {

const bytes GETA = B("1B 24 42 22 2E");  // the replacement, 1-2-14, after ESC $ B
const bytes TO_ASCII = B("1B 28 42");

const module &utf8_encoder() { return encoder(UTF8); }
const module &utf16_encoder() { return encoder(UTF16); }

// One call with room for anything, then (unless not to finish) the end call.
whole_result convert(const module &m, const bytes &in, int32_t behavior = 0, bool finish = true) {
    const whole_result r = convert_whole(m, in, behavior, nullptr, finish ? 1 : 0);
    EXPECT_TRUE(r.ok()) << m.name << ": " << r.problem << " on " << hex(in);
    return r;
}

// Decodes ISO-2022-JP-2004 with our decoder, notation for bad input if asked.
text decode(const bytes &jp, int32_t behavior = 0) {
    const whole_result o = convert(decoder(UTF16), jp, behavior, false);
    EXPECT_NE(o.rc, ICV_FAILED) << hex(jp);
    return from_utf16le(o.out);
}

class Encoder : public on_every_encoder {
protected:
    bytes encode(const text &t) const { return encode_as(form(), t); }
    const char *name() const { return form_name(form()); }
};

// The positions JIS X 0208 has, as the C library's ISO-2022-JP decodes them.
std::set<int> jisx0208_positions() {
    std::set<int> out;
    iconv_t cv = iconv_open("UTF-8", "ISO-2022-JP");
    if (cv == reinterpret_cast<iconv_t>(-1)) ADD_FAILURE() << "the C library has no ISO-2022-JP converter";
    for (int b1 = 0x21; b1 <= 0x7E; ++b1) {
        for (int b2 = 0x21; b2 <= 0x7E; ++b2) {
            char in[] = {0x1B, '$', 'B', static_cast<char>(b1), static_cast<char>(b2)};
            char outb[16];
            char *ip = in, *op = outb;
            size_t il = sizeof in, ol = sizeof outb;
            iconv(cv, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cv, &ip, &il, &op, &ol) != static_cast<size_t>(-1)) out.insert(b1 << 8 | b2);
        }
    }
    iconv_close(cv);
    return out;
}

}  // namespace

// Every assigned position decodes to a character that both encoders give back
// as that position (in its ESC $ B form where JIS X 0208 has it); 1-2-15..17
// decode to ASCII and come back as ASCII; unassigned ones decode to U+FFFD,
// which is non-identical here.
TEST_P(Encoder, EveryPositionComesBack) {
    const std::set<int> x0208 = jisx0208_positions();
    ASSERT_EQ(x0208.size(), 6879u);
    size_t assigned = 0;
    for (int plane = 1; plane <= 2; ++plane) {
        for (int b1 = 0x21; b1 <= 0x7E; ++b1) {
            for (int b2 = 0x21; b2 <= 0x7E; ++b2) {
                const bytes pair = {static_cast<char>(b1), static_cast<char>(b2)};
                const bytes esc = plane == 1 ? B("1B 24 28 51") : B("1B 24 28 50");
                const text chars = decode(esc + pair + TO_ASCII);
                bytes want;
                if (chars == U"\uFFFD") {
                    want = GETA + TO_ASCII;
                } else if (plane == 1 && b1 == 0x22 && b2 >= 0x2F && b2 <= 0x31) {
                    want = bytes(1, static_cast<char>(chars[0]));
                    ASSERT_LT(chars[0], 0x80u);
                } else {
                    ++assigned;
                    const bool in_0208 = plane == 1 && x0208.count(b1 << 8 | b2);
                    want = (in_0208 ? B("1B 24 42") : esc) + pair + TO_ASCII;
                }
                const whole_result o = convert(mod(), encode(chars));
                ASSERT_EQ(hex(o.out), hex(want)) << " plane " << plane << " " << hex(pair);
                if (chars != U"\uFFFD") {
                    ASSERT_EQ(o.count, 0u) << hex(pair);
                    ASSERT_TRUE(decode(o.out) == chars) << hex(pair);
                } else {
                    ASSERT_EQ(o.count, 1u);
                }
            }
        }
    }
    EXPECT_EQ(assigned, 8836u - 39 - 3 + 2436);
}

// Text decoded elsewhere encodes here: the peers' code points for the cells
// where the tables differ, and characters the tables share.
TEST_P(Encoder, PeerCodePointsAndCanonicalForms) {
    const struct {
        text in;
        bytes want;
    } cases[] = {
        {U"\uFF07", B("1B 24 28 51 22 2F 1B 28 42")},
        {U"\uFF02", B("1B 24 28 51 22 30 1B 28 42")},
        {U"\uFF0D", B("1B 24 28 51 22 31 1B 28 42")},
        {U"\u2985", B("1B 24 28 51 22 56 1B 28 42")},
        {U"\u2986", B("1B 24 28 51 22 57 1B 28 42")},
        {U"\u2014", B("1B 24 42 21 3D 1B 28 42")},
        {U"\u2015", B("1B 24 42 21 3D 1B 28 42")},
        {U"'\"-", B("27 22 2D")},
        {U"a\u3042b", B("'a' 1B 24 42 24 22 1B 28 42 'b'")},
        // one designation for a run, a new one only when the set changes
        {U"\u3042\u3044\u4FF1\u4FF1\U00020089\u3042",
         B("1B 24 42 24 22 24 24 1B 24 28 51 2E 21 2E 21 1B 24 28 50 21 21 1B 24 42 24 22 1B 28 42")},
        {U"~\\", B("7E 5C")},
        {U"", B("")},
    };
    for (const auto &c : cases) EXPECT_EQ(hex(convert(mod(), encode(c.in)).out), hex(c.want)) << hex(utf8(c.in));
}

// A base and the mark after it become one position, greedily from the left,
// whether composed in JIS X 0213 or by canonical composition.
TEST_P(Encoder, BaseAndMarkBecomeOnePosition) {
    const struct {
        text in;
        bytes want;
        uint64_t count;
    } cases[] = {
        {U"\u304B\u309A", B("1B 24 28 51 24 77 1B 28 42"), 0},                 // 1-4-87
        {U"\u304B\u3099", B("1B 24 42 24 2C 1B 28 42"), 0},                    // が by NFC
        {U"\u02E9\u02E5\u02E9", B("1B 24 28 51 2B 65 2B 64 1B 28 42"), 0},      // pair, then the base alone
        {U"\u02E5\u02E9\u02E5", B("1B 24 28 51 2B 66 2B 60 1B 28 42"), 0},
        {U"e\u0301", B("1B 24 28 51 29 5F 1B 28 42"), 0},                        // é
        {U"u\u0308\u0304", B("1B 24 28 51 28 79 1B 28 42"), 0},                  // ǖ in two steps
        {U"\u00E6\u0300", B("1B 24 28 51 2B 44 1B 28 42"), 0},                   // 1-11-36
        {U"=\u0338", B("1B 24 42 21 62 1B 28 42"), 0},                           // ≠
        {U"x\u0301", B("'x' 1B 24 28 51 2B 5A 1B 28 42"), 0},                    // no composition: the mark alone
        {U"\u309A", GETA + TO_ASCII, 1},                                          // a lone mark without a position
        {U"a\u304B", B("'a' 1B 24 42 24 2B 1B 28 42"), 0},                       // a waiting base at the end
        {U"\u304B\u304B\u309A", B("1B 24 42 24 2B 1B 24 28 51 24 77 1B 28 42"), 0},
    };
    for (const auto &c : cases) {
        const whole_result o = convert(mod(), encode(c.in));
        EXPECT_EQ(hex(o.out), hex(c.want)) << "case " << hex(utf8(c.in));
        EXPECT_EQ(o.count, c.count);
    }
}

// Byte-order marks and the default order of UTF-16.
TEST(EncoderSource, ByteOrderMarks) {
    const struct {
        const module &(*mod)();
        bytes in;
        bytes want;
    } cases[] = {
        {utf16_encoder, B("FE FF 30 42"), B("1B 24 42 24 22 1B 28 42")},
        {utf16_encoder, B("FF FE 42 30"), B("1B 24 42 24 22 1B 28 42")},
        {utf16_encoder, B("30 42"), B("1B 24 42 24 22 1B 28 42")},           // big-endian without one
        {utf16_encoder, B("FF FE 41 00 FF FE"), B("'A' 1B 24 42 22 2E 1B 28 42")},  // only a leading one is a mark
        {utf16_encoder, B("FF FE 3D D8 00 DE"), GETA + TO_ASCII},            // U+1F600: no position
        {utf16_encoder, B("D8 40 DC 89"), B("1B 24 28 50 21 21 1B 28 42")},  // U+20089 as a pair
        {utf8_encoder, B("EF BB BF 'A'"), B("'A'")},
        {utf8_encoder, B("'A' EF BB BF"), B("'A' 1B 24 42 22 2E 1B 28 42")},
    };
    for (const auto &c : cases) {
        QEB_REQUIRE_MODULE(c.mod());
        EXPECT_EQ(hex(convert(c.mod(), c.in).out), hex(c.want)) << hex(c.in);
    }
}

// What each behaviour word makes of illegal, truncated and non-identical input.
TEST(EncoderDispositions, TableOfCases) {
    const int32_t IL = ICV_ILLEGAL_REPLACE_HEX, NI = ICV_NONIDENT_REPLACE_HEX;
    const struct {
        const module &(*mod)();
        int32_t behavior;
        bytes in;
        size_t rc;  // ICV_FAILED or the count
        int err;
        size_t consumed;
        bytes want;
    } cases[] = {
        // illegal UTF-8: fail at the sequence, drop, replace or notation of its first byte
        {utf8_encoder, 0, B("'a' 80 'b'"), ICV_FAILED, EILSEQ, 1, B("'a'")},
        {utf8_encoder, ICV_ILLEGAL_DISCARD, B("'a' 80 'b'"), 0, 0, 3, B("'ab'")},
        {utf8_encoder, ICV_REPLACE_INVALID, B("'a' 80 'b'"), 1, 0, 3, B("'a' 1B 24 42 22 2E 1B 28 42 'b'")},
        {utf8_encoder, IL, B("'a' 80 'b'"), 0, 0, 3, B("'aIL--80b'")},
        {utf8_encoder, IL, B("E3 81 82 80"), 0, 0, 4, B("1B 24 42 24 22 1B 28 42 'IL--80'")},
        {utf8_encoder, IL, B("E3 81 'A'"), 0, 0, 3, B("'IL--E3IL--81A'")},   // lead, then a lone continuation
        {utf8_encoder, IL, B("C0 AF"), 0, 0, 2, B("'IL--C0IL--AF'")},         // overlong
        {utf8_encoder, IL, B("ED A0 80"), 0, 0, 3, B("'IL--EDIL--A0IL--80'")}, // a surrogate
        {utf8_encoder, IL, B("F4 90 80 80"), 0, 0, 4, B("'IL--F4IL--90IL--80IL--80'")},  // past U+10FFFF
        {utf8_encoder, IL, B("F5"), 0, 0, 1, B("'IL--F5'")},
        // truncated UTF-8
        {utf8_encoder, 0, B("'a' E3 81"), ICV_FAILED, EINVAL, 1, B("'a'")},
        {utf8_encoder, ICV_REPLACE_INVALID, B("'a' E3 81"), 1, 0, 3, B("'a' 1B 24 42 22 2E 1B 28 42")},
        {utf8_encoder, IL, B("'a' E3 81"), ICV_FAILED, EINVAL, 1, B("'a'")},
        // illegal UTF-16: a lone surrogate is one illegal code unit
        {utf16_encoder, 0, B("00 41 DC 00 00 42"), ICV_FAILED, EILSEQ, 2, B("'A'")},
        {utf16_encoder, ICV_ILLEGAL_DISCARD, B("00 41 DC 00 00 42"), 0, 0, 6, B("'AB'")},
        {utf16_encoder, IL, B("00 41 D8 00 00 42"), 0, 0, 6, B("'AIL--D8IL--00B'")},
        {utf16_encoder, ICV_REPLACE_INVALID, B("D8 00"), 1, 0, 2, GETA + TO_ASCII},
        {utf16_encoder, 0, B("00 41 D8 00"), ICV_FAILED, EINVAL, 2, B("'A'")},
        {utf16_encoder, 0, B("00 41 00"), ICV_FAILED, EINVAL, 2, B("'A'")},
        // non-identical: the GETA mark, dropped, notation of its input bytes, or failure
        {utf8_encoder, 0, B("'a' EF BF BD"), 1, 0, 4, B("'a' 1B 24 42 22 2E 1B 28 42")},
        {utf8_encoder, ICV_NONIDENT_DISCARD, B("'a' EF BF BD 'b'"), 1, 0, 5, B("'ab'")},
        {utf8_encoder, ICV_NONIDENT_OMIT, B("'a' EF BF BD 'b'"), 1, 0, 5, B("'ab'")},
        {utf8_encoder, NI, B("E3 81 82 EF BF BD"), 1, 0, 6, B("1B 24 42 24 22 1B 28 42 'NI--EFNI--BFNI--BD'")},
        {utf16_encoder, NI, B("FF FE FD FF"), 1, 0, 4, B("'NI--FDNI--FF'")},
        {utf8_encoder, ICV_NONIDENT_FAIL | NI, B("'a' EF BF BD"), ICV_FAILED, EILSEQ, 1, B("'a'")},
        {utf8_encoder, 0, B("'a' 1B 'b'"), 1, 0, 3, B("'a' 1B 24 42 22 2E 1B 28 42 'b'")},  // ESC is non-identical
        {utf8_encoder, NI, B("0E 0F"), 2, 0, 2, B("'NI--0ENI--0F'")},
        // the replacement for illegal input is the mark even with non-identical bits
        {utf8_encoder, ICV_REPLACE_INVALID | NI, B("80"), 1, 0, 1, GETA + TO_ASCII},
        // a notation inside a double-byte run returns to ASCII first
        {utf8_encoder, IL, B("E3 81 82 80 E3 81 82"), 0, 0, 7,
         B("1B 24 42 24 22 1B 28 42 'IL--80' 1B 24 42 24 22 1B 28 42")},
        // the GETA mark leaves JIS X 0208 in force
        {utf8_encoder, 0, B("E3 81 82 EF BF BD E3 81 84"), 1, 0, 9, B("1B 24 42 24 22 22 2E 24 24 1B 28 42")},
    };
    for (const auto &c : cases) {
        QEB_REQUIRE_MODULE(c.mod());
        const whole_result o = convert(c.mod(), c.in, c.behavior);
        const std::string what = hex(c.in) + " behaviour " + std::to_string(c.behavior);
        EXPECT_EQ(o.rc, c.rc) << what;
        EXPECT_EQ(o.err, c.err) << what;
        EXPECT_EQ(o.consumed, c.consumed) << what;
        EXPECT_EQ(hex(o.out), hex(c.want)) << what;
    }
}

TEST(EncoderDispositions, CountersAndFailedNonident) {
    QEB_REQUIRE_MODULE(utf8_encoder());
    whole_result o = convert(utf8_encoder(), B("80 EF BF BD E3 81"), ICV_REPLACE_INVALID);
    EXPECT_EQ(o.after.illegal_replaced, 1u);
    EXPECT_EQ(o.after.nonident_replaced, 1u);
    EXPECT_EQ(o.after.truncated_replaced, 1u);
    EXPECT_EQ(o.count, 3u);
    o = convert(utf8_encoder(), B("80 EF BF BD"), ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX);
    EXPECT_EQ(o.after.illegal_hex, 1u);
    EXPECT_EQ(o.after.nonident_hex, 1u);
    o = convert(utf8_encoder(), B("80 EF BF BD"), ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD);
    EXPECT_EQ(o.after.illegal_discarded, 1u);
    EXPECT_EQ(o.after.nonident_discarded, 1u);
    o = convert(utf8_encoder(), B("'a' EF BF BD"), ICV_NONIDENT_FAIL);
    EXPECT_EQ(o.after.failed_nonident, 1);
    EXPECT_EQ(o.after.nonident_replaced, 0u);
    o = convert(utf8_encoder(), B("'a' 80"), ICV_NONIDENT_FAIL);
    EXPECT_EQ(o.err, EILSEQ);
    EXPECT_EQ(o.after.failed_nonident, 0);
}

// A failed unit leaves the descriptor as it was; a base waiting before illegal
// input goes out first (the input between it and a mark parts them), and the
// caller can skip the bad byte and go on.
TEST(EncoderProtocol, FailedUnitKeepsState) {
    const module &m = utf8_encoder();
    QEB_REQUIRE_MODULE(m);
    icv_descriptor *cd = m.open(ICV_NONIDENT_FAIL);
    bytes in = B("E3 81 82 E3 81 8B 80 EF BF BD 'a'");  // あ か <bad> U+FFFD a
    char buf[64];
    const char *ip = in.data();
    size_t il = in.size();
    char *op = buf;
    size_t ol = sizeof buf;
    EXPECT_EQ(m.iconv(cd, &ip, &il, &op, &ol), ICV_FAILED);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(ip - in.data(), 6);
    EXPECT_EQ(cd->pending_base, 0u);
    EXPECT_EQ(cd->designation, 1);
    EXPECT_EQ(cd->failed_nonident, 0);
    EXPECT_EQ(hex(bytes(buf, op)), hex(B("1B 24 42 24 22 24 2B")));
    ++ip;
    --il;
    EXPECT_EQ(m.iconv(cd, &ip, &il, &op, &ol), ICV_FAILED);  // U+FFFD under the fail bit
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(ip - in.data(), 7);
    EXPECT_EQ(cd->failed_nonident, 1);
    EXPECT_EQ(cd->nonident_count, 0u);
    ip += 3;
    il -= 3;
    EXPECT_EQ(m.iconv(cd, &ip, &il, &op, &ol), 0u);
    EXPECT_EQ(m.iconv(cd, nullptr, nullptr, &op, &ol), 0u);
    EXPECT_EQ(hex(bytes(buf, op)), hex(B("1B 24 42 24 22 24 2B 1B 28 42 'a'")));
    m.close(cd);
}

// The end call: the waiting base and ESC ( B, or E2BIG with nothing lost; the
// reset call without an output buffer forgets them.
TEST(EncoderProtocol, EndCallFlushesOrKeepsState) {
    const module &m = utf16_encoder();
    QEB_REQUIRE_MODULE(m);
    icv_descriptor *cd = m.open(0);
    bytes in = utf16(U"\u3042\u304B");
    char buf[16];
    const char *ip = in.data();
    size_t il = in.size();
    char *op = buf;
    size_t ol = sizeof buf;
    ASSERT_EQ(m.iconv(cd, &ip, &il, &op, &ol), 0u);
    EXPECT_EQ(hex(bytes(buf, op)), hex(B("1B 24 42 24 22")));
    for (size_t room = 0; room < 5; ++room) {
        char *op2 = op;
        size_t ol2 = room;
        EXPECT_EQ(m.iconv(cd, nullptr, nullptr, &op2, &ol2), ICV_FAILED);
        EXPECT_EQ(errno, E2BIG);
        EXPECT_EQ(op2, op);
    }
    ol = 5;
    EXPECT_EQ(m.iconv(cd, nullptr, nullptr, &op, &ol), 0u);
    EXPECT_EQ(hex(bytes(buf, op)), hex(B("1B 24 42 24 22 24 2B 1B 28 42")));
    EXPECT_EQ(cd->designation, 0);

    // reset only: the base is forgotten, the next text starts afresh (mark read again)
    in = B("FF FE 42 30 4B 30");
    ip = in.data();
    il = in.size();
    op = buf;
    ol = sizeof buf;
    ASSERT_EQ(m.iconv(cd, &ip, &il, &op, &ol), 0u);
    m.iconv(cd, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(cd->pending_base, 0u);
    EXPECT_EQ(cd->designation, 0);
    in = B("30 42");
    ip = in.data();
    il = in.size();
    ASSERT_EQ(m.iconv(cd, &ip, &il, &op, &ol), 0u);
    EXPECT_EQ(hex(bytes(buf, op)), hex(B("1B 24 42 24 22 1B 24 42 24 22")));
    m.close(cd);
}

// Every split of the input and every small output size give the bytes of one
// call, and no call writes outside its room.
TEST_P(Encoder, EverySplitAndOutputSize) {
    const text sample = U"Ab\u3042\u304B\u309A\u4FF1\U00020089x\u02E9\u02E5\u02E9 \u304B";
    // Not ICV_REPLACE_INVALID: like the decoders, it replaces input cut inside a
    // character at the end of each call's input.
    const int32_t behaviors[] = {0, ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX};
    const bytes bad = form() == UTF8 ? B("80") : B("DC 00");
    const bytes in = encode(sample) + encode(U"\uFFFD") + bad + encode(U"\u3044");
    for (int32_t behavior : behaviors) {
        const whole_result whole = convert(mod(), in, behavior);
        const bool fails = behavior == 0;
        for (size_t split = 0; split <= in.size(); ++split) {
            for (size_t outsize : {1, 2, 3, 4, 5, 7, 9, 64}) {
                const stream_result st = stream(mod(), in, behavior, split, outsize);
                ASSERT_TRUE(st.guards_ok) << st.problem << ", split " << split << " room " << outsize;
                if (fails) {
                    ASSERT_EQ(st.err, EILSEQ) << "split " << split << " room " << outsize;
                    ASSERT_EQ(hex(st.out), hex(whole.out.substr(0, st.out.size())));
                } else {
                    ASSERT_EQ(st.err, 0) << "split " << split;
                    ASSERT_EQ(hex(st.out), hex(whole.out))
                        << "behaviour " << behavior << " split " << split << " room " << outsize;
                }
            }
        }
    }
}

// One-shot conversion: UTF-16 ends at the first NUL code unit, UTF-8 at NUL.
TEST(EncoderOneShot, EndsAtNulUnit) {
    const struct {
        const module &(*mod)();
        bytes in;
        int32_t flags;
        size_t left;
        bytes want;
    } cases[] = {
        {utf16_encoder, B("30 42 00 00 00 41"), 0, 4, B("1B 24 42 24 22 1B 28 42")},
        {utf16_encoder, B("00 41 41 00 00 42"), 0, 0, B("'A' 1B 24 42 22 2E 1B 28 42 'B'")},  // zero bytes off a boundary
        {utf16_encoder, B("30 42 00 00 00 41"), ICV_NUL_IS_DATA, 0, B("1B 24 42 24 22 1B 28 42 00 'A'")},
        {utf8_encoder, B("E3 81 82 00 'A'"), 0, 2, B("1B 24 42 24 22 1B 28 42")},
    };
    for (const auto &c : cases) {
        QEB_REQUIRE_MODULE(c.mod());
        char buf[64];
        size_t inlen = c.in.size(), outlen = sizeof buf;
        const size_t rc = c.mod().iconvstr(c.in.data(), &inlen, buf, &outlen, c.flags);
        EXPECT_NE(rc, ICV_FAILED) << hex(c.in);
        EXPECT_EQ(inlen, c.left) << hex(c.in);
        EXPECT_EQ(hex(bytes(buf, sizeof buf - outlen)), hex(c.want)) << hex(c.in);
    }
}

// Restored bytes go out where they stand and the encoder follows them: a
// restored escape sequence is in force afterwards; after a lone restored first
// byte of a pair or an incomplete escape the next character designates anew.
TEST_P(Encoder, OutputFollowsRestoredBytes) {
    const int32_t R = ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_RESTORE_HEX;
    const struct {
        int32_t behavior;
        text in;
        bytes want;
    } cases[] = {
        {R, U"aIL--80b", B("'a' 80 'b'")},
        {ICV_NONIDENT_RESTORE_HEX, U"aIL--80b", B("'aIL--80b'")},
        {ICV_ILLEGAL_RESTORE_HEX, U"NI--22", B("'NI--22'")},
        {R, U"IL--1BIL--24IL--42\u3042", B("1B 24 42 24 22 1B 28 42")},
        {R, U"\u3042NI--22NI--21\u3044", B("1B 24 42 24 22 22 21 24 24 1B 28 42")},
        {R, U"\u3042IL--30\u3044", B("1B 24 42 24 22 30 1B 24 42 24 24 1B 28 42")},
        {R, U"IL--1BIL--24a", B("1B 24 42 1B 24 1B 28 42 'a'")},  // a broken escape, then a lone first byte
        {R, U"\u304BIL--80\u309A", B("1B 24 42 24 2B 80 22 2E 1B 28 42")},
        // After a broken escape sequence the set is chosen for the bytes that
        // follow it, in front of the ESC, where a decoder writes nothing for it:
        // a lone graphic byte needs a double-byte set, also after an 8-bit one
        {R, U"IL--1BIL--80IL--30", B("1B 24 42 1B 80 30 1B 28 42")},
        {R, U"IL--1BIL--0EIL--21", B("1B 24 42 1B 0E 21 1B 28 42")},
        // an unassigned pair the plane it is unassigned in (each has one)
        {R, U"IL--1BNI--30NI--21", B("1B 24 28 50 1B 30 21 1B 28 42")},
        {R, U"IL--1BNI--24NI--7C", B("1B 24 42 1B 24 7C 1B 28 42")},
        {R, U"\u3042IL--1BNI--30NI--21", B("1B 24 42 24 22 1B 24 28 50 1B 30 21 1B 28 42")},
        // 8-bit bytes read alike in every set: the plane in force stays
        {R, U"\U00020089IL--1BIL--80NI--30NI--21", B("1B 24 28 50 21 21 1B 80 30 21 1B 28 42")},
        // ', " and - before a byte that only a double-byte set makes notation
        // are their pairs 1-2-15..17, which decode to them; before others ASCII
        {R, U"'IL--24", B("1B 24 28 51 22 2F 24 1B 28 42")},
        {R, U"a\"NI--24NI--7C", B("'a' 1B 24 28 51 22 30 24 7C 1B 28 42")},
        {R, U"--IL--0A", B("'-' 1B 24 28 51 22 31 0A 1B 28 42")},
        {R, U"'IL--80", B("27 80")},
        {R, U"'IL--1BIL--24a", B("27 1B 24 42 1B 24 1B 28 42 'a'")},
        {0, U"'IL--24", B("27 'IL--24'")},

        {R, U"IL--8", B("'IL--8'")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hex(convert(mod(), encode(c.in), c.behavior).out), hex(c.want)) << hex(utf8(c.in));
}

// Where a first decoding does not say enough to come back (its text is then
// still that of some bytes, but not of bytes an encoder could choose as it
// reads):
// - ', " or - followed by the notation of an 8-bit byte, SO or SI: the
//   character goes out as ASCII, so that encoder-made text with such bytes
//   spliced in comes back exactly, while a lone graphic byte after them would
//   need the plane-1 pair 1-2-15..17 that the character may have come from;
// - a designation followed at once by an escape sequence the decoder rejects
//   and reads no pair in, in text with an unassigned pair: the text does not
//   show the designation, and after the broken sequence and 8-bit bytes the
//   encoder has to guess the plane before the pair that shows it;
// - 1-2-17 twice where notation could stand: the text holds notation of its own.
bool beyond_the_fixed_point(const bytes &jp, const text &first) {
    for (size_t at = first.find(U"IL--"); at != text::npos; at = first.find(U"IL--", at + 1)) {
        const char32_t digit = at + 5 < first.size() ? first[at + 4] : 0;
        const bool any_set = (digit >= U'8' && digit <= U'9') || (digit >= U'A' && digit <= U'F') ||
                             (digit == U'0' && (first[at + 5] == U'E' || first[at + 5] == U'F'));
        if (at > 0 && any_set && text(U"'\"-").find(first[at - 1]) != text::npos) return true;
    }
    if (first.find(U"NI--") != text::npos) {
        const bytes accepted[] = {B("1B 28 42"), B("1B 24 42"), B("1B 24 28 51"), B("1B 24 28 50"), B("1B 24 28 4F")};
        for (const bytes &d : {B("1B 24 42"), B("1B 24 28 51"), B("1B 24 28 4F"), B("1B 24 28 50")}) {
            for (size_t at = jp.find(d + B("1B")); at != bytes::npos; at = jp.find(d + B("1B"), at + 1)) {
                bool rejected = true;
                for (const bytes &a : accepted) rejected = rejected && jp.compare(at + d.size(), a.size(), a) != 0;
                // two graphic bytes after the ESC make a pair, which shows the plane
                const auto graphic = [&](size_t i) { return i < jp.size() && jp[i] >= 0x21 && jp[i] <= 0x7E; };
                if (rejected && !(graphic(at + d.size() + 1) && graphic(at + d.size() + 2))) return true;
            }
        }
    }
    return decode(jp, ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD).find(U"--") != text::npos;
}

// Decoding any bytes with hex notation, encoding back with restoration and
// decoding again with hex notation gives the text of the first decoding
// (except as beyond_the_fixed_point says); and encoder-made text with 8-bit
// bytes and unassigned pairs spliced in between characters comes back byte for
// byte.
TEST_P(Encoder, RoundTripIsAFixedPoint) {
    const int32_t HEX = ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX;
    const int32_t RESTORE = ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_RESTORE_HEX;
    const char *pieces[] = {"\x1b(B", "\x1b$B", "\x1b$(Q", "\x1b$(O", "\x1b$(P", "\x1b$", "\x1b(", "\x1b",
                            "\x1b$(", "\x1b$(A", "0!", "$\"", "\"!", "~~", "$w", "+e", "a", " ", "\n", "\x80",
                            "\xff", "\x0e", "0", "!!", "$|", "\"/", "\"0", "\"1", "IL", "1"};
    std::mt19937 rng(17);
    size_t beyond = 0;
    const int rounds = 20000;
    for (int round = 0; round < rounds; ++round) {
        bytes jp;
        const int n = static_cast<int>(rng() % 24);
        for (int i = 0; i < n; ++i) jp += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        jp += "\x1b(B";  // never cut inside a sequence
        const text first = decode(jp, HEX);
        if (beyond_the_fixed_point(jp, first)) {
            ++beyond;
            continue;
        }
        const whole_result back = convert(mod(), encode(first), RESTORE);
        ASSERT_NE(back.rc, ICV_FAILED) << hex(jp);
        ASSERT_TRUE(decode(back.out, HEX) == first) << hex(jp) << " -> " << hex(back.out);
    }
    // the cases left out are few, so that the rest still covers the pieces
    EXPECT_LT(beyond, static_cast<size_t>(rounds / 5));
}

// Each unassigned pair is unassigned in one plane only. After a broken escape
// sequence, which hides the designation in front of it, the pair alone tells
// the encoder the plane.
TEST_P(Encoder, UnassignedPairAfterBrokenEscapeKeepsItsPlane) {
    const int32_t HEX = ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX;
    const int32_t RESTORE = ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_RESTORE_HEX;
    size_t unassigned = 0;
    for (const bytes &esc : {B("1B 24 42"), B("1B 24 28 50")}) {
        for (int b1 = 0x21; b1 <= 0x7E; ++b1) {
            for (int b2 = 0x21; b2 <= 0x7E; ++b2) {
                const bytes pair = {static_cast<char>(b1), static_cast<char>(b2)};
                if (decode(esc + pair + TO_ASCII, HEX).find(U"NI--") != 0) continue;
                ++unassigned;
                // ESC and these pairs would make an escape sequence
                if ((b1 == '$' && (b2 == 'B' || b2 == '(')) || (b1 == '(' && b2 == 'B')) continue;
                const bytes jp = esc + B("1B") + pair + TO_ASCII;
                const text first = decode(jp, HEX);
                ASSERT_EQ(hex(convert(mod(), encode(first), RESTORE).out), hex(jp));
            }
        }
    }
    EXPECT_EQ(unassigned, 39u + 6400u);
}

TEST_P(Encoder, SplicedBytesComeBackExactly) {
    const int32_t HEX = ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX;
    const int32_t RESTORE = ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_RESTORE_HEX;
    // none of these is a base that a mark could join
    const char32_t pool[] = {U'0',      U'7',      U',',      U'.',      U'\'',
                             U'-',      U'\u3042', U'\u3044', U'\u4E9C', U'\u4FF1', U'\U00020089'};
    std::mt19937 rng(2004);
    for (int round = 0; round < 2000; ++round) {
        text t;
        const int n = 1 + static_cast<int>(rng() % 10);
        for (int i = 0; i < n; ++i) t += pool[rng() % (sizeof pool / sizeof *pool)];
        const bytes whole = convert(utf8_encoder(), utf8(t)).out;
        const size_t at = rng() % (t.size() + 1);
        const whole_result prefix = convert(utf8_encoder(), utf8(t.substr(0, at)), 0, false);
        bytes splice;
        if (rng() % 2 == 0 || prefix.after.designation == 0)
            splice = bytes(1, static_cast<char>(0x80 + rng() % 0x80));
        else
            splice = prefix.after.designation == 3 ? B("22 21") : B("24 7C");  // unassigned pairs
        const bytes spliced = prefix.out + splice + whole.substr(prefix.out.size());
        const text decoded = decode(spliced, HEX);
        ASSERT_EQ(hex(convert(mod(), encode(decoded), RESTORE).out), hex(spliced));
    }
}

QEB_ON_EVERY_ENCODER(Encoder);
