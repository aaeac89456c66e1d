/*
 * The encodings jisconv names, the forms it reads and writes around the
 * modules, and the kinds of module it loads.
 */
#ifndef JISCONV_ENCODINGS_H
#define JISCONV_ENCODINGS_H

#include <cstdint>
#include <string_view>

namespace jisconv {

// Every name -f and -t take; the Unicode forms come first, in the order of Target.
enum class Encoding { Utf8, Utf16, Utf16LE, Utf16BE, Utf32, Utf32LE, Utf32BE, Iso2022jp2004 };
// The output forms of the decoding direction.
enum class Target { Utf8, Utf16, Utf16LE, Utf16BE, Utf32, Utf32LE, Utf32BE };

// What a module converts. The UTF-16 decoder serves every decoding target (its
// code units are made into the others here); the other modules one pair each.
enum class Role { DecodeToUtf16, DecodeToUtf8, EncodeFromUtf16, EncodeFromUtf8 };

// What the input is, for line counts, cuts, the start of a stream and messages.
enum class Input { Iso2022jp, Utf8, Utf16, Utf16LE, Utf16BE };

constexpr bool is_utf16(Input in) { return in == Input::Utf16 || in == Input::Utf16LE || in == Input::Utf16BE; }

inline uint32_t utf16_unit(const unsigned char *p, bool le)
{
    return le ? (p[0] | static_cast<uint32_t>(p[1]) << 8) : (static_cast<uint32_t>(p[0]) << 8 | p[1]);
}

constexpr std::string_view canonical_name(Encoding e)
{
    constexpr std::string_view names[] = {"UTF-8",    "UTF-16",   "UTF-16LE", "UTF-16BE",
                                          "UTF-32",   "UTF-32LE", "UTF-32BE", "ISO-2022-JP-2004"};
    return names[static_cast<int>(e)];
}

}  // namespace jisconv

#endif
