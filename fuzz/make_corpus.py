#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Run: python3 fuzz/make_corpus.py   (rewrites the seed files; the layouts are
described at the top of each fuzz_*.cpp)
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

ESC = b"\x1b"
P1, P2, P1O, X208, ASC = ESC + b"$(Q", ESC + b"$(P", ESC + b"$(O", ESC + b"$B", ESC + b"(B"

TEXTS = [
    b"A",
    b"Hello, world\r\n\x00\x7f\\~",
    X208 + b"$\"" + ASC + b"A",
    P1 + b"$w$x" + ASC + b"x",          # composed characters
    P1 + b".\"/T" + ASC,                 # supplementary characters in plane 1
    P2 + b"!!~v" + ASC,                  # supplementary characters in plane 2
    P2 + b"\"!" + P1 + b"$|",            # unassigned cells
    P1O + b".!" + X208 + b"!=\"/",
    b"A\x80B\x0e\x0f",                   # illegal in ASCII
    ESC + b"(J" + ESC + b"$(D" + ESC + b"&@" + ESC + b"$A",
    X208 + b"0\n0\x1b!",                 # illegal second bytes
    ESC + b"$(",                         # truncated escape sequence
    X208 + b"0",                         # truncated double-byte character
    b"IL--41NI--E3IL--4aIL--4",          # hex notation to restore
    ASC + b"\x80" + P2 + b"\"!",         # replay of the preceding escape sequence
    # long runs of plain characters, ended by something that needs a unit of its own
    b"A" + b"The quick brown fox " * 6 + b"\x80tail",
    b"A" + X208 + b"0!0\"0#" * 20 + b"$w" + b"0!" * 10 + ASC + b"abc" * 12,
    b"A" + P2 + b"!!" + b"!#" * 30 + b"\"!" + b"!#" * 5 + P1 + b"0!" * 9 + b"0",
    b"x" * 40 + b"IL--41" + b"y" * 20 + b"NI--4" + X208 + b"0!" * 20 + b"\n",
]

BEHAVIOURS = [0x0000, 0x0002, 0x0100, 0x0200, 0x0900, 0x1000, 0x1202, 0x4000, 0x2400, 0x0600, 0x5802]

SCHEDULES = [
    [],
    [(1, 0)],
    [(1, 2), (2, 5)],
    [(3, 0xF0), (0x81, 1)],   # one call's input at the head of the guarded area
    [(0, 0), (255, 13)],
    [(255, 33), (7, 17)],     # output ends in the middle of a run
    [(40, 0xF0), (9, 0x91)],
]


def write(target, items):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for old in os.listdir(d):
        os.remove(os.path.join(d, old))
    for i, data in enumerate(items):
        with open(os.path.join(d, "seed-%03d" % i), "wb") as f:
            f.write(data)


def stream_seeds():
    out = []
    for i, text in enumerate(TEXTS):
        for j in range(3 if i < 15 else 6):
            behaviour = BEHAVIOURS[(i + 4 * j) % len(BEHAVIOURS)]
            sched = SCHEDULES[(i + j) % len(SCHEDULES)]
            head = struct.pack("<HB", behaviour, len(sched))
            out.append(head + b"".join(bytes(p) for p in sched) + text)
    return out


def cuts_seeds():
    out = []
    words = BEHAVIOURS + [0x10000, 0x11200, 0x3600, 0x1802]
    for i, text in enumerate(TEXTS):
        for j in range(2):
            behaviour = words[(i + 5 * j) % len(words)]
            cuts = [((i + 3 * n) % 7, (j * 11 + n * 5) % 40) for n in range(1 + (i + j) % 6)]
            out.append(struct.pack("<I", behaviour)[:3] + bytes([len(cuts)])
                       + b"".join(bytes(c) for c in cuts) + text)
    return out


def iconvstr_seeds():
    out = []
    for i, text in enumerate(TEXTS + [b"AB\x00CD", b"\x00A"]):
        flags = [0, 1, 2, 3, 0x0200][i % 5]
        room = 0 if i % 3 else 0x8000 | 5
        out.append(struct.pack("<IH", flags, room) + text)
    return out


def convert(text, room=0xF0, op=0):
    return bytes([op, len(text), room]) + text


def control_seeds():
    return [
        struct.pack("<H", 0) + convert(X208 + b"0") + convert(b"!") + bytes([4]) + convert(b"A"),
        struct.pack("<H", 0) + convert(b"A\x80B") + bytes([6]) + struct.pack("<H", 0x0100) + convert(b""),
        struct.pack("<H", 0x0002) + bytes([5, 5]) + struct.pack("<i", 1) + convert(b"\x80" + P2 + b"\"!"),
        struct.pack("<H", 0x4802) + b"".join(bytes([5, r]) + struct.pack("<i", 7) for r in range(10)),
        struct.pack("<H", 0) + bytes([5, 0xFF]) + struct.pack("<i", -1) + bytes([12]) + convert(P1 + b"$w", 4),
        struct.pack("<H", 0x1000) + convert(P2 + b"\"!", 12) + convert(b"", 0xF1) + bytes([7]) + struct.pack("<H", 0x2400)
        + convert(b"IL--41"),
    ]


MAIL_TEXTS = [
    ESC + b"(J\\~" + ASC + b"\\~",                    # JIS X 0201 Roman
    ESC + b"(I1234" + ASC + b"A\x0e1\x0f2",            # JIS X 0201 katakana, and by SO/SI
    ESC + b"$@0!0\"" + ASC,                             # JIS C 6226
    X208 + b"$\"%!" + ASC + b"x",
    ESC + b"&@" + X208 + b"0!" + ASC,                   # JIS X 0208 1990
    ESC + b"$A0!" + ASC,                                # GB 2312
    ESC + b"$(A0!" + ESC + b"$(C0!" + ASC,              # GB 2312 and KS X 1001, four-byte forms
    ESC + b"$(D\"/0!" + ASC,                            # JIS X 0212
    ESC + b".A" + ESC + b"NA" + ESC + b".F" + ESC + b"Na" + b"b",  # G2 Latin-1 and Greek
    X208 + b"0!\r\n0\"\n" + ASC + b"x\r",               # line ends inside JIS X 0208
    P1 + b"$w.\"" + P2 + b"!!" + P1O + b".!" + ASC,       # the ISO-2022-JP-2004 sets
    X208 + b"0" + ESC + b"(Q\x80" + ESC + b"$(" + b"IL--41",  # truncated, rejected, illegal
]


def mail_seeds():
    out = []
    words = [0x0000, 0x10000, 0x0100, 0x0002, 0x0200, 0x1000, 0x2400, 0x0900, 0x4000, 0x11202, 0x3600, 0x0202]
    for i, text in enumerate(MAIL_TEXTS):
        cuts = [((i + 3 * n) % 7, (n * 5 + i) % 24) for n in range(1 + i % 5)]
        out.append(struct.pack("<I", words[i % len(words)])[:3] + bytes([len(cuts)])
                   + b"".join(bytes(c) for c in cuts) + text)
    return out


if __name__ == "__main__":
    write("mail", mail_seeds())
    write("stream", stream_seeds())
    write("iconvstr", iconvstr_seeds())
    write("control", control_seeds())
    write("cuts", cuts_seeds())
