// SPDX-License-Identifier: MIT
/*
 * --mime when decoding: header field values as Python's email package gives
 * them with policy=default. RFC 2047 encoded words are found and decoded (runs
 * of adjacent words of one charset joined first, since mailers split
 * characters and ISO-2022-JP runs across words), white space between words
 * dropped; address fields are read as addresses and written again as Python
 * writes them; every other field is unstructured text.
 */
#ifndef JISCONV_MIME_VALUES_H
#define JISCONV_MIME_VALUES_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace jisconv {

// An encoded word =?charset[*language]?B|Q?text?= at s[at], its text decoded
// to bytes; false when there is none or it is malformed.
struct EncodedWord {
    size_t end = 0;  // just past the closing ?=
    std::string charset;
    std::string bytes;
};
bool parse_encoded_word(std::string_view s, size_t at, EncodedWord &w);

// Decodes the bytes of a run of words of one charset to UTF-8; false after it
// has reported why not (the conversion stops).
using WordDecoder = std::function<bool(const std::string &charset, const std::string &bytes, std::string &text)>;

// The value of an unfolded field (what follows the colon).
bool unstructured_value(std::string_view value, const WordDecoder &decode, std::string &out);

bool is_address_field(std::string_view name);

// False with out empty when the value does not read as addresses (the caller
// then takes it as unstructured); false with failed set after a word did not
// decode.
bool address_value(std::string_view value, const WordDecoder &decode, std::string &out, bool &failed);

}  // namespace jisconv

#endif
