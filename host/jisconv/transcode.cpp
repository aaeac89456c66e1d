// SPDX-License-Identifier: MIT
#include "jisconv/transcode.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "family/unicode_forms.h"
#include "jisconv/messages.h"

namespace jisconv {

namespace {

// Turns a module's output, arriving in pieces of any size, into the bytes of the target encoding
// and writes them to a file descriptor. put chooses the way by feed_: most kinds go out unchanged,
// while UTF-16 units first lose the stream's own mark and then pass straight through or go to
// transcode, where a Put functor stores each code point. Whatever a call leaves unfinished stays
// in members, so calls must come in stream order. end_stream closes a complete stream and
// restart_stream one that broke off, before the next stream's first put.
constexpr size_t kBufferSize = size_t{64} * 1024 + 8;

// Writers of one code point in the forms the UTF-16 module's units are made
// into; each returns the bytes written (at most 4), stored at once (byte by
// byte, -t UTF-32BE took 8% longer).
struct PutUtf8 {
    size_t operator()(uint32_t cp, unsigned char *d) const { return qeb::encode_utf8(cp, d); }
};

// U+3042 becomes the bytes 30 42; U+2000B needs a surrogate pair and becomes D8 40 DC 0B.
struct PutUtf16BE {
    size_t operator()(uint32_t cp, unsigned char *d) const
    {
        if (cp < 0x10000) {
            const unsigned char b[2] = {static_cast<unsigned char>(cp >> 8), static_cast<unsigned char>(cp)};
            std::memcpy(d, b, 2);
            return 2;
        }
        uint32_t hi, lo;
        qeb::split_surrogates(cp, &hi, &lo);
        const unsigned char b[4] = {static_cast<unsigned char>(hi >> 8), static_cast<unsigned char>(hi),
                                    static_cast<unsigned char>(lo >> 8), static_cast<unsigned char>(lo)};
        std::memcpy(d, b, 4);
        return 4;
    }
};

struct PutUtf32LE {
    size_t operator()(uint32_t cp, unsigned char *d) const
    {
        const unsigned char b[4] = {static_cast<unsigned char>(cp), static_cast<unsigned char>(cp >> 8),
                                    static_cast<unsigned char>(cp >> 16), 0};
        std::memcpy(d, b, 4);
        return 4;
    }
};

struct PutUtf32BE {
    size_t operator()(uint32_t cp, unsigned char *d) const
    {
        const unsigned char b[4] = {0, static_cast<unsigned char>(cp >> 16), static_cast<unsigned char>(cp >> 8),
                                    static_cast<unsigned char>(cp)};
        std::memcpy(d, b, 4);
        return 4;
    }
};

// The byte-order mark written once before all output, as iconv(1) writes it.
std::string_view target_mark(Target t)
{
    switch (t) {
    // The lengths are spelled out because the UTF-32 mark contains zero bytes, at which a plain C
    // string would end.
    case Target::Utf16: return std::string_view("\xFF\xFE", 2);
    case Target::Utf32: return std::string_view("\xFF\xFE\x00\x00", 4);
    default: return {};
    }
}

}  // namespace

Sink::Sink(int fd, std::string name, Target target, Feed feed, bool count_characters)
    : fd_(fd), name_(std::move(name)), target_(target), feed_(feed), count_characters_(count_characters),
      host_mark_(feed == Feed::Utf16Units ? target_mark(target) : std::string_view()),
      module_mark_left_(feed == Feed::Utf16Units ? 2 : 0), buf_(kBufferSize)
{
}

bool Sink::put(const unsigned char *p, size_t len)
{
    switch (feed_) {
    case Feed::Raw: return write_all(p, len);
    case Feed::Utf8:
        if (count_characters_) count_utf8(p, len);
        return write_all(p, len);
    case Feed::Iso2022jp:
        if (count_characters_) count_iso2022jp(p, len);
        return write_all(p, len);
    case Feed::Utf16Units: break;
    }
    // The mark is matched byte by byte because a call may bring just its first half: with two
    // bytes left FF is due, with one left FE.
    while (module_mark_left_ > 0 && len > 0) {
        unsigned char expected = module_mark_left_ == 2 ? 0xFF : 0xFE;
        if (*p != expected) return module_fault("output that does not begin with the byte-order mark FF FE");
        p++;
        len--;
        module_mark_left_--;
    }
    // A call that held nothing beyond the module's mark ends here, so host_mark_ keeps waiting
    // until there is a code unit to follow it.
    if (len == 0) return true;
    if (!host_mark_.empty()) {
        std::string_view mark = host_mark_;
        // Emptied so that later streams add no second mark; restart_stream and end_stream leave
        // this member alone for the same reason.
        host_mark_ = {};
        if (!write_all(reinterpret_cast<const unsigned char *>(mark.data()), mark.size())) return false;
    }
    switch (target_) {
    case Target::Utf16:
    case Target::Utf16LE:
        if (count_characters_) count_utf16(p, len);
        return write_all(p, len);
    case Target::Utf8: return transcode(p, len, PutUtf8{});
    case Target::Utf16BE: return transcode(p, len, PutUtf16BE{});
    case Target::Utf32:
    case Target::Utf32LE: return transcode(p, len, PutUtf32LE{});
    case Target::Utf32BE: return transcode(p, len, PutUtf32BE{});
    }
    return false;
}

void Sink::restart_stream()
{
    // Half a code unit or half a pair from the broken stream must not join up with the first bytes
    // of the next one.
    have_odd_ = false;
    high_ = 0;
    module_mark_left_ = feed_ == Feed::Utf16Units ? 2 : 0;
    jis_state_ = JisState::Text;
    jis_double_ = false;
    jis_half_ = false;
}

bool Sink::end_stream()
{
    // Reports leftovers instead of dropping them: a whole stream of UTF-16 ends on a unit boundary
    // and with no surrogate waiting.
    if (have_odd_) return module_fault("an odd number of bytes");
    if (high_ != 0) return module_fault("a high surrogate at the end of a file's output");
    module_mark_left_ = feed_ == Feed::Utf16Units ? 2 : 0;
    return true;
}

bool Sink::write_all(const unsigned char *p, size_t len)
{
    while (len > 0) {
        // write may take fewer bytes than offered, so the loop moves on by what was accepted; a
        // call interrupted by a signal is simply repeated.
        ssize_t n = ::write(fd_, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_msg("cannot write " + name_ + ": " + std::strerror(errno));
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
        written_ += static_cast<uint64_t>(n);
    }
    return true;
}

// UTF-16LE code units to code points to the target; a pair or a code unit may
// be split across calls. The state is kept in locals while the loop runs: the
// compiler must assume that each byte it stores may change a member.
template <typename Encode>
bool Sink::transcode(const unsigned char *p, size_t len, Encode encode)
{
    unsigned char *const out = buf_.data();
    // Past this fill level fewer than four bytes are free. Flushing as soon as n exceeds it means
    // encode, which stores up to four bytes, has room at the top of each round.
    const size_t full = buf_.size() - 4;
    size_t n = 0;
    uint32_t high = high_;
    uint64_t characters = 0;
    const char *fault = nullptr;
    bool written = true;
    while (len > 0) {
        uint32_t lo, hi;
        // A byte left by the previous call is the low half of a unit, and this call's first byte
        // is its high half: 42 kept, then 30, gives the unit 3042.
        if (have_odd_) {
            lo = odd_;
            hi = *p++;
            len--;
            have_odd_ = false;
        } else if (len == 1) {
            odd_ = *p;
            have_odd_ = true;
            break;
        } else {
            lo = p[0];
            hi = p[1];
            p += 2;
            len -= 2;
        }
        uint32_t u = lo | hi << 8;
        uint32_t cp;
        if (high != 0) {
            if (!qeb::is_low_surrogate(u)) {
                fault = "a high surrogate without its low surrogate";
                break;
            }
            cp = qeb::join_surrogates(high, u);
            high = 0;
        } else if (qeb::is_high_surrogate(u)) {
            high = u;
            continue;
        } else if (qeb::is_low_surrogate(u)) {
            fault = "a low surrogate without its high surrogate";
            break;
        } else {
            cp = u;
        }
        n += encode(cp, out + n);
        characters++;
        if (n > full) {
            written = write_all(out, n);
            n = 0;
            if (!written) break;
        }
    }
    // Stored back on the way out of the loop whatever ended it, so a high surrogate that closes
    // this call meets its partner in the next.
    high_ = high;
    characters_ += characters;
    if (fault != nullptr) return module_fault(fault);
    return written && (n > 0 ? write_all(out, n) : true);
}

// The module writes whole code units, so every call holds whole ones.
void Sink::count_utf16(const unsigned char *p, size_t len)
{
    uint64_t low_surrogates = 0;
    // The high byte alone decides, since low surrogates are DC00 to DFFF. The units 0041 D840 DC0B
    // count as 3 - 1 = 2 characters.
    for (size_t i = 1; i < len; i += 2) low_surrogates += qeb::is_low_surrogate(uint32_t{p[i]} << 8);
    characters_ += len / 2 - low_surrogates;
}

void Sink::count_utf8(const unsigned char *p, size_t len)
{
    uint64_t n = 0;
    // Counts the bytes that are not continuation bytes (10xxxxxx), so a character split between
    // two calls is counted once, with its first byte.
    for (size_t i = 0; i < len; i++) n += (p[i] & 0xC0) != 0x80;
    characters_ += n;
}

// An encoder's output holds ASCII, pairs and the four escape sequences it
// writes (ESC ( B, ESC $ B, ESC $ ( Q, ESC $ ( P); a sequence may be split
// between calls.
void Sink::count_iso2022jp(const unsigned char *p, size_t len)
{
    // Escape sequences add nothing to the count; in a double-byte set the second byte of a pair
    // does. ESC $ B 24 22 ESC ( B goes through Esc and EscDollar to double-byte text, counts one
    // character for 24 22, and returns to single-byte text.
    for (size_t i = 0; i < len; i++) {
        unsigned char b = p[i];
        switch (jis_state_) {
        case JisState::Text:
            if (b == 0x1B) {
                jis_state_ = JisState::Esc;
            } else if (!jis_double_) {
                characters_++;
            } else {
                jis_half_ = !jis_half_;
                if (!jis_half_) characters_++;
            }
            break;
        case JisState::Esc: jis_state_ = b == '$' ? JisState::EscDollar : JisState::EscFinalSingle; break;
        case JisState::EscDollar:
            if (b == '(') {
                jis_state_ = JisState::EscFinalDouble;
            } else {
                jis_double_ = true;
                jis_half_ = false;
                jis_state_ = JisState::Text;
            }
            break;
        case JisState::EscFinalDouble:
            jis_double_ = true;
            jis_half_ = false;
            jis_state_ = JisState::Text;
            break;
        case JisState::EscFinalSingle:
            jis_double_ = false;
            jis_state_ = JisState::Text;
            break;
        }
    }
}

}  // namespace jisconv
