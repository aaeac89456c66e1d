// SPDX-License-Identifier: MIT
/*
 * The names -f and -t take: the encodings, their aliases, the names refused
 * with a reason, the iconv(1) suffixes //IGNORE and //TRANSLIT, and --list.
 */
#ifndef JISCONV_NAMES_H
#define JISCONV_NAMES_H

#include <string>
#include <string_view>

#include "jisconv/encodings.h"

namespace jisconv {

struct NamedEncoding {
    Encoding encoding = Encoding::Utf8;
    std::string name;  // as given, without its suffixes
    bool ignore = false;
    bool translit = false;
};

// Throws UsageError for an unknown or refused name or suffix; to says which
// side of the pair the name is for.
NamedEncoding parse_encoding_name(std::string_view given, bool to);

// For a MIME charset: Iso2022jp2004 or Iso2022jp for the names of the two
// decoders (not the refused ones), false for any other.
bool jis_charset(std::string_view charset, Encoding &e);

// --list: every name and what it does, one a line on standard output.
void print_names();

}  // namespace jisconv

#endif
