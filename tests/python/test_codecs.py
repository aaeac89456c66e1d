# SPDX-License-Identifier: MIT
"""The qeb_iconv codecs: registration, CPython's codecs as oracles, the
dispositions, the error positions, incremental and stream use."""
import codecs
import io
import os
import random
import unittest

import qeb_iconv

SOURCE = os.environ["QEB_SOURCE_DIR"]
C2004 = "qeb_iso2022_jp_2004"

ESC_ASCII, ESC_0208, ESC_P1, ESC_P2 = b"\x1b(B", b"\x1b$B", b"\x1b$(Q", b"\x1b$(P"


def sample():
    with open(os.path.join(SOURCE, "samples", "sample.jis"), "rb") as f:
        jis = f.read()
    with open(os.path.join(SOURCE, "samples", "sample.utf8"), encoding="utf-8") as f:
        text = f.read()
    return jis, text


# Pairs after ESC $ ( Q where this decoder differs from Python's codec on purpose.
PLANE1_DIFFERENCES = {(2, 15), (2, 16), (2, 17), (2, 18), (2, 54), (2, 55)}


class Registration(unittest.TestCase):
    def test_spellings_reach_the_codec(self):
        jis, text = sample()
        for name in ("qeb_iso2022_jp_2004", "QEB-ISO2022-JP-2004", "qeb-iso2022_jp-2004",
                     "Qeb_Iso2022_Jp_2004", "qeb iso2022 jp 2004"):
            with self.subTest(name=name):
                self.assertEqual(codecs.lookup(name).name, C2004)
                self.assertEqual(jis.decode(name), text)

    def test_python_names_stay_pythons(self):
        self.assertEqual(codecs.lookup("iso2022_jp_2004").name, "iso2022_jp_2004")

    def test_modules_come_from_the_build_tree(self):
        build = os.environ["QEB_BINARY_DIR"]
        self.assertEqual(qeb_iconv.module_dir(), os.path.join(build, "modules"))


class Oracle(unittest.TestCase):
    """Python's own codec where both agree."""

    def test_sample_both_ways(self):
        jis, text = sample()
        self.assertEqual(jis.decode(C2004), text)
        self.assertEqual(text.encode(C2004).decode(C2004), text)
        # Python's encoder takes no base with a combining mark.
        plain = text.replace("\u309a", "")
        self.assertEqual(plain.encode(C2004), plain.encode("iso2022_jp_2004"))

    def plane_lines(self, escape):
        """Every pair of a plane, a row a line, and which of them Python decodes."""
        for row in range(1, 95):
            for cell in range(1, 95):
                pair = bytes([row + 0x20, cell + 0x20])
                data = escape + pair + ESC_ASCII
                try:
                    yield row, cell, data, data.decode("iso2022_jp_2004")
                except UnicodeDecodeError:
                    yield row, cell, data, None

    def test_every_pair_python_decodes_decodes_alike(self):
        for escape in (ESC_0208, ESC_P1, ESC_P2):
            mismatches = []
            agreed = 0
            for row, cell, data, expected in self.plane_lines(escape):
                if expected is None or (escape == ESC_P1 and (row, cell) in PLANE1_DIFFERENCES):
                    continue
                got = data.decode(C2004)
                agreed += 1
                if got != expected:
                    mismatches.append((row, cell, got, expected))
            with self.subTest(escape=escape):
                self.assertEqual(mismatches, [])
                self.assertGreater(agreed, 2000)

    def test_text_of_every_plane_encodes_as_python_does(self):
        for escape in (ESC_0208, ESC_P1, ESC_P2):
            chars = [t for r, c, d, t in self.plane_lines(escape)
                     if t is not None and (r, c) not in PLANE1_DIFFERENCES and len(t) == 1]
            # Real text: lines of characters between ASCII words.
            text = "".join(("word %s\n" % "".join(chars[i:i + 40])) for i in range(0, len(chars), 40))
            with self.subTest(escape=escape):
                expected = text.encode("iso2022_jp_2004")
                self.assertEqual(text.encode(C2004), expected)
                self.assertEqual(expected.decode(C2004), text)


# (input, errors, expected output) of one-shot decoding.
DECODE_CASES = [
    # illegal byte in ASCII
    (b"ab\xffc", "ignore", "abc"),
    (b"ab\xffc", "replace", "ab\ufffdc"),
    (b"ab\xffc", "qeb-hex", "abIL--FFc"),
    (b"ab\xffc", "backslashreplace", "ab\\xffc"),
    # a control byte inside a double-byte set is illegal, the rest read again
    (ESC_0208 + b"0!\n0!" + ESC_ASCII, "replace", "亜\ufffd亜"),
    (ESC_0208 + b"0!\n0!" + ESC_ASCII, "ignore", "亜亜"),
    # an unassigned position: its own unit, the whole pair
    (ESC_P2 + b"\x22\x22" + ESC_ASCII, "replace", "\ufffd"),
    (ESC_P2 + b"\x22\x22" + ESC_ASCII, "ignore", ""),
    # hex notation replays the escape sequence the unit followed
    (ESC_P2 + b"\x22\x22" + ESC_ASCII, "qeb-hex", "NI--1BNI--24NI--28NI--50NI--22NI--22"),
    (ESC_P2 + b"\x21\x21\x22\x22" + ESC_ASCII, "qeb-hex", "\U00020089NI--22NI--22"),
    # input that ends inside a pair or an escape sequence
    (ESC_0208 + b"0", "replace", "\ufffd"),
    (ESC_0208 + b"0", "ignore", ""),
    (b"a\x1b$", "ignore", "a"),
    # restoration: notation back into the byte (here valid UTF-8 again)
    (b"xNI--E2NI--82NI--ACy", "qeb-hex-restore", "x\u20acy"),
    # a restored byte that is no UTF-8 stays one, as a surrogate escape
    (b"xIL--FFy", "qeb-hex-restore", "x\udcffy"),
]

# (input, errors, expected output) of one-shot encoding.
ENCODE_CASES = [
    ("a\u0e01b", "ignore", b"ab"),
    ("a\u0e01b", "replace", b"a\x1b$B\x22\x2e\x1b(Bb"),  # the GETA MARK
    ("a\u0e01b", "qeb-hex", b"aNI--E0NI--B8NI--81b"),
    ("a\u0e01b", "xmlcharrefreplace", b"a&#3585;b"),
    ("\u3042\u0e01\u3044", "backslashreplace", b"\x1b$B\x24\x22\x1b(B\\u0e01\x1b$B\x24\x24\x1b(B"),
    ("a\ud800b", "ignore", b"ab"),
    ("a\ud800b", "replace", b"a\x1b$B\x22\x2e\x1b(Bb"),
    ("a\udcffb", "surrogateescape", b"a\xffb"),
    ("xIL--FFy", "qeb-hex-restore", b"x\xffy"),
    # a base waits for its mark; か + U+309A is one position of plane 1
    ("\u304b\u309a", "strict", b"\x1b$(Q\x24\x77\x1b(B"),
]

# (input, start, end) of strict failures.
DECODE_FAILURES = [
    (b"ab\xffc", 2, 3),
    (ESC_0208 + b"0!\n", 5, 6),
    (ESC_P2 + b"\x22\x22" + ESC_ASCII, 4, 6),
    (ESC_0208 + b"0!0", 5, 6),
    (b"abc\x1b$(", 3, 6),
    (b"\x1b(J", 0, 1),
]
ENCODE_FAILURES = [
    ("ab\u0e01c", 2, 3),
    ("\u65e5\u672c\U0001F600", 2, 3),
    ("ab\ud800\udc00c", 2, 4),
    ("\u00e9t\u00e9\u0e01", 3, 4),
    # past the first slice a wide str is taken in, after supplementary characters
    ("\U0002000b" * 3000 + "x\u0e01", 3001, 3002),
    ("\u00e9" * 5000 + "\u00a5", 5000, 5001),
    ("\u00e9" * 5000 + "\u0e01", 5000, 5001),
]


class Dispositions(unittest.TestCase):
    def test_decode_cases(self):
        for data, errors, expected in DECODE_CASES:
            with self.subTest(data=data, errors=errors):
                self.assertEqual(data.decode(C2004, errors), expected)

    def test_encode_cases(self):
        for text, errors, expected in ENCODE_CASES:
            with self.subTest(text=text, errors=errors):
                self.assertEqual(text.encode(C2004, errors), expected)

    def test_decode_failures_name_the_unit(self):
        for data, start, end in DECODE_FAILURES:
            with self.subTest(data=data):
                with self.assertRaises(UnicodeDecodeError) as cm:
                    data.decode(C2004)
                e = cm.exception
                self.assertEqual((e.encoding, e.object, e.start, e.end), (C2004, data, start, end))

    def test_encode_failures_name_the_characters(self):
        for text, start, end in ENCODE_FAILURES:
            with self.subTest(text=text):
                with self.assertRaises(UnicodeEncodeError) as cm:
                    text.encode(C2004)
                e = cm.exception
                self.assertEqual((e.encoding, e.object, e.start, e.end), (C2004, text, start, end))

    def test_hex_round_trip_restores_the_input(self):
        data = b"ok \xfe\xff " + ESC_0208 + b"0!" + ESC_P2 + b"\x22\x22" + ESC_ASCII
        text = data.decode(C2004, "qeb-hex")
        self.assertEqual(text.encode(C2004, "qeb-hex-restore").decode(C2004, "qeb-hex"), text)
        text = "caf\u00e9 \u0e01\u0e02 \u3042"
        wire = text.encode(C2004, "qeb-hex")
        self.assertEqual(wire.decode(C2004, "qeb-hex-restore"), text)

    def test_notation_across_a_slice_of_a_long_str_is_restored(self):
        # A str that is not ASCII goes to the encoder in slices of UTF-8.
        for k in range(1015, 1026):
            text = "\u3042" * k + " IL--41 \u3042"
            with self.subTest(k=k):
                wire = text.encode(C2004, "qeb-hex-restore")
                self.assertEqual(wire.decode(C2004), "\u3042" * k + " A \u3042")

    def test_handler_position_is_honoured(self):
        seen = []

        def skip_two(exc):
            seen.append((exc.start, exc.end))
            return "<>", exc.start + 2

        codecs.register_error("test-skip-two", skip_two)
        self.assertEqual(b"a\xff\xffb\xffcd".decode(C2004, "test-skip-two"), "a<>b<>d")
        self.assertEqual(seen, [(1, 2), (4, 5)])

    def test_hex_handlers_serve_other_codecs(self):
        self.assertEqual(b"a\xff\xfeb".decode("utf-8", "qeb-hex"), "aIL--FFIL--FEb")
        self.assertEqual("a\u20acb".encode("ascii", "qeb-hex"), b"aNI--E2NI--82NI--ACb")
        with self.assertRaises(UnicodeDecodeError):
            b"a\xff".decode("utf-8", "qeb-hex-restore")

    def test_reentrant_handler_gets_a_descriptor_of_its_own(self):
        def nested(exc):
            return (ESC_0208 + b"0!" + ESC_ASCII).decode(C2004), exc.end

        codecs.register_error("test-nested", nested)
        data = ESC_0208 + b"0\"\n0#" + ESC_ASCII
        self.assertEqual(data.decode(C2004, "test-nested"), "唖亜娃")


TEXTS = [
    sample()[0],
    ESC_0208 + b"0!0\"" + ESC_P1 + b"\x24\x77\x2e\x22" + ESC_P2 + b"\x21\x21" + ESC_ASCII + b" end\n",
    b"plain ascii line\n" * 3,
    # notation to restore, in ASCII and among pairs
    b"xIL--41yNI--E2NI--82NI--ACz" + ESC_0208 + b"0!IL--FF0!" + ESC_ASCII + b"NI--E3NI--81NI--82",
]
BAD_TEXTS = [
    b"ab\xff" + ESC_0208 + b"0!\n0\"" + ESC_P2 + b"\x22\x22\x21" + ESC_ASCII + b"IL--41NI--4",
    b"\x1b$(Q\x24\x77\x1b(J\x1b$",
]
MODES = ["strict", "ignore", "replace", "qeb-hex", "qeb-hex-restore", "backslashreplace"]


def decode_in_pieces(data, cuts, errors):
    d = codecs.getincrementaldecoder(C2004)(errors)
    out, last = [], 0
    for c in list(cuts) + [len(data)]:
        out.append(d.decode(data[last:c]))
        last = c
    out.append(d.decode(b"", final=True))
    return "".join(out)


def encode_in_pieces(text, cuts, errors):
    e = codecs.getincrementalencoder(C2004)(errors)
    out, last = [], 0
    for c in list(cuts) + [len(text)]:
        out.append(e.encode(text[last:c]))
        last = c
    out.append(e.encode("", final=True))
    return b"".join(out)


def one_shot(f, *args):
    try:
        return f(*args)
    except UnicodeError as e:
        return type(e)


class Incremental(unittest.TestCase):
    def test_every_cut_decodes_as_one_shot(self):
        for data in TEXTS + BAD_TEXTS:
            for errors in MODES:
                expected = one_shot(data.decode, C2004, errors)
                if expected is UnicodeDecodeError:
                    continue
                with self.subTest(data=data[:20], errors=errors):
                    for cut in range(len(data) + 1):
                        self.assertEqual(decode_in_pieces(data, [cut], errors), expected, cut)
                    # and byte by byte
                    self.assertEqual(decode_in_pieces(data, range(1, len(data)), errors), expected)

    def test_random_chunkings_decode_as_one_shot(self):
        rng = random.Random(7)
        data = b"".join(TEXTS + BAD_TEXTS) * 3
        for errors in MODES[1:]:
            expected = one_shot(data.decode, C2004, errors)
            if expected is UnicodeDecodeError:
                continue
            for _ in range(30):
                cuts = sorted(rng.sample(range(1, len(data)), rng.randrange(1, 40)))
                with self.subTest(errors=errors, cuts=cuts):
                    self.assertEqual(decode_in_pieces(data, cuts, errors), expected)

    def test_random_fragments_decode_alike_whole_and_in_pieces(self):
        # Whole strings take the UTF-16 module into the str, pieces the UTF-8
        # one: both must give the same str, and fail alike.
        rng = random.Random(11)
        fragments = [ESC_ASCII, ESC_0208, ESC_P1, ESC_P2, b"\x1b$(O", b"\x1b(J", b"\x1b$", b"\x1b",
                     b"0!", b"$w", b"\x21\x21", b"\x22\x22", b".\"", b"a", b"\n", b"\xff", b"\x80",
                     b"IL--41", b"NI--E3", b"\x7f", b"\x2d\x21", b"\x7e\x7e"]
        for _ in range(300):
            data = b"".join(rng.choice(fragments) for _ in range(rng.randrange(1, 30)))
            cuts = sorted(rng.sample(range(1, len(data)), min(len(data) - 1, rng.randrange(0, 6))))
            for errors in MODES:
                whole = one_shot(data.decode, C2004, errors)
                with self.subTest(data=data, errors=errors):
                    self.assertEqual(one_shot(decode_in_pieces, data, cuts, errors), whole)

    def test_every_cut_encodes_as_one_shot(self):
        texts = [sample()[1], "\u304b\u309a\u304b\u3099x\u0e01\U00020b9f IL--1B$NI--E2NI--82NI--AC",
                 "a\ud800\udc00b" ]
        for text in texts:
            for errors in MODES:
                expected = one_shot(text.encode, C2004, errors)
                if expected is UnicodeEncodeError:
                    continue
                with self.subTest(text=text[:10], errors=errors):
                    for cut in range(len(text) + 1):
                        self.assertEqual(encode_in_pieces(text, [cut], errors), expected, cut)
                    self.assertEqual(encode_in_pieces(text, range(1, len(text)), errors), expected)

    def test_state_carries_to_a_new_decoder(self):
        data = BAD_TEXTS[0] + TEXTS[1]
        for errors in ("replace", "qeb-hex"):
            expected = data.decode(C2004, errors)
            for cut in range(len(data) + 1):
                a = codecs.getincrementaldecoder(C2004)(errors)
                first = a.decode(data[:cut])
                b = codecs.getincrementaldecoder(C2004)(errors)
                b.setstate(a.getstate())
                with self.subTest(errors=errors, cut=cut):
                    self.assertEqual(first + b.decode(data[cut:], final=True), expected)

    def test_initial_state_is_zero_and_reset_returns_to_it(self):
        d = codecs.getincrementaldecoder(C2004)()
        self.assertEqual(d.getstate(), (b"", 0))
        d.decode(ESC_0208 + b"0")
        self.assertNotEqual(d.getstate(), (b"", 0))
        d.reset()
        self.assertEqual(d.getstate(), (b"", 0))
        e = codecs.getincrementalencoder(C2004)()
        self.assertEqual(e.getstate(), 0)
        e.encode("\u304b")
        self.assertNotEqual(e.getstate(), 0)
        e.reset()
        self.assertEqual(e.getstate(), 0)

    def test_encoder_state_carries_to_a_new_encoder(self):
        text = "ab\u304b\u309a\u3042x\u304bIL--1B$"
        for errors in ("strict", "qeb-hex-restore"):
            expected = text.encode(C2004, errors)
            for cut in range(len(text) + 1):
                a = codecs.getincrementalencoder(C2004)(errors)
                first = a.encode(text[:cut])
                b = codecs.getincrementalencoder(C2004)(errors)
                b.setstate(a.getstate())
                with self.subTest(errors=errors, cut=cut):
                    self.assertEqual(first + b.encode(text[cut:], final=True), expected)

    def test_text_io_reads_and_writes_through_the_codec(self):
        jis, text = sample()
        raw = io.BytesIO(jis)
        self.assertEqual(io.TextIOWrapper(raw, encoding=C2004, newline="").read(), text)
        out = io.BytesIO()
        w = io.TextIOWrapper(out, encoding=C2004, newline="")
        w.write(text)
        w.flush()
        self.assertEqual(out.getvalue(), text.encode(C2004))


class Reinitialised(unittest.TestCase):
    # A second __init__ must take the new codec and errors value whole, not
    # keep the first one's descriptor and its behaviour word.
    def test_encoder_takes_the_new_codec_and_errors(self):
        from qeb_iconv import _qeb_iconv
        e = _qeb_iconv.Encoder(qeb_iconv._codec("qeb_iso2022_jp_2004"), "strict")
        e.__init__(qeb_iconv._codec("qeb_iso2022_jp"), "replace")
        self.assertEqual(e.encode("\u4ff1", True), b"\x1b$B\x22\x2e\x1b(B")


class Streams(unittest.TestCase):
    def test_reader_in_small_reads(self):
        jis, text = sample()
        for size in (1, 2, 3, 7, 64):
            r = codecs.getreader(C2004)(io.BytesIO(jis))
            parts = []
            while True:
                s = r.read(size)
                if not s:
                    break
                parts.append(s)
            with self.subTest(size=size):
                self.assertEqual("".join(parts), text)

    def test_reader_lines(self):
        jis, text = sample()
        r = codecs.getreader(C2004)(io.BytesIO(jis))
        self.assertEqual(r.readlines(), text.splitlines(keepends=True))

    def test_writer_ends_the_text_on_reset(self):
        _, text = sample()
        out = io.BytesIO()
        w = codecs.getwriter(C2004)(out)
        for line in text.splitlines(keepends=True):
            w.write(line)
        w.write("\u304b")
        w.reset()
        self.assertEqual(out.getvalue(), (text + "\u304b").encode(C2004))


if __name__ == "__main__":
    unittest.main()
