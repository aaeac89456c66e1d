// SPDX-License-Identifier: MIT
/*
 * The command line: the option table, what each option sets, the checks of
 * their combinations, --help.
 */
#ifndef JISCONV_OPTIONS_H
#define JISCONV_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "jisconv/encodings.h"
#include "jisconv/modules.h"
#include "loader.h"

namespace jisconv {

constexpr size_t kDefaultChunk = size_t{64} * 1024;

struct Options {
    Encoding from = Encoding::Iso2022jp2004;
    Encoding to = Encoding::Utf8;
    ModuleRequest module;  // its role settled by the pair and a named module
    const char *from_name = nullptr;  // as given, suffixes and all
    const char *to_name = nullptr;
    std::string from_label = "ISO-2022-JP-2004";  // the name of -f, for messages
    bool ignore = false;    // //IGNORE on -f or -t
    bool translit = false;  // //TRANSLIT on -f or -t
    bool mime = false;
    int32_t illegal_bits = -1;  // -1 while not given
    int32_t truncated_bits = -1;
    int32_t nonident_bits = -1;
    bool drop_all = false;  // -c
    int32_t restore_bits = 0;
    const char *output = nullptr;
    size_t chunk = kDefaultChunk;
    bool stats = false;
    bool help = false;
    bool version = false;
    bool list = false;
    std::vector<const char *> files;

    bool encoding() const { return is_jis(to); }
    Target target() const { return static_cast<Target>(to); }
    // The module's bytes go out exactly as it wrote them.
    bool verbatim_output() const { return !decodes_to_utf16(module.role) || to == Encoding::Utf16; }
    // Half-width katakana made full-width before the encoder sees them.
    bool widen_katakana() const { return translit && encoding(); }

    int32_t behavior() const
    {
        int32_t w = 0;
        int32_t illegal = illegal_bits >= 0 ? illegal_bits : ignore ? ICV_ILLEGAL_DISCARD : 0;
        if (illegal > 0) w |= illegal;
        if (truncated_bits > 0) w |= truncated_bits;
        // -c and //IGNORE drop what cannot be converted, //TRANSLIT replaces it,
        // unless told otherwise.
        int32_t nonident = nonident_bits >= 0 ? nonident_bits
                           : drop_all         ? ICV_NONIDENT_DISCARD
                           : translit         ? 0
                           : ignore           ? ICV_NONIDENT_DISCARD
                                              : ICV_NONIDENT_FAIL;
        return w | nonident | restore_bits;
    }
};

// Throws UsageError. With --help or --list nothing past the options is checked,
// with --version nothing past the pair.
Options parse_options(int argc, char **argv);

void print_help();

}  // namespace jisconv

#endif
