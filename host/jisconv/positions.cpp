// SPDX-License-Identifier: MIT
#include "jisconv/positions.h"

#include <cerrno>
#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "family/unicode_forms.h"
#include "jisconv/messages.h"

namespace jisconv {

namespace {

// Line ends are counted for every chunk, so that an error can name its line
// (standard input cannot be read twice); the count must cost next to nothing
// beside the conversion. Each block's matches are summed as bytes and folded
// with a sum of absolute differences before the byte lanes could overflow.
size_t count_lf_scalar(const unsigned char *p, size_t n)
{
    size_t lines = 0;
    for (size_t i = 0; i < n; i++) lines += p[i] == '\n';
    return lines;
}

#if defined(__x86_64__)
// The target attribute lets this one function use AVX2 while the rest of the file is built for the
// baseline, so it may run only after the processor check in count_lf. On a processor without AVX2
// it would end in an illegal instruction.
__attribute__((target("avx2"))) size_t count_lf_avx2(const unsigned char *p, size_t n)
{
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i zero = _mm256_setzero_si256();
    __m256i total = zero;
    size_t i = 0;
    // Since i stays at or below n, the unsigned n - i cannot wrap. Testing i + 128 <= n instead
    // could overflow for a huge n.
    while (n - i >= 128) {
        // Each byte lane gains at most 4 a round: 63 rounds stay below 256.
        size_t rounds = (n - i) / 128 < 63 ? (n - i) / 128 : 63;
        // The byte counters start afresh for each block, because their sums have already been
        // moved into the 64-bit lanes of total.
        __m256i acc = zero;
        for (size_t r = 0; r < rounds; r++, i += 128) {
            const __m256i *q = reinterpret_cast<const __m256i *>(p + i);
            __m256i a = _mm256_add_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(q), lf),
                                        _mm256_cmpeq_epi8(_mm256_loadu_si256(q + 1), lf));
            __m256i b = _mm256_add_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(q + 2), lf),
                                        _mm256_cmpeq_epi8(_mm256_loadu_si256(q + 3), lf));
            // A matching byte compares to 0xFF, which is -1, so a + b holds minus the number of
            // matches among four bytes. Subtracting it raises the lane by 0 to 4: three matches
            // give 0xFD, and acc - 0xFD is acc + 3 modulo 256.
            acc = _mm256_sub_epi8(acc, _mm256_add_epi8(a, b));
        }
        // The absolute differences from zero are the counters themselves, added eight at a time
        // into a 64-bit lane. At most 8 * 252 = 2016 goes into a lane per block.
        total = _mm256_add_epi64(total, _mm256_sad_epu8(acc, zero));
    }
    // The aligned store below faults on an address that is not a multiple of 32, hence the
    // alignas.
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), total);
    // Fewer than 128 bytes remain here, and the scalar loop counts them. With n = 300, two rounds
    // cover 256 bytes and 44 are left for it.
    return static_cast<size_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]) + count_lf_scalar(p + i, n - i);
}

// The same scheme as the AVX2 version, with 16-byte registers and 64 bytes a round. SSE2 belongs
// to every x86-64 processor, so it needs neither a target attribute nor a check before the call.
size_t count_lf_sse2(const unsigned char *p, size_t n)
{
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    __m128i total = zero;
    size_t i = 0;
    while (n - i >= 64) {
        size_t rounds = (n - i) / 64 < 63 ? (n - i) / 64 : 63;
        __m128i acc = zero;
        for (size_t r = 0; r < rounds; r++, i += 64) {
            const __m128i *q = reinterpret_cast<const __m128i *>(p + i);
            __m128i a = _mm_add_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(q), lf), _mm_cmpeq_epi8(_mm_loadu_si128(q + 1), lf));
            __m128i b = _mm_add_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(q + 2), lf), _mm_cmpeq_epi8(_mm_loadu_si128(q + 3), lf));
            acc = _mm_sub_epi8(acc, _mm_add_epi8(a, b));
        }
        total = _mm_add_epi64(total, _mm_sad_epu8(acc, zero));
    }
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), total);
    return static_cast<size_t>(lanes[0] + lanes[1]) + count_lf_scalar(p + i, n - i);
}
#endif

// Steps by whole units, so p must stand at the first byte of one. A 0x0A that is half of another
// character is not taken for a line end: the little-endian bytes 00 0A are U+0A00. An odd last
// byte is ignored.
size_t count_lf16_scalar(const unsigned char *p, size_t n, bool le)
{
    size_t lines = 0;
    for (size_t i = 0; i + 1 < n; i += 2) lines += le ? (p[i] == '\n' && p[i + 1] == 0) : (p[i] == 0 && p[i + 1] == '\n');
    return lines;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t count_lf16_avx2(const unsigned char *p, size_t n, bool le)
{
    // The lanes are loaded in the processor's little-endian order, so a big-endian line feed, the
    // bytes 00 0A, appears as 0x0A00. Swapping the constant once spares swapping every unit of the
    // text.
    const __m256i lf = _mm256_set1_epi16(le ? 0x000A : 0x0A00);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i total = _mm256_setzero_si256();
    size_t i = 0;
    while (n - i >= 64) {
        // Each 16-bit lane gains at most 2 a round.
        size_t rounds = (n - i) / 64 < 16384 ? (n - i) / 64 : 16384;
        __m256i acc = _mm256_setzero_si256();
        for (size_t r = 0; r < rounds; r++, i += 64) {
            const __m256i *q = reinterpret_cast<const __m256i *>(p + i);
            acc = _mm256_sub_epi16(acc, _mm256_add_epi16(_mm256_cmpeq_epi16(_mm256_loadu_si256(q), lf),
                                                         _mm256_cmpeq_epi16(_mm256_loadu_si256(q + 1), lf)));
        }
        total = _mm256_add_epi32(total, _mm256_madd_epi16(acc, ones));
    }
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), total);
    size_t sum = 0;
    for (uint32_t v : lanes) sum += v;
    // i has advanced in steps of 64 and is therefore even, so the scalar loop starts at a unit
    // boundary as it must.
    return sum + count_lf16_scalar(p + i, n - i, le);
}

// The counterpart for processors without AVX2, taking 32 bytes a round; lf is chosen by byte order
// in the same way.
size_t count_lf16_sse2(const unsigned char *p, size_t n, bool le)
{
    const __m128i lf = _mm_set1_epi16(le ? 0x000A : 0x0A00);
    const __m128i ones = _mm_set1_epi16(1);
    __m128i total = _mm_setzero_si128();
    size_t i = 0;
    while (n - i >= 32) {
        size_t rounds = (n - i) / 32 < 16384 ? (n - i) / 32 : 16384;
        __m128i acc = _mm_setzero_si128();
        for (size_t r = 0; r < rounds; r++, i += 32) {
            const __m128i *q = reinterpret_cast<const __m128i *>(p + i);
            acc = _mm_sub_epi16(acc, _mm_add_epi16(_mm_cmpeq_epi16(_mm_loadu_si128(q), lf),
                                                   _mm_cmpeq_epi16(_mm_loadu_si128(q + 1), lf)));
        }
        total = _mm_add_epi32(total, _mm_madd_epi16(acc, ones));
    }
    uint32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), total);
    return static_cast<size_t>(lanes[0]) + lanes[1] + lanes[2] + lanes[3] + count_lf16_scalar(p + i, n - i, le);
}
#endif

// What stands at an encoder's error: the bytes the module judged (up to and
// including the one that made the sequence illegal) and why, or for a character
// without a counterpart its bytes and code point.
struct Offence {
    size_t len;
    // Empty when the sequence is not illegal, that is for a well-formed character or one the input
    // cuts off.
    std::string why;
    // Meaningful only for a well-formed character; 0 otherwise.
    uint32_t cp;
};

// Why the UTF-8 reader rejected p[0, len).
const char *why_illegal_utf8(const unsigned char *p, size_t len)
{
    // Expects len to be at least 1 and the sequence to have been rejected already, so a lone byte
    // below 0xC0 can only be 0x80 to 0xBF: ASCII would have been accepted.
    if (len == 1) return p[0] < 0xC0 ? "a continuation byte without a lead byte" : "a byte that never occurs in UTF-8";
    // The last judged byte is the one that broke the sequence. In E3 81 41 it is 41, and 41 & C0
    // is 40, so the character ended before its third byte.
    if ((p[len - 1] & 0xC0) != 0x80) return "a character cut short";
    // A continuation byte out of range: only the second byte's range is narrowed.
    switch (p[0]) {
    // Examples by lead byte: E0 80 would encode a value that fits in fewer bytes, ED A0 starts a
    // value from U+D800 on, and F4 90 starts one at U+110000.
    case 0xE0:
    case 0xF0: return "an overlong form";
    case 0xED: return "a surrogate";
    default: return "a value past U+10FFFF";
    }
}

// Reads the character at p again, since a Stop says where the encoder halted but not how many
// bytes it judged. A truncated sequence takes in everything that is left.
Offence utf8_offence(const unsigned char *p, size_t n)
{
    const qeb::utf8_read r = qeb::read_utf8(p, n);
    switch (r.status) {
    case qeb::UTF8_OK: return {static_cast<size_t>(r.n), "", r.cp};
    case qeb::UTF8_TRUNCATED: return {n, "", 0};
    case qeb::UTF8_ILLEGAL: break;
    }
    const size_t len = static_cast<size_t>(r.n);
    return {len, why_illegal_utf8(p, len), 0};
}

Offence utf16_offence(const unsigned char *p, size_t n, bool le)
{
    if (n < 2) return {n, "", 0};
    uint32_t u = utf16_unit(p, le);
    // The low surrogate is tested first because it is wrong whatever follows, so two bytes are
    // enough to judge it.
    if (qeb::is_low_surrogate(u)) return {2, "a low surrogate without a high surrogate", 0};
    if (!qeb::is_high_surrogate(u)) return {2, "", u};
    if (n < 4) return {n, "", 0};
    uint32_t low = utf16_unit(p + 2, le);
    // Both units are reported, as only the second one shows the first to be unpaired: D83D
    // followed by 0041 gives a length of 4.
    if (!qeb::is_low_surrogate(low)) return {4, "a high surrogate without a low surrogate", 0};
    // A proper pair makes one character of four bytes; D83D DE00 becomes U+1F600.
    return {4, "", qeb::join_surrogates(u, low)};
}

std::string where(const Stop &s)
{
    return std::string(s.file) + ": line " + std::to_string(s.line) + ", byte offset " + std::to_string(s.offset) +
           ": ";
}

// Neither an illegal nor an incomplete sequence.
void report_failure(const Stop &s)
{
    // Leaves out the line number and the bytes that where() and the other reports give, since the
    // error is not tied to a particular sequence.
    error_msg(std::string(s.file) + ": byte offset " + std::to_string(s.offset) +
              ": conversion failed: " + std::strerror(s.err));
}

}  // namespace

size_t count_lf(const unsigned char *p, size_t n)
{
#if defined(__x86_64__)
    // Asked of the processor once, on the first call; later calls only read the stored answer.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? count_lf_avx2(p, n) : count_lf_sse2(p, n);
#else
    return count_lf_scalar(p, n);
#endif
}

// le must be the byte order of the text and p must stand at a unit boundary; otherwise the bytes
// pair up wrongly and line ends are missed or invented.
size_t count_lf16(const unsigned char *p, size_t n, bool le)
{
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? count_lf16_avx2(p, n, le) : count_lf16_sse2(p, n, le);
#else
    return count_lf16_scalar(p, n, le);
#endif
}

// judged is the number of bytes the decoder looked at before it refused and limits what is
// printed. For input that ends too early, all of s.left is shown instead, as the whole rest is the
// unfinished part.
void report_decoder_stop(const Stop &s, size_t judged)
{
    if (s.err == EILSEQ && s.unassigned)
        error_msg(where(s) + "unassigned position without a Unicode counterpart " + hex_bytes(s.bytes, judged));
    else if (s.err == EILSEQ)
        error_msg(where(s) + "illegal input sequence " + hex_bytes(s.bytes, judged));
    else if (s.err == EINVAL)
        error_msg(where(s) + "input ends inside a character or escape sequence (" + hex_bytes(s.bytes, s.left) +
                  ")");
    else
        report_failure(s);
}

// Unlike the decoder's report, this one gets no count of judged bytes, so it works out the length,
// the reason and the code point from the bytes themselves. The errors that need none of these are
// dealt with first.
void report_encoder_stop(const Stop &s, Input input, bool le)
{
    if (s.err == EINVAL) {
        error_msg(where(s) + "input ends inside a character (" + hex_bytes(s.bytes, s.left) + ")");
        return;
    }
    if (s.err != EILSEQ) {
        report_failure(s);
        return;
    }
    Offence o = is_utf16(input) ? utf16_offence(s.bytes, s.left, le) : utf8_offence(s.bytes, s.left);
    // An unassigned character was itself well-formed, so o.cp holds its code point here.
    if (s.unassigned) {
        error_msg(where(s) + "character " + code_point_name(o.cp) + " without a counterpart in ISO-2022-JP-2004 (" +
                  hex_bytes(s.bytes, o.len) + ")");
        // The mark U+FEFF read in the wrong byte order comes out as U+FFFE, so that value at
        // offset 0 earns a second message after the one about the character.
        if (s.offset == 0 && o.cp == 0xFFFE)
            error_msg(std::string(s.file) + ": the input begins with a byte-order mark of the other byte order; "
                                            "-f UTF-16 follows the mark");
    } else {
        error_msg(where(s) + "illegal input sequence " + hex_bytes(s.bytes, o.len) +
                  (o.why.empty() ? std::string() : " (" + o.why + ")"));
    }
}

namespace {

// The designations and shifts the mail decoder reads and ISO-2022-JP-2004 lacks
// (ESC N, the single shift, fails in both when no G2 set was designated).
struct Designation {
    // bytes is compared with the input, while spelled and name appear only in the message.
    std::string_view bytes, spelled, name;
};

// No entry is the beginning of another, so their order does not matter; keep it so when adding
// one, as the first match wins. In the literals, a hex escape swallows any hex digits after it;
// here each \x1b is followed by a character that is not one.
constexpr Designation kMailDesignations[] = {
    {"\x1b(J", "ESC ( J", "JIS X 0201 Roman"},
    {"\x1b(I", "ESC ( I", "JIS X 0201 katakana"},
    {"\x0e", "SO", "shift to JIS X 0201 katakana"},
    {"\x0f", "SI", "shift back from JIS X 0201 katakana"},
    {"\x1b$@", "ESC $ @", "JIS X 0208-1978"},
    {"\x1b$A", "ESC $ A", "GB 2312"},
    {"\x1b$(A", "ESC $ ( A", "GB 2312"},
    {"\x1b$(C", "ESC $ ( C", "KS X 1001"},
    {"\x1b$(D", "ESC $ ( D", "JIS X 0212"},
    {"\x1b.A", "ESC . A", "ISO 8859-1 for single shifts"},
    {"\x1b.F", "ESC . F", "ISO 8859-7 for single shifts"},
};

// Whether p[0, n) reads as EUC-JP with two double-byte characters or more, the
// first of them whole; one cut by the end of the window counts as read. A
// single pair says too little: most of them are also UTF-8 gone wrong.
bool looks_like_euc_jp(const unsigned char *p, size_t n)
{
    auto gr = [](unsigned char b) { return b >= 0xA1 && b <= 0xFE; };
    if (n < 2) return false;
    int pair = 0;
    for (size_t i = 0; i < n;) {
        unsigned char b = p[i];
        if (b < 0x80) {
            i++;
        } else if (b == 0x8E) {
            // 0x8E introduces one half-width katakana, 0xA1 to 0xDF. It is accepted but not
            // counted as a pair.
            if (i + 1 < n && !(p[i + 1] >= 0xA1 && p[i + 1] <= 0xDF)) return false;
            // This may carry i past n when the window cuts the character; the loop condition then
            // ends the scan without reading there.
            i += 2;
        } else if (b == 0x8F) {
            if ((i + 1 < n && !gr(p[i + 1])) || (i + 2 < n && !gr(p[i + 2]))) return false;
            i += 3;
            pair++;
        } else if (gr(b)) {
            if (i + 1 < n && !gr(p[i + 1])) return false;
            i += 2;
            pair++;
        } else {
            return false;
        }
    }
    // A4 A2 A4 A4 passes with two pairs, and so does A4 A2 A4, its second pair cut off. E3 81 82
    // fails at once, since 81 is no valid second byte.
    return pair >= 2;
}

// The same test for Shift_JIS: two double-byte characters or more and no byte out of place.
// Half-width katakana, 0xA1 to 0xDF, are single bytes and do not count, so A4 A2 A4 A4 finds no
// pair here, while 82 A0 82 A2 finds two.
bool looks_like_shift_jis(const unsigned char *p, size_t n)
{
    if (n < 2) return false;
    int pair = 0;
    for (size_t i = 0; i < n;) {
        unsigned char b = p[i];
        if (b < 0x80 || (b >= 0xA1 && b <= 0xDF)) {
            i++;
        } else if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) {
            if (i + 1 < n && !(p[i + 1] >= 0x40 && p[i + 1] <= 0xFC && p[i + 1] != 0x7F)) return false;
            // The second byte may lie in the ASCII range, as in 83 5C, so it has to be skipped
            // together with its lead byte and not read as a character.
            i += 2;
            pair++;
        } else {
            return false;
        }
    }
    return pair >= 2;
}

// The first character of p in a double-byte encoding, for the message.
size_t lead_length(const unsigned char *p, size_t n, bool euc)
{
    // One byte for ASCII and for Shift_JIS katakana, three after 0x8F in EUC-JP, two otherwise,
    // cut to what the window holds. p[0] is read, so n must not be 0.
    size_t len = p[0] < 0x80 || (!euc && p[0] >= 0xA1 && p[0] <= 0xDF) ? 1 : euc && p[0] == 0x8F ? 3 : 2;
    return len < n ? len : n;
}

}  // namespace

void hint_utf8(std::string_view file, uint64_t at, const unsigned char *p, size_t left)
{
    if (left == 0) return;
    const qeb::utf8_read r = qeb::read_utf8(p, left);
    // A single ASCII byte is valid UTF-8 too but says nothing about the encoding, so only a whole
    // character of two bytes or more brings the hint.
    if (r.status != qeb::UTF8_OK || r.n < 2) return;
    error_msg(std::string(file) + ": the input looks like UTF-8 (" + hex_bytes(p, static_cast<size_t>(r.n)) +
              " at byte offset " + std::to_string(at) +
              " is a UTF-8 character); -f UTF-8 converts UTF-8 to ISO-2022-JP-2004");
}

// Gives one hint at most, from the surest sign to the weakest: a known escape sequence, a valid
// UTF-8 character, then the look of EUC-JP or Shift_JIS. strict turns on the search for
// designations that ISO-2022-JP-2004 lacks.
void hint_input(std::string_view file, uint64_t at, const unsigned char *p, size_t left, bool strict)
{
    if (left == 0) return;
    if (strict)
        for (const Designation &d : kMailDesignations)
            if (left >= d.bytes.size() && std::memcmp(p, d.bytes.data(), d.bytes.size()) == 0) {
                error_msg(std::string(file) + ": " + std::string(d.spelled) + " (" + std::string(d.name) +
                          ") is not part of ISO-2022-JP-2004; -f ISO-2022-JP reads it");
                return;
            }
    if (p[0] < 0x80) return;
    const qeb::utf8_read r = qeb::read_utf8(p, left);
    // hint_utf8 makes the same check but returns nothing, so it is made here as well, to stop
    // before a second guess is printed.
    if (r.status == qeb::UTF8_OK && r.n >= 2) {
        hint_utf8(file, at, p, left);
        return;
    }
    // Enough bytes to tell the two apart in real text, few enough to stay on the line.
    size_t window = left < 64 ? left : 64;
    // Some text fits both encodings, such as E0 A1 E0 A1, and EUC-JP wins then because it is tried
    // first.
    for (bool euc : {true, false}) {
        if (!(euc ? looks_like_euc_jp(p, window) : looks_like_shift_jis(p, window))) continue;
        const char *name = euc ? "EUC-JP" : "Shift_JIS";
        const char *iconv_name = euc ? "EUC-JP" : "SHIFT_JIS";
        error_msg(std::string(file) + ": the input looks like " + name + " (" +
                  hex_bytes(p, lead_length(p, window, euc)) + " at byte offset " + std::to_string(at) + " is " +
                  (euc ? "an " : "a ") + name + " character); jisconv reads ISO-2022-JP only, iconv -f " + iconv_name + " reads it");
        return;
    }
}

}  // namespace jisconv
