// SPDX-License-Identifier: MIT
#include "jisconv/converter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "family/unicode_forms.h"
#include "jisconv/katakana.h"
#include "jisconv/messages.h"
#include "jisconv/positions.h"

namespace jisconv {

namespace {

// The largest output of one unit is a hex notation run with its escape replay
// (well under 100 bytes); the output buffer never goes below this.
constexpr size_t kMinOut = 256;
// Bytes before a cut that must hold no ESC (replace bit) and no I/N (restoration),
// and how far back from the end of a chunk a cut may move to find such a place.
// A UTF-16 notation is 12 bytes; the encoders' cut then moves back over up to
// three bytes of an incomplete character, which the window covers too.
constexpr size_t kCutWindow = 16;
constexpr size_t kCutSearch = 4092;
// Carried bytes: a cut moved back plus the incomplete unit behind it.
constexpr size_t kCarryMax = kCutSearch + 16;
constexpr size_t kPacerOut = 4096;
// Bytes past an illegal sequence read ahead to tell whether they are UTF-8 or
// an escape sequence the strict decoder lacks.
constexpr size_t kUtf8Longest = 4;

// Under the replace bit an encoder replaces whatever its input ends inside of,
// and a sequence cut short by the next lead byte is illegal only once that byte
// is seen. A call may therefore end at c only where the last unit was judged by
// bytes before c: after an ASCII byte, a byte that never occurs in UTF-8, or a
// well-formed sequence, or after three continuation bytes in a row (which end
// any sequence); in UTF-16 after a unit that is no high surrogate. p[0] lies at
// a unit boundary.
bool utf8_safe_end(const unsigned char *p, size_t c)
{
    // A lead byte waits for more; the others end a unit by themselves.
    if ((p[c - 1] & 0xC0) != 0x80) return qeb::read_utf8(p + c - 1, 1).status != qeb::UTF8_TRUNCATED;
    size_t run = 1;
    while (run < 3 && run < c && (p[c - 1 - run] & 0xC0) == 0x80) run++;
    if (run == 3) return true;
    if (run == c) return true;  // a call starts at a unit: these are lone
    // Fewer than three end a sequence only as the rest of a well-formed one.
    const qeb::utf8_read r = qeb::read_utf8(p + c - 1 - run, run + 1);
    return r.status == qeb::UTF8_OK && r.n == static_cast<int32_t>(run + 1);
}

bool utf16_safe_end(const unsigned char *p, size_t c, bool le)
{
    return c % 2 == 0 && !qeb::is_high_surrogate(utf16_unit(p + c - 2, le));
}

/*
 * A chunk boundary must not change the output. The module keeps its escape
 * history from call to call, but it restores a notation only when its six
 * bytes lie in one call, and with the replace bit the pacer (below) must see
 * every byte that judges a unit the real call ends with; so for those the
 * call ends at a place with no I and N (or no ESC) in the bytes before it. The
 * bytes just before base[0] (hist of them) count too. Returns where to cut
 * base[0, avail).
 */
size_t choose_cut(bool guard_esc, bool guard_notation, const unsigned char *base, size_t hist, size_t avail)
{
    if (!guard_esc && !guard_notation) return avail;
    ptrdiff_t lowest = avail > kCutSearch ? static_cast<ptrdiff_t>(avail - kCutSearch) : 0;
    ptrdiff_t start = -static_cast<ptrdiff_t>(hist);
    ptrdiff_t window = static_cast<ptrdiff_t>(kCutWindow);
    ptrdiff_t stop = lowest - window > start ? lowest - window : start;
    // Walk down from the end; the first run of kCutWindow quiet bytes ends at the cut.
    ptrdiff_t run = 0;
    for (ptrdiff_t i = static_cast<ptrdiff_t>(avail) - 1; i >= stop; i--) {
        unsigned char b = base[i];
        bool loud = (guard_esc && b == 0x1B) || (guard_notation && (b == 'I' || b == 'N'));
        run = loud ? 0 : run + 1;
        if (run == window) return static_cast<size_t>(i + window);
    }
    // Fewer bytes than a window since the start of the file: nothing precedes them.
    if (stop == start && hist < kCutWindow && start + run >= lowest) return static_cast<size_t>(start + run);
    // No quiet place within reach: a replay or restoration may differ at this boundary.
    return avail;
}

/*
 * The encoders' cut: under the replace bit at a safe end (above), with
 * restoration where no I or N stands in the kCutWindow bytes before it (a
 * UTF-16 notation is 12 bytes), the bytes just before base[0] (hist of them)
 * counted. Without a place that is both within kCutSearch bytes the chunk is
 * cut at its end, and the output at that one boundary may differ.
 */
size_t choose_encoder_cut(bool replace, bool guard_notation, bool utf16, bool le, const unsigned char *base,
                          size_t hist, size_t avail)
{
    if (!replace && !guard_notation) return avail;
    size_t lowest = avail > kCutSearch ? avail - kCutSearch : 0;
    size_t c = avail;
    for (;;) {
        while (replace && c > lowest && !(utf16 ? utf16_safe_end(base, c, le) : utf8_safe_end(base, c))) c--;
        if (c <= lowest && !(c == 0 && lowest == 0)) return avail;
        if (!guard_notation) return c;
        // The loud byte nearest before c, if any, within the window.
        ptrdiff_t loud = -1 - static_cast<ptrdiff_t>(hist);
        ptrdiff_t from = static_cast<ptrdiff_t>(c) - static_cast<ptrdiff_t>(kCutWindow);
        for (ptrdiff_t i = static_cast<ptrdiff_t>(c) - 1; i >= from && i >= -static_cast<ptrdiff_t>(hist); i--)
            if (base[i] == 'I' || base[i] == 'N') {
                loud = i;
                break;
            }
        if (loud < -static_cast<ptrdiff_t>(hist)) return c;
        if (loud < static_cast<ptrdiff_t>(lowest)) return avail;
        c = static_cast<size_t>(loud);
    }
}

// Tops up the bytes after an error to kUtf8Longest where the file has them.
size_t read_ahead(int fd, unsigned char *to, size_t have, uint64_t &bytes_read)
{
    size_t got = 0;
    while (have + got < kUtf8Longest) {
        ssize_t n = ::read(fd, to + got, kUtf8Longest - have - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    bytes_read += got;
    return got;
}

}  // namespace

Converter::Converter(const qeb_module &mod, Descriptor cd, Descriptor pacer, Input input, int32_t behavior,
                     size_t chunk, Sink &sink, bool widen, bool strict)
    : mod_(mod), cd_(std::move(cd)), pacer_(std::move(pacer)), input_(input),
      // The pacer needs the quiet cut: an illegal escape sequence is judged by
      // bytes after the one it consumes, which must not lie beyond the real call's end.
      guard_esc_(input == Input::Iso2022jp && (behavior & ICV_REPLACE_INVALID) != 0),
      guard_notation_((behavior & ICV_RESTORE_MASK) != 0), replace_((behavior & ICV_REPLACE_INVALID) != 0),
      // Room for a chunk of kanji as UTF-8 or of ASCII as UTF-16: one write a chunk.
      out_(2 * chunk + kMinOut), scratch_(kPacerOut), in_(kCutWindow + kCarryMax + chunk + kUtf8Longest),
      chunk_(chunk), sink_(sink), widen_(widen), strict_(strict)
{
}

Converter::Outcome Converter::convert_stream(int fd, std::string_view name, uint64_t &bytes_read)
{
    Outcome outcome = convert_file(fd, name, bytes_read);
    if (outcome == Outcome::InputFailed) sink_.restart_stream();
    return outcome;
}

Converter::Outcome Converter::convert_file(int fd, std::string_view name, uint64_t &bytes_read)
{
    unsigned char *base = in_.data() + kCutWindow;
    size_t hist = 0, carry = 0;
    uint64_t offset = 0, lines = 0;  // of base[0] in the file (in what the module reads, when widening)
    bool started = false;
    joins_.clear();
    joined_before_ = 0;
    for (;;) {
        ssize_t n;
        do n = ::read(fd, base + carry, chunk_);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            error_msg("cannot read " + std::string(name) + ": " + std::strerror(errno));
            return Outcome::InputFailed;
        }
        bytes_read += static_cast<uint64_t>(n);
        bool eof = n == 0;
        size_t avail = carry + static_cast<size_t>(n);
        if (!started) {
            // The byte order of UTF-16 is settled by the first two bytes.
            if (utf16() && avail < 2 && !eof) {
                carry = avail;
                continue;
            }
            if (!start_stream(base, avail)) return Outcome::Stopped;
            started = true;
        }
        size_t limit = avail;
        if (widen_) {
            const uint64_t at = offset;
            avail = widen_katakana(base, avail, input_, le_, eof, limit,
                                   [&](size_t pos, size_t removed) { joins_.emplace_back(at + pos, removed); });
            if (eof) limit = avail;
        }
        size_t cut = eof          ? avail
                     : encoding() ? choose_encoder_cut(replace_, guard_notation_, utf16(), le_, base, hist, limit)
                                  : choose_cut(guard_esc_, guard_notation_, base, hist, limit);
        if (!eof && pacer_ && !pace(base, cut, cut)) return Outcome::Stopped;

        size_t done = 0;
        int err = 0;
        if (!run(base, cut, done, err)) return Outcome::Stopped;
        if (err == EILSEQ || (err == EINVAL && eof) || (err != 0 && err != EINVAL)) {
            bool unassigned = err == EILSEQ && cd_->failed_nonident;
            // What converted before the error goes out first; an encoder's
            // output is brought back to ASCII, so that it is whole text.
            (void)flush();
            if (encoding()) (void)(reset() && flush());
            Stop stop{err,         unassigned, name, lines + count_lines(base, done) + 1, file_offset(offset + done),
                      base + done, cut - done};
            if (encoding()) {
                report_encoder_stop(stop, input_, le_);
                return Outcome::Stopped;
            }
            report_decoder_stop(stop, err == EILSEQ ? illegal_length(stop.bytes, stop.left) : 0);
            if (err == EILSEQ && !unassigned) {
                if (!eof) avail += read_ahead(fd, base + avail, avail - done, bytes_read);
                hint_input(name, offset + done, base + done, avail - done, strict_);
            }
            return Outcome::Stopped;
        }
        if (eof && done != avail) {
            module_fault("a successful result without using up the input");
            return Outcome::Stopped;
        }
        if (!flush()) return Outcome::Stopped;
        lines += count_lines(base, done);
        offset += done;
        if (!joins_.empty()) {
            size_t k = 0;
            while (k < joins_.size() && joins_[k].first < offset) joined_before_ += joins_[k++].second;
            joins_.erase(joins_.begin(), joins_.begin() + static_cast<ptrdiff_t>(k));
        }
        carry = avail - done;
        size_t keep = hist + done < kCutWindow ? hist + done : kCutWindow;
        std::memmove(in_.data() + kCutWindow - keep, base + done - keep, keep + carry);
        hist = keep;
        if (eof) {
            // The end of the input: an encoder writes what waits and returns to ASCII.
            if (encoding() && !(reset() && flush())) return Outcome::Stopped;
            return sink_.end_stream() ? Outcome::Done : Outcome::Stopped;
        }
    }
}

// The file's offset of the byte the module reads at at.
uint64_t Converter::file_offset(uint64_t at) const
{
    uint64_t shift = joined_before_;
    for (const auto &[pos, removed] : joins_)
        if (pos < at) shift += removed;
    return at + shift;
}

bool Converter::reset()
{
    if (out_.size() - outlen_ < kMinOut && !flush()) return false;
    size_t dummy = 0;
    char *op = reinterpret_cast<char *>(out_.data() + outlen_);
    size_t room = out_.size() - outlen_;
    if (mod_.iconv(cd_.get(), nullptr, &dummy, &op, &room) == ICV_FAILED) {
        error_msg(std::string("the module's reset call failed: ") + std::strerror(errno));
        return false;
    }
    outlen_ = static_cast<size_t>(reinterpret_cast<unsigned char *>(op) - out_.data());
    if (pacer_) {
        char *sp = reinterpret_cast<char *>(scratch_.data());
        size_t sroom = scratch_.size();
        mod_.iconv(pacer_.get(), nullptr, &dummy, &sp, &sroom);
    }
    return true;
}

bool Converter::flush()
{
    size_t n = outlen_;
    outlen_ = 0;
    return sink_.put(out_.data(), n);
}

size_t Converter::count_lines(const unsigned char *p, size_t n) const
{
    return utf16() ? count_lf16(p, n, le_) : count_lf(p, n);
}

// The UTF-16 encoder takes a leading mark for the byte order and reads
// big-endian without one. -f UTF-16LE and -f UTF-16BE hand it their mark
// first, unless the input begins with that mark itself (which is then no
// character, as the UTF-8 encoder drops a leading EF BB BF).
bool Converter::start_stream(const unsigned char *p, size_t avail)
{
    if (!utf16()) return true;
    bool le_mark = avail >= 2 && p[0] == 0xFF && p[1] == 0xFE;
    bool be_mark = avail >= 2 && p[0] == 0xFE && p[1] == 0xFF;
    le_ = input_ == Input::Utf16LE || (input_ == Input::Utf16 && le_mark);
    if (input_ == Input::Utf16 || avail == 0 || (le_ ? le_mark : be_mark)) return true;
    static const unsigned char marks[2][2] = {{0xFE, 0xFF}, {0xFF, 0xFE}};
    const char *ip = reinterpret_cast<const char *>(marks[le_ ? 1 : 0]);
    size_t left = 2;
    char *op = reinterpret_cast<char *>(out_.data() + outlen_);
    size_t room = out_.size() - outlen_;
    if (mod_.iconv(cd_.get(), &ip, &left, &op, &room) == ICV_FAILED || left != 0 ||
        op != reinterpret_cast<char *>(out_.data() + outlen_))
        return module_fault("something else than nothing for a byte-order mark");
    return true;
}

// Converts in[0,len) until it is used up or the module stops with an error other
// than E2BIG; done is what it consumed, err the errno it stopped with or 0.
bool Converter::run(const unsigned char *in, size_t len, size_t &done, int &err)
{
    const char *ip = reinterpret_cast<const char *>(in);
    size_t left = len;
    err = 0;
    for (;;) {
        size_t before = outlen_;
        char *op = reinterpret_cast<char *>(out_.data() + before);
        size_t room = out_.size() - before;
        size_t r = mod_.iconv(cd_.get(), &ip, &left, &op, &room);
        int e = errno;
        outlen_ = static_cast<size_t>(reinterpret_cast<unsigned char *>(op) - out_.data());
        if (r != ICV_FAILED) {
            count_ = r;
            break;
        }
        if (e != E2BIG) {
            err = e;
            break;
        }
        if (before == 0 && outlen_ == 0) return module_fault("E2BIG with an empty output buffer");
        if (!flush()) return false;
    }
    done = static_cast<size_t>(reinterpret_cast<const unsigned char *>(ip) - in);
    return true;
}

// With ICV_REPLACE_INVALID the decoder would replace a character cut by the end
// of a chunk; the pacer, a second descriptor that never replaces, finds where
// the complete units of in[0,len) end, so that the real one is only given those.
// The cut before it has no ESC in the bytes before it, so no unit that ends
// there was judged by a byte the real call will not see.
bool Converter::pace(const unsigned char *in, size_t len, size_t &end)
{
    const char *ip = reinterpret_cast<const char *>(in);
    size_t left = len;
    for (;;) {
        char *op = reinterpret_cast<char *>(scratch_.data());
        size_t room = scratch_.size();
        size_t r = mod_.iconv(pacer_.get(), &ip, &left, &op, &room);
        int e = errno;
        if (r != ICV_FAILED || e == EINVAL) break;
        if (e != E2BIG || op == reinterpret_cast<char *>(scratch_.data()))
            return module_fault(e == E2BIG ? "E2BIG with an empty output buffer" : "an error where none is possible");
    }
    end = static_cast<size_t>(reinterpret_cast<const unsigned char *>(ip) - in);
    return true;
}

// The length of the illegal sequence at in[0]: the shortest prefix the decoder
// rejects with EILSEQ. Failed calls leave the descriptor as it was.
size_t Converter::illegal_length(const unsigned char *in, size_t avail)
{
    size_t limit = avail < 4 ? avail : 4;
    for (size_t k = 1; k <= limit; k++) {
        const char *ip = reinterpret_cast<const char *>(in);
        size_t left = k;
        char *op = reinterpret_cast<char *>(scratch_.data());
        size_t room = scratch_.size();
        size_t r = mod_.iconv(cd_.get(), &ip, &left, &op, &room);
        if (r == ICV_FAILED && errno == EILSEQ) return k;
        if (r != ICV_FAILED || errno != EINVAL) break;
    }
    return limit;
}

}  // namespace jisconv
