// SPDX-License-Identifier: MIT
#include "jisconv/mime_values.h"

#include <vector>

namespace jisconv {

namespace {

// Turns header field values into decoded text: encoded words are found, their base64 or Q content
// is unpacked to bytes, and the caller's decoder converts those bytes by charset name. Free text
// goes straight through pieces_of and decode_pieces. An address field is first cut into lexemes,
// so that quotes, comments and angle brackets are settled before a name is decoded, and is then
// rebuilt as a normalised list. Both routes recognise words through parse_encoded_word, and no
// state is kept between calls.
bool wsp(char c) { return c == ' ' || c == '\t'; }

// Folds ASCII letters only and does not depend on the locale, which suits charset and field names.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Returns -1 for a character that is not a hex digit; decode_q tests for that before it combines
// two digits.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Padding may be missing, as mailers leave it out.
bool decode_base64(std::string_view s, std::string &out)
{
    while (!s.empty() && s.back() == '=') s.remove_suffix(1);
    // One character left over carries 6 bits, too few for a byte. Two or three left over give one
    // or two bytes, and their spare low bits are dropped.
    if (s.size() % 4 == 1) return false;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = base64_value(c);
        if (v < 0) return false;
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        // At most one byte is complete after each character. For "GyRC" the values 6, 50, 17, 2
        // leave 6, 12, 10 and 8 bits at this test, giving the bytes 1B 24 42. Old bits shift out
        // of the top of acc harmlessly, as it is unsigned and the mask takes only the newest byte.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return true;
}

// A "=" not followed by two hex digits stands for itself, as readers take it.
void decode_q(std::string_view s, std::string &out)
{
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '_') {
            out += ' ';
        } else if (s[i] == '=' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            // "=1B" gives 1 << 4 | 11, which is 0x1B. The index moves by two here and by one more
            // in the loop header.
            out += static_cast<char>(hex_value(s[i + 1]) << 4 | hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
}

// A piece of a value: text as it stands, or a run of encoded words.
struct Piece {
    bool word;
    std::string text;  // the text, or the words' bytes
    // Set for words only, and left empty for text.
    std::string charset;
};

// Splits s into text and encoded words; white space between two words goes,
// and adjacent words of one charset become one piece.
std::vector<Piece> pieces_of(std::string_view s)
{
    // Words of one charset are joined as bytes, before decoding, so a character split across two
    // words reaches the decoder whole.
    std::vector<Piece> out;
    std::string text;
    for (size_t i = 0; i < s.size();) {
        EncodedWord w;
        if (s[i] == '=' && parse_encoded_word(s, i, w)) {
            // True only if the last piece is a word and the text since then is blank or empty.
            // With "A" and "B" as encoded words, "A B" loses its space, while "A x B" keeps " x "
            // as a text piece, which also stops the two words from merging.
            bool between = !out.empty() && out.back().word;
            for (char c : text) between = between && wsp(c);
            if (!text.empty() && !between) out.push_back({false, text, {}});
            text.clear();
            if (!out.empty() && out.back().word && iequal(out.back().charset, w.charset))
                out.back().text += w.bytes;
            else
                out.push_back({true, std::move(w.bytes), std::move(w.charset)});
            i = w.end;
            continue;
        }
        text += s[i++];
    }
    if (!text.empty()) out.push_back({false, text, {}});
    return out;
}

// Appends to out and stops at the first piece the decoder refuses, so out may hold part of the
// value after a false return.
bool decode_pieces(const std::vector<Piece> &pieces, const WordDecoder &decode, std::string &out)
{
    for (const Piece &p : pieces) {
        if (!p.word) {
            out += p.text;
            continue;
        }
        std::string text;
        if (!decode(p.charset, p.text, text)) return false;
        out += text;
    }
    return true;
}

// The lexical items of an address field.
struct Lexeme {
    // Only Special lexemes can separate addresses, so a comma inside quotes or angle brackets
    // never splits an entry.
    enum Kind { Space, Atom, Quoted, Angle, Special } kind;
    std::string text;  // atom text (encoded words included), quoted content, angle content, the special
};

constexpr std::string_view kSpecials = "()<>@,:;.\\\"[]";

bool special(char c) { return kSpecials.find(c) != std::string_view::npos; }

// False where a quote, comment or angle bracket does not end.
bool lex(std::string_view v, std::vector<Lexeme> &out)
{
    for (size_t i = 0; i < v.size();) {
        char c = v[i];
        if (wsp(c)) {
            while (i < v.size() && wsp(v[i])) i++;
            if (out.empty() || out.back().kind != Lexeme::Space) out.push_back({Lexeme::Space, " "});
        } else if (c == '(') {
            // Comments nest. The first pass counts the opening bracket, so the loop runs until its
            // partner is found; a backslash skips the next character, which keeps "\)" from
            // closing anything.
            int depth = 0;
            do {
                if (i >= v.size()) return false;
                if (v[i] == '\\') i++;
                else if (v[i] == '(') depth++;
                else if (v[i] == ')') depth--;
                i++;
            } while (depth > 0);
            // A comment stands where white space would.
            if (out.empty() || out.back().kind != Lexeme::Space) out.push_back({Lexeme::Space, " "});
        } else if (c == '"') {
            std::string q;
            for (i++;; i++) {
                if (i >= v.size()) return false;
                if (v[i] == '"') break;
                // The backslash is dropped and the character after it kept, so an escaped quote
                // does not end the string.
                if (v[i] == '\\' && i + 1 < v.size()) i++;
                q += v[i];
            }
            i++;
            out.push_back({Lexeme::Quoted, q});
        } else if (c == '<') {
            std::string a;
            size_t close = v.find('>', i);
            if (close == std::string_view::npos) return false;
            for (size_t k = i + 1; k < close; k++)
                if (!wsp(v[k])) a += v[k];
            i = close + 1;
            out.push_back({Lexeme::Angle, a});
        } else if (special(c)) {
            out.push_back({Lexeme::Special, std::string(1, c)});
            i++;
        } else {
            std::string a;
            while (i < v.size() && !wsp(v[i]) && !special(v[i])) {
                // An encoded word is taken whole, since its text may hold specials such as "," or
                // "." that would otherwise cut the atom and split the address.
                EncodedWord w;
                if (v[i] == '=' && parse_encoded_word(v, i, w)) {
                    a.append(v.substr(i, w.end - i));
                    i = w.end;
                    continue;
                }
                a += v[i++];
            }
            out.push_back({Lexeme::Atom, a});
        }
    }
    return true;
}

// Decoding can bring out specials that the encoded form hid. A name such as Doe, J. must be
// written as "Doe, J." or its comma would read as an address separator.
std::string quoted_if_special(const std::string &s)
{
    bool needs = false;
    for (char c : s) needs = needs || special(c);
    if (!needs) return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') q += '\\';
        q += c;
    }
    return q + "\"";
}

// A display name: its words with single spaces, encoded words decoded.
bool phrase_text(const std::vector<Lexeme> &ls, size_t from, size_t to, const WordDecoder &decode,
                 std::string &out)
{
    while (from < to && ls[from].kind == Lexeme::Space) from++;
    while (to > from && ls[to - 1].kind == Lexeme::Space) to--;
    // Collects unquoted lexemes so that neighbouring encoded words are seen together by pieces_of;
    // a quoted string flushes it to keep the order.
    std::string raw;
    std::vector<Piece> pieces;
    for (size_t k = from; k < to; k++) {
        const Lexeme &l = ls[k];
        if (l.kind == Lexeme::Quoted) {
            // Quoted text is never an encoded word.
            if (!raw.empty()) {
                for (Piece &p : pieces_of(raw)) pieces.push_back(std::move(p));
                raw.clear();
            }
            pieces.push_back({false, l.text, {}});
        } else {
            raw += l.text;
        }
    }
    for (Piece &p : pieces_of(raw)) pieces.push_back(std::move(p));
    return decode_pieces(pieces, decode, out);
}

}  // namespace

// On success w.end is the index just past the closing "?=". On failure w may be partly filled, so
// callers use it only after true.
bool parse_encoded_word(std::string_view s, size_t at, EncodedWord &w)
{
    if (s.substr(at, 2) != "=?") return false;
    size_t q1 = s.find('?', at + 2);
    if (q1 == std::string_view::npos || q1 == at + 2) return false;
    if (q1 + 3 > s.size() || s[q1 + 2] != '?') return false;
    char enc = s[q1 + 1];
    // The search starts after the third "?", so Q text beginning with "=" is not mistaken for the
    // end: in "=?x?Q?=41?=" the "?=" before 41 is passed over.
    size_t close = s.find("?=", q1 + 3);
    if (close == std::string_view::npos) return false;
    std::string_view charset = s.substr(at + 2, q1 - at - 2), text = s.substr(q1 + 3, close - q1 - 3);
    for (char c : charset)
        if (static_cast<unsigned char>(c) <= ' ' || c >= 0x7F || c == '(' || c == ')' || c == '"') return false;
    for (char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c >= 0x7F || c == '?') return false;
    // RFC 2231 lets a language follow the charset: charset*language.
    size_t star = charset.find('*');
    if (star == 0) return false;
    w.charset = std::string(charset.substr(0, star));
    w.bytes.clear();
    if (enc == 'B' || enc == 'b') {
        if (!decode_base64(text, w.bytes)) return false;
    } else if (enc == 'Q' || enc == 'q') {
        decode_q(text, w.bytes);
    } else {
        return false;
    }
    w.end = close + 2;
    return true;
}

// Appends to out without clearing it. False comes only from the decoder; a malformed encoded word
// stays as plain text.
bool unstructured_value(std::string_view value, const WordDecoder &decode, std::string &out)
{
    while (!value.empty() && wsp(value.front())) value.remove_prefix(1);
    return decode_pieces(pieces_of(value), decode, out);
}

bool is_address_field(std::string_view name)
{
    constexpr std::string_view kFields[] = {"from",         "to",         "cc",        "bcc",
                                            "reply-to",     "sender",     "resent-from", "resent-to",
                                            "resent-cc",    "resent-bcc", "resent-sender"};
    for (std::string_view f : kFields)
        if (iequal(name, f)) return true;
    return false;
}

// A false return with failed unset means the value does not parse as an address list; with failed
// set, the decoder refused a name. The output is written only after the whole list has parsed, so
// out is empty after either.
bool address_value(std::string_view value, const WordDecoder &decode, std::string &out, bool &failed)
{
    failed = false;
    out.clear();
    std::vector<Lexeme> ls;
    if (!lex(value, ls)) return false;
    struct Entry {
        bool group = false;
        std::string text;  // a mailbox, or a group's name
        std::vector<std::string> members;
    };
    std::vector<Entry> entries;
    bool in_group = false;
    // Reads the mailbox ls[from, to): [phrase] <addr>, or a bare address.
    auto mailbox = [&](size_t from, size_t to, std::string &m) -> bool {
        // The value "to" stands for no angle bracket found; a second bracket in one mailbox is an
        // error, as is anything but space after the first.
        size_t angle = to;
        for (size_t k = from; k < to; k++)
            if (ls[k].kind == Lexeme::Angle) {
                if (angle != to) return false;
                angle = k;
            }
        if (angle != to) {
            for (size_t k = angle + 1; k < to; k++)
                if (ls[k].kind != Lexeme::Space) return false;
            std::string name;
            if (!phrase_text(ls, from, angle, decode, name)) {
                failed = true;
                return false;
            }
            // Without a name the brackets go too: "<a@b>" becomes "a@b". A name with empty
            // brackets is accepted, but "<>" alone is not.
            m = name.empty() ? ls[angle].text : quoted_if_special(name) + " <" + ls[angle].text + ">";
            return !ls[angle].text.empty() || !name.empty();
        }
        // Spaces, and comments with them, are left out, so "a @ b (Bob)" is read as "a@b".
        std::string bare;
        for (size_t k = from; k < to; k++) {
            if (ls[k].kind == Lexeme::Space) continue;
            bare += ls[k].kind == Lexeme::Quoted ? quoted_if_special(ls[k].text) : ls[k].text;
        }
        m = bare;
        return bare.find('@') != std::string::npos;
    };
    size_t start = 0;
    // Runs one step past the last lexeme so that the final entry is closed by the same code as
    // those ended by a separator.
    for (size_t k = 0; k <= ls.size(); k++) {
        bool end = k == ls.size();
        char sp = !end && ls[k].kind == Lexeme::Special ? ls[k].text[0] : 0;
        if (sp == ':' && !in_group) {
            Entry g;
            g.group = true;
            if (!phrase_text(ls, start, k, decode, g.text)) {
                failed = true;
                return false;
            }
            entries.push_back(std::move(g));
            in_group = true;
            start = k + 1;
            continue;
        }
        if (!end && sp != ',' && sp != ';') continue;
        if (sp == ';' && !in_group) return false;
        // Blank items are skipped inside a group, so "Friends:;" is a group with no members. A
        // trailing comma after the last address is allowed too.
        bool blank = true;
        for (size_t j = start; j < k; j++) blank = blank && ls[j].kind == Lexeme::Space;
        if (!blank) {
            std::string m;
            if (!mailbox(start, k, m)) return false;
            if (in_group)
                entries.back().members.push_back(m);
            else
                entries.push_back({false, m, {}});
        } else if (!in_group && !(end && !entries.empty())) {
            return false;
        }
        if (sp == ';') in_group = false;
        start = k + 1;
        if (end) break;
    }
    // A group still open at the end lacks its ";".
    if (in_group || entries.empty()) return false;
    for (const Entry &e : entries) {
        if (!out.empty()) out += ", ";
        if (!e.group) {
            out += e.text;
            continue;
        }
        out += quoted_if_special(e.text) + ":";
        // Members follow the colon after one space, as in "Friends: a@b, c@d;", and an empty group
        // is written "Friends:;".
        for (size_t k = 0; k < e.members.size(); k++) out += (k ? ", " : " ") + e.members[k];
        out += ";";
    }
    return true;
}

}  // namespace jisconv
