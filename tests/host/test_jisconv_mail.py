#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of what jisconv does for mail: the ISO-2022-JP names, the
suffixes //IGNORE and //TRANSLIT, the hints after an illegal sequence, and
--mime both ways.

Run one group: test_jisconv_mail.py GROUP (Suffixes, Translit, Hints,
MimeEncode, MimeDecode, Readme). The environment is test_jisconv.py's. Python's email
package, the oracle for header values, is run from /usr/bin/python3.
"""
import base64
import json
import os
import re
import subprocess
import sys
import tempfile
import unicodedata
import unittest

from test_jisconv import JISCONV, NONIDENT_P2, SOURCE, jisconv

PYTHON = "/usr/bin/python3"

ROMAN = "\x1b(J"


def iconv_status(args, data):
    try:
        return subprocess.run(["iconv"] + args, input=data, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE).returncode
    except FileNotFoundError:
        raise AssertionError("iconv(1) is missing: the exit statuses are checked against it")


class Suffixes(unittest.TestCase):
    # (arguments, input, expected output, exit status, text in the messages or None for none)
    DROPPED = "//IGNORE dropped %d illegal sequence%s and %d character%s without a counterpart"
    CASES = [
        (["-f", "UTF-8", "-t", "ISO-2022-JP-2004//IGNORE"], b"a\xffb", b"ab", 1, DROPPED % (1, "", 0, "s")),
        (["-f", "UTF-8//IGNORE", "-t", "ISO-2022-JP-2004"], b"a\xffb", b"ab", 1, DROPPED % (1, "", 0, "s")),
        (["-f", "utf-8", "-t", "iso-2022-jp-2004//ignore"], b"ab", b"ab", 0, None),
        (["-f", "UTF-8", "-t", "ISO-2022-JP//IGNORE"], "a\uac00b\uac00".encode(), b"ab", 1,
         DROPPED % (0, "s", 2, "s")),
        (["-c", "-f", "UTF-8", "-t", "ISO-2022-JP"], "a\uac00b".encode(), b"ab", 0, None),
        (["-f", "UTF-8", "-t", "ISO-2022-JP//TRANSLIT"], "a\uac00b".encode(), b"a\x1b$B\x22\x2e\x1b(Bb", 0, None),
        (["-f", "UTF-8", "-t", "ISO-2022-JP//TRANSLIT"], b"a\xffb", b"a", 1, "illegal input sequence FF"),
        (["-f", "UTF-8", "-t", "ISO-2022-JP//TRANSLIT//IGNORE"], "\uac00".encode() + b"\xff\xff",
         b"\x1b$B\x22\x2e\x1b(B", 1, DROPPED % (2, "s", 0, "s")),
        (["-f", "UTF-8", "-t", "ISO-2022-JP//IGNORE//TRANSLIT"], "\uac00".encode(), b"\x1b$B\x22\x2e\x1b(B", 0,
         None),
        # An option given beats what a suffix implies.
        (["-f", "UTF-8", "-t", "ISO-2022-JP//TRANSLIT", "--nonident=fail"], "a\uac00".encode(), b"a", 1,
         "character U+AC00 without a counterpart in ISO-2022-JP"),
        (["-t", "UTF-8//IGNORE"], b"A" + NONIDENT_P2 + b"\x1b(BB", b"AB", 1, DROPPED % (0, "s", 1, "")),
        (["-t", "UTF-8//TRANSLIT"], b"A" + NONIDENT_P2 + b"\x1b(BB", "A\ufffdB".encode(), 0, None),
        (["-f", "ISO-2022-JP", "-t", "UTF-16LE//IGNORE"], b"A\x80B", "AB".encode("utf-16-le"), 1,
         DROPPED % (1, "", 0, "s")),
    ]

    def test_each_suffix_gives_its_output_status_and_message(self):
        for args, data, expected, status, message in self.CASES:
            with self.subTest(args=args, data=data):
                rc, out, err = jisconv(args, data)
                self.assertEqual((rc, out), (status, expected), err)
                if message is None:
                    self.assertEqual(err, "")
                else:
                    self.assertIn(message, err)

    def test_ignore_exits_1_after_dropping_as_glibc_iconv_and_c_exits_0(self):
        data = "a\uac00b\n".encode()
        self.assertEqual(iconv_status(["-f", "UTF-8", "-t", "ISO-2022-JP//IGNORE"], data), 1)
        self.assertEqual(iconv_status(["-c", "-f", "UTF-8", "-t", "ISO-2022-JP"], data), 0)
        self.assertEqual(jisconv(["-f", "UTF-8", "-t", "ISO-2022-JP//IGNORE"], data)[0], 1)
        self.assertEqual(jisconv(["-c", "-f", "UTF-8", "-t", "ISO-2022-JP"], data)[0], 0)

    def test_ignore_writes_the_output_file_though_it_exits_1(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "out.jis")
            open(out, "wb").write(b"old")
            rc, _, err = jisconv(["-f", "UTF-8", "-t", "ISO-2022-JP-2004//IGNORE", "-o", out], b"a\xffb")
            self.assertEqual(rc, 1, err)
            self.assertEqual(open(out, "rb").read(), b"ab")

    def test_unknown_suffix_is_a_usage_error(self):
        rc, out, err = jisconv(["-f", "UTF-8", "-t", "ISO-2022-JP//BOGUS"], b"a")
        self.assertEqual((rc, out), (2, b""))
        self.assertIn("unknown suffix '//BOGUS' in 'ISO-2022-JP//BOGUS' (jisconv takes //IGNORE and //TRANSLIT)",
                      err)


HALF_WIDTH = [chr(c) for c in range(0xFF61, 0xFFA0)]
MARKS = {"\uff9e": "\u309b", "\uff9f": "\u309c"}


def translit(text):
    """What //TRANSLIT makes of half-width katakana: NFKC's full-width form, a
    kana and its mark one character where JIS X 0208 has it, a mark alone the
    spacing one."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c not in HALF_WIDTH:
            out.append(c)
            i += 1
            continue
        if i + 1 < len(text) and text[i + 1] in MARKS and c not in MARKS:
            one = unicodedata.normalize("NFKC", c + text[i + 1])
            try:
                if len(one) == 1:
                    one.encode("iso2022_jp")
                    out.append(one)
                    i += 2
                    continue
            except UnicodeEncodeError:
                pass
        out.append(MARKS.get(c) or unicodedata.normalize("NFKC", c))
        i += 1
    return "".join(out)


class Translit(unittest.TestCase):
    def text(self):
        # Every half-width katakana alone and before each mark, between full-width text.
        parts = ["\u65e5" + c + "\u672c" for c in HALF_WIDTH]
        parts += [k + m + "x" for k in HALF_WIDTH for m in MARKS]
        return " ".join(parts) + "\n"

    def test_half_width_katakana_become_full_width_and_join_their_marks_at_every_chunk_size(self):
        text = self.text()
        expected = translit(text)
        self.assertIn("\u30ac", expected)  # ｶﾞ is ガ
        self.assertIn("\u30d1", expected)  # ﾊﾟ is パ
        self.assertIn("\u30ef\u309b", expected)  # ﾜﾞ stays two: JIS X 0208 lacks ヷ
        for target, codec in (("ISO-2022-JP", "iso2022_jp"), ("ISO-2022-JP-2004", "iso2022_jp_2004")):
            for source, scodec in (("UTF-8", "utf-8"), ("UTF-16LE", "utf-16-le"), ("UTF-16BE", "utf-16-be")):
                for size in (None, 1, 2, 3, 5, 7):
                    extra = [] if size is None else ["--chunk-size=%d" % size]
                    with self.subTest(target=target, source=source, size=size):
                        rc, out, err = jisconv(["-f", source, "-t", target + "//TRANSLIT"] + extra,
                                               text.encode(scodec))
                        self.assertEqual((rc, err), (0, ""))
                        self.assertEqual(out.decode(codec), expected)

    def test_a_mark_at_the_end_of_the_input_and_a_kana_at_the_end_stay_apart(self):
        for text in ("\uff76", "\uff9e", "a\uff76\n\uff9e"):
            with self.subTest(text=text):
                rc, out, err = jisconv(["-f", "UTF-8", "-t", "ISO-2022-JP//TRANSLIT", "--chunk-size=1"],
                                       text.encode())
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(out.decode("iso2022_jp"), translit(text))

    def test_an_error_after_joined_marks_names_the_files_offset(self):
        data = ("\uff76\uff9e" * 5 + "\n\uff8a\uff9f").encode() + b"\xff"
        for size in (None, 1, 4):
            extra = [] if size is None else ["--chunk-size=%d" % size]
            with self.subTest(size=size):
                rc, out, err = jisconv(["-f", "UTF-8", "-t", "ISO-2022-JP//TRANSLIT"] + extra, data)
                self.assertEqual(rc, 1)
                self.assertEqual(err.splitlines()[0], "jisconv: (standard input): line 2, byte offset %d: "
                                 "illegal input sequence FF (a byte that never occurs in UTF-8)" % (len(data) - 1))
                self.assertEqual(out.decode("iso2022_jp"), "\u30ac" * 5 + "\n\u30d1")


# What the mail decoder reads and strict ISO-2022-JP-2004 lacks: (bytes, what
# follows them, as the message spells them, their name)
DESIGNATIONS = [(b"\x1b(J", b"0!\x1b(B", "ESC ( J", "JIS X 0201 Roman"),
                (b"\x1b(I", b"0!\x1b(B", "ESC ( I", "JIS X 0201 katakana"),
                (b"\x0e", b"0!\x0f", "SO", "shift to JIS X 0201 katakana"),
                (b"\x0f", b"0!", "SI", "shift back from JIS X 0201 katakana"),
                (b"\x1b$@", b"0!\x1b(B", "ESC $ @", "JIS X 0208-1978"),
                (b"\x1b$A", b"0!\x1b(B", "ESC $ A", "GB 2312"),
                (b"\x1b$(A", b"0!\x1b(B", "ESC $ ( A", "GB 2312"),
                (b"\x1b$(C", b"0!\x1b(B", "ESC $ ( C", "KS X 1001"),
                (b"\x1b$(D", b"0!\x1b(B", "ESC $ ( D", "JIS X 0212"),
                (b"\x1b.A", b"\x1bNi", "ESC . A", "ISO 8859-1 for single shifts"),
                (b"\x1b.F", b"\x1bNa", "ESC . F", "ISO 8859-7 for single shifts")]


class Hints(unittest.TestCase):
    def test_a_designation_the_mail_decoder_reads_is_named_and_the_mail_decoder_reads_it(self):
        for esc, rest, spelled, name in DESIGNATIONS:
            data = b"ok\n" + esc + rest + b"\n"
            with self.subTest(esc=esc):
                rc, out, err = jisconv(["-f", "ISO-2022-JP-2004"], data)
                self.assertEqual(rc, 1)
                self.assertEqual(err.splitlines(), [
                    "jisconv: (standard input): line 2, byte offset 3: illegal input sequence " +
                    # The strict decoder judges ESC . by its first two bytes.
                    " ".join("%02X" % b for b in (esc[:2] if esc[1:2] == b"." else esc)),
                    "jisconv: (standard input): %s (%s) is not part of ISO-2022-JP-2004; -f ISO-2022-JP reads it"
                    % (spelled, name)])
                rc, out, err = jisconv(["-f", "ISO-2022-JP"], data)
                self.assertEqual((rc, err), (0, ""))
                self.assertTrue(out.startswith(b"ok\n") and len(out) > 4, out)

    # (codec, -f, the line after the error or None)
    TEXT = "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8\n"
    LEGACY = [("euc_jp", "ISO-2022-JP-2004", "the input looks like EUC-JP (C6 FC at byte offset 3 is an EUC-JP "
               "character); jisconv reads ISO-2022-JP only, iconv -f EUC-JP reads it"),
              ("shift_jis", "ISO-2022-JP", "the input looks like Shift_JIS (93 FA at byte offset 3 is a Shift_JIS "
               "character); jisconv reads ISO-2022-JP only, iconv -f SHIFT_JIS reads it"),
              ("utf-8", "ISO-2022-JP", "the input looks like UTF-8 (E6 97 A5 at byte offset 3 is a UTF-8 "
               "character); -f UTF-8 converts UTF-8 to ISO-2022-JP-2004")]

    def test_shift_jis_euc_jp_and_utf8_fed_by_mistake_get_a_hint(self):
        for codec, source, hint in self.LEGACY:
            for size in (None, 1, 2):
                extra = [] if size is None else ["--chunk-size=%d" % size]
                with self.subTest(codec=codec, size=size):
                    rc, out, err = jisconv(["-f", source] + extra, b"ab\n" + self.TEXT.encode(codec))
                    self.assertEqual(rc, 1)
                    lines = err.splitlines()
                    self.assertEqual(len(lines), 2, err)
                    self.assertIn("byte offset 3: illegal input sequence", lines[0])
                    self.assertEqual(lines[1], "jisconv: (standard input): " + hint)

    def test_one_stray_pair_is_no_evidence(self):
        for data in (b"ab\xa4\xa2", b"ab\x82\xa0\n", b"ab\x80\x80\x80"):
            with self.subTest(data=data):
                rc, out, err = jisconv([], data)
                self.assertEqual(rc, 1)
                self.assertEqual(len(err.splitlines()), 1, err)


def python_fields(header, decode_header=False):
    """(name, value) of each field as Python's email package reads header
    (bytes) with policy=default, or with decode_header the raw values through
    email.header.decode_header."""
    script = ("import email, email.header, email.policy, json, sys\n"
              "data = sys.stdin.buffer.read()\n"
              "if sys.argv[1] == 'policy':\n"
              "    m = email.message_from_bytes(data, policy=email.policy.default)\n"
              "    fields = [[k, str(v)] for k, v in m.items()]\n"
              "else:\n"
              "    m = email.message_from_bytes(data)\n"
              "    fields = [[k, str(email.header.make_header(email.header.decode_header(v)))]\n"
              "              for k, v in m.items()]\n"
              "json.dump(fields, sys.stdout)\n")
    if not os.path.exists(PYTHON):
        raise AssertionError("%s is missing: its email package is the oracle for --mime" % PYTHON)
    p = subprocess.run([PYTHON, "-c", script, "decode_header" if decode_header else "policy"], input=header,
                       stdout=subprocess.PIPE, check=True)
    return [tuple(f) for f in json.loads(p.stdout)]


WORD = re.compile(r"=\?([^?]+)\?B\?([A-Za-z0-9+/=]*)\?=")


class MimeEncode(unittest.TestCase):
    FIELDS = [
        "Subject: \u65e5\u672c\u8a9e",
        "Subject: Re: \u4f1a\u8b70\u306e\u4ef6 (\u6765\u9031) and the minutes",
        "Subject: " + "\u9577\u3044\u4ef6\u540d\u306e\u8a66\u9a13" * 8 + " end",
        "Subject: \u3042 \u3044  \u3046\tascii \u3048",
        "Subject: x\u65e5\u672cy z",
        "From: \u5c71\u7530 \u592a\u90ce <taro@example.jp>",
        "To: \u4f50\u85e4 <sato@example.jp>, suzuki@example.jp",
        ("Cc: \"\u5c71\u7530, \u82b1\u5b50\" <hanako@example.jp>", "\"\u5c71\u7530, \u82b1\u5b50\" <hanako@example.jp>"),
        ("To: \"\u5c71\u7530 \u82b1\u5b50\" <hanako@example.jp>", "\u5c71\u7530 \u82b1\u5b50 <hanako@example.jp>"),
        "Subject: " + "a" * 70 + " \u3042",
        "Subject: plain ASCII stays as it is",
        "Subject: =?UTF-8?B?5pel?= is no encoded word here",
    ]

    def fields(self):
        return [f if isinstance(f, str) else f[0] for f in self.FIELDS]

    def expected(self):
        """(name, value) of each field: the input's, or the value a row names
        (a quoted display name comes back in quotes only where Python needs them)."""
        out = []
        for f in self.FIELDS:
            field, value = (f, None) if isinstance(f, str) else f
            name, given = field.split(": ", 1)
            out.append((name, given if value is None else value))
        return out

    def encode(self, target, fields, extra=()):
        rc, out, err = jisconv(["-f", "UTF-8", "-t", target, "--mime"] + list(extra),
                               "\n".join(fields).encode() + b"\n")
        self.assertEqual((rc, err), (0, ""))
        return out

    def test_python_reads_the_encoded_header_back_to_the_input(self):
        for target in ("ISO-2022-JP", "ISO-2022-JP-2004"):
            with self.subTest(target=target):
                out = self.encode(target, self.fields())
                expected = self.expected()
                self.assertEqual(python_fields(out + b"\n"), [(n, v.lstrip(" \t")) for n, v in expected])
                subjects = [(n, v.strip()) for n, v in python_fields(out + b"\n", True) if n == "Subject"]
                self.assertEqual(subjects, [(n, v.strip()) for n, v in expected if n == "Subject"])
                # And jisconv's own reading of it.
                rc, back, err = jisconv(["-f", "ISO-2022-JP", "--mime"], out)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(back.decode().splitlines(), ["%s: %s" % (n, v.lstrip(" \t")) for n, v in expected])

    def test_words_and_lines_keep_their_lengths_and_each_word_ends_in_ascii(self):
        for target, codec in (("ISO-2022-JP", "iso2022_jp"), ("ISO-2022-JP-2004", "iso2022_jp_2004")):
            out = self.encode(target, self.fields()).decode("ascii")
            words = WORD.findall(out)
            self.assertGreater(len(words), 10)
            for line in out.splitlines():
                if "=?" in line:
                    self.assertLessEqual(len(line), 76, line)
            # No fold right after the name: a value may not begin on a line of its own.
            self.assertIn("Subject: " + "a" * 70 + "\n =?", out)
            for m in WORD.finditer(out):
                self.assertLessEqual(len(m.group(0)), 75)
                self.assertEqual(m.group(1), target)
                raw = base64.b64decode(m.group(2))
                self.assertEqual(raw.rfind(b"\x1b"), raw.rfind(b"\x1b(B"), raw)
                raw.decode(codec)  # split between characters: each word decodes alone
            self.assertIn("Subject: plain ASCII stays as it is\n", out)

    def test_translit_and_a_character_without_a_counterpart(self):
        field = "Subject: \uac00 \uff76\uff9e"
        rc, out, err = jisconv(["-f", "UTF-8", "-t", "ISO-2022-JP", "--mime"], field.encode())
        self.assertEqual(rc, 1)
        self.assertEqual(err, "jisconv: (standard input): line 1, byte offset 9: character U+AC00 without a "
                              "counterpart in ISO-2022-JP (EA B0 80)\n")
        out = self.encode("ISO-2022-JP//TRANSLIT", [field])
        self.assertEqual(python_fields(out + b"\n"), [("Subject", "\u3013 \u30ac")])

    USAGE = [(["-f", "UTF-16", "-t", "ISO-2022-JP", "--mime"], "--mime reads header text in UTF-8 (-f UTF-8)"),
             (["--mime", "--module", "ISO-2022-JP-2004_TO_UTF-8.so"], "--module and --module-path do not apply"),
             (["--mime", "--stats"], "--stats does not apply to --mime"),
             (["--mime", "-t", "UTF-8", "--restore-hex=il"], "--restore-hex does not apply to --mime")]

    def test_mime_usage_errors(self):
        for args, message in self.USAGE:
            with self.subTest(args=args):
                rc, out, err = jisconv(args, b"Subject: x\n")
                self.assertEqual((rc, out), (2, b""))
                self.assertIn(message, err)


def b(charset, data):
    return "=?%s?B?%s?=" % (charset, base64.b64encode(data).decode())


JP = "\u65e5\u672c\u8a9e".encode("iso2022_jp")  # ESC $ B ... ESC ( B
A2 = "\u3042\u3044".encode("iso2022_jp")


class MimeDecode(unittest.TestCase):
    # (field as it stands in the header, the value expected where Python's differs, or None)
    FIELDS = [
        ("Subject: " + b("ISO-2022-JP", JP), None),
        ("Subject: Re: " + b("iso-2022-jp", JP) + "\n  " + b("ISO-2022-JP", A2) + " (2)", None),
        ("Subject: =?UTF-8?Q?caf=C3=A9?= and =?utf-8?q?na=C3=AFve?=\n =?ISO-8859-1?Q?d=E9j=E0?=", None),
        ("Subject: =?utf-8*ja?B?5pel5pys?=", None),
        ("Subject: \t spaces   inside  ", None),
        ("Subject: a=?UTF-8?B?5pel?=b", None),
        ("Subject: =?UTF-8?X?5pel?= stays", None),
        ("Subject: =?UTF-8?B?5pel?= (x) =?UTF-8?B?5pel?=", None),
        ("From: " + b("ISO-2022-JP", JP) + " <taro@example.jp>", None),
        ("From: \"Yamada, Taro\" <taro@example.jp>", None),
        ("From: =?UTF-8?Q?Yamada=2C_Taro?= <taro@example.jp>", None),
        ("To: a@example.jp, =?UTF-8?B?5pel?= <d@example.jp>,\n  g@example.jp (comment)", None),
        ("Cc: undisclosed-recipients:;", None),
        ("To: <a@example.jp>, team: x@example.jp, \"q r\" <s@example.jp>;", None),
        ("X-Mailer: " + b("ISO-2022-JP", b"\x1b(Jabc\x1b(B"), None),
        # Mailers split characters and ISO-2022-JP runs across words: jisconv
        # joins the words of one charset first. Python does so for UTF-8, but
        # decodes ISO-2022-JP word by word.
        ("Subject: " + b("UTF-8", b"\xe6\x97") + " " + b("UTF-8", b"\xa5"), None),
        ("Subject: " + b("ISO-2022-JP", A2[:5]) + "\n " + b("ISO-2022-JP", A2[5:]), "\u3042\u3044"),
        # JIS X 0201 katakana by SO and SI, which Python's ISO-2022-JP codec lacks.
        ("Subject: " + b("ISO-2022-JP", b"\x0e6\x0f"), "\uff76"),
    ]

    def header(self):
        return "".join(f + "\n" for f, _ in self.FIELDS).encode()

    def test_fields_come_out_as_python_reads_them_or_joined(self):
        py = python_fields(self.header())
        self.assertEqual(len(py), len(self.FIELDS))
        expected = []
        for (field, own), (name, value) in zip(self.FIELDS, py):
            if own is not None:
                self.assertNotEqual(value, own, "Python now reads %r as jisconv does" % field)
                value = own
            expected.append("%s: %s" % (name, value))
        for target, codec in (("UTF-8", "utf-8"), ("UTF-16", "utf-16"), ("UTF-32BE", "utf-32-be")):
            with self.subTest(target=target):
                rc, out, err = jisconv(["-f", "ISO-2022-JP", "-t", target, "--mime"], self.header())
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(out.decode(codec).split("\n"), expected + [""])

    def test_the_body_and_lines_that_are_no_fields_pass_unchanged(self):
        data = (b"Subject: " + b("UTF-8", "\u65e5".encode()).encode() + b"\r\nnot a field " +
                b("UTF-8", b"x").encode() + b"\r\n\r\nbody " + b("UTF-8", b"x").encode() + b"\n")
        rc, out, err = jisconv(["--mime", "-f", "ISO-2022-JP"], data)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "Subject: \u65e5\r\n".encode() + data[data.index(b"\r\n") + 2:])

    # (field, the message after the line number)
    BAD = [("Subject: =?UTF-8?B?5pe?=", "encoded text in UTF-8 does not decode: it ends inside a character "
            "(E6 97)"),
           ("Subject: " + b("ISO-2022-JP-2004", b"\x1b(Jabc"), "encoded text in ISO-2022-JP-2004 does not "
            "decode: illegal input sequence 1B 28 4A 61 at byte 0 of its text"),
           ("Subject: =?US-ASCII?Q?caf=E9?=", "encoded text in US-ASCII does not decode: illegal input sequence "
            "E9 at byte 3 of its text"),
           ("Subject: " + b("X-NO-SUCH-CHARSET", b"abc"), "encoded text in X-NO-SUCH-CHARSET does not decode: "
            "the C library's iconv does not know the charset")]

    def test_a_word_that_does_not_decode_is_reported_with_its_line(self):
        for field, message in self.BAD:
            with self.subTest(field=field):
                rc, out, err = jisconv(["--mime", "-f", "ISO-2022-JP"], b"To: a@example.jp\n" + field.encode())
                self.assertEqual(rc, 1)
                self.assertEqual(err, "jisconv: (standard input): line 2: " + message + "\n")
                self.assertEqual(out, b"To: a@example.jp\n")

    def test_iso_2022_jp_2004_words_go_to_the_strict_decoder_the_others_to_the_mail_decoder(self):
        text = b"\x1b$B\x30\x21\x1b(J\x5c\x1b(B"  # 亜, then ¥ in JIS X 0201 Roman
        for charset, status in (("ISO-2022-JP", 0), ("ISO-2022-JP-2", 0), ("CSISO2022JP", 0),
                                ("ISO-2022-JP-2004", 1), ("CSISO2022JP2004", 1)):
            with self.subTest(charset=charset):
                rc, out, err = jisconv(["--mime"], ("Subject: " + b(charset, text) + "\n").encode())
                self.assertEqual(rc, status, err)
                if status == 0:
                    self.assertEqual(out.decode(), "Subject: \u4e9c\u00a5\n")


def readme_section(title):
    text = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
    start = text.index("\n## %s\n" % title)
    end = text.find("\n## ", start + 1)
    return text[start:end]


class Readme(unittest.TestCase):
    def test_the_reading_mail_examples_run_in_order_and_say_what_they_show(self):
        section = readme_section("Reading mail")
        commands = re.search(r"```sh\n(.*?)```", section, re.S).group(1).splitlines()
        transcript = re.search(r"```\n\$ (.*?)\n(.*?)```", section, re.S)
        with tempfile.TemporaryDirectory() as d:
            # build/ in the examples is the build tree the tested command lies in.
            os.symlink(os.path.dirname(os.path.dirname(JISCONV)), os.path.join(d, "build"))
            outputs = []
            for line in commands:
                with self.subTest(line=line):
                    p = subprocess.run(["bash", "-c", line.replace("/tmp/", d + "/")], cwd=d,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    outputs.append(p.stdout)
                    self.assertEqual((p.returncode, p.stderr), (0, b""))
            self.assertEqual(outputs[2], open(os.path.join(d, "header.txt"), "rb").read())
            self.assertIn(b"=?ISO-2022-JP?B?", open(os.path.join(d, "header.eml"), "rb").read())
            self.assertEqual(outputs[3].decode(), "Subject: \u3042\u3044\n")
            self.assertTrue(outputs[4].decode().startswith("\u3053\u3093\u306b\u3061\u306f"), outputs[4])
            self.assertEqual(outputs[5].decode(), "\u30ac\u30e1\n")
            p = subprocess.run(["bash", "-c", transcript.group(1)], cwd=d, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
            self.assertEqual(p.stdout.decode(), transcript.group(2))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: test_jisconv_mail.py GROUP")
    group = sys.argv[1]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(globals()[group])
    if suite.countTestCases() == 0:
        sys.exit("no tests in group %s" % group)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
