// SPDX-License-Identifier: MIT
/*
 * The forms around the modules: takes a module's output stream by stream and
 * writes it in the target form. The UTF-8 module's and the encoders' bytes go
 * out as they are; the UTF-16 module's byte-order mark is dropped from each
 * stream, -t UTF-16 and -t UTF-32 get one mark for the whole output, and the
 * other forms are made from its code units. Counts the characters for --stats.
 */
#ifndef JISCONV_TRANSCODE_H
#define JISCONV_TRANSCODE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jisconv/encodings.h"

namespace jisconv {

// What the module writes, as the sink takes it.
enum class Feed {
    Utf16Units,  // the UTF-16 module's: its mark dropped, the target made from the code units
    Utf8,        // the UTF-8 module's, written as it is
    Iso2022jp,   // an encoder's, written as it is
    Raw          // restoration: the module's bytes exactly, marks included, no characters counted
};

class Sink {
public:
    Sink(int fd, std::string name, Target target, Feed feed, bool count_characters);

    uint64_t written() const { return written_; }
    // Unicode characters written (marks aside); with restoration, none are counted.
    uint64_t characters() const { return characters_; }

    // False after a reported write error or module fault.
    bool put(const unsigned char *p, size_t len);

    // A stream that ended early (its file could not be read on): what came of it
    // is out, and the next stream starts afresh.
    void restart_stream();

    // After a stream: nothing may be left half-written; the next stream brings a new mark.
    bool end_stream();

private:
    bool write_all(const unsigned char *p, size_t len);
    template <typename Encode>
    bool transcode(const unsigned char *p, size_t len, Encode encode);
    void count_utf16(const unsigned char *p, size_t len);
    void count_utf8(const unsigned char *p, size_t len);
    void count_iso2022jp(const unsigned char *p, size_t len);

    int fd_;
    std::string name_;
    Target target_;
    Feed feed_;
    bool count_characters_;  // for --stats
    enum class JisState { Text, Esc, EscDollar, EscFinalDouble, EscFinalSingle } jis_state_ = JisState::Text;
    bool jis_double_ = false;     // a double-byte set is designated
    bool jis_half_ = false;       // the first byte of a pair has been seen
    std::string_view host_mark_;  // still to write before the first byte of all output
    int module_mark_left_;        // bytes of this stream's module mark still to drop
    bool have_odd_ = false;
    unsigned char odd_ = 0;
    uint32_t high_ = 0;  // high surrogate waiting for its partner, 0 if none
    std::vector<unsigned char> buf_;
    uint64_t characters_ = 0;
    uint64_t written_ = 0;
};

}  // namespace jisconv

#endif
