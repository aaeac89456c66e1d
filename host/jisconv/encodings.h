// SPDX-License-Identifier: MIT
/*
 * The encodings jisconv names, the forms it reads and writes around the
 * modules, and the kinds of module it loads.
 */
#ifndef JISCONV_ENCODINGS_H
#define JISCONV_ENCODINGS_H

#include <cstdint>
#include <string_view>

namespace jisconv {

// Every encoding -f and -t take; the Unicode forms come first, in the order of
// Target. Iso2022jp is what mail calls ISO-2022-JP: read in all its variants,
// written as RFC 1468 has it.
enum class Encoding { Utf8, Utf16, Utf16LE, Utf16BE, Utf32, Utf32LE, Utf32BE, Iso2022jp2004, Iso2022jp };

constexpr bool is_jis(Encoding e) { return e == Encoding::Iso2022jp2004 || e == Encoding::Iso2022jp; }
// The output forms of the decoding direction.
enum class Target { Utf8, Utf16, Utf16LE, Utf16BE, Utf32, Utf32LE, Utf32BE };

// What a module converts. A UTF-16 decoder serves every decoding target (its
// code units are made into the others here); the other modules one pair each.
// The Mail decoders read every ISO-2022-JP variant, the Rfc1468 encoders write
// ISO-2022-JP.
enum class Role {
    DecodeToUtf16,
    DecodeToUtf8,
    EncodeFromUtf16,
    EncodeFromUtf8,
    MailToUtf16,
    MailToUtf8,
    Rfc1468FromUtf16,
    Rfc1468FromUtf8
};

constexpr bool decodes_to_utf16(Role r) { return r == Role::DecodeToUtf16 || r == Role::MailToUtf16; }
constexpr bool decodes(Role r)
{
    return r == Role::DecodeToUtf16 || r == Role::DecodeToUtf8 || r == Role::MailToUtf16 || r == Role::MailToUtf8;
}

// What the input is, for line counts, cuts, the start of a stream and messages.
enum class Input { Iso2022jp, Utf8, Utf16, Utf16LE, Utf16BE };

constexpr bool is_utf16(Input in) { return in == Input::Utf16 || in == Input::Utf16LE || in == Input::Utf16BE; }

inline uint32_t utf16_unit(const unsigned char *p, bool le)
{
    return le ? (p[0] | static_cast<uint32_t>(p[1]) << 8) : (static_cast<uint32_t>(p[0]) << 8 | p[1]);
}

constexpr std::string_view canonical_name(Encoding e)
{
    constexpr std::string_view names[] = {"UTF-8",    "UTF-16",   "UTF-16LE",         "UTF-16BE",   "UTF-32",
                                          "UTF-32LE", "UTF-32BE", "ISO-2022-JP-2004", "ISO-2022-JP"};
    return names[static_cast<int>(e)];
}

}  // namespace jisconv

#endif
