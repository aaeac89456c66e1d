// SPDX-License-Identifier: MIT
#include "jisconv/mime.h"

#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "family/unicode_forms.h"
#include "jisconv/file_handle.h"
#include "jisconv/katakana.h"
#include "jisconv/messages.h"
#include "jisconv/mime_values.h"
#include "jisconv/modules.h"
#include "jisconv/names.h"
#include "jisconv/output_file.h"

namespace jisconv {

namespace {

// Reads and writes mail header text whose non-ASCII parts are encoded words. Each input is read
// whole into a string and walked field by field: a field is unfolded, its words are decoded to
// UTF-8 or encoded through a module, and the result collects in a string that is written once for
// that input. Decoding picks a converter by the charset each word names and then puts the UTF-8
// into the target form. Encoding converts ever longer pieces of a word until the next character
// would not fit, then folds the line. Text from the first blank line on is body and is not
// searched for words.
constexpr int kExitConversion = 1;
// RFC 2047: an encoded word and a line that holds one are at most these long.
constexpr size_t kWordMax = 75;
// Counted without the line end: the folding tests compare the size of the pending line, to which
// the line end is added only when it goes out.
constexpr size_t kLineMax = 76;

// Appends to out rather than replacing it, so the caller passes an empty string. On a read error
// the message is already printed and out holds what came before it.
bool read_all(int fd, const std::string &name, std::string &out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal may interrupt the read before any data arrives; that is no error, and the read
        // is made again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_msg("cannot read " + name + ": " + std::strerror(errno));
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

// write may take fewer bytes than it was given, so the view is shortened by what was taken until
// nothing is left. An empty text makes no call and succeeds.
bool write_all(int fd, const std::string &name, std::string_view s)
{
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_msg("cannot write " + name + ": " + std::strerror(errno));
            return false;
        }
        s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

uint64_t line_of(std::string_view text, size_t at)
{
    uint64_t lines = 1;
    for (size_t i = 0; i < at && i < text.size(); i++) lines += text[i] == '\n';
    return lines;
}

// The header's lines: a field and the lines that continue it (they start with
// white space), each with its line end.
struct Field {
    size_t begin, end;  // in the input, line ends included
};

// The offset just after the newline that ends the line, or the end of the text when there is none.
// Used as the next start, it makes the lines cover the text without a gap, and it moves forward
// whenever at is inside the text.
size_t line_end(std::string_view s, size_t at)
{
    size_t nl = s.find('\n', at);
    return nl == std::string_view::npos ? s.size() : nl + 1;
}

// Returns a view of a literal, not of line, so the result stays valid after the line's buffer
// changes. The result is empty for a last line without a newline.
std::string_view eol_of(std::string_view line)
{
    if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") return "\r\n";
    return !line.empty() && line.back() == '\n' ? "\n" : "";
}

// The field without its line breaks (folding undone); where[i] is the input
// offset of byte i.
std::string unfold(std::string_view s, Field f, std::vector<size_t> &where)
{
    std::string out;
    where.clear();
    // Only the line breaks go; the white space that began a continuation line stays. "a:\r\n b"
    // becomes "a: b" with offsets 0, 1, 4, 5, so a position in the unfolded text can still be
    // reported as one in the file.
    for (size_t i = f.begin; i < f.end; i++) {
        if (s[i] == '\r' || s[i] == '\n') continue;
        out += s[i];
        where.push_back(i);
    }
    return out;
}

// A field name: printable ASCII but the colon, then the colon.
size_t name_length(std::string_view field)
{
    size_t colon = field.find(':');
    // 0 means that this is no field, which is unambiguous because an empty name is refused too. A
    // continuation line also gives 0, since its leading white space is not allowed in a name.
    if (colon == std::string_view::npos || colon == 0) return 0;
    // Bytes from 0x80 up are refused whether char is signed or not: as negative values they are
    // below the space, as positive ones above 0x7F.
    for (size_t i = 0; i < colon; i++)
        if (field[i] <= ' ' || field[i] >= 0x7F) return 0;
    return colon;
}

// Takes three bytes at a time as one 24-bit number and writes it as four 6-bit digits, with = for
// digits that have no byte behind them. The single byte 41 gives v = 0x410000, digits 16 and 16,
// hence "QQ==". The output length is a multiple of four, which the word length arithmetic relies
// on.
std::string base64(std::string_view bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += i + 1 < bytes.size() ? alphabet[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

// Converts in[0, n) in one go through a fresh descriptor and ends the text
// (the reset call); err 0 on success, else the errno and where it stopped.
struct OneShot {
    std::string out;
    int err = 0;
    size_t at = 0;
    bool unassigned = false;
};

// Each call starts from the initial state, so the same bytes give the same output whatever was
// converted before. On failure out keeps what was written up to then, and at counts bytes from the
// start of in.
OneShot convert_whole(const qeb_module &mod, int32_t behavior, std::string_view in)
{
    OneShot r;
    Descriptor cd = open_descriptor(mod, behavior);
    if (!cd) {
        r.err = ENOMEM;
        return r;
    }
    std::vector<char> buf(4 * in.size() + 64);
    const char *ip = in.data();
    size_t left = in.size();
    // Two phases share the loop: first the input, then the call with a null input that ends the
    // text, for an encoder the return to ASCII. Either can run out of room, so both go through the
    // same E2BIG handling.
    for (bool end = false;;) {
        char *op = buf.data();
        size_t room = buf.size();
        size_t res = end ? mod.iconv(cd.get(), nullptr, &left, &op, &room) : mod.iconv(cd.get(), &ip, &left, &op, &room);
        // errno is copied at once because the append below may allocate and change it.
        int e = errno;
        r.out.append(buf.data(), static_cast<size_t>(op - buf.data()));
        // The output has been taken out and ip and left stand where the module stopped, so the
        // same call is repeated with the whole buffer free again.
        if (res == ICV_FAILED && e == E2BIG) continue;
        if (res == ICV_FAILED) {
            r.err = e;
            r.at = static_cast<size_t>(ip - in.data());
            // EILSEQ covers both malformed bytes and well-formed characters without a counterpart;
            // the descriptor's flag tells them apart for the message.
            r.unassigned = e == EILSEQ && cd->failed_nonident;
            return r;
        }
        if (end) return r;
        end = true;
        left = 0;
    }
}

// Decodes the text of encoded words into UTF-8 by charset.
class Charsets {
public:
    explicit Charsets(const Options &o) : o_(o) {}

    // False with why set when the bytes do not decode.
    bool decode(const std::string &charset, const std::string &bytes, std::string &text, std::string &why)
    {
        Encoding jis;
        // The JIS charsets go through the conversion modules, UTF-8 and ASCII are only checked,
        // and the remaining names are left to the C library.
        if (jis_charset(charset, jis)) {
            bool strict = jis == Encoding::Iso2022jp2004;
            Module &m = strict ? strict_ : mail_;
            // A module is loaded when the first word needs it and kept for later words. tried is
            // set before the attempt, so a load that failed is not repeated; its saved message
            // answers the later words.
            if (!m.tried) {
                m.tried = true;
                ModuleRequest req;
                req.role = strict ? Role::DecodeToUtf8 : Role::MailToUtf8;
                req.dir = o_.module.dir;
                std::string err;
                if (m.module.open(req, err) != QEB_LOAD_OK) m.error = err;
            }
            if (!m.error.empty()) {
                why = m.error;
                return false;
            }
            // The command line's behavior applies here too, but without its restore bits, so the
            // result is plain text that can be joined to the rest of the field.
            OneShot r = convert_whole(m.module.get(), o_.behavior() & ~ICV_RESTORE_MASK, bytes);
            if (r.err == 0) {
                text = r.out;
                return true;
            }
            const auto *p = reinterpret_cast<const unsigned char *>(bytes.data()) + r.at;
            // The message shows at most four bytes from the failing position, fewer when the text
            // ends sooner.
            size_t n = bytes.size() - r.at < 4 ? bytes.size() - r.at : 4;
            why = r.err == EINVAL ? "it ends inside a character or escape sequence (" + hex_bytes(p, n) + ")"
                  : r.err == EILSEQ
                      ? std::string(r.unassigned ? "unassigned position " : "illegal input sequence ") +
                            hex_bytes(p, n) + " at byte " + std::to_string(r.at) + " of its text"
                      : std::string(std::strerror(r.err));
            return false;
        }
        if (iequal(charset, "UTF-8") || iequal(charset, "UTF8") || iequal(charset, "US-ASCII") ||
            iequal(charset, "ASCII")) {
            bool ascii = iequal(charset, "US-ASCII") || iequal(charset, "ASCII");
            const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
            for (size_t i = 0; i < bytes.size();) {
                const qeb::utf8_read r = qeb::read_utf8(p + i, bytes.size() - i);
                // Tested before the UTF-8 status, so in ASCII text a byte from 0x80 up is reported
                // by itself, even where it begins a valid UTF-8 character.
                if (ascii && p[i] >= 0x80) {
                    why = "illegal input sequence " + hex_bytes(p + i, 1) + " at byte " + std::to_string(i) +
                          " of its text";
                    return false;
                }
                // The character is cut off by the end of the word's text, so all the bytes from
                // here on belong to it and are shown.
                if (r.status == qeb::UTF8_TRUNCATED) {
                    why = "it ends inside a character (" + hex_bytes(p + i, bytes.size() - i) + ")";
                    return false;
                }
                if (r.status != qeb::UTF8_OK) {
                    why = "illegal input sequence " + hex_bytes(p + i, r.n > 0 ? static_cast<size_t>(r.n) : 1) +
                          " at byte " + std::to_string(i) + " of its text";
                    return false;
                }
                i += static_cast<size_t>(r.n);
            }
            text = bytes;
            return true;
        }
        return through_iconv(charset, bytes, text, why);
    }

private:
    // One loaded decoder with the outcome of its loading; an empty error after tried is set means
    // that it can be used.
    struct Module {
        LoadedModule module;
        bool tried = false;
        std::string error;
    };

    static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
    // Ignores case for ASCII letters only, whatever the locale, as charset names need.
    static bool iequal(std::string_view a, std::string_view b)
    {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); i++)
            if (lower(a[i]) != lower(b[i])) return false;
        return true;
    }

    static bool through_iconv(const std::string &charset, const std::string &bytes, std::string &text,
                              std::string &why)
    {
        iconv_t cd = iconv_open("UTF-8", charset.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            why = "the C library's iconv does not know the charset";
            return false;
        }
        std::vector<char> buf(4 * bytes.size() + 16);
        char *ip = const_cast<char *>(bytes.data());
        size_t left = bytes.size();
        char *op = buf.data();
        size_t room = buf.size();
        size_t r = iconv(cd, &ip, &left, &op, &room);
        // Saved before iconv_close, which may set errno itself.
        int e = errno;
        // The call with a null input writes what the converter still holds back, such as a
        // character waiting for a possible combining mark. Without it the end of the text could be
        // lost.
        if (r != static_cast<size_t>(-1)) r = iconv(cd, nullptr, nullptr, &op, &room);
        iconv_close(cd);
        if (r == static_cast<size_t>(-1)) {
            size_t at = bytes.size() - left;
            why = std::string(e == EINVAL ? "it ends inside a character" : "illegal input sequence") + " at byte " +
                  std::to_string(at) + " of its text";
            return false;
        }
        text.assign(buf.data(), static_cast<size_t>(op - buf.data()));
        return true;
    }

    const Options &o_;
    // strict_ serves words labelled ISO-2022-JP-2004, mail_ the other JIS charset names.
    Module strict_, mail_;
};

// UTF-8 in the target form; the UTF-16 and UTF-32 marks once, before the first text.
bool put_target(std::string_view utf8, Target t, bool &marked, std::string &out)
{
    // UTF-8 is appended unchecked, so bytes outside the encoded words that are not UTF-8 pass
    // through. The other targets need code points and return false at the first bad byte, with the
    // text before it already appended to out.
    if (t == Target::Utf8) {
        out += utf8;
        return true;
    }
    if (!marked && !utf8.empty()) {
        if (t == Target::Utf16) out += "\xFF\xFE";
        // The length is given because the mark contains zero bytes, at which a plain string
        // literal would be cut.
        if (t == Target::Utf32) out += std::string("\xFF\xFE\0\0", 4);
        marked = true;
    }
    // The forms without a byte order in their name are written little-endian, which matches the
    // marks put out above.
    bool le = t == Target::Utf16 || t == Target::Utf16LE || t == Target::Utf32 || t == Target::Utf32LE;
    bool wide = t == Target::Utf32 || t == Target::Utf32LE || t == Target::Utf32BE;
    const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
    // Writes the low bytes of u in the chosen order: 0x3042 in two bytes is 42 30 little-endian
    // and 30 42 big-endian.
    auto unit = [&](uint32_t u, int bytes) {
        for (int k = 0; k < bytes; k++) out += static_cast<char>(u >> (8 * (le ? k : bytes - 1 - k)) & 0xFF);
    };
    for (size_t i = 0; i < utf8.size();) {
        const qeb::utf8_read r = qeb::read_utf8(p + i, utf8.size() - i);
        if (r.status != qeb::UTF8_OK) return false;
        if (wide) {
            unit(r.cp, 4);
        } else if (r.cp >= 0x10000) {
            uint32_t hi, lo;
            qeb::split_surrogates(r.cp, &hi, &lo);
            // The high surrogate comes first in either byte order; only the bytes within each unit
            // are swapped. U+20B9F is D842, then DF9F.
            unit(hi, 2);
            unit(lo, 2);
        } else {
            unit(r.cp, 2);
        }
        i += static_cast<size_t>(r.n);
    }
    return true;
}

int decode_headers(const Options &o, Destination &dest)
{
    Charsets charsets(o);
    std::vector<const char *> files = o.files;
    if (files.empty()) files.push_back("-");
    // Kept outside the loop over the files, so their joined output carries one mark at its start
    // and none in the middle.
    bool marked = false;
    int status = 0;
    for (const char *file : files) {
        std::string_view arg = file;
        bool is_stdin = arg == "-";
        std::string name = is_stdin ? "(standard input)" : shown(arg);
        FileHandle in = is_stdin ? FileHandle(STDIN_FILENO, false) : FileHandle(::open(file, O_RDONLY), true);
        std::string s;
        if (!in.valid()) {
            error_msg("cannot open " + name + ": " + std::strerror(errno));
            status = kExitConversion;
            continue;
        }
        if (!read_all(in.get(), name, s)) {
            status = kExitConversion;
            continue;
        }
        std::string out, text;
        bool in_body = false;
        for (size_t at = 0; at < s.size();) {
            size_t end = line_end(s, at);
            std::string_view line = std::string_view(s).substr(at, end - at);
            // A line that is no field does not end the header: it is copied and the next line is
            // examined again. Only a blank line sets in_body, which then stays set for the rest of
            // the input.
            if (in_body || line == "\n" || line == "\r\n" || name_length(line) == 0) {
                // Not a field (the blank line ends the header): as it stands.
                in_body = in_body || line == "\n" || line == "\r\n";
                text.assign(line);
                at = end;
            } else {
                while (end < s.size() && (s[end] == ' ' || s[end] == '\t')) end = line_end(s, end);
                std::vector<size_t> where;
                std::string field = unfold(s, {at, end}, where);
                // Not 0 here: the first line passed the same test, and unfolding takes nothing out
                // of a name, since a line break is not allowed in one.
                size_t colon = name_length(field);
                std::string_view fname = std::string_view(field).substr(0, colon);
                std::string_view value = std::string_view(field).substr(colon + 1);
                uint64_t line_no = line_of(s, at);
                // Called back by the value parsers for each encoded word. It prints the reason
                // itself, with the line where the field begins, so a failure needs no further
                // message below.
                WordDecoder decode = [&](const std::string &charset, const std::string &bytes, std::string &t) {
                    std::string why;
                    if (charsets.decode(charset, bytes, t, why)) return true;
                    error_msg(name + ": line " + std::to_string(line_no) + ": encoded text in " + shown(charset) +
                              " does not decode: " + why);
                    return false;
                };
                std::string v;
                bool failed = false;
                bool ok = is_address_field(fname) && address_value(value, decode, v, failed);
                // A value that does not parse as an address is tried again as free text, but not
                // after failed was set, which would decode and report the same word a second time.
                if (!ok && !failed) ok = unstructured_value(value, decode, v);
                if (!ok) {
                    status = kExitConversion;
                    break;
                }
                // The decoded field is one line: its folding is not restored, and it takes the
                // line end of its first line.
                text = std::string(fname) + ": " + v + std::string(eol_of(line));
                at = end;
            }
            if (!put_target(text, o.target(), marked, out)) {
                error_msg(name + ": line " + std::to_string(line_of(s, at)) +
                          ": text outside the encoded words is not UTF-8; it cannot be written as " +
                          std::string(canonical_name(o.to)));
                status = kExitConversion;
                break;
            }
        }
        // The text converted before a failing field is written as well; the status then ends the
        // loop.
        if (!write_all(dest.fd(), dest.name(), out)) return kExitConversion;
        if (status != 0) break;
    }
    return status;
}

// What needs an encoded word: a word with a byte beyond ASCII, or one that
// would read as an encoded word itself.
bool needs_encoding(std::string_view word)
{
    for (char c : word)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    // The two marks may stand anywhere in the text, so this errs towards encoding: "=?=" counts,
    // while "=?" alone does not.
    return word.find("=?") != std::string_view::npos && word.find("?=") != std::string_view::npos;
}

// At least 1 even for bytes that are not UTF-8, so a loop that steps by it moves on and the module
// gets to report the bad byte.
size_t utf8_length(std::string_view s, size_t at)
{
    const qeb::utf8_read r = qeb::read_utf8(reinterpret_cast<const unsigned char *>(s.data()) + at, s.size() - at);
    return r.n > 0 ? static_cast<size_t>(r.n) : 1;
}

// //TRANSLIT: half-width katakana made full-width (where is kept in step).
std::string widened(std::string_view s, std::vector<size_t> &where)
{
    std::string out;
    std::vector<size_t> w;
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    for (size_t i = 0; i < s.size();) {
        const qeb::utf8_read r = qeb::read_utf8(p + i, s.size() - i);
        size_t n = r.n > 0 ? static_cast<size_t>(r.n) : 1;
        if (r.status == qeb::UTF8_OK && is_half_width_katakana(r.cp)) {
            uint32_t cp = full_width(r.cp);
            if (i + n < s.size()) {
                const qeb::utf8_read m = qeb::read_utf8(p + i + n, s.size() - i - n);
                // The mark must follow the kana directly. ｶﾞ is then read as six bytes and written
                // as the three of ガ, and the step over the input grows by the mark's length.
                uint32_t one = m.status == qeb::UTF8_OK ? joined(r.cp, m.cp) : 0;
                if (one) {
                    cp = one;
                    n += static_cast<size_t>(m.n);
                }
            }
            unsigned char b[4];
            size_t len = qeb::encode_utf8(cp, b);
            out.append(reinterpret_cast<char *>(b), len);
            // where needs one entry for each byte of the new text. The bytes of a widened
            // character all take the offset of the kana: a pair at offsets 10 to 15 becomes 10,
            // 10, 10.
            for (size_t k = 0; k < len; k++) w.push_back(where[i]);
        } else {
            out.append(s.substr(i, n));
            for (size_t k = 0; k < n; k++) w.push_back(where[i + k]);
        }
        i += n;
    }
    where = std::move(w);
    return out;
}

// Encodes the fields of one input, one call of field() after another. line_ is the output line
// being built; it reaches the caller's string only when it is folded or the field ends. The views
// and references it keeps must outlive it.
class HeaderEncoder {
public:
    HeaderEncoder(const Options &o, const qeb_module &mod, std::string_view source, std::string name)
        : mod_(mod), behavior_(o.behavior()), widen_(o.widen_katakana()),
          prefix_("=?" + std::string(canonical_name(o.to)) + "?B?"), source_(source), name_(std::move(name))
    {
    }

    // The field in source_[f.begin, f.end), encoded and folded, onto out.
    bool field(Field f, std::string &out)
    {
        std::string_view raw = source_.substr(f.begin, f.end - f.begin);
        std::string_view eol = eol_of(raw);
        text_ = unfold(source_, f, where_);
        // Asked of the whole field, this can be true although no single word passes, as when "=?"
        // and "?=" stand in different words. Such a field is only folded anew.
        if (!needs_encoding(text_)) {
            out += raw;  // as it stands, folding and all
            return true;
        }
        if (widen_) text_ = widened(text_, where_);
        std::string_view s = text_;
        out_ = &out;
        // Folds use the field's own line end. A last field without one gets a newline, both at its
        // folds and at its end.
        eol_ = eol.empty() ? std::string_view("\n") : eol;
        line_.clear();
        // The name and colon, then white space and words in turn.
        size_t colon = name_length(s);
        // A line without a field name starts at 0 and is treated as words from its first byte on.
        size_t at = colon ? colon + 1 : 0;
        address_ = colon && is_address_field(s.substr(0, colon));
        put(s.substr(0, at), "");
        // Set after the name is on the line, so that the folding tests can tell a line holding
        // just the name from one where a word precedes the fold.
        name_len_ = at;
        auto space_end = [&](size_t k) {
            while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) k++;
            return k;
        };
        auto word_end = [&](size_t k) {
            while (k < s.size() && s[k] != ' ' && s[k] != '\t') k++;
            return k;
        };
        while (at < s.size()) {
            size_t w0 = space_end(at), w1 = word_end(w0);
            std::string_view ws = s.substr(at, w0 - at), word = s.substr(w0, w1 - w0);
            // word is empty only when white space ends the field; it is then kept as it is.
            if (word.empty() || !needs_encoding(word)) {
                put(word, ws);
                at = w1;
                continue;
            }
            // A stretch: this word and the ones after it that need encoding
            // too, with the white space between them, which a reader drops
            // between encoded words.
            size_t end = w1;
            for (;;) {
                size_t n0 = space_end(end), n1 = word_end(n0);
                // n1 equals n0 when only white space, or nothing, is left. That white space stays
                // outside the stretch and is handled in the next round.
                if (n1 == n0 || !needs_encoding(s.substr(n0, n1 - n0))) break;
                end = n1;
            }
            // A quoted display name: the encoded words stand for the quoted string.
            bool quoted = address_ && end - w0 >= 2 && s[w0] == '"' && s[end - 1] == '"';
            // The two quotes are left out of the encoded text, since inside it they would be shown
            // as part of the name. The length test keeps a lone quote from being taken for both
            // ends.
            if (!(quoted ? words(w0 + 1, end - 1, ws) : words(w0, end, ws))) return false;
            at = end;
        }
        out += line_;
        out += eol_;
        return true;
    }

private:
    // Appends ws and item, folding before ws when the line would grow too long.
    void put(std::string_view item, std::string_view ws)
    {
        // A fold is possible only at white space, which then begins the next line and marks it as
        // a continuation. The middle test keeps a field name from standing alone on its line and a
        // fold from leaving an empty one.
        if (!ws.empty() && line_.size() > name_len_ && line_.size() + ws.size() + item.size() > kLineMax) fold();
        line_ += ws;
        line_ += item;
    }

    void fold()
    {
        *out_ += line_;
        *out_ += eol_;
        line_.clear();
        name_len_ = 0;
    }

    // The bytes an encoded word of at most max characters carries.
    size_t payload(size_t max) const { return (max - prefix_.size() - 2) / 4 * 3; }

    // text_[from, to) as encoded words, each as long as fits on the line (and
    // at most kWordMax), split between characters; each word's text returns
    // to ASCII at its end.
    bool words(size_t from, size_t to, std::string_view ws)
    {
        // Twelve base64 digits carry nine bytes: an escape sequence of up to four, two for the
        // character and three to return to ASCII. For ISO-2022-JP the prefix has 16 characters,
        // which makes 30.
        const size_t smallest = prefix_.size() + 2 + 12;  // room for one double-byte character
        std::string_view s = text_;
        bool first = true;
        while (from < to) {
            // White space between encoded words is dropped by a reader, so the space added where a
            // long text is split does not appear in it.
            std::string_view sep = first ? ws : std::string_view(" ");
            if (line_.size() > name_len_ && line_.size() + sep.size() + smallest > kLineMax) {
                if (sep.empty()) sep = " ";
                fold();
            }
            // After a long field name the word may pass the line's end: there is no place to fold.
            size_t used = line_.size() + sep.size();
            // At least smallest either way, so the subtraction in payload() cannot wrap around.
            size_t room = used + smallest <= kLineMax ? kLineMax - used : smallest;
            size_t max = room < kWordMax ? room : kWordMax;
            // After "Subject: " in ISO-2022-JP, 67 columns are left: less 18 for the frame that is
            // 49, or 12 groups of four digits, so 36 bytes. That holds 15 double-byte characters
            // between two three-byte escapes; a sixteenth would make 38.
            size_t limit = payload(max);
            std::string best;
            size_t stop = from;
            for (size_t k = from; k < to;) {
                size_t next = k + utf8_length(s, k);
                // The piece is converted anew from its start for each added character, because its
                // size depends on the escapes needed within it and at its end, which cannot be had
                // by adding up characters.
                OneShot r = convert_whole(mod_, behavior_, s.substr(from, next - from));
                if (r.err != 0) return report(r, from);
                // The first character is accepted even when it exceeds the limit; otherwise stop
                // would stay at from and the outer loop would not end.
                if (r.out.size() > limit && stop > from) break;
                best = std::move(r.out);
                stop = k = next;
            }
            line_ += sep;
            line_ += prefix_ + base64(best) + "?=";
            from = stop;
            first = false;
        }
        return true;
    }

    bool report(const OneShot &r, size_t from)
    {
        // r.at counts from the start of the piece, so from makes it an offset in text_, and where_
        // turns that into one in the file, across removed line breaks and joined kana.
        size_t at = from + r.at;
        size_t file_at = at < where_.size() ? where_[at] : source_.size();
        const auto *p = reinterpret_cast<const unsigned char *>(text_.data()) + at;
        std::string where = name_ + ": line " + std::to_string(line_of(source_, file_at)) + ", byte offset " +
                            std::to_string(file_at) + ": ";
        size_t n = utf8_length(text_, at);
        if (r.err == EILSEQ && r.unassigned) {
            const qeb::utf8_read c = qeb::read_utf8(p, text_.size() - at);
            // The substr takes the "=?" and the "?B?" off the prefix, which leaves the charset
            // name.
            error_msg(where + "character " + code_point_name(c.cp) + " without a counterpart in " +
                      prefix_.substr(2, prefix_.size() - 5) + " (" + hex_bytes(p, n) + ")");
        } else if (r.err == EILSEQ || r.err == EINVAL) {
            error_msg(where + "illegal input sequence " + hex_bytes(p, n));
        } else {
            error_msg(where + "conversion failed: " + std::strerror(r.err));
        }
        return false;
    }

    const qeb_module &mod_;
    int32_t behavior_;
    bool widen_;
    std::string prefix_;
    std::string_view source_;
    std::string name_;
    std::string text_;
    // One entry for each byte of text_: its offset in source_. Whatever changes text_ has to
    // change this with it.
    std::vector<size_t> where_;
    std::string_view eol_;
    std::string line_;
    size_t name_len_ = 0;  // the part of line_ that is the field's name and colon
    bool address_ = false;
    // The caller's string, set at each call of field() that encodes and used by fold() during that
    // call.
    std::string *out_ = nullptr;
};

int encode_headers(const Options &o, const qeb_module &mod, Destination &dest)
{
    std::vector<const char *> files = o.files;
    if (files.empty()) files.push_back("-");
    int status = 0;
    for (const char *file : files) {
        std::string_view arg = file;
        bool is_stdin = arg == "-";
        std::string name = is_stdin ? "(standard input)" : shown(arg);
        FileHandle in = is_stdin ? FileHandle(STDIN_FILENO, false) : FileHandle(::open(file, O_RDONLY), true);
        std::string s;
        if (!in.valid()) {
            error_msg("cannot open " + name + ": " + std::strerror(errno));
            status = kExitConversion;
            continue;
        }
        if (!read_all(in.get(), name, s)) {
            status = kExitConversion;
            continue;
        }
        // A leading mark is no header text.
        size_t start = s.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        // Made for each file because it keeps a view of s, which must stay unchanged while fields
        // are encoded.
        HeaderEncoder enc(o, mod, s, name);
        std::string out;
        bool in_body = false;
        for (size_t at = start; at < s.size();) {
            size_t end = line_end(s, at);
            std::string_view line = std::string_view(s).substr(at, end - at);
            in_body = in_body || line == "\n" || line == "\r\n";
            // In the header the white-space lines that follow belong to the field; in the body
            // each line is copied by itself.
            if (!in_body)
                while (end < s.size() && (s[end] == ' ' || s[end] == '\t')) end = line_end(s, end);
            if (in_body) {
                out += line;
            } else if (!enc.field({at, end}, out)) {
                status = kExitConversion;
                break;
            }
            at = end;
        }
        if (!write_all(dest.fd(), dest.name(), out)) return kExitConversion;
        if (status != 0) break;
    }
    return status;
}

}  // namespace

int run_mime(const Options &o)
{
    LoadedModule module;
    // Only encoding has one module for the whole run. Decoding loads its modules by the charsets
    // it meets, so module stays unopened and is not touched. A failed load returns before the
    // output is opened.
    if (o.encoding()) {
        std::string load_error;
        qeb_load_status st = module.open(o.module, load_error);
        if (st != QEB_LOAD_OK) {
            error_msg(load_error);
            return st == QEB_LOAD_BAD_NAME ? 2 : kExitConversion;
        }
    }
    install_signal_handlers();
    Destination dest;
    if (!dest.open(o.output)) return kExitConversion;
    int status = o.encoding() ? encode_headers(o, module.get(), dest) : decode_headers(o, dest);
    // The output is committed only when every input converted. A commit that fails counts as a
    // failure too, so fail() still follows it.
    if (status == 0 && !dest.commit()) status = kExitConversion;
    if (status != 0) dest.fail();
    return status;
}

}  // namespace jisconv
