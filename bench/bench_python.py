#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The qeb_iconv codecs beside CPython's iso2022_jp_2004 in the same run.

  python3 bench/bench_python.py --build build --corpus build-bench/corpus

Each corpus (as bench/make_corpus.py builds it) is decoded with bytes.decode
and encoded back with str.encode by both codecs; "lines" is every line of
manpages-ja of 40 to 160 bytes, each converted as a string of its own. Figures
are MB/s of ISO-2022-JP-2004 bytes, the best of --rounds, and the ratio.
"""
import argparse
import os
import sys
import time

# (label, file, our codec, CPython's)
CORPORA = [
    ("manpages-ja", "manpages-ja.jp", "qeb_iso2022_jp_2004", "iso2022_jp_2004"),
    ("kanji-dense", "plane1-dense.jp", "qeb_iso2022_jp_2004", "iso2022_jp_2004"),
    ("ascii", "ascii.jp", "qeb_iso2022_jp_2004", "iso2022_jp_2004"),
    ("escape-heavy", "escape-heavy.jp", "qeb_iso2022_jp_2004", "iso2022_jp_2004"),
    ("mail, qeb_iso2022_jp", "mail.jp", "qeb_iso2022_jp", "iso2022_jp"),
]
OURS, PYTHON = "qeb_iso2022_jp_2004", "iso2022_jp_2004"


def best(fn, rounds):
    t = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - start)
    return t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--corpus", default="build-bench/corpus")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import qeb_iconv  # noqa: F401  (registers the codecs)

    rows = []
    for label, name, ours, python in CORPORA:
        path = os.path.join(args.corpus, name)
        if not os.path.exists(path):
            sys.exit(f"{path} is missing (bench/make_corpus.py --out {args.corpus} builds it)")
        with open(path, "rb") as f:
            data = f.read()
        # Both must take the whole corpus; where Python's codec refuses part,
        # the rows say so.
        errors = "strict"
        try:
            text = data.decode(python)
        except UnicodeDecodeError:
            errors = "replace"
            text = data.decode(python, errors)
        ours_text = data.decode(ours, errors)
        encodable = text
        try:
            text.encode(python)
            text.encode(ours)
        except UnicodeEncodeError:
            # The lines both encoders take.
            keep = []
            for line in text.splitlines(keepends=True):
                try:
                    line.encode(python)
                    line.encode(ours)
                    keep.append(line)
                except UnicodeEncodeError:
                    pass
            encodable = "".join(keep)
        n = len(data)
        dq = best(lambda: data.decode(ours, errors), args.rounds)
        dp = best(lambda: data.decode(python, errors), args.rounds)
        eq = best(lambda: encodable.encode(ours), args.rounds)
        ep = best(lambda: encodable.encode(python), args.rounds)
        same = "same str" if ours_text == text else "str differs"
        # Encoding rates are of the bytes written, decoding ones of the bytes read.
        n_enc = len(encodable.encode(python))
        rows.append((label + ("" if errors == "strict" else " (replace)"), n, dq, dp,
                     eq * n / max(n_enc, 1), ep * n / max(n_enc, 1), same))

    with open(os.path.join(args.corpus, "manpages-ja.jp"), "rb") as f:
        lines = [l for l in f.read().split(b"\n") if 40 <= len(l) <= 160]
    good = []
    for l in lines:
        try:
            l.decode(PYTHON).encode(PYTHON)
            good.append(l)
        except UnicodeError:
            pass
    strs = [l.decode(PYTHON) for l in good]
    n = sum(map(len, good))

    def dec(codec):
        def run():
            for l in good:
                l.decode(codec)
        return run

    def enc(codec):
        def run():
            for s in strs:
                s.encode(codec)
        return run

    rows.append((f"lines 40-160 B ({len(good)})", n, best(dec(OURS), args.rounds),
                 best(dec(PYTHON), args.rounds), best(enc(OURS), args.rounds),
                 best(enc(PYTHON), args.rounds), ""))

    print(f"{'corpus':28} {'MB':>6} | {'decode qeb':>10} {'CPython':>8} {'ratio':>6} | "
          f"{'encode qeb':>10} {'CPython':>8} {'ratio':>6}")
    for label, n, dq, dp, eq, ep, note in rows:
        mb = n / 1e6
        print(f"{label:28} {mb:6.2f} | {mb / dq:10.0f} {mb / dp:8.0f} {dp / dq:5.1f}x | "
              f"{mb / eq:10.0f} {mb / ep:8.0f} {ep / eq:5.1f}x  {note}")


if __name__ == "__main__":
    main()
