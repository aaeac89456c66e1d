#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes samples/sample.jis (ISO-2022-JP-2004) and samples/sample.utf8 (the same text in UTF-8).

    python3 tools/make_sample.py            # from the repository root

The text below is encoded by hand: Python's iso2022_jp_2004 codec only supplies
the byte pair of each double-byte character, and this script chooses the
designations itself so that the file uses all five of them:

    ESC ( B     ASCII, also before every line end
    ESC $ B     JIS X 0208 characters
    ESC $ ( Q   other plane-1 characters of JIS X 0213:2004
    ESC $ ( O   every plane-1 character of the lines marked "2000"
    ESC $ ( P   plane-2 characters

It also checks that the text has composed characters (1-4-87..) and
supplementary characters (1-14-2, 2-1-1), that no character lies where
published forms of the JIS X 0213 mapping disagree, and that the file decodes
back to the text.
"""
import os
import sys

# (mode, line): "auto" picks ESC $ B / ESC $ ( Q / ESC $ ( P per character;
# "2000" writes every plane-1 character after ESC $ ( O.
TEXT = [
    ("auto", "ISO-2022-JP-2004 sample / 見本"),
    ("auto", ""),
    ("auto", "■鼻濁音の書き方"),
    ("auto", "共通語では、語中のガ行の子音を鼻に抜ける音で発音することがあり、これを鼻濁音という。"),
    ("2000", "辞書や国語の教科書では、鼻濁音を半濁点付きの仮名「か゚・き゚・く゚・け゚・こ゚」で"),
    ("2000", "書き分けることがある。カタカナでは「カ゚・キ゚・ク゚」と書く。"),
    ("auto", "これらの仮名は JIS X 0213 の第1面4区87点から91点にある。"),
    ("auto", ""),
    ("auto", "■人名と地名の漢字"),
    ("auto", "森鷗外の「鷗」や、𠀋（1面14区2点）、𠂉（2面1区1点）のような漢字は"),
    ("auto", "JIS X 0208 にはなく、JIS X 0213 で初めて符号化された。"),
    ("auto", "2004年の改正では「𠮟」「俱」「噓」「剝」など10字が第1面に加わった。"),
    ("auto", "子どもを𠮟る、うそを噓と書く、皮を剝く。"),
    ("auto", ""),
]

ESC_ASCII = b"\x1b(B"
ESC_JISX0208 = b"\x1b$B"
ESC_PLANE1_2000 = b"\x1b$(O"
ESC_PLANE1_2004 = b"\x1b$(Q"
ESC_PLANE2 = b"\x1b$(P"

# Positions (row, cell of plane 1) where published mappings differ.
DISPUTED = {(1, 29), (1, 32), (1, 33), (1, 34), (1, 61), (1, 81), (1, 82),
            (2, 15), (2, 16), (2, 17), (2, 18), (2, 44), (2, 54), (2, 55)}
# The ten plane-1 characters added in 2004, which ESC $ ( O does not cover.
ADDED_2004 = {(14, 1), (15, 94), (47, 52), (47, 94), (84, 7),
              (94, 90), (94, 91), (94, 92), (94, 93), (94, 94)}
COMBINING = "\u309a\u0300\u0301\u02e5\u02e9"


def fail(msg):
    sys.exit("make_sample.py: " + msg)


def pair_of(chars):
    """(plane, b1, b2) of one double-byte character, from Python's encoder."""
    enc = chars.encode("iso2022_jp_2004")
    for esc, plane in ((ESC_JISX0208, 1), (ESC_PLANE1_2004, 1), (ESC_PLANE2, 2)):
        if enc.startswith(esc) and enc.endswith(ESC_ASCII) and len(enc) == len(esc) + 2 + 3:
            b1, b2 = enc[len(esc)], enc[len(esc) + 1]
            return plane, b1, b2
    fail("%r does not encode as one double-byte character: %r" % (chars, enc))


def in_jisx0208(chars, b1, b2):
    try:
        return chars.encode("iso2022_jp") == ESC_JISX0208 + bytes([b1, b2]) + ESC_ASCII
    except UnicodeEncodeError:
        return False


def encode_line(mode, line, used):
    out = bytearray()
    current = ESC_ASCII

    def designate(esc):
        nonlocal current
        if esc != current:
            out.extend(esc)
            current = esc
            used.add(esc)

    i = 0
    while i < len(line):
        ch = line[i]
        if i + 1 < len(line) and line[i + 1] in COMBINING:
            ch = line[i:i + 2]
            used.add("composed")
        i += len(ch)
        if len(ch) == 1 and ord(ch) < 0x80:
            designate(ESC_ASCII)
            out.append(ord(ch))
            continue
        plane, b1, b2 = pair_of(ch)
        row, cell = b1 - 0x20, b2 - 0x20
        if plane == 1 and (row, cell) in DISPUTED:
            fail("%r lies at disputed position 1-%d-%d" % (ch, row, cell))
        if any(ord(c) > 0xFFFF for c in ch):
            used.add("supplementary")
        if plane == 2:
            designate(ESC_PLANE2)
        elif mode == "2000":
            if (row, cell) in ADDED_2004:
                fail("%r (1-%d-%d) is not in the 2000 edition" % (ch, row, cell))
            designate(ESC_PLANE1_2000)
        elif in_jisx0208(ch, b1, b2):
            designate(ESC_JISX0208)
        else:
            designate(ESC_PLANE1_2004)
        out.extend((b1, b2))
    designate(ESC_ASCII)
    out.append(0x0A)
    return bytes(out)


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    used = set()
    jis = b"".join(encode_line(mode, line, used) for mode, line in TEXT)
    text = "".join(line + "\n" for _, line in TEXT)

    needed = {ESC_ASCII, ESC_JISX0208, ESC_PLANE1_2000, ESC_PLANE1_2004, ESC_PLANE2,
              "composed", "supplementary"}
    if needed - used:
        fail("the text lacks %r" % sorted(map(repr, needed - used)))
    # Python knows no ESC $ ( O; it names the same plane-1 table as ESC $ ( Q.
    back = jis.replace(ESC_PLANE1_2000, ESC_PLANE1_2004).decode("iso2022_jp_2004")
    if back != text:
        fail("the encoded file does not decode back to the text")
    for ch in ("\u304b\u309a", "\U0002000b", "\U00020089"):
        if ch not in text:
            fail("the text lacks %r" % ch)

    with open(os.path.join(root, "samples", "sample.jis"), "wb") as f:
        f.write(jis)
    with open(os.path.join(root, "samples", "sample.utf8"), "wb") as f:
        f.write(text.encode("utf-8"))
    print("wrote samples/sample.jis (%d bytes) and samples/sample.utf8" % len(jis))


if __name__ == "__main__":
    main()
