#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the jisconv command.

Run one group: test_jisconv.py GROUP (Sample, Options, Errors, Usage, Modules,
Streaming, Oracle, Targets, Unassigned, Stats,
OutputFile, Manual, Memory, Encoding). The environment names the programs:
JISCONV, WHOLE_CALL (the module converting all input in one call, the
reference for streaming), QEB_SOURCE_DIR, QEB_FAKE_DIR, QEB_MODULE_PATH,
QEB_MODULE_DIR_FROM_BIN (the installed module directory relative to the
installed command's), NO_UNNAMED_FILES (what LD_PRELOAD takes for a file system
that makes no unnamed files).
"""
import errno
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest


def env(name):
    value = os.environ.get(name)
    if not value:
        sys.exit("test_jisconv.py: environment variable %s is not set" % name)
    return value


JISCONV = env("JISCONV")
WHOLE_CALL = env("WHOLE_CALL")
SOURCE = env("QEB_SOURCE_DIR")
FAKES = env("QEB_FAKE_DIR")
MODULE = env("QEB_MODULE_PATH")
MODULES = os.path.dirname(MODULE)
DECODER_UTF16 = os.path.join(MODULES, "ISO-2022-JP-2004_TO_UTF-16.so")
DECODER_UTF8 = os.path.join(MODULES, "ISO-2022-JP-2004_TO_UTF-8.so")
ENCODER_UTF16 = os.path.join(MODULES, "UTF-16_TO_ISO-2022-JP-2004.so")
ENCODER_UTF8 = os.path.join(MODULES, "UTF-8_TO_ISO-2022-JP-2004.so")
MODULE_DIR_FROM_BIN = env("QEB_MODULE_DIR_FROM_BIN")
NO_UNNAMED_FILES = env("NO_UNNAMED_FILES")  # a preload for a file system without unnamed files

SAMPLE_JIS = open(os.path.join(SOURCE, "samples", "sample.jis"), "rb").read()
SAMPLE_UTF8 = open(os.path.join(SOURCE, "samples", "sample.utf8"), "rb").read()

ICV_REPLACE_INVALID = 0x0002
ICV_ILLEGAL_DISCARD = 0x0100
ICV_ILLEGAL_REPLACE_HEX = 0x0200
ICV_ILLEGAL_RESTORE_HEX = 0x0400
ICV_NONIDENT_DISCARD = 0x0800
ICV_NONIDENT_REPLACE_HEX = 0x1000
ICV_NONIDENT_RESTORE_HEX = 0x2000
ICV_NONIDENT_OMIT = 0x4000


def jisconv(args, data=b"", cwd=None, program=JISCONV):
    p = subprocess.run([program] + list(args), input=data, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, cwd=cwd)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def whole_call(data, behavior):
    """The module's output for all of data in one call: (output, result, errno, consumed)."""
    p = subprocess.run([WHOLE_CALL, str(behavior)], input=data, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, check=True)
    result, err, consumed = (int(x) for x in p.stderr.split())
    return p.stdout, result, err, consumed


def as_target(module_out, target):
    """What jisconv writes for the module's output of one stream."""
    assert module_out[:2] == b"\xff\xfe" or not module_out, module_out[:4]
    units = module_out[2:]
    if target == "UTF-16":
        return b"\xff\xfe" + units if units else b""
    if target == "UTF-16LE":
        return units
    return units.decode("utf-16-le").encode("utf-8")


def utf16(text):
    return b"\xff\xfe" + text.encode("utf-16-le") if text else b""


def stats_of(stderr):
    found = dict(re.findall(r"^(non-identical conversions|bytes read|bytes written): (\d+)$",
                            stderr, re.M))
    return {k: int(v) for k, v in found.items()}


class Sample(unittest.TestCase):
    def test_sample_converts_to_the_shipped_utf8(self):
        path = os.path.join(SOURCE, "samples", "sample.jis")
        for args in (["-t", "UTF-8", path], [path], ["-t", "utf8", "-"]):
            with self.subTest(args=args):
                rc, out, err = jisconv(args, SAMPLE_JIS)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(out, SAMPLE_UTF8)

    def test_sample_as_utf16_has_one_mark_and_as_utf16le_none(self):
        text = SAMPLE_UTF8.decode("utf-8")
        self.assertEqual(jisconv(["-t", "UTF-16"], SAMPLE_JIS)[1], utf16(text))
        self.assertEqual(jisconv(["-t", "UTF-16LE"], SAMPLE_JIS)[1], text.encode("utf-16-le"))

    def test_sample_uses_every_designation_composed_and_supplementary_characters(self):
        for esc in (b"\x1b(B", b"\x1b$B", b"\x1b$(O", b"\x1b$(Q", b"\x1b$(P"):
            self.assertIn(esc, SAMPLE_JIS)
        text = SAMPLE_UTF8.decode("utf-8")
        for ch in ("\u304b\u309a", "\U0002000b", "\U00020089"):
            self.assertIn(ch, text)

    def test_output_file_receives_the_conversion(self):
        with tempfile.TemporaryDirectory() as d:
            target = os.path.join(d, "out.txt")
            rc, out, err = jisconv(["-o", target, os.path.join(SOURCE, "samples", "sample.jis")])
            self.assertEqual((rc, out, err), (0, b"", ""))
            self.assertEqual(open(target, "rb").read(), SAMPLE_UTF8)


NONIDENT_P2 = b"\x1b$(P\x22\x21"  # 2-2-1 has no Unicode counterpart


class Options(unittest.TestCase):
    # (arguments, input, expected UTF-8 output, exit status, non-identical count)
    CASES = [
        ([], b"A\x80B", "A", 1, 0),
        (["--illegal=fail"], b"A\x80B", "A", 1, 0),
        (["--illegal=discard"], b"A\x80B", "AB", 0, 0),
        (["-c"], b"A\x80B", "AB", 0, 0),
        (["--illegal=replace"], b"A\x80B", "A\ufffdB", 0, 1),
        (["--illegal=hex"], b"A\x80B", "AIL--80B", 0, 0),
        (["--illegal=hex"], b"\x1b(B\x80", "IL--1BIL--28IL--42IL--80", 0, 0),
        (["--illegal=hex"], b"\x1b(B\x1b$(Z", "IL--1B$(Z", 0, 0),
        (["--truncated=replace"], b"A\x1b$", "A\ufffd", 0, 1),
        (["--truncated=replace"], b"A\x80B", "A\ufffdB", 0, 1),
        (["--illegal=replace"], b"A\x1b$B0", "A\ufffd", 0, 1),
        (["--illegal=replace", "--truncated=replace"], b"A\x1b$B0", "A\ufffd", 0, 1),
        (["--truncated=replace", "--illegal=hex"], b"\x80\x1b$B0", "IL--80\ufffd", 0, 1),
        (["--truncated=replace", "--illegal=discard"], b"\x80\x1b$B0", "\ufffd", 0, 1),
        (["--truncated=fail", "--illegal=hex"], b"\x80\x1b$B0", "IL--80", 1, 0),
        ([], NONIDENT_P2, "", 1, 0),
        (["--nonident=fail"], b"A" + NONIDENT_P2, "A", 1, 0),
        (["--nonident=fail", "--illegal=replace"], b"A\x80B", "A\ufffdB", 0, 1),
        (["--nonident=fail", "--truncated=replace"], b"A\x1b$B0", "A\ufffd", 0, 1),
        (["-c"], NONIDENT_P2 + b"!!", "\U00020089", 0, 1),
        (["-c", "--nonident=hex"], NONIDENT_P2 + b"\x80", "NI--1BNI--24NI--28NI--50NI--22NI--21", 0, 1),
        (["--nonident=replace"], NONIDENT_P2 + b"!!", "\ufffd\U00020089", 0, 1),
        (["--nonident=discard"], NONIDENT_P2 + b"!!", "\U00020089", 0, 1),
        (["--nonident=omit"], NONIDENT_P2 + b"!!", "\U00020089", 0, 1),
        (["--nonident=hex"], NONIDENT_P2, "NI--1BNI--24NI--28NI--50NI--22NI--21", 0, 1),
        (["--nonident=hex"], b"\x1b$(P!!\x22\x21", "\U00020089NI--22NI--21", 0, 1),
        (["--nonident=hex", "--illegal=replace"], b"\x1b(B\x1b", "NI--1BNI--28NI--42NI--1B", 0, 1),
        (["--nonident=omit", "--illegal=replace"], b"A\x80B", "AB", 0, 1),
        (["--nonident=hex", "--illegal=hex"], b"\x1b$(Q\x24\x7c\x0a",
         "NI--1BNI--24NI--28NI--51NI--24NI--7CIL--0A", 0, 1),
        (["-f", "ISO-2022-JP-2004"], b"\x1b$B0!", "\u4e9c", 0, 0),
        (["-f", "iso2022jp2004", "-t", "utf-8"], b"A", "A", 0, 0),
        ([], b"", "", 0, 0),
    ]

    def test_each_option_maps_to_its_behaviour(self):
        for args, data, expected, status, count in self.CASES:
            with self.subTest(args=args, data=data):
                rc, out, err = jisconv(args + ["--stats"], data)
                self.assertEqual(rc, status, err)
                self.assertEqual(out.decode("utf-8"), expected)
                st = stats_of(err)
                self.assertEqual(st["non-identical conversions"], count, err)
                self.assertEqual(st["bytes read"], len(data))
                self.assertEqual(st["bytes written"], len(out))

    # (arguments, input, expected output bytes): targets and raw restoration
    BYTE_CASES = [
        (["-t", "UTF-16"], b"A", b"\xff\xfeA\x00"),
        (["-t", "utf-16"], b"\x1b$(P!!", b"\xff\xfe\x40\xd8\x89\xdc"),
        (["-t", "UTF-16LE"], b"A", b"A\x00"),
        (["-t", "UTF16LE"], b"\x1b$(Q$w", b"\x4b\x30\x9a\x30"),
        (["-t", "UTF-16"], b"", b""),
        (["-t", "UTF-16LE"], b"", b""),
        (["-t", "UTF-16", "--restore-hex=il"], b"IL--41A", b"\x41\xff\xfeA\x00"),
        (["-t", "UTF-16", "--restore-hex=il"], b"NI--E3", utf16("NI--E3")),
        (["-t", "UTF-16", "--restore-hex=ni"], b"NI--E3", b"\xe3"),
        (["-t", "UTF-16", "--restore-hex=ni"], b"IL--41", utf16("IL--41")),
        (["-t", "UTF-16", "--restore-hex=both"], b"IL--41NI--42", b"AB"),
        (["-t", "UTF-16", "--restore-hex=both"], b"IL--4a", utf16("IL--4a")),
        # The UTF-8 module's output passes as it is, restored bytes included.
        (["--restore-hex=ni"], b"NI--E3\x1b$B0!", b"\xe3\xe4\xba\x9c"),
        (["-t", "UTF-8", "--restore-hex=both"], b"IL--41NI--42IL--4a", b"ABIL--4a"),
    ]

    def test_targets_and_restoration_write_these_bytes(self):
        cases = list(self.BYTE_CASES)
        # In a double-byte designation notation bytes are characters, never restored.
        cases.append((["-t", "UTF-16", "--restore-hex=both"], b"\x1b$BIL--41",
                      as_target(whole_call(b"\x1b$BIL--41", ICV_RESTORE_BOTH)[0], "UTF-16")))
        for args, data, expected in cases:
            with self.subTest(args=args, data=data):
                rc, out, err = jisconv(args, data)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(out, expected)

    def test_files_are_separate_streams_from_the_initial_state_with_one_mark(self):
        with tempfile.TemporaryDirectory() as d:
            f1, f2 = os.path.join(d, "one"), os.path.join(d, "two")
            open(f1, "wb").write(b"\x1b$B0!")  # ends in JIS X 0208
            open(f2, "wb").write(b"0!")        # ASCII again
            expected = "\u4e9c0!"
            self.assertEqual(jisconv([f1, f2])[1], expected.encode("utf-8"))
            self.assertEqual(jisconv(["-t", "UTF-16", f1, f2])[1], utf16(expected))
            self.assertEqual(jisconv(["-t", "UTF-16LE", f1, f2])[1], expected.encode("utf-16-le"))
            rc, out, err = jisconv(["--stats", "--nonident=replace", f1, "-", f2], b"\x1b$(P\x22\x21")
            self.assertEqual(out.decode("utf-8"), "\u4e9c\ufffd0!")
            self.assertEqual(stats_of(err), {"non-identical conversions": 1, "bytes read": 5 + 6 + 2,
                                             "bytes written": len(out)})
            # Raw restoration passes every file's output on as the module wrote it.
            rc, out, err = jisconv(["-t", "UTF-16", "--restore-hex=il", f2, f2])
            self.assertEqual(out, utf16("0!") * 2)

    def test_help_lists_every_option_and_the_replace_interplay(self):
        rc, out, err = jisconv(["--help"])
        self.assertEqual((rc, err), (0, ""))
        text = out.decode("utf-8")
        for opt in ("--to-code", "--from-code", "--output", "--illegal=fail|discard|replace|hex",
                    "--truncated=fail|replace", "--nonident=fail|replace|discard|omit|hex",
                    "--restore-hex=il|ni|both", "-c ", "--stats", "--chunk-size", "--module=",
                    "--module-dir", "--module-path", "--help", "--version", "UTF-16LE",
                    "one bit for \"replace\""):
            self.assertIn(opt, text)

    def test_version_prints_the_module_picked_for_the_pair(self):
        for args, module in (([], DECODER_UTF8), (["-t", "UTF-16LE"], DECODER_UTF16),
                             (["-t", "UTF-32BE"], DECODER_UTF16), (["-f", "utf-8"], ENCODER_UTF8),
                             (["-f", "UTF-16BE", "-t", "ISO-2022-JP-2004"], ENCODER_UTF16)):
            with self.subTest(args=args):
                rc, out, err = jisconv(args + ["--version"])
                self.assertEqual((rc, err), (0, ""))
                self.assertIn(b"module interface version: 1\n", out)
                self.assertIn(b"module: " + os.path.realpath(module).encode() + b"\n", out.replace(b"//", b"/"))


ICV_RESTORE_BOTH = ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_RESTORE_HEX


ROMAN_HINT = "ESC ( J (JIS X 0201 Roman) is not part of ISO-2022-JP-2004; -f ISO-2022-JP reads it"


class Errors(unittest.TestCase):
    # (input, byte offset, line, message tail[, the second line's text after the file name])
    CASES = [
        (b"ab\n\x1b(Jx", 3, 2, "illegal input sequence 1B 28 4A", ROMAN_HINT),
        (b"\x1b$B0!0\n", 5, 1, "illegal input sequence 30 0A"),
        (b"\x1b$B0!\x1b(B\n\n\x80", 10, 3, "illegal input sequence 80"),
        (b"A\x1b$(Z", 1, 1, "illegal input sequence 1B 24 28 5A"),
        (b"\x1b&@", 0, 1, "illegal input sequence 1B 26"),
        (b"\x1b$A", 0, 1, "illegal input sequence 1B 24 41",
         "ESC $ A (GB 2312) is not part of ISO-2022-JP-2004; -f ISO-2022-JP reads it"),
        (b"\x1b$B\x0e", 3, 1, "illegal input sequence 0E",
         "SO (shift to JIS X 0201 katakana) is not part of ISO-2022-JP-2004; -f ISO-2022-JP reads it"),
        (b"\x1b$B0\x1b(B", 3, 1, "illegal input sequence 30 1B"),
        (b"A\x1b$(", 1, 1, "input ends inside a character or escape sequence (1B 24 28)"),
        (b"A\n\x1b$B0!0", 7, 2, "input ends inside a character or escape sequence (30)"),
        (b"\x1b", 0, 1, "input ends inside a character or escape sequence (1B)"),
        (b"\x1b(", 0, 1, "input ends inside a character or escape sequence (1B 28)"),
    ]

    def check(self, data, offset, line, tail, name, args=(), sizes=(None, 1, 2, 3, 7), hint=None):
        ref_out, result, err_no, consumed = whole_call(data, 0)
        self.assertEqual(result, -1)
        self.assertEqual(consumed, offset, "the reference stops elsewhere")
        self.assertEqual(err_no, errno.EILSEQ if "illegal" in tail else errno.EINVAL)
        for size in sizes:
            extra = [] if size is None else ["--chunk-size=%d" % size]
            rc, out, err = jisconv(list(args) + extra, data if name == "(standard input)" else b"")
            self.assertEqual(rc, 1)
            expected = "jisconv: %s: line %d, byte offset %d: %s\n" % (name, line, offset, tail)
            if hint is not None:
                expected += "jisconv: %s: %s\n" % (name, hint)
            self.assertEqual(err, expected)
            # What came before the error is written out.
            self.assertEqual(out, as_target(ref_out, "UTF-8"))

    def test_errors_name_offset_line_and_bytes_at_every_chunk_size(self):
        for data, offset, line, tail, *hint in self.CASES:
            with self.subTest(data=data):
                self.check(data, offset, line, tail, "(standard input)", hint=hint[0] if hint else None)

    def test_error_in_a_named_file_beyond_the_first_chunk(self):
        prefix = SAMPLE_JIS * 100
        data = prefix + b"\x1b$(P!!\x1b(Jzz"
        self.assertGreater(len(prefix), 65536)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "big.jis")
            open(path, "wb").write(data)
            self.check(data, len(prefix) + 6, prefix.count(b"\n") + 1, "illegal input sequence 1B 28 4A",
                       path, args=[path], sizes=(None, 4096, 1000), hint=ROMAN_HINT)

    def test_line_of_an_error_behind_many_line_ends(self):
        # Line ends packed at every distance from the end, far past the first chunk.
        for count in (127, 128, 129, 8063, 8064, 8065, 70000):
            for head in (b"", b"ab"):
                data = head + b"\n" * count + b"\x1b(Jx"
                with self.subTest(count=count, head=head):
                    self.check(data, len(head) + count, count + 1, "illegal input sequence 1B 28 4A",
                               "(standard input)", sizes=(None, 1000), hint=ROMAN_HINT)

    def test_error_in_the_second_file_counts_from_that_file(self):
        with tempfile.TemporaryDirectory() as d:
            f1, f2 = os.path.join(d, "one"), os.path.join(d, "two")
            open(f1, "wb").write(b"\x1b$B0!\x1b(B\n")
            open(f2, "wb").write(b"ok\nok\x80")
            rc, out, err = jisconv([f1, f2, f1])
            self.assertEqual(rc, 1)
            self.assertEqual(err, "jisconv: %s: line 2, byte offset 5: illegal input sequence 80\n" % f2)
            self.assertEqual(out.decode("utf-8"), "\u4e9c\nok\nok")

    def test_a_file_that_cannot_be_opened_or_read_is_reported_and_the_others_converted(self):
        with tempfile.TemporaryDirectory() as d:
            f1, f2 = os.path.join(d, "one"), os.path.join(d, "two")
            open(f1, "wb").write(b"\x1b$B0!")  # ends in JIS X 0208: the next file starts afresh
            open(f2, "wb").write(b"0!\n")
            for target, expected in (("UTF-8", "\u4e9c0!\n".encode()), ("UTF-16", utf16("\u4e9c0!\n"))):
                with self.subTest(target=target):
                    rc, out, err = jisconv(["-t", target, "/nonexistent/a.jis", f1, d, f2, "/nonexistent/b.jis"])
                    self.assertEqual(rc, 1)
                    self.assertEqual(out, expected)
                    self.assertEqual(err.splitlines(), [
                        "jisconv: cannot open /nonexistent/a.jis: No such file or directory",
                        "jisconv: cannot read %s: Is a directory" % d,
                        "jisconv: cannot open /nonexistent/b.jis: No such file or directory"])

    def test_utf8_input_gets_a_hint_when_the_bytes_at_the_error_are_utf8(self):
        hint = "jisconv: (standard input): the input looks like UTF-8 (%s at byte offset %d is a UTF-8 character)"
        # (input, offset, bytes of the character or None for no hint)
        cases = [("abc\n日本語\n".encode(), 4, "E6 97 A5"),
                 ("é".encode(), 0, "C3 A9"),
                 ("x\U00020089".encode(), 1, "F0 A0 82 89"),
                 (b"A\x80B", 1, None),                 # a lone continuation byte
                 (b"A\xc3", 1, None),                  # cut short
                 (b"A\xc0\xaf", 1, None),              # overlong
                 (b"A\xed\xa0\x80", 1, None),          # a surrogate
                 (b"A\xf4\x90\x80\x80", 1, None),      # past U+10FFFF
                 (b"\x1b$B\xe6\x97\xa5", 3, "E6 97 A5")]  # inside a double-byte designation
        for data, offset, seq in cases:
            for size in (None, 1, 2):
                extra = [] if size is None else ["--chunk-size=%d" % size]
                with self.subTest(data=data, size=size):
                    rc, out, err = jisconv(extra, data)
                    self.assertEqual(rc, 1)
                    lines = err.splitlines()
                    self.assertIn("byte offset %d: illegal input sequence" % offset, lines[0])
                    if seq is None:
                        self.assertEqual(len(lines), 1, err)
                    else:
                        self.assertEqual(len(lines), 2, err)
                        self.assertTrue(lines[1].startswith(hint % (seq, offset)), err)

    # (file name, how messages write it): quoted for the shell where it holds a
    # control character, a byte that is not UTF-8 or a quote; as it is otherwise
    NAMES = [(b"a\nb", r"'a'$'\n''b'"),
             (b"jisconv: x.jis: line 1\n", r"'jisconv: x.jis: line 1'$'\n'"),
             (b"tab\tesc\x1b[31m", r"'tab'$'\t''esc'$'\033''[31m'"),
             (b"caf\xe9", r"'caf'$'\351'"),
             (b"\xe3\x81", r"$'\343\201'"),
             (b"\xc2\x85next", r"$'\302\205''next'"),        # NEL, a C1 control
             (b"\xe2\x80\xaeevil", r"$'\342\200\256''evil'"),  # right-to-left override
             (b"it's", r"'it'\''s'"),
             ("日本語のテキスト.jis".encode(), "日本語のテキスト.jis"),
             (b"plain-name.jis", "plain-name.jis")]

    # (arguments for a name, standard input, the message lines with the names in
    # them as groups, the names the groups stand for, whether that is the name
    # alone, written as NAMES says)
    NAME_MESSAGES = [
        (lambda n: [n], b"", [r"cannot open (.+): No such file or directory"], lambda n: [n], True),
        (lambda n: [n + b".bad"], b"", [r"(.+): line 1, byte offset 1: illegal input sequence 80"],
         lambda n: [n + b".bad"], False),
        (lambda n: ["-o", n + b"/out.txt"], b"A",
         [r"cannot open (.+?): cannot create a temporary file in (.+): No such file or directory",
          r"(.+) was left unchanged: it did not exist and was not created"],
         lambda n: [n + b"/out.txt", n, n + b"/out.txt"], False),
        (lambda n: ["--module-path", n], b"", [r"module file (.+): No such file or directory"],
         lambda n: [b"./" + n], False),
    ]

    def test_names_in_messages_are_quoted_when_they_hold_control_characters_or_bytes_that_are_not_utf8(self):
        bash = shutil.which("bash")
        if bash is None:
            self.fail("bash is missing: it reads the quoted names back")
        with tempfile.TemporaryDirectory() as d:
            for name, shown in self.NAMES:
                open(os.path.join(d.encode(), name + b".bad"), "wb").write(b"A\x80")
            for name, shown in self.NAMES:
                for args, stdin, patterns, names, alone in self.NAME_MESSAGES:
                    with self.subTest(name=name, args=args(b"NAME")):
                        p = subprocess.run([JISCONV] + args(name), input=stdin, cwd=d,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                        self.assertEqual(p.returncode, 1)
                        err = p.stderr.decode("utf-8")  # never a byte that is not UTF-8
                        self.assertNotRegex(err, "[\x00-\x09\x0b-\x1f\x7f-\x9f\u2028-\u202e]")
                        lines = err.split("\n")
                        self.assertEqual(lines.pop(), "")
                        self.assertEqual(len(lines), len(patterns), err)
                        groups = []
                        for line, pattern in zip(lines, patterns):
                            m = re.fullmatch("jisconv: " + pattern, line)
                            self.assertIsNotNone(m, line)
                            groups += m.groups()
                        # Each name reads back in the shell as the name it stands for.
                        back = [subprocess.run([bash, "-c", "printf %s " + g], stdout=subprocess.PIPE,
                                               check=True).stdout for g in groups]
                        self.assertEqual(back, names(name))
                        if alone:
                            self.assertEqual(groups, [shown])

    def test_unreadable_input_and_output(self):
        rc, out, err = jisconv(["/nonexistent/input.jis"])
        self.assertEqual(rc, 1)
        self.assertIn("cannot open /nonexistent/input.jis: No such file or directory", err)
        rc, out, err = jisconv(["-o", "/nonexistent/dir/out.txt"], b"A")
        self.assertEqual(rc, 1)
        self.assertIn("cannot open /nonexistent/dir/out.txt", err)


class Usage(unittest.TestCase):
    CASES = [
        (["--bogus"], "unknown option '--bogus'"),
        (["-x"], "unknown option '-x'"),
        (["-t"], "option '-t' needs a value"),
        (["-o", ""], "-o needs a file name"),
        (["--illegal=sometimes"], "invalid value 'sometimes' for --illegal (choose fail, discard, replace, hex)"),
        (["--truncated=hex"], "invalid value 'hex' for --truncated"),
        (["--nonident=stop"], "invalid value 'stop' for --nonident (choose fail, replace, discard, omit, hex)"),
        (["--restore-hex=yes", "-t", "UTF-16"], "invalid value 'yes' for --restore-hex"),
        (["-t", "EBCDIC"], "cannot convert to 'EBCDIC'"),
        (["-f", "SHIFT_JIS"], "cannot convert from 'SHIFT_JIS'"),
        (["--restore-hex=il", "-t", "UTF-32"], "works only with -t UTF-8, -t UTF-16"),
        (["--restore-hex=ni", "-t", "UTF-16LE"], "works only with -t UTF-8, -t UTF-16"),
        # The UTF-16 module's code units made into UTF-8 by jisconv: restored bytes would not survive.
        (["--restore-hex=ni", "--module-path", DECODER_UTF16], "works only with -t UTF-8, -t UTF-16"),
        (["-f", "UTF-8", "-t", "UTF-16"], "cannot convert from UTF-8 to UTF-16 (the pairs that work: "
         "ISO-2022-JP-2004 or ISO-2022-JP to UTF-8, UTF-16, UTF-16LE, UTF-16BE, UTF-32, UTF-32LE, UTF-32BE; "
         "UTF-8, UTF-16, UTF-16LE, UTF-16BE to ISO-2022-JP-2004 or ISO-2022-JP)"),
        (["-t", "ISO-2022-JP-2004"], "cannot convert from ISO-2022-JP-2004 to ISO-2022-JP-2004 (the pairs"),
        (["-f", "UTF-32"], "cannot convert from UTF-32 to ISO-2022-JP-2004 (the pairs"),
        (["-f", "UTF-16LE", "-t", "UTF-8"], "cannot convert from UTF-16LE to UTF-8"),
        (["-t", "SHIFT_JIS", "-f", "UTF-8"],
         "cannot convert to 'SHIFT_JIS' (the pairs that work: ISO-2022-JP-2004 or ISO-2022-JP to"),
        # A family module's name says what it converts.
        (["--module", "ISO-2022-JP-2004_TO_UTF-8.so", "-t", "UTF-16"],
         "the module 'ISO-2022-JP-2004_TO_UTF-8.so' converts ISO-2022-JP-2004 to UTF-8, not ISO-2022-JP-2004 to UTF-16"),
        (["--module-path", ENCODER_UTF8, "-f", "UTF-16"], "converts UTF-8 to ISO-2022-JP-2004, not UTF-16 to"),
        (["--module-path", ENCODER_UTF16], "converts UTF-16 to ISO-2022-JP-2004, not ISO-2022-JP-2004 to UTF-8"),
        (["--module-path", DECODER_UTF16, "-f", "UTF-8"], "converts ISO-2022-JP-2004 to UTF-16, not UTF-8 to"),
        (["--illegal=replace", "--truncated=fail"], "cannot be combined with --truncated=fail"),
        (["--truncated=replace", "--illegal=fail"], "cannot be combined with --illegal=fail"),
        (["--chunk-size=0"], "invalid --chunk-size '0'"),
        (["--chunk-size=-5"], "invalid --chunk-size '-5'"),
        (["--chunk-size=12k"], "invalid --chunk-size '12k'"),
        (["--module=../modules/x.so"], "may not contain '/' or '..'"),
        (["--module=sub/x.so"], "may not contain '/' or '..'"),
        (["--module=x..so"], "may not contain '/' or '..'"),
        (["--module=a.so", "--module-path=/b.so"], "either --module or --module-path"),
        (["--module-dir=/tmp", "--module-path=/b.so"], "--module-dir applies to --module names"),
        # Values are quoted as names are: a line break cannot begin a line of its own.
        (["--bogus\njisconv: forged"], "unknown option '--bogus'$'\\n''jisconv: forged'\n"),
        (["-t", "it's\x1b"], "cannot convert to 'it'\\''s'$'\\033' (the pairs"),
    ]

    def test_usage_errors_exit_2_and_convert_nothing(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                rc, out, err = jisconv(args, b"A")
                self.assertEqual(rc, 2, err)
                self.assertEqual(out, b"")
                self.assertIn(message, err)
                self.assertIn("Try 'jisconv --help'", err)

    # Every name --list shows, and the sides it converts on: a text of Python's
    # codec for it must come back through jisconv; the refused ones are refused.
    NAMES = [("ISO-2022-JP-2004", "ft"), ("CSISO2022JP2004", "ft"), ("ISO-2022-JP", "ft"), ("CSISO2022JP", "ft"),
             ("ISO-2022-JP-1", "f"), ("ISO-2022-JP-2", "f"), ("CSISO2022JP2", "f"), ("ISO-2022-JP-3", "f"),
             ("UTF-8", "ft"), ("UTF-16", "ft"), ("UTF-16LE", "ft"), ("UTF-16BE", "ft"),
             ("UTF-32", "t"), ("UTF-32LE", "t"), ("UTF-32BE", "t"),
             ("CP50220", ""), ("CP50221", ""), ("CP50222", "")]

    def test_list_shows_each_name_and_what_it_does_and_each_one_converts(self):
        for option in ("--list", "-l"):
            rc, out, err = jisconv([option])
            self.assertEqual((rc, err), (0, ""))
            lines = out.decode().splitlines()
            self.assertEqual([line.split()[0] for line in lines], [n for n, _ in self.NAMES])
            for line in lines:
                self.assertRegex(line, r"^\S+ +\S.{10,}$")
        text = "A\u4e9c\n"
        for name, sides in self.NAMES:
            jis = "iso2022_jp_2004" if "2004" in name else "iso2022_jp"
            for spelled in (name, name.lower(), name.replace("-", "")):
                with self.subTest(name=spelled):
                    if "f" in sides:
                        data = text.encode(CODECS.get(name, jis))
                        to = "UTF-8" if name not in CODECS else "ISO-2022-JP-2004"
                        rc, out, err = jisconv(["-f", spelled, "-t", to], data)
                        self.assertEqual((rc, err), (0, ""))
                        self.assertEqual(out, text.encode(CODECS.get(to, "iso2022_jp_2004")))
                    if "t" in sides:
                        source = "UTF-8" if name not in CODECS else "ISO-2022-JP-2004"
                        rc, out, err = jisconv(["-f", source, "-t", spelled], text.encode(CODECS.get(source, jis)))
                        self.assertEqual((rc, err), (0, ""))
                        self.assertEqual(out, text.encode(CODECS.get(name, jis)))
                    if "t" not in sides and name not in CODECS:
                        rc, out, err = jisconv(["-f", "UTF-8", "-t", spelled], b"A")
                        self.assertEqual((rc, out), (2, b""))
                        self.assertIn("cannot convert to " + name, err)
                    if not sides:
                        for side in ("-f", "-t"):
                            rc, out, err = jisconv([side, spelled], b"A")
                            self.assertEqual((rc, out), (2, b""))
                            self.assertIn(": its rows 89 to 92 hold IBM extensions and some of its cells map "
                                          "otherwise than JIS X 0213, so the ISO-2022-JP decoder would misread "
                                          "them silently", err)


# Python's codecs for the Unicode forms as jisconv writes and reads them.
CODECS = {"UTF-8": "utf-8", "UTF-16": "utf-16", "UTF-16LE": "utf-16-le", "UTF-16BE": "utf-16-be",
          "UTF-32": "utf-32", "UTF-32LE": "utf-32-le", "UTF-32BE": "utf-32-be"}


class Modules(unittest.TestCase):
    def test_module_choice_by_name_directory_and_path(self):
        for module in (DECODER_UTF16, DECODER_UTF8):
            mod_dir, mod_name = os.path.split(module)
            for args in (["--module-path", module], ["--module-dir", mod_dir, "--module", mod_name],
                         ["--module", mod_name], ["--module-dir", mod_dir]):
                with self.subTest(args=args):
                    self.assertEqual(jisconv(args, b"\x1b$B0!"), (0, "\u4e9c".encode(), ""))
        for module in (ENCODER_UTF8, ENCODER_UTF16):
            source = "UTF-8" if module == ENCODER_UTF8 else "UTF-16"
            with self.subTest(module=module):
                self.assertEqual(jisconv(["-f", source, "--module-path", module], "\u4e9c".encode(CODECS[source])),
                                 (0, b"\x1b$B0!\x1b(B", ""))

    def test_a_module_under_another_name_is_taken_for_the_pairs_own(self):
        # The UTF-8 decoder under a foreign name serves -t UTF-8 as itself: its
        # output is written as it is (the UTF-16 module's would be taken apart).
        with tempfile.TemporaryDirectory() as d:
            for module, args, data, expected in (
                    (DECODER_UTF8, [], b"\x1b$B0!", "\u4e9c".encode()),
                    (DECODER_UTF16, ["-t", "UTF-16BE"], b"\x1b$B0!", "\u4e9c".encode("utf-16-be")),
                    (ENCODER_UTF16, ["-f", "UTF-16LE"], "\u4e9c".encode("utf-16-le"), b"\x1b$B0!\x1b(B")):
                copy = os.path.join(d, "renamed-" + os.path.basename(module))
                shutil.copy2(module, copy)
                with self.subTest(module=module):
                    self.assertEqual(jisconv(args + ["--module-path", copy], data), (0, expected, ""))

    def test_module_refusals_name_file_and_symbol(self):
        cases = [
            (["--module-path", os.path.join(FAKES, "fake-version-2.so")],
             "has interface version 2; only version 1 is supported"),
            (["--module-dir", FAKES, "--module", "fake-no-iconvctl.so"],
             "fake-no-iconvctl.so lacks the symbol _icv_iconvctl"),
            (["--module-dir", FAKES, "--module", "fake-no-version.so"],
             "fake-no-version.so lacks the symbol _lib_version"),
            (["--module-dir", FAKES, "--module", "missing.so"],
             "module file %s/missing.so: No such file or directory" % FAKES),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = jisconv(args, b"A")
                self.assertEqual((rc, out), (1, b""))
                self.assertIn(message, err)

    def test_binary_outside_the_build_tree_looks_beside_itself_for_the_installed_modules(self):
        with tempfile.TemporaryDirectory() as d:
            d = os.path.realpath(d)
            os.mkdir(os.path.join(d, "bin"))
            copy = os.path.join(d, "bin", "jisconv")
            shutil.copy2(JISCONV, copy)
            for args, name in (([], "ISO-2022-JP-2004_TO_UTF-8.so"), (["-t", "UTF-16"], "ISO-2022-JP-2004_TO_UTF-16.so"),
                               (["-f", "UTF-16"], "UTF-16_TO_ISO-2022-JP-2004.so")):
                rc, out, err = jisconv(args + ["--version"], program=copy)
                expected = os.path.normpath(os.path.join(d, "bin", MODULE_DIR_FROM_BIN, name))
                self.assertEqual(rc, 1)
                self.assertIn("module file %s: No such file or directory" % expected, err)


def mixed_input():
    """Sample text with every kind of trouble, several times, in differing phases."""
    trouble = (b"\x1b$(P\x22\x21"            # non-identical right after its escape
               b"!!\x22\x21"                 # and after a character
               b"\x1b$(Q\x24\x7c\x1b(B"      # 1-4-92, unassigned
               b"A\x80B\x1b(B\x80"           # illegal bytes, one right after an escape
               b"IL--41NI--E3IL--4aIIL--7F"  # notations, one malformed
               b"\x1b$B0\n\x1b(B"            # illegal second byte
               b"\x1b(J\x1b$(Z\x1b&@"        # illegal escapes
               b"\x1b$(Q$w+e\x1b(B\n")       # composed characters
    parts = [SAMPLE_JIS]
    for i in range(1, 9):
        parts.append(b"x" * i + trouble)
    return b"".join(parts)


class Streaming(unittest.TestCase):
    SIZES = [None, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13, 16, 31, 64, 257]

    def same_at_every_chunk_size(self, data, args, behavior, target, sizes=None):
        ref, result, err_no, consumed = whole_call(data, behavior)
        self.assertNotEqual(result, -1, "the reference call failed: errno %d at %d" % (err_no, consumed))
        expected = ref if "--restore-hex" in " ".join(args) else as_target(ref, target)
        for size in sizes or self.SIZES:
            extra = [] if size is None else ["--chunk-size=%d" % size]
            rc, out, err = jisconv(args + ["-t", target, "--stats"] + extra, data)
            self.assertEqual(rc, 0, err)
            self.assertEqual(out, expected, "chunk size %s" % size)
            self.assertEqual(stats_of(err)["non-identical conversions"], result)

    BEHAVIOURS = [
        (["--illegal=hex", "--nonident=replace"], ICV_ILLEGAL_REPLACE_HEX),
        (["--illegal=replace", "--nonident=replace"], ICV_REPLACE_INVALID),
        (["-c"], ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD),
        (["--illegal=hex", "--nonident=hex"], ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX),
        (["--illegal=replace", "--nonident=hex"], ICV_REPLACE_INVALID | ICV_NONIDENT_REPLACE_HEX),
        (["--illegal=replace", "--nonident=omit"], ICV_REPLACE_INVALID | ICV_NONIDENT_OMIT),
        (["--illegal=discard", "--truncated=replace", "--nonident=discard"],
         ICV_ILLEGAL_DISCARD | ICV_REPLACE_INVALID | ICV_NONIDENT_DISCARD),
        (["--illegal=hex", "--truncated=replace", "--nonident=hex"],
         ICV_ILLEGAL_REPLACE_HEX | ICV_REPLACE_INVALID | ICV_NONIDENT_REPLACE_HEX),
    ]

    def test_every_behaviour_gives_the_whole_call_result_at_every_chunk_size(self):
        data = mixed_input()
        for args, behavior in self.BEHAVIOURS:
            for target in ("UTF-8", "UTF-16"):
                with self.subTest(args=args, target=target):
                    self.same_at_every_chunk_size(data, args, behavior, target)

    def test_restoration_gives_the_whole_call_result_at_every_chunk_size(self):
        data = mixed_input()
        for args, behavior in ((["--restore-hex=both", "--illegal=hex", "--nonident=replace"],
                                 ICV_RESTORE_BOTH | ICV_ILLEGAL_REPLACE_HEX),
                               (["--restore-hex=il", "--illegal=replace", "--nonident=hex"],
                                ICV_ILLEGAL_RESTORE_HEX | ICV_REPLACE_INVALID | ICV_NONIDENT_REPLACE_HEX)):
            with self.subTest(args=args):
                self.same_at_every_chunk_size(data, args, behavior, "UTF-16")

    def test_truncated_end_is_replaced_only_at_the_end_of_the_input(self):
        # Characters and escapes straddle every boundary; only the final cut one is truncated.
        data = SAMPLE_JIS + b"\x1b$(Q$w$w$w$w0"
        for args, behavior in ((["--truncated=replace", "--nonident=replace"], ICV_REPLACE_INVALID),
                               (["--truncated=replace", "--illegal=hex"], ICV_REPLACE_INVALID | ICV_ILLEGAL_REPLACE_HEX),
                               (["--illegal=replace", "--nonident=hex"], ICV_REPLACE_INVALID | ICV_NONIDENT_REPLACE_HEX)):
            with self.subTest(args=args):
                self.same_at_every_chunk_size(data, args, behavior, "UTF-8")

    def test_illegal_escape_judged_by_a_byte_of_the_next_chunk_is_not_taken_for_truncation(self):
        # ESC ( ESC: the first ESC is illegal only once the second arrives; with a
        # replace bit a chunk ending after "ESC (" must not replace it as cut off.
        cases = [(b"\x1b(\x1bB", ["--illegal=replace", "--nonident=replace"], ICV_REPLACE_INVALID),
                 (b"A\x1b(\x1b", ["--illegal=replace", "--nonident=replace"], ICV_REPLACE_INVALID),
                 (b"\x1b$B0\x1b(BA", ["--illegal=replace", "--nonident=hex"],
                  ICV_REPLACE_INVALID | ICV_NONIDENT_REPLACE_HEX),
                 (b"\x1b$(\x1b$BA", ["--truncated=replace", "--illegal=hex"],
                  ICV_REPLACE_INVALID | ICV_ILLEGAL_REPLACE_HEX)]
        for data, args, behavior in cases:
            with self.subTest(data=data, args=args):
                self.same_at_every_chunk_size(data, args, behavior, "UTF-8", sizes=range(1, len(data) + 1))

    def test_random_troublesome_inputs_match_the_whole_call(self):
        import random
        rng = random.Random(2004)
        atoms = [b"\x1b(B", b"\x1b$B", b"\x1b$(Q", b"\x1b$(O", b"\x1b$(P", b"\x1b", b"\x1b$",
                 b"\x1b$(", b"\x1b(", b"\x1b(J", b"IL--41", b"NI--E3", b"I", b"N", b"A", b"\n",
                 b"\x80", b"\"!", b"$w", b"0!", b"!!", b"$|", b"+e", b" ", b"\x0e"]
        behaviours = self.BEHAVIOURS + [
            (["--restore-hex=both", "--illegal=hex", "--nonident=replace"], ICV_RESTORE_BOTH | ICV_ILLEGAL_REPLACE_HEX),
            (["--restore-hex=il", "--illegal=replace", "--nonident=hex"],
             ICV_ILLEGAL_RESTORE_HEX | ICV_REPLACE_INVALID | ICV_NONIDENT_REPLACE_HEX)]
        checked = 0
        for _ in range(40):
            data = b"".join(rng.choice(atoms) for _ in range(rng.randint(1, 50)))
            args, behavior = rng.choice(behaviours)
            if whole_call(data, behavior)[1] == -1:
                continue  # --truncated=fail at a cut-off end
            target = "UTF-16" if "--restore-hex" in " ".join(args) else "UTF-8"
            with self.subTest(data=data, args=args):
                self.same_at_every_chunk_size(data, args, behavior, target, sizes=(1, 2, 3, 5, 8))
            checked += 1
        self.assertGreater(checked, 20)

    def test_clean_text_larger_than_the_chunk_size(self):
        data = SAMPLE_JIS * 120
        self.assertGreater(len(data), 65536 + 1000)
        text = SAMPLE_UTF8.decode("utf-8") * 120
        for size in (None, 65535, 4097, 1000, 3):
            extra = [] if size is None else ["--chunk-size=%d" % size]
            for target, expected in (("UTF-8", text.encode("utf-8")), ("UTF-16", utf16(text)),
                                     ("UTF-16LE", text.encode("utf-16-le"))):
                rc, out, err = jisconv(["-t", target] + extra, data)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(out, expected, "chunk size %s, %s" % (size, target))

    def test_pipe_with_short_reads(self):
        data = SAMPLE_JIS * 40
        p = subprocess.Popen([JISCONV, "-t", "UTF-8", "--chunk-size=1024"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Many small writes make the reads come back short and at odd places.
        import threading

        def feed():
            for i in range(0, len(data), 37):
                p.stdin.write(data[i:i + 37])
                p.stdin.flush()
            p.stdin.close()

        t = threading.Thread(target=feed)
        t.start()
        out = p.stdout.read()
        err = p.stderr.read()
        t.join()
        self.assertEqual((p.wait(), err), (0, b""))
        self.assertEqual(out, SAMPLE_UTF8 * 40)


DISPUTED = {(1, 29), (1, 32), (1, 33), (1, 34), (1, 61), (1, 81), (1, 82),
            (2, 15), (2, 16), (2, 17), (2, 18), (2, 44), (2, 54), (2, 55)}

PROSE = """吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。
何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記憶している。
東京都千代田区の皇居外苑では、桜の季節になると多くの花見客でにぎわう。
気象庁によると、今年の梅雨明けは平年より十日ほど早く、七月上旬になる見込みだ。
図書館の蔵書検索システムは、旧字体の「國」「學」「鷗」でも新字体で引ける。
𩸽（ほっけ）は北海道でよく獲れる魚で、開きにして焼くのが定番である。
"""


def oracle_corpus():
    """Real Japanese prose, the sample and every character Python's codec can place,
    leaving out the positions where the two mappings disagree."""
    chars = [PROSE, SAMPLE_UTF8.decode("utf-8")]
    ranges = [(0x3000, 0x30FF), (0x4E00, 0x9FFF), (0xFF00, 0xFFEF), (0x20000, 0x2A6DF)]
    for lo, hi in ranges:
        line = []
        for cp in range(lo, hi + 1):
            ch = chr(cp)
            try:
                enc = ch.encode("iso2022_jp_2004")
            except UnicodeEncodeError:
                continue
            if enc.startswith(b"\x1b$B") or enc.startswith(b"\x1b$(Q"):
                pair = enc[3:5] if enc.startswith(b"\x1b$B") else enc[4:6]
                if (pair[0] - 0x20, pair[1] - 0x20) in DISPUTED:
                    continue
            line.append(ch)
            if len(line) == 60:
                chars.append("".join(line) + "\n")
                line = []
        chars.append("".join(line) + "\n")
    for base in "かきくけこ":
        chars.append(base + "\u309a")
    for base in "カキクケコセツト":
        chars.append(base + "\u309a")
    return "".join(chars)


class Oracle(unittest.TestCase):
    def test_output_matches_pythons_decoder_on_japanese_text(self):
        text = oracle_corpus()
        data = text.encode("iso2022_jp_2004")
        expected = data.decode("iso2022_jp_2004")
        self.assertGreater(len(expected), 10000)
        for size in (None, 5):
            extra = [] if size is None else ["--chunk-size=%d" % size]
            rc, out, err = jisconv(["-t", "UTF-8", "--stats"] + extra, data)
            self.assertEqual(rc, 0, err)
            self.assertEqual(stats_of(err)["non-identical conversions"], 0)
            got = out.decode("utf-8")
            if got != expected:
                first = next(i for i, (a, b) in enumerate(zip(got, expected)) if a != b)
                self.fail("differs at character %d: jisconv %r, Python %r"
                          % (first, got[first:first + 8], expected[first:first + 8]))


class Unassigned(unittest.TestCase):
    """Characters without a Unicode counterpart: stop by default, as iconv(1) does."""
    UNASSIGNED = [(b"\x1b$(P\x22\x21", 4, "22 21"),  # 2-2-1
                  (b"\x1b$(Q\x24\x7c", 4, "24 7C")]  # 1-4-92

    def test_default_stops_at_the_first_one_with_file_line_offset_and_bytes(self):
        for seq, at, hexed in self.UNASSIGNED:
            data = b"ab\n" + seq + b"\x1b$(P\x22\x21"
            for size in (None, 1, 2, 5):
                extra = [] if size is None else ["--chunk-size=%d" % size]
                with self.subTest(seq=seq, size=size):
                    rc, out, err = jisconv(extra, data)
                    self.assertEqual((rc, out), (1, b"ab\n"))
                    self.assertEqual(err, "jisconv: (standard input): line 2, byte offset %d: "
                                          "unassigned position without a Unicode counterpart %s\n" % (3 + at, hexed))
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "mail.jis")
            open(path, "wb").write(SAMPLE_JIS + b"\x1b$(Q\x24\x7c")
            rc, out, err = jisconv([path])
            self.assertEqual((rc, out), (1, SAMPLE_UTF8))
            self.assertIn("%s: line %d, byte offset %d: unassigned position" % (path, SAMPLE_JIS.count(b"\n") + 1,
                                                                             len(SAMPLE_JIS) + 4), err)

    def test_python_stops_at_the_same_byte(self):
        for seq, at, _ in self.UNASSIGNED:
            data = b"ab\n" + seq
            with self.assertRaises(UnicodeDecodeError) as caught:
                data.decode("iso2022_jp_2004")
            self.assertEqual(caught.exception.start, 3 + at)
            self.assertIn("byte offset %d:" % caught.exception.start, jisconv([], data)[2])

    def test_each_option_gives_its_own_result(self):
        data = b"A\x1b$(P\x22\x21!!\x1b(BZ"
        cases = [(["--nonident=replace"], "A\ufffd\U00020089Z", 0),
                 (["--nonident=discard"], "A\U00020089Z", 0),
                 (["--nonident=omit"], "A\U00020089Z", 0),
                 (["--nonident=hex"], "ANI--1BNI--24NI--28NI--50NI--22NI--21\U00020089Z", 0),
                 (["--nonident=fail"], "A", 1),
                 (["-c"], "A\U00020089Z", iconv_c_status()),
                 (["--illegal=discard"], "A", 1)]  # only -c drops both
        for args, expected, status in cases:
            with self.subTest(args=args):
                rc, out, err = jisconv(args, data)
                self.assertEqual((rc, out.decode()), (status, expected), err)

    def test_a_replacement_for_illegal_or_truncated_input_never_stops(self):
        for args, data, expected in ((["--illegal=replace"], b"A\x80B\x1b$B0", "A\ufffdB\ufffd"),
                                     (["--truncated=replace"], b"A\x1b$(", "A\ufffd"),
                                     (["--truncated=replace", "--illegal=hex"], b"\x1b$B\x0a0",
                                      "IL--1BIL--24IL--42IL--0A\ufffd")):
            with self.subTest(args=args):
                self.assertEqual(jisconv(args, data), (0, expected.encode(), ""))


def iconv_c_status():
    """The exit status glibc's iconv -c gives after dropping an unconvertible character."""
    return subprocess.run(["iconv", "-c", "-f", "UTF-8", "-t", "ASCII"], input="A\u20acB".encode(),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


def all_stats(stderr):
    return {k: int(v) for k, v in re.findall(r"^([a-z -]+): (\d+)$", stderr, re.M)}


class Stats(unittest.TestCase):
    KEYS = ("illegal sequences dropped", "illegal sequences replaced", "illegal sequences written as hex",
            "truncated sequences replaced", "non-identical characters replaced",
            "non-identical characters dropped", "non-identical characters written as hex")
    TROUBLE = b"A\x80\x80B\x1b$(P\x22\x21!!\x1b$B\x24\x7c\x1b(B\x80"  # ends in ASCII

    # (arguments, input, counts in the order of KEYS)
    CASES = [
        (["-c"], TROUBLE, (3, 0, 0, 0, 0, 2, 0)),
        (["--illegal=replace", "--nonident=replace"], TROUBLE, (0, 3, 0, 0, 2, 0, 0)),
        (["--illegal=hex", "--nonident=hex"], TROUBLE, (0, 0, 3, 0, 0, 0, 2)),
        (["--illegal=replace", "--nonident=omit"], TROUBLE, (0, 3, 0, 0, 0, 2, 0)),
        (["--truncated=replace", "--illegal=discard"], b"\x80A\x1b$B0", (1, 0, 0, 1, 0, 0, 0)),
        (["--illegal=replace"], b"A\x80\x1b$(", (0, 1, 0, 1, 0, 0, 0)),
        ([], SAMPLE_JIS, (0, 0, 0, 0, 0, 0, 0)),
    ]

    def test_every_disposition_is_counted_at_every_chunk_size(self):
        for args, data, counts in self.CASES:
            for size in (None, 1, 3):
                extra = [] if size is None else ["--chunk-size=%d" % size]
                with self.subTest(args=args, data=data, size=size):
                    rc, out, err = jisconv(args + extra + ["--stats"], data)
                    self.assertEqual(rc, 0, err)
                    st = all_stats(err)
                    self.assertEqual(tuple(st[k] for k in self.KEYS), counts, err)
                    text = out.decode("utf-8")
                    self.assertEqual(st["characters converted"], len(text))
                    self.assertEqual(st["bytes written"], len(out))

    def test_characters_are_counted_in_every_target_and_over_several_files(self):
        text = SAMPLE_UTF8.decode("utf-8")
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "s.jis")
            open(path, "wb").write(SAMPLE_JIS)
            for target in ALL_TARGETS:
                with self.subTest(target=target):
                    rc, out, err = jisconv(["-t", target, "--stats", path, path])
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(all_stats(err)["characters converted"], 2 * len(text))

    def test_counts_stop_with_a_stopped_conversion(self):
        rc, out, err = jisconv(["--stats", "--illegal=discard"], b"\x80\x80A\x1b$(P\x22\x21\x80")
        self.assertEqual(rc, 1)
        st = all_stats(err)
        self.assertEqual((st["illegal sequences dropped"], st["characters converted"]), (2, 1))


class OutputFile(unittest.TestCase):
    """-o replaces a regular file only after a whole conversion, through a temporary file."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.d = self.dir.name
        self.addCleanup(self.dir.cleanup)
        self.sample = os.path.join(self.d, "sample.jis")
        open(self.sample, "wb").write(SAMPLE_JIS)

    def path(self, name):
        return os.path.join(self.d, name)

    def assert_only(self, *names):
        self.assertEqual(sorted(os.listdir(self.d)), sorted(("sample.jis",) + names))

    def test_same_file_as_input_and_output(self):
        f = self.path("mail.jis")
        open(f, "wb").write(SAMPLE_JIS)
        os.chmod(f, 0o640)
        self.assertEqual(jisconv(["-o", f, f]), (0, b"", ""))
        self.assertEqual(open(f, "rb").read(), SAMPLE_UTF8)
        self.assertEqual(os.stat(f).st_mode & 0o7777, 0o640)
        self.assert_only("mail.jis")

    def test_failures_leave_an_existing_output_as_it_was(self):
        # (inputs, stdin, message): a missing input, illegal input, an unreadable one among good ones
        cases = [(["/nonexistent/input.jis"], b"", "cannot open /nonexistent/input.jis"),
                 (["-"], b"ok\x80", "illegal input sequence 80"),
                 ([self.sample, "/nonexistent/input.jis"], b"", "cannot open /nonexistent/input.jis"),
                 ([self.d], b"", "cannot read %s" % self.d)]
        out = self.path("out.txt")
        for inputs, stdin, message in cases:
            with self.subTest(inputs=inputs):
                open(out, "wb").write(b"precious\n")
                os.chmod(out, 0o604)
                before = os.stat(out)
                rc, stdout, err = jisconv(["-o", out] + inputs, stdin)
                self.assertEqual((rc, stdout), (1, b""))
                self.assertIn(message, err)
                self.assertIn("jisconv: %s was left unchanged\n" % out, err)
                self.assertEqual(open(out, "rb").read(), b"precious\n")
                after = os.stat(out)
                self.assertEqual((after.st_mode, after.st_ino), (before.st_mode, before.st_ino))
                self.assert_only("out.txt")

    def test_failure_does_not_create_a_missing_output(self):
        out = self.path("new.txt")
        rc, _, err = jisconv(["-o", out, "/nonexistent/input.jis"])
        self.assertEqual(rc, 1)
        self.assertIn("%s was left unchanged: it did not exist and was not created" % out, err)
        self.assert_only()

    def test_new_output_gets_the_mode_the_umask_gives(self):
        out = self.path("new.txt")
        p = subprocess.run([JISCONV, "-o", out, self.sample], preexec_fn=lambda: os.umask(0o027),
                           stderr=subprocess.PIPE)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertEqual(os.stat(out).st_mode & 0o7777, 0o640)
        self.assertEqual(open(out, "rb").read(), SAMPLE_UTF8)

    def test_symbolic_link_is_followed_to_the_file_it_names(self):
        os.mkdir(self.path("sub"))
        target = self.path("sub/real.txt")
        for existing in (False, True):
            with self.subTest(existing=existing):
                if existing:
                    open(target, "wb").write(b"old")
                    os.chmod(target, 0o600)
                link = self.path("link.txt")
                if os.path.lexists(link):
                    os.unlink(link)
                os.symlink("sub/real.txt", link)
                self.assertEqual(jisconv(["-o", link, self.sample]), (0, b"", ""))
                self.assertTrue(os.path.islink(link))
                self.assertEqual(open(target, "rb").read(), SAMPLE_UTF8)
                if existing:
                    self.assertEqual(os.stat(target).st_mode & 0o7777, 0o600)
                self.assertEqual(sorted(os.listdir(self.path("sub"))), ["real.txt"])

    def test_other_kinds_of_output_are_written_directly(self):
        self.assertEqual(jisconv(["-o", "/dev/null", self.sample]), (0, b"", ""))
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
        self.assertEqual(jisconv(["-o", fifo, self.sample]), (0, b"", ""))
        self.assertEqual(reader.communicate()[0], SAMPLE_UTF8)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))

    # The two ways to the temporary file: without a name until it is whole, where
    # the file system makes such files, and named from the start where it does not.
    WAYS = {"unnamed": {}, "named": {"LD_PRELOAD": NO_UNNAMED_FILES}}

    def require_unnamed_files(self):
        try:
            os.close(os.open(self.d, os.O_TMPFILE | os.O_WRONLY, 0o600))
        except OSError as e:
            self.fail("%s makes no unnamed files (%s): run the tests with TMPDIR on tmpfs or ext4" % (self.d, e))

    def start(self, way, args, preexec=None):
        def child():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # no core file in anyone's directory
            if preexec:
                preexec()
        return subprocess.Popen([JISCONV] + args, stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=dict(os.environ, **self.WAYS[way]), preexec_fn=child)

    def temporary_of(self, p, way, before):
        """Waits (without a time limit that could fail) until jisconv holds its
        temporary file open, and checks that it has a name only the named way."""
        prefix = self.d + "/"
        while True:
            if p.poll() is not None:
                self.fail("jisconv ended before it opened its output: %s" % p.stderr.read())
            try:
                fds = ["/proc/%d/fd/%s" % (p.pid, fd) for fd in os.listdir("/proc/%d/fd" % p.pid)]
                held = [t[len(prefix):] for t in map(os.readlink, fds) if t.startswith(prefix)]
            except FileNotFoundError:
                held = []
            if held:
                break
            time.sleep(0.005)
        if way == "unnamed":
            self.assertRegex(held[0], r"^#\d+ \(deleted\)$")
            self.assertEqual(sorted(os.listdir(self.d)), before)
        else:
            self.assertRegex(held[0], r"^\.out\.txt\.jisconv-\w{6}$")
            self.assertEqual(sorted(os.listdir(self.d)), sorted(before + held))

    def test_an_ignored_signal_stays_ignored(self):
        out = self.path("out.txt")
        p = self.start("unnamed", ["-o", out], preexec=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        p.stdin.write(SAMPLE_JIS)
        p.stdin.flush()
        self.temporary_of(p, "unnamed", ["sample.jis"])
        p.send_signal(signal.SIGINT)
        p.stdin.write(SAMPLE_JIS)
        p.stdin.close()
        self.assertEqual((p.wait(), p.stderr.read()), (0, b""))
        p.stderr.close()
        self.assertEqual(open(out, "rb").read(), SAMPLE_UTF8 * 2)
        self.assert_only("out.txt")

    # (signal, the ways it is sent in): every signal that ends the process and
    # can be caught removes a named temporary file; SIGKILL cannot be caught, so
    # only an unnamed one leaves nothing.
    SIGNALS = [(sig, ("unnamed", "named")) for sig in (
        signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGPIPE, signal.SIGALRM,
        signal.SIGUSR1, signal.SIGUSR2, signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF, signal.SIGABRT,
        signal.SIGRTMIN)] + [(signal.SIGKILL, ("unnamed",))]

    def test_a_signal_during_the_conversion_leaves_the_directory_as_it_was(self):
        self.require_unnamed_files()
        out = self.path("out.txt")
        for sig, ways in self.SIGNALS:
            for way in ways:
                for existing in (False, True):
                    with self.subTest(sig=sig.name, way=way, existing=existing):
                        if existing:
                            open(out, "wb").write(b"precious")
                        elif os.path.exists(out):
                            os.unlink(out)
                        before = sorted(os.listdir(self.d))
                        p = self.start(way, ["-o", out])
                        p.stdin.write(SAMPLE_JIS)  # mid-run: the pipe stays open
                        p.stdin.flush()
                        self.temporary_of(p, way, before)
                        p.send_signal(sig)
                        p.wait()
                        p.stdin.close()
                        p.stderr.close()
                        self.assertEqual(p.returncode, -sig)
                        self.assertEqual(sorted(os.listdir(self.d)), before)
                        if existing:
                            self.assertEqual(open(out, "rb").read(), b"precious")

    def test_a_write_past_the_file_size_limit_fails_and_leaves_the_output(self):
        self.require_unnamed_files()
        out = self.path("out.txt")
        limit = 100 * 1024
        data = SAMPLE_JIS * (3 * limit // len(SAMPLE_JIS))
        for way in self.WAYS:
            for existing in (False, True):
                with self.subTest(way=way, existing=existing):
                    if existing:
                        open(out, "wb").write(b"precious")
                    elif os.path.exists(out):
                        os.unlink(out)
                    before = sorted(os.listdir(self.d))
                    p = self.start(way, ["-o", out],
                                   preexec=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
                    _, err = p.communicate(data)
                    self.assertEqual(p.returncode, 1, err)
                    unchanged = " was left unchanged" if existing else \
                        " was left unchanged: it did not exist and was not created"
                    self.assertEqual(err.decode(), "jisconv: cannot write %s: File too large\njisconv: %s%s\n"
                                     % (out, out, unchanged))
                    self.assertEqual(sorted(os.listdir(self.d)), before)
                    if existing:
                        self.assertEqual(open(out, "rb").read(), b"precious")

    def test_unnamed_and_named_temporary_files_both_replace_the_output(self):
        # As input and output at once, as a new file, and keeping a mode.
        for way in self.WAYS:
            with self.subTest(way=way):
                f = self.path("mail.jis")
                open(f, "wb").write(SAMPLE_JIS)
                os.chmod(f, 0o640)
                p = self.start(way, ["-o", f, f])
                self.assertEqual(p.communicate(b""), (None, b""))
                self.assertEqual(p.returncode, 0)
                self.assertEqual(open(f, "rb").read(), SAMPLE_UTF8)
                self.assertEqual(os.stat(f).st_mode & 0o7777, 0o640)
                self.assert_only("mail.jis")
                os.unlink(f)


def glibc_iconv(data, target, *files):
    """glibc's iconv(1) reading ISO-2022-JP-3: the oracle for the output forms."""
    return subprocess.run(["iconv", "-f", "ISO-2022-JP-3", "-t", target] + list(files), input=data,
                          stdout=subprocess.PIPE, check=True).stdout


ALL_TARGETS = ("UTF-8", "UTF-16", "UTF-16LE", "UTF-16BE", "UTF-32", "UTF-32LE", "UTF-32BE")


class Targets(unittest.TestCase):
    def test_every_target_matches_glibc_iconv_byte_for_byte(self):
        # Text both decoders read alike: composed and supplementary characters,
        # every designation, prose in plane 1.
        data = SAMPLE_JIS + PROSE.encode("iso2022_jp_2004")
        for target in ALL_TARGETS:
            expected = glibc_iconv(data, target)
            for size in (None, 1, 7):
                extra = [] if size is None else ["--chunk-size=%d" % size]
                with self.subTest(target=target, size=size):
                    self.assertEqual(jisconv(["-t", target] + extra, data), (0, expected, ""))

    def test_marked_targets_write_one_mark_for_several_files_and_none_for_empty_input(self):
        with tempfile.TemporaryDirectory() as d:
            f1, f2, empty = (os.path.join(d, n) for n in ("one", "two", "empty"))
            open(f1, "wb").write(b"\x1b$B0!\x1b(B\n")
            open(f2, "wb").write(b"\x1b$(P!!\x1b(BA")
            open(empty, "wb").write(b"")
            # glibc's iconv(1) starts every file with a mark; here the output is one
            # text, as if the files had been one (both end in ASCII).
            joined = open(f1, "rb").read() + open(f2, "rb").read()
            for target in ("UTF-32", "utf32", "UTF-16"):
                with self.subTest(target=target):
                    self.assertEqual(jisconv(["-t", target, f1, f2])[1], glibc_iconv(joined, target.upper()))
                    self.assertEqual(jisconv(["-t", target, empty]), (0, b"", ""))
                    self.assertEqual(glibc_iconv(b"", target, empty), b"")

    def test_names_of_the_new_targets(self):
        for name, codec in (("utf-32be", "utf-32-be"), ("UTF32LE", "utf-32-le"), ("Utf16be", "utf-16-be")):
            with self.subTest(name=name):
                self.assertEqual(jisconv(["-t", name], b"\x1b$(P!!")[1], "\U00020089".encode(codec))


MANUAL = os.path.join(SOURCE, "host", "jisconv.1")


def macro_arguments(line):
    """The arguments of a request line as groff splits them: at spaces, a quoted one whole."""
    return [m.group(1) if m.group(1) is not None else m.group(2)
            for m in re.finditer(r'"((?:[^"]|"")*)"|(\S+)', line)]


def troff_plain(text):
    """Text without font changes and with the escapes the page uses as their characters."""
    chars = {"\\-": "-", "\\e": "\\", "\\(lq": '"', "\\(rq": '"', "\\(aq": "'"}
    return re.sub(r"\\f[BIRP]|\\\(..|\\.", lambda m: chars.get(m.group(0), ""), text)


def render_manual():
    """The page as text, each paragraph on one line (no breaks, so no hyphenation)."""
    groff = shutil.which("groff")
    if groff is None:
        raise AssertionError("groff is missing: install groff (scripts/deps.sh)")
    p = subprocess.run([groff, "-man", "-Tutf8", "-rLL=2000n", "-P-cbou", MANUAL], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=dict(os.environ, LANG="C.UTF-8"))
    if p.returncode != 0 or p.stderr:
        raise AssertionError("groff failed on the page: %s" % p.stderr.decode())
    text = p.stdout.decode("utf-8")
    for dash in "\u2010\u2011\u2212":
        text = text.replace(dash, "-")
    return re.sub(r"[ \t]+", " ", text)


class Manual(unittest.TestCase):
    def test_manual_page_formats_without_warnings(self):
        man = shutil.which("man")
        if man is None:
            self.fail("man is missing: install man-db and groff (scripts/deps.sh)")
        p = subprocess.run([man, "--warnings", "-l", MANUAL], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, env=dict(os.environ, MANPAGER="cat", LANG="C.UTF-8"))
        self.assertEqual((p.returncode, p.stderr.decode()), (0, ""))

    def test_manual_page_names_every_long_option_of_the_help_and_the_exit_statuses(self):
        source = open(MANUAL, encoding="utf-8").read()
        text = re.sub(r"\\f[BIRP]", "", source).replace("\\-", "-")
        help_text = jisconv(["--help"])[1].decode()
        options = set(re.findall(r"(?<![A-Za-z-])--[a-z][a-z-]*", help_text))
        self.assertIn("--nonident", options)
        missing = sorted(o for o in options if not re.search(re.escape(o) + r"(?![a-z-])", text))
        self.assertEqual(missing, [])
        for choice in re.findall(r"--[a-z-]+=([a-z|]+\|[a-z]+)", help_text):
            self.assertIn(choice, text)
        exit_status = text[text.index(".SH EXIT STATUS"):]
        for status in ("0", "1", "2"):
            self.assertRegex(exit_status, r"\.B %s\n" % status)

    def test_alternating_font_lines_do_not_glue_the_words_of_a_sentence(self):
        # .BR a b joins a and b on purpose (a name and its punctuation); a line
        # with more arguments that joins words, or punctuation and a word, is a
        # sentence written as arguments, rendered without its spaces.
        glued = []
        for number, line in enumerate(open(MANUAL, encoding="utf-8").read().splitlines(), 1):
            m = re.match(r"\.(BR|RB|IR|RI|BI|IB) (.*)", line)
            if not m:
                continue
            args = [troff_plain(a) for a in macro_arguments(m.group(2))]
            if len(args) < 3:
                continue
            for left, right in zip(args, args[1:]):
                if re.search(r"[\w,.;:!?)]$", left) and re.match(r"\w", right):
                    glued.append("line %d: %s" % (number, line))
                    break
        self.assertEqual(glued, [])

    def test_rendered_page_has_no_words_run_together(self):
        # A word of the rendering that is not in the source but is made of
        # several of its words lost the spaces between them.
        vocabulary = set(re.findall(r"[A-Za-z]+", troff_plain(open(MANUAL, encoding="utf-8").read())))

        def pieces(token):
            # The most source words of two letters or more that make up token, or None.
            best = [0] + [None] * len(token)
            for end in range(2, len(token) + 1):
                for start in range(end - 1):
                    if best[start] is not None and token[start:end] in vocabulary:
                        best[end] = max(best[end] or 0, best[start] + 1)
            return best[-1]

        text = render_manual()
        run_together = sorted(t for t in set(re.findall(r"[A-Za-z]+", text))
                              if t not in vocabulary and (pieces(t) or 0) >= 2)
        self.assertEqual(run_together, [])
        for phrase in ("not counted with --restore-hex), the illegal sequences dropped, replaced",
                       "take and what it does, one a line", "(fail, the default), is dropped (discard),",
                       "may not contain / or .."):
            self.assertIn(phrase, text)


def single_call(args, data):
    """jisconv with one chunk for all of data: one module call, then the end-of-input call."""
    assert len(data) < 1 << 20
    return jisconv(args + ["--chunk-size=%d" % (1 << 20)], data)


def encoder_trouble():
    """Unicode text with every kind of trouble for the encoders, as a str with
    lone surrogates (written with surrogatepass) and the places for raw bytes."""
    trouble = ("A\uac00B"             # Hangul: no counterpart
               "\u304b\u309a\u304b"   # composed, then a base that waits for a mark
               "\u3099"               # decomposed NFC が: one position
               "\u02e9\u02e5\u02e9"   # composed pair, then U+02E9 alone
               "\x1b$B"               # ESC is non-identical
               "IL--41NI--E3IL--4aIIL--7F"  # notations, one malformed
               "\U0001f600\u4e9c\n"   # supplementary without a counterpart
               "\U00020089\u309a"     # plane 2, a mark that joins nothing
               "\ufffd\r\n")
    return [t for t in (SAMPLE_UTF8.decode("utf-8"), "x", trouble, "xx", trouble, "\u4e9c", trouble)]


def as_utf8(parts, bad=b"\xff"):
    """The parts in UTF-8 with an ill-formed sequence between them."""
    return bad.join(p.encode("utf-8") for p in parts)


def as_utf16(parts, codec, bad):
    return bad.join(p.encode(codec, "surrogatepass") for p in parts)


# (name for -f, input) with ill-formed pieces of every kind
def encoder_inputs():
    parts = encoder_trouble()
    return [("UTF-8", as_utf8(parts)),
            ("UTF-8", as_utf8(parts, b"\xe6\x41\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\x80")),
            ("UTF-8", b"\xef\xbb\xbf" + as_utf8(parts, b"\xe3\x81")),
            ("UTF-16LE", as_utf16(parts, "utf-16-le", b"\x00\xd8A\x00\x00\xdc")),
            ("UTF-16BE", as_utf16(parts, "utf-16-be", b"\xd8\x00\x00A\xdc\x00")),
            ("UTF-16", b"\xff\xfe" + as_utf16(parts, "utf-16-le", b"\x00\xdc")),
            ("UTF-16", as_utf16(parts, "utf-16-be", b"\xdb\xff")),
            # Each sequence is judged illegal only by the next one's lead (or high surrogate).
            ("UTF-8", b"\xe5\x8f" * 40 + b"A" + b"\xf0\x90\x80" * 9 + "\u4e9c".encode()),
            ("UTF-16LE", b"\x00\xd8" * 40 + b"A\x00" + b"\x00\xd8" * 9 + b"A\x00")]


class Encoding(unittest.TestCase):
    """UTF-8 and UTF-16 to ISO-2022-JP-2004 through the encoder modules."""

    def test_sample_and_real_text_encode_as_python_does_and_decode_back(self):
        for text in (SAMPLE_UTF8.decode("utf-8"), oracle_corpus()):
            expected = text.encode("iso2022_jp_2004")
            for source in ("UTF-8", "UTF-16", "UTF-16LE", "UTF-16BE"):
                for size in (None, 5):
                    extra = [] if size is None else ["--chunk-size=%d" % size]
                    with self.subTest(source=source, size=size, length=len(text)):
                        rc, out, err = jisconv(["-f", source, "--stats"] + extra, text.encode(CODECS[source]))
                        self.assertEqual(rc, 0, err)
                        self.assertEqual(stats_of(err)["non-identical conversions"], 0)
                        if out != expected:
                            first = next(i for i, (a, b) in enumerate(zip(out, expected)) if a != b)
                            self.fail("differs at byte %d: jisconv %r, Python %r"
                                      % (first, out[first - 8:first + 8], expected[first - 8:first + 8]))
                        rc, back, err = jisconv([], out)
                        self.assertEqual((rc, err), (0, ""))
                        self.assertEqual(back.decode("utf-8"), text)

    def test_utf16_forms_with_and_without_a_mark_in_the_input(self):
        text = "\u4e9cA\U00020089"
        expected = text.encode("iso2022_jp_2004")
        le, be = text.encode("utf-16-le"), text.encode("utf-16-be")
        cases = [("UTF-16LE", le), ("UTF-16LE", b"\xff\xfe" + le),  # its own mark is dropped
                 ("UTF-16BE", be), ("UTF-16BE", b"\xfe\xff" + be),
                 ("UTF-16", be), ("UTF-16", b"\xfe\xff" + be), ("UTF-16", b"\xff\xfe" + le),
                 # A mark further on is U+FEFF, which ISO-2022-JP-2004 lacks.
                 ("UTF-16LE", b"\xff\xfe\xff\xfe" + le), ("UTF-8", b"\xef\xbb\xbf" + text.encode())]
        for source, data in cases:
            for size in (None, 1, 3):
                extra = [] if size is None else ["--chunk-size=%d" % size]
                with self.subTest(source=source, data=data, size=size):
                    rc, out, err = jisconv(["-f", source, "--nonident=hex"] + extra, data)
                    self.assertEqual((rc, err), (0, ""))
                    self.assertEqual(out, (b"NI--FFNI--FE" if data.startswith(b"\xff\xfe\xff\xfe") else b"")
                                     + expected)
        # The other order's mark under -f UTF-16LE/BE is read in the order named: U+FFFE.
        for source, data in (("UTF-16LE", b"\xfe\xff" + be), ("UTF-16BE", b"\xff\xfe" + le)):
            with self.subTest(source=source, data=data):
                rc, out, err = jisconv(["-f", source], data)
                self.assertEqual((rc, out), (1, b""))
                self.assertEqual(err.splitlines(), [
                    "jisconv: (standard input): line 1, byte offset 0: character U+FFFE without a counterpart "
                    "in ISO-2022-JP-2004 (%s)" % " ".join("%02X" % b for b in data[:2]),
                    "jisconv: (standard input): the input begins with a byte-order mark of the other byte order; "
                    "-f UTF-16 follows the mark"])

    # (-f, text before the error, offending bytes, text after, line, message tail)
    ERRORS = [
        ("UTF-8", "ab\nc", b"\x80", "d", 2, "illegal input sequence 80 (a continuation byte without a lead byte)"),
        ("UTF-8", "ab\nc", b"\xe6\x41", "", 2, "illegal input sequence E6 41 (a character cut short)"),
        ("UTF-8", "\u4e9c", b"\xc0\xaf", "", 1, "illegal input sequence C0 (a byte that never occurs in UTF-8)"),
        ("UTF-8", "", b"\xe0\x80\x80", "", 1, "illegal input sequence E0 80 (an overlong form)"),
        ("UTF-8", "\n\n", b"\xed\xa0\x80", "", 3, "illegal input sequence ED A0 (a surrogate)"),
        ("UTF-8", "x", b"\xf4\x90\x80\x80", "", 1, "illegal input sequence F4 90 (a value past U+10FFFF)"),
        ("UTF-8", "x", b"\xff", "", 1, "illegal input sequence FF (a byte that never occurs in UTF-8)"),
        ("UTF-8", "\u4e9c\n", "\uac00".encode(), "", 2,
         "character U+AC00 without a counterpart in ISO-2022-JP-2004 (EA B0 80)"),
        ("UTF-8", "a", b"\x1b", "$B", 1, "character U+001B without a counterpart in ISO-2022-JP-2004 (1B)"),
        ("UTF-8", "a\n", b"\xe6\x97", None, 2, "input ends inside a character (E6 97)"),
        # Units with a 0A byte are no line ends in UTF-16; a waiting base goes out before the error.
        ("UTF-16LE", "\u4e0a\n\u4e0a\u304b", b"\x00\xd8A\x00", "", 2,
         "illegal input sequence 00 D8 41 00 (a high surrogate without a low surrogate)"),
        ("UTF-16LE", "\u4e0a\n\u4e0a\n", b"\x00\xdc", "", 3,
         "illegal input sequence 00 DC (a low surrogate without a high surrogate)"),
        ("UTF-16BE", "\u4e0a\u4e0a\n", b"\xdc\x00", "", 2,
         "illegal input sequence DC 00 (a low surrogate without a high surrogate)"),
        ("UTF-16BE", "\n", "\U0001f600".encode("utf-16-be"), "", 2,
         "character U+1F600 without a counterpart in ISO-2022-JP-2004 (D8 3D DE 00)"),
        ("UTF-16", "\u4e0a\n", b"\x00\xd8", None, 2, "input ends inside a character (00 D8)"),
        ("UTF-16BE", "\u4e9c", b"\x30", None, 1, "input ends inside a character (30)"),
    ]

    def test_errors_name_line_offset_bytes_and_reason_at_every_chunk_size(self):
        for source, before, bad, after, line, tail in self.ERRORS:
            codec = {"UTF-16": "utf-16-le"}.get(source, CODECS[source])
            head = (b"\xff\xfe" if source == "UTF-16" else b"") + before.encode(codec, "surrogatepass")
            data = head + bad + (after or "").encode(codec)
            # What came before the error is written, ending in ASCII; the waiting
            # base too when the error is no character.
            expected = before.encode("iso2022_jp_2004")
            for size in (None, 1, 2, 3, 7):
                extra = [] if size is None else ["--chunk-size=%d" % size]
                with self.subTest(source=source, data=data, size=size):
                    rc, out, err = jisconv(["-f", source] + extra, data)
                    self.assertEqual(rc, 1)
                    self.assertEqual(err, "jisconv: (standard input): line %d, byte offset %d: %s\n"
                                     % (line, len(head), tail))
                    self.assertEqual(out, expected)

    def test_line_of_an_error_behind_many_utf16_line_ends(self):
        for count in (31, 32, 33, 1000, 40000):
            for source, codec, bad in (("UTF-16LE", "utf-16-le", b"\x00\xdc"), ("UTF-16BE", "utf-16-be", b"\xdc\x00")):
                # U+4E0A holds a 0A byte in both orders.
                data = ("\u4e0a\n" * count).encode(codec) + bad
                with self.subTest(count=count, source=source):
                    rc, out, err = jisconv(["-f", source, "--chunk-size=1000", "--nonident=discard"], data)
                    self.assertEqual(rc, 1)
                    self.assertIn("line %d, byte offset %d: illegal" % (count + 1, len(data) - 2), err)

    # (arguments, input as UTF-8, expected output)
    OPTIONS = [
        ([], "a\u4e9c\n", b"a\x1b$B0!\x1b(B\n"),
        (["--nonident=replace"], "a\uac00b", b"a\x1b$B\x22\x2e\x1b(Bb"),         # the GETA MARK
        (["--nonident=discard"], "a\uac00b", b"ab"),
        (["--nonident=omit"], "a\uac00b", b"ab"),
        (["--nonident=hex"], "a\uac00\u4e9c", b"aNI--EANI--B0NI--80\x1b$B0!\x1b(B"),
        (["--nonident=hex"], "\u4e9c\x1b", b"\x1b$B0!\x1b(BNI--1B"),
        (["-c"], b"a\xff\xea\xb0\x80b", b"ab"),
        (["--illegal=discard"], b"a\xffb", b"ab"),
        (["--illegal=replace"], b"a\xffb", b"a\x1b$B\x22\x2e\x1b(Bb"),
        (["--illegal=hex"], b"\xe4\xba\x9c\xff", b"\x1b$B0!\x1b(BIL--FF"),
        (["--truncated=replace"], b"a\xe4\xba", b"a\x1b$B\x22\x2e\x1b(B"),
        # A restored byte goes out where it stands; after a restored ESC the encoder designates anew.
        (["--restore-hex=il"], "IL--80\u4e9cIL--1B", b"\x80\x1b$B0!\x1b\x1b(B"),
        (["--restore-hex=ni"], "NI--22NI--21IL--41", b"\x22\x21IL--41"),
        (["-f", "utf8", "-t", "iso2022jp2004"], "\u304b\u3099", b"\x1b$B$,\x1b(B"),  # NFC: が
    ]

    def test_each_option_maps_to_the_encoders_behaviour(self):
        for args, data, expected in self.OPTIONS:
            data = data.encode() if isinstance(data, str) else data
            with self.subTest(args=args, data=data):
                rc, out, err = jisconv(["-f", "UTF-8"] + args, data)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(out, expected)

    def test_each_file_ends_in_ascii_and_the_next_starts_afresh(self):
        with tempfile.TemporaryDirectory() as d:
            f1, f2, f3 = (os.path.join(d, n) for n in ("one", "two", "three"))
            open(f1, "wb").write("\u4e9c\u304b".encode())       # ends in JIS X 0208, a base waiting
            open(f2, "wb").write("\u309aA".encode())            # a mark: no base from the last file
            open(f3, "wb").write("\u4e9c".encode("utf-16-le"))
            rc, out, err = jisconv(["-f", "UTF-8", "--nonident=hex", "--stats", f1, f2])
            self.assertEqual(rc, 0, err)
            self.assertEqual(out, b"\x1b$B0!$+\x1b(BNI--E3NI--82NI--9AA")
            self.assertEqual(all_stats(err)["characters converted"], 2 + 3 * 6 + 1)
            rc, out, err = jisconv(["-f", "UTF-16LE", f3, f3])
            self.assertEqual(out, b"\x1b$B0!\x1b(B" * 2)

    def test_every_behaviour_gives_the_single_call_result_at_every_chunk_size(self):
        behaviours = [a for a, _ in Streaming.BEHAVIOURS] + [
            ["--restore-hex=both", "--illegal=hex", "--nonident=replace"],
            ["--restore-hex=il", "--illegal=replace", "--nonident=hex"]]
        for source, data in encoder_inputs():
            for args in behaviours:
                args = ["-f", source, "--stats"] + args
                ref_rc, ref, ref_err = single_call(args, data)
                self.assertEqual(ref_rc, 0, ref_err)
                for size in (1, 2, 3, 4, 5, 7, 11, 64, 257):
                    with self.subTest(source=source, args=args, size=size):
                        rc, out, err = jisconv(args + ["--chunk-size=%d" % size], data)
                        self.assertEqual(rc, 0, err)
                        self.assertEqual(out, ref)
                        self.assertEqual(all_stats(err), all_stats(ref_err))

    def test_truncated_end_is_replaced_only_at_the_end_of_the_input(self):
        text = "\u4e9c\U00020089\u304b" * 5
        for source, data in (("UTF-8", text.encode() + b"\xf0\xa0\x82"),
                             ("UTF-16LE", text.encode("utf-16-le") + b"\x40\xd8"),
                             ("UTF-16BE", text.encode("utf-16-be") + b"\xd8")):
            for size in range(1, 9):
                with self.subTest(source=source, size=size):
                    rc, out, err = jisconv(["-f", source, "--truncated=replace", "--stats",
                                            "--chunk-size=%d" % size], data)
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(out, (text + "\u3013").encode("iso2022_jp_2004"))
                    self.assertEqual(all_stats(err)["truncated sequences replaced"], 1)

    def test_hex_notation_round_trip_restores_the_bytes_at_every_chunk_size(self):
        # Encoder-made text with 8-bit bytes and an unassigned pair spliced in
        # between characters: hex notation out, restoration back, the same bytes.
        text = SAMPLE_UTF8.decode("utf-8")
        pieces = [p.encode("iso2022_jp_2004") for p in text.split("\n")]
        data = b"\x80\n".join(pieces[:4]) + b"\n\x1b$(P\x22\x21\x1b(B\xfe\n" + b"\n".join(pieces[4:])
        rc, notated, err = jisconv(["--illegal=hex", "--nonident=hex"], data)
        self.assertEqual((rc, err), (0, ""))
        self.assertIn(b"IL--80", notated)
        self.assertIn(b"NI--22NI--21", notated)
        for size in (None, 1, 2, 5, 17):
            extra = [] if size is None else ["--chunk-size=%d" % size]
            with self.subTest(size=size):
                rc, back, err = jisconv(["-f", "UTF-8", "--restore-hex=both"] + extra, notated)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(back, data)

    def test_output_file_is_replaced_only_after_a_whole_conversion(self):
        with tempfile.TemporaryDirectory() as d:
            f = os.path.join(d, "reply.txt")
            open(f, "wb").write("\u4e9c\n".encode())
            self.assertEqual(jisconv(["-f", "UTF-8", "-o", f, f]), (0, b"", ""))
            self.assertEqual(open(f, "rb").read(), b"\x1b$B0!\x1b(B\n")
            open(f, "wb").write("ok\uac00".encode())
            rc, out, err = jisconv(["-f", "UTF-8", "-o", f, f])
            self.assertEqual((rc, out), (1, b""))
            self.assertIn("%s was left unchanged" % f, err)
            self.assertEqual(open(f, "rb").read(), "ok\uac00".encode())
            self.assertEqual(sorted(os.listdir(d)), ["reply.txt"])


class Memory(unittest.TestCase):
    def peak_rss_kib(self, total):
        p = subprocess.Popen([JISCONV, "-t", "UTF-8"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        block = SAMPLE_JIS * (65536 // len(SAMPLE_JIS))
        sent = 0
        while sent < total:
            p.stdin.write(block)
            sent += len(block)
        p.stdin.close()
        err = p.stderr.read()
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual((p.returncode, err), (0, b""))
        return usage.ru_maxrss

    def test_memory_does_not_grow_with_the_input(self):
        small = self.peak_rss_kib(1 << 20)
        large = self.peak_rss_kib(48 << 20)
        self.assertLess(large - small, 4096, "peak RSS %d KiB for 1 MiB, %d KiB for 48 MiB" % (small, large))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: test_jisconv.py GROUP")
    group = sys.argv[1]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(globals()[group])
    if suite.countTestCases() == 0:
        sys.exit("no tests in group %s" % group)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
