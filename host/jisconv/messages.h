// SPDX-License-Identifier: MIT
/*
 * What jisconv says on standard error, and how it writes the names and bytes
 * its messages carry.
 */
#ifndef JISCONV_MESSAGES_H
#define JISCONV_MESSAGES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace jisconv {

constexpr const char *kProgram = "jisconv";

// A mistake on the command line; main reports it with the pointer to --help.
struct UsageError {
    std::string message;
};

[[noreturn]] void usage_error(std::string message);

// "jisconv: MESSAGE" on a line of standard error.
void error_msg(std::string_view message);

// Reports output the module should never have produced; always false.
bool module_fault(std::string_view what);

// A file name in a message: as it is, or shell-quoted when it holds a quote, a
// control character or a byte that is not UTF-8.
std::string shown(std::string_view name);

// A value of the command line in a usage error, quoted whatever it holds.
std::string quoted(std::string_view s);

// "1B 24 42": at most the first 21 bytes.
std::string hex_bytes(const unsigned char *p, size_t n);

// "U+3042"
std::string code_point_name(uint32_t cp);

}  // namespace jisconv

#endif
