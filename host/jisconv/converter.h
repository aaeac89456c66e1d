// SPDX-License-Identifier: MIT
/*
 * Streams one file after another through a module's descriptor. Each file is
 * read a chunk at a time into one buffer: a few bytes of history, the bytes
 * carried over from the last chunk, then the new ones. The module is called on
 * a prefix of that, cut where a chunk boundary cannot change the output; what
 * it leaves (an incomplete character, EINVAL) is carried. Its output collects
 * in a fixed buffer that goes to the sink after every chunk and whenever the
 * module reports E2BIG.
 */
#ifndef JISCONV_CONVERTER_H
#define JISCONV_CONVERTER_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "jisconv/encodings.h"
#include "jisconv/modules.h"
#include "jisconv/transcode.h"

namespace jisconv {

class Converter {
public:
    // pacer: a descriptor that never replaces, when behavior replaces and the
    // input is ISO-2022-JP-2004; empty otherwise.
    // widen: half-width katakana made full-width before the encoder reads them;
    // strict: the input is ISO-2022-JP-2004, for what a message says.
    Converter(const qeb_module &mod, Descriptor cd, Descriptor pacer, Input input, int32_t behavior, size_t chunk,
              Sink &sink, bool widen, bool strict);

    // The module's count of non-identical conversions in its last call.
    size_t count() const { return count_; }
    const icv_descriptor &descriptor() const { return *cd_; }

    enum class Outcome { Done, InputFailed, Stopped };

    // Converts one file from its first byte; name is as messages write it.
    // After a read error (reported) the next file can still be converted;
    // after any other error all stops.
    Outcome convert_stream(int fd, std::string_view name, uint64_t &bytes_read);

    // Back to the initial state between files; an encoder ends its text.
    bool reset();

    // Hands the output collected so far to the sink.
    bool flush();

private:
    Outcome convert_file(int fd, std::string_view name, uint64_t &bytes_read);
    bool encoding() const { return input_ != Input::Iso2022jp; }
    bool utf16() const { return is_utf16(input_); }
    size_t count_lines(const unsigned char *p, size_t n) const;
    bool start_stream(const unsigned char *p, size_t avail);
    bool run(const unsigned char *in, size_t len, size_t &done, int &err);
    bool pace(const unsigned char *in, size_t len, size_t &end);
    size_t illegal_length(const unsigned char *in, size_t avail);
    uint64_t file_offset(uint64_t at) const;

    const qeb_module &mod_;
    Descriptor cd_;
    Descriptor pacer_;
    Input input_;
    bool guard_esc_;
    bool guard_notation_;
    bool replace_;
    bool le_ = false;  // UTF-16 input: its byte order in this stream
    std::vector<unsigned char> out_;
    size_t outlen_ = 0;
    std::vector<unsigned char> scratch_;
    std::vector<unsigned char> in_;  // history bytes, then the carry and the chunk
    size_t chunk_;
    size_t count_ = 0;
    Sink &sink_;
    bool widen_;
    bool strict_;
    // Where widening joined a kana and its mark (the offset of the module's
    // input), and the bytes it took out; those before the module's position folded.
    std::vector<std::pair<uint64_t, size_t>> joins_;
    uint64_t joined_before_ = 0;
};

}  // namespace jisconv

#endif
