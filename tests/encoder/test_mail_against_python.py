#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Both mail encoders (UTF-8 and UTF-16 to ISO-2022-JP) against Python's iso2022_jp encoder.

- The whole JIS X 0208 repertoire as the codec sees it, shuffled into texts
  with ASCII and line ends (LF, CR LF, CR) at varied positions: the bytes are
  the codec's, nothing is counted.
- Real text: every line of the files (ISO-2022-JP-2004, decoded with our
  decoder) that the codec writes in ASCII and JIS X 0208 alone.
- Every character that JIS X 0213 has (Python's iso2022_jp_2004 writes it) and
  the codec does not write in JIS X 0208, and the two JIS X 0201 characters it
  writes after ESC ( J (yen sign, overline): each is non-identical here, the
  GETA mark and a count, so the bytes are the codec's for the text with the
  mark in its place.

ESC, SO and SI, which the codec passes as they are, are non-identical here and
left out. UTF-16 input goes little-endian with a mark and big-endian without.
Fails when a file or module is missing or when any text differs.

    test_mail_against_python.py MODULE_DIR FILE...
"""
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_against_python import Module  # noqa: E402

GETA_MARK = "\u3013"
NOT_CARRIED = {"\x1b", "\x0e", "\x0f"}
ASCII = [chr(c) for c in range(0x80) if chr(c) not in NOT_CARRIED]
LINE_ENDS = ["\n", "\r\n", "\r"]


def jisx0208_repertoire():
    chars = []
    for row in range(1, 95):
        for col in range(1, 95):
            try:
                chars.append((b"\x1b$B" + bytes([0x20 + row, 0x20 + col])).decode("iso2022_jp"))
            except UnicodeDecodeError:
                pass
    return chars


def only_jisx0213():
    """Characters the 2004 codec writes that the mail codec writes in no double-byte cell."""
    out = []
    for cp in list(range(0x80, 0xD800)) + list(range(0xE000, 0x30000)):
        ch = chr(cp)
        try:
            ch.encode("iso2022_jp_2004")
        except UnicodeEncodeError:
            continue
        try:
            if ch.encode("iso2022_jp").startswith(b"\x1b$B"):
                continue
        except UnicodeEncodeError:
            pass
        out.append(ch)
    return out


class Encoders:
    def __init__(self, moddir):
        self.utf8 = Module(os.path.join(moddir, "UTF-8_TO_ISO-2022-JP.so"))
        self.utf16 = Module(os.path.join(moddir, "UTF-16_TO_ISO-2022-JP.so"))
        self.failures = 0

    def check(self, text, want, count, what):
        ways = [("UTF-8", self.utf8, text.encode("utf-8")),
                ("UTF-16LE with a mark", self.utf16, b"\xff\xfe" + text.encode("utf-16-le")),
                ("UTF-16BE", self.utf16, text.encode("utf-16-be"))]
        for name, module, data in ways:
            try:
                got, n = module.convert(data)
            except RuntimeError as e:
                got, n = str(e).encode(), -1
            if got != want or n != count:
                self.failures += 1
                if self.failures <= 10:
                    print(f"{what}, from {name}: {text!r}\n  codec {want!r}\n  ours  {got!r} ({n} counted, "
                          f"{count} expected)")


def main():
    moddir, files = sys.argv[1], sys.argv[2:]
    for name in ("UTF-8_TO_ISO-2022-JP.so", "UTF-16_TO_ISO-2022-JP.so", "ISO-2022-JP-2004_TO_UTF-16.so"):
        if not os.path.exists(os.path.join(moddir, name)):
            print(f"{os.path.join(moddir, name)} is missing: build the modules first")
            return 1
    enc = Encoders(moddir)
    rng = random.Random(1468)

    chars = jisx0208_repertoire()
    if len(chars) != 6879:
        print(f"the codec's JIS X 0208 has {len(chars)} characters, expected 6879")
        return 1
    rng.shuffle(chars)
    texts = 0
    at = 0
    while at < len(chars):
        n = rng.randrange(1, 200)
        piece = chars[at:at + n]
        at += n
        text = []
        for ch in piece:
            k = rng.randrange(10)
            if k < 3:
                text.append("".join(rng.choice(ASCII) for _ in range(rng.randrange(1, 6))))
            elif k == 3:
                text.append(rng.choice(LINE_ENDS))
            text.append(ch)
        if rng.randrange(2):
            text.append(rng.choice(LINE_ENDS))
        text = "".join(text)
        enc.check(text, text.encode("iso2022_jp"), 0, "JIS X 0208 text")
        texts += 1

    decoder = Module(os.path.join(moddir, "ISO-2022-JP-2004_TO_UTF-16.so"))
    lines = 0
    for path in files:
        if not os.path.exists(path):
            print(f"{path} is missing (bench/make_corpus.py builds the corpus)")
            return 1
        with open(path, "rb") as f:
            raw, _ = decoder.convert(f.read())
        kept = []
        for line in raw[2:].decode("utf-16-le").splitlines(keepends=True):
            if NOT_CARRIED & set(line) or "\u00a5" in line or "\u203e" in line:
                continue
            try:
                line.encode("iso2022_jp")
            except UnicodeEncodeError:
                continue
            kept.append(line)
        lines += len(kept)
        for at in range(0, len(kept), 100):  # a hundred lines a text
            text = "".join(kept[at:at + 100])
            enc.check(text, text.encode("iso2022_jp"), 0, f"lines of {path}")
    if files and lines < 100:
        print(f"only {lines} lines of real text could be compared")
        return 1

    others = only_jisx0213() + ["\u00a5", "\u203e"]
    kanji = [c for c in chars if "\u4e00" <= c <= "\u9fff"]
    rng.shuffle(others)
    for at in range(0, len(others), 40):
        # Neighbours that no mark joins: kanji, digits and line ends.
        text = []
        for ch in others[at:at + 40]:
            text.append(rng.choice(kanji + list("0123456789") + LINE_ENDS))
            text.append(ch)
        text = "".join(text)
        enc.check(text, text.translate({ord(c): GETA_MARK for c in others}).encode("iso2022_jp"),
                  len(others[at:at + 40]), "non-identical characters")

    print(f"{texts} texts of the JIS X 0208 repertoire, {lines} lines of real text, "
          f"{len(others)} non-identical characters; {enc.failures} differences")
    return 1 if enc.failures else 0


if __name__ == "__main__":
    sys.exit(main())
