#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds the benchmark corpora (ISO-2022-JP-2004 text) into a directory.

  manpages-ja.jp   the Japanese manual pages of Debian's manpages-ja, decompressed
                   and re-encoded (mixed real text, about 11.7 MB)
  manpages-256k.jp the first 256 KiB of manpages-ja.jp (to the next ESC ( B): the
                   same text with input and output inside the caches
  ascii.jp         printable ASCII lines only, never a designation
  plane1-dense.jp  lines of kanji: JIS X 0208 after ESC $ B, one line in eight any
                   plane-1 position after ESC $ ( Q (composed and supplementary too)
  plane2.jp        lines of JIS X 0213 plane 2 after ESC $ ( P
  escape-heavy.jp  runs of one to four characters, each run behind its own
                   designation, every one of the five accepted sequences in use
  mail.jp          the pages' lines of at least 10 characters, at least half of them
                   non-ASCII, wrapped at 36 characters, each wrapped line encoded on
                   its own (so every line that leaves ASCII returns with ESC ( B
                   before its end), as mail bodies are written
  subjects.jp      20,000 subject lines: prefixes of 8 to 70 characters of those
                   lines, each encoded as a string of its own and kept when it is 20
                   to 200 bytes long; one string a line, the newline not part of it
  NAME.utf8, NAME.utf16
                   manpages-ja, plane1-dense, mail and ascii decoded by the C library's
                   ISO-2022-JP-3 (whose code points both its encoder and the module's
                   take; Python's codec gives two cells of plane 1 code points the C
                   library cannot encode), the encoders' input: UTF-8, and UTF-16LE
                   behind the mark FF FE

Every corpus uses only designations and positions that the C library's ISO-2022-JP-3
converter accepts too, so both converters decode all of it; --verify runs iconv(1)
over each file and fails if it stops early. Output is deterministic (fixed seeds).
Existing files are kept unless --force is given.
"""
import argparse
import gzip
import os
import random
import re
import subprocess
import sys

ESC_ASCII = b"\x1b(B"
ESC_JIS0208 = b"\x1b$B"
ESC_X0213_2000_P1 = b"\x1b$(O"
ESC_X0213_P1 = b"\x1b$(Q"
ESC_X0213_P2 = b"\x1b$(P"
ACCEPTED = {ESC_ASCII, ESC_JIS0208, ESC_X0213_2000_P1, ESC_X0213_P1, ESC_X0213_P2}

SYNTHETIC_SIZE = 8 << 20

# The corpora the encoders are measured on, in their Unicode forms.
UNICODE_FORMS = ("manpages-ja", "plane1-dense", "mail", "ascii")


def positions(designation, codec):
    """Byte pairs that Python's codec decodes under the designation (assigned positions)."""
    out = []
    for b1 in range(0x21, 0x7F):
        for b2 in range(0x21, 0x7F):
            try:
                (designation + bytes((b1, b2)) + ESC_ASCII).decode(codec)
            except UnicodeDecodeError:
                continue
            out.append(bytes((b1, b2)))
    return out


def check_structure(name, data):
    """Only the accepted designations, only 7-bit bytes, only whole in-range pairs."""
    if any(b >= 0x80 for b in data):
        sys.exit(f"{name}: byte above 0x7F")
    seen = set()
    pos, state = 0, 0
    while pos < len(data):
        c = data[pos]
        if c == 0x1B:
            m = re.compile(rb"\x1b(\(B|\$B|\$\([OPQ])").match(data, pos)
            if not m:
                sys.exit(f"{name}: unexpected escape sequence at {pos}: {data[pos:pos + 4]!r}")
            seen.add(m.group(0))
            state = 0 if m.group(0) == ESC_ASCII else 1
            pos = m.end()
        elif state == 0:
            pos += 1
        else:
            if pos + 1 >= len(data) or not (0x21 <= c <= 0x7E and 0x21 <= data[pos + 1] <= 0x7E):
                sys.exit(f"{name}: broken double-byte pair at {pos}")
            pos += 2
    if state != 0:
        sys.exit(f"{name}: does not end in the ASCII state")
    return seen


def verify_with_libc(path):
    r = subprocess.run(["iconv", "-f", "ISO-2022-JP-3", "-t", "UTF-16LE", path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if r.returncode != 0:
        sys.exit(f"{path}: the C library's ISO-2022-JP-3 rejects it: {r.stderr.decode().strip()}")


def manpages_text(root):
    """All pages, links followed (a page reachable under two names counts twice), sorted."""
    if not os.path.isdir(root):
        sys.exit(f"{root} is missing: install Debian's manpages-ja")
    parts = []
    for d, subdirs, files in os.walk(root):
        subdirs.sort()
        for f in sorted(files):
            p = os.path.join(d, f)
            if not os.path.exists(p):
                continue
            raw = gzip.open(p).read() if f.endswith(".gz") else open(p, "rb").read()
            try:
                parts.append(raw.decode("utf-8"))
            except UnicodeDecodeError:
                parts.append(raw.decode("euc_jp", "replace"))
    if not parts:
        sys.exit(f"{root} holds no manual pages")
    return "".join(parts)


def make_manpages(root):
    text = manpages_text(root)
    # Python's encoder designates JIS X 0208 with ESC $ B and the rest of plane 1 with
    # ESC $ ( Q, plane 2 with ESC $ ( P; check_structure confirms it did.
    # Characters outside JIS X 0213 become '?'.
    unencodable = sum(1 for ch in text if ord(ch) > 0x7F and not _encodable(ch))
    data = text.encode("iso2022_jp_2004", "replace")
    non_ascii = sum(1 for ch in text if ord(ch) > 0x7F)
    info = (f"{len(text)} characters, {100.0 * non_ascii / len(text):.1f}% non-ASCII, "
            f"{unencodable} replaced by '?'")
    return data, info


MAIL_WIDTH = 36
SUBJECT_COUNT = 20000


def mail_lines(root):
    """The pages' lines of at least 10 characters of which at least half are not ASCII."""
    return [line for line in manpages_text(root).split("\n")
            if len(line) >= 10 and 2 * sum(1 for ch in line if ord(ch) > 0x7F) >= len(line)]


def make_mail(lines):
    # Each wrapped line encoded alone ends in ASCII, as the encoder ends any string.
    out, count = [], 0
    for line in lines:
        for i in range(0, len(line), MAIL_WIDTH):
            out.append(line[i:i + MAIL_WIDTH].encode("iso2022_jp_2004", "replace") + b"\n")
            count += 1
    return b"".join(out), f"{len(lines)} lines wrapped into {count}"


def make_subjects(lines, rng):
    out, drawn = [], 0
    while len(out) < SUBJECT_COUNT:
        drawn += 1
        s = rng.choice(lines)[:rng.randint(8, 70)].encode("iso2022_jp_2004", "replace")
        if 20 <= len(s) <= 200:
            out.append(s + b"\n")
    data = b"".join(out)
    return data, (f"{SUBJECT_COUNT} strings of {len(data) / SUBJECT_COUNT - 1:.1f} bytes on average, "
                  f"{drawn} drawn")


def make_slice(path, size):
    data = open(path, "rb").read()
    end = data.index(ESC_ASCII, size) + len(ESC_ASCII)
    return data[:end], f"the first {end} bytes of {os.path.basename(path)}"


_enc_cache = {}


def _encodable(ch):
    r = _enc_cache.get(ch)
    if r is None:
        try:
            ch.encode("iso2022_jp_2004")
            r = True
        except UnicodeEncodeError:
            r = False
        _enc_cache[ch] = r
    return r


def lines_until(size, make_line):
    out, n = [], 0
    while n < size:
        line = make_line()
        out.append(line)
        n += len(line)
    return b"".join(out)


def make_ascii(rng):
    words = ("the of and to in is for on with as by that this from are be or it an at "
             "conversion character input output buffer descriptor escape sequence table "
             "plane byte unit state file system manual page option return value error "
             "ISO-2022-JP-2004 UTF-16 0x21 0x7E (see below) [-v] --help 2004/12/31 a=b;").split()

    def line():
        s, parts = 0, []
        width = rng.randint(20, 78)
        while s < width:
            w = rng.choice(words)
            parts.append(w)
            s += len(w) + 1
        return (" ".join(parts) + "\n").encode("ascii")
    return lines_until(SYNTHETIC_SIZE, line)


def make_plane1_dense(rng, jis0208_kanji, jis0208_kana, plane1_all):
    def line():
        n = rng.randint(30, 60)
        if rng.randrange(8) == 0:
            body = b"".join(rng.choice(plane1_all) for _ in range(n))
            return ESC_X0213_P1 + body + ESC_ASCII + b"\n"
        body = b"".join(rng.choice(jis0208_kana if rng.randrange(4) == 0 else jis0208_kanji)
                        for _ in range(n))
        return ESC_JIS0208 + body + ESC_ASCII + b"\n"
    return lines_until(SYNTHETIC_SIZE, line)


def make_plane2(rng, plane2_all):
    def line():
        body = b"".join(rng.choice(plane2_all) for _ in range(rng.randint(30, 60)))
        return ESC_X0213_P2 + body + ESC_ASCII + b"\n"
    return lines_until(SYNTHETIC_SIZE, line)


def make_escape_heavy(rng, jis0208_all, plane1_all, plane2_all):
    letters = b"abcdefghijklmnopqrstuvwxyz0123456789 .,"

    def run():
        k = rng.randrange(5)
        n = rng.randint(1, 4)
        if k == 0:
            return ESC_ASCII + bytes(rng.choice(letters) for _ in range(n))
        if k == 1:
            return ESC_JIS0208 + b"".join(rng.choice(jis0208_all) for _ in range(n))
        if k == 2:
            return ESC_X0213_2000_P1 + b"".join(rng.choice(jis0208_all) for _ in range(n))
        if k == 3:
            return ESC_X0213_P1 + b"".join(rng.choice(plane1_all) for _ in range(n))
        return ESC_X0213_P2 + b"".join(rng.choice(plane2_all) for _ in range(n))

    def line():
        return b"".join(run() for _ in range(rng.randint(4, 16))) + ESC_ASCII + b"\n"
    return lines_until(SYNTHETIC_SIZE, line)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True, help="directory for the corpora")
    ap.add_argument("--manpages", default="/usr/share/man/ja", help="root of the Japanese pages")
    ap.add_argument("--force", action="store_true", help="rebuild files that exist")
    ap.add_argument("--verify", action="store_true", help="also decode each file with iconv(1)")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)

    jis0208_all = positions(ESC_JIS0208, "iso2022_jp")
    jis0208_kanji = [p for p in jis0208_all if p[0] >= 0x30]
    jis0208_kana = [p for p in jis0208_all if p[0] in (0x24, 0x25)]
    plane1_all = positions(ESC_X0213_P1, "iso2022_jp_2004")
    plane2_all = positions(ESC_X0213_P2, "iso2022_jp_2004")
    for what, got, want in (("JIS X 0208", len(jis0208_all), 6879),
                            ("plane 1", len(plane1_all), 8797),
                            ("plane 2", len(plane2_all), 2436)):
        if got != want:
            sys.exit(f"Python's codec gives {got} assigned {what} positions, expected {want}")

    makers = {
        "manpages-ja.jp": lambda: make_manpages(args.manpages),
        "manpages-256k.jp": lambda: make_slice(os.path.join(args.out, "manpages-ja.jp"), 256 << 10),
        "ascii.jp": lambda: (make_ascii(random.Random(1)), "synthetic"),
        "plane1-dense.jp": lambda: (make_plane1_dense(random.Random(2), jis0208_kanji,
                                                      jis0208_kana, plane1_all), "synthetic"),
        "plane2.jp": lambda: (make_plane2(random.Random(3), plane2_all), "synthetic"),
        "escape-heavy.jp": lambda: (make_escape_heavy(random.Random(4), jis0208_all,
                                                      plane1_all, plane2_all), "synthetic"),
    }
    lines = []

    def mail_source():
        if not lines:
            lines.extend(mail_lines(args.manpages))
        return lines

    makers["mail.jp"] = lambda: make_mail(mail_source())
    makers["subjects.jp"] = lambda: make_subjects(mail_source(), random.Random(5))
    for name, make in makers.items():
        path = os.path.join(args.out, name)
        if os.path.exists(path) and not args.force:
            print(f"{name}: kept ({os.path.getsize(path)} bytes)")
            continue
        data, info = make()
        seen = check_structure(name, data)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        if args.verify:
            verify_with_libc(tmp)
        os.replace(tmp, path)
        escapes = sum(data.count(e) for e in ACCEPTED)
        print(f"{name}: {len(data)} bytes, {escapes} escape sequences "
              f"({', '.join(sorted(s.decode()[1:] for s in seen)) or 'none'}); {info}")

    for base in UNICODE_FORMS:
        src = os.path.join(args.out, base + ".jp")
        for ext, code in ((".utf8", "UTF-8"), (".utf16", "UTF-16LE")):
            path = os.path.join(args.out, base + ext)
            # Made again whenever its source is newer.
            if os.path.exists(path) and not args.force and os.path.getmtime(path) >= os.path.getmtime(src):
                continue
            r = subprocess.run(["iconv", "-f", "ISO-2022-JP-3", "-t", code, src], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
            if r.returncode != 0:
                sys.exit(f"{src}: iconv -t {code} fails: {r.stderr.decode().strip()}")
            data = (b"\xff\xfe" if ext == ".utf16" else b"") + r.stdout
            with open(path + ".tmp", "wb") as f:
                f.write(data)
            os.replace(path + ".tmp", path)
            print(f"{base}{ext}: {len(data)} bytes decoded from {base}.jp by iconv -t {code}")


if __name__ == "__main__":
    main()
