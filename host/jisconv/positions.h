// SPDX-License-Identifier: MIT
/*
 * Where in a file a conversion stopped, and the message that says so: line
 * ends counted chunk by chunk, the byte offset, the offending bytes and why
 * they offend.
 */
#ifndef JISCONV_POSITIONS_H
#define JISCONV_POSITIONS_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jisconv/encodings.h"

namespace jisconv {

// Line ends (LF) in p[0, n).
size_t count_lf(const unsigned char *p, size_t n);
// Line ends in UTF-16: the code units 000A. p is at a unit boundary; a byte
// left over at the end belongs to the next call.
size_t count_lf16(const unsigned char *p, size_t n, bool le);

// Where a conversion stopped, and the input from there to the end of the call.
struct Stop {
    int err;                // the module's errno
    bool unassigned;        // EILSEQ for a character without a counterpart
    std::string_view file;  // as messages name it
    uint64_t line;          // from 1
    uint64_t offset;        // of bytes[0] in the file
    const unsigned char *bytes;
    size_t left;
};

// judged: for EILSEQ, the length of the sequence the decoder rejects.
void report_decoder_stop(const Stop &s, size_t judged);
void report_encoder_stop(const Stop &s, Input input, bool le);

// After an illegal sequence in ISO-2022-JP-2004 input: says so if the bytes
// there, p[0, left), begin a UTF-8 character.
void hint_utf8(std::string_view file, uint64_t at, const unsigned char *p, size_t left);

// After an illegal sequence in ISO-2022-JP input: a designation the mail
// decoder reads and strict ISO-2022-JP-2004 lacks, or bytes that look like
// UTF-8, EUC-JP or Shift_JIS, each said so on a line of its own.
void hint_input(std::string_view file, uint64_t at, const unsigned char *p, size_t left, bool strict);

}  // namespace jisconv

#endif
