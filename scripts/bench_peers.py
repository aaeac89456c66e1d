#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The four modules beside their peers on the same bytes: paired rounds, MB/s of input, and a table for the chart.

In one process, round after round (the order turning by one each round):
  module   the module's _icv_iconv over the whole input (reset, one call, the
           end call), loaded from the build with ctypes
  glibc    the C library's iconv(3) with ISO-2022-JP-3 on the other side, the
           same calls
  CPython  bytes.decode("iso2022_jp_2004") or str.encode("iso2022_jp_2004"):
           CPython's own str is its result or its source, so its figure is the
           same in the UTF-16 and the UTF-8 rows, and the encoder's input str is
           CPython's own reading of the corpus (for plane1-dense it gives two
           cells code points the C library cannot encode; the others are the same)
  copy     memcpy of the input into the output buffer: the ceiling, what a
           plain read-and-write of the same bytes costs here
Each is timed with time.perf_counter around the call; a ctypes call costs
microseconds against milliseconds of conversion. MB/s are from the median time
of the rounds; ratios are the median of the rounds' time ratios (the peer's
time over the module's), which holds while the machine's speed drifts.

nkf (Debian's nkf, `nkf -w FILE` and `nkf -j FILE`) has no library interface,
so it is an end-to-end peer: the whole command, output to /dev/null, in paired
runs with jisconv on the same file (`jisconv -t UTF-8 FILE`, `jisconv -f UTF-8
FILE`); wall times, process start and file reading included. nkf reads no
JIS X 0213: past JIS X 0208 its output differs from the others'.

  scripts/bench_peers.py --build build-bench --corpus build-bench/corpus [--rounds N] [--runs N] [--tsv FILE]
"""
import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import time

CORPORA = (("manpages-ja", "mixed"), ("plane1-dense", "kanji"), ("mail", "mail"), ("ascii", "ASCII"))
# direction, module file, glibc iconv_open(to, from), input suffix, nkf and jisconv arguments
DIRECTIONS = (
    ("to UTF-16", "ISO-2022-JP-2004_TO_UTF-16.so", ("UTF-16LE", "ISO-2022-JP-3"), ".jp", None, None),
    ("to UTF-8", "ISO-2022-JP-2004_TO_UTF-8.so", ("UTF-8", "ISO-2022-JP-3"), ".jp", ["-w"], ["-t", "UTF-8"]),
    ("from UTF-16", "UTF-16_TO_ISO-2022-JP-2004.so", ("ISO-2022-JP-3", "UTF-16"), ".utf16", None, None),
    ("from UTF-8", "UTF-8_TO_ISO-2022-JP-2004.so", ("ISO-2022-JP-3", "UTF-8"), ".utf8", ["-j"], ["-f", "UTF-8"]),
)
FAILED = ctypes.c_size_t(-1).value
CODEC = "iso2022_jp_2004"

libc = ctypes.CDLL("libc.so.6", use_errno=True)
libc.iconv_open.restype = ctypes.c_void_p
libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.iconv_close.argtypes = [ctypes.c_void_p]
libc.memcpy.restype = ctypes.c_void_p
libc.memcpy.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
ICONV_ARGS = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t),
              ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t)]
libc.iconv.restype = ctypes.c_size_t
libc.iconv.argtypes = ICONV_ARGS


class Native:
    """A module's or the C library's descriptor: the whole input in one call, then the end call."""

    def __init__(self, name, fn, cd, close):
        self.name, self.fn, self.cd, self.close = name, fn, cd, close

    def run(self, src, n, dst, room):
        fn, cd = self.fn, self.cd
        fn(cd, None, None, None, None)
        ip, il = ctypes.c_void_p(src), ctypes.c_size_t(n)
        op, ol = ctypes.c_void_p(dst), ctypes.c_size_t(room)
        if fn(cd, ctypes.byref(ip), ctypes.byref(il), ctypes.byref(op), ctypes.byref(ol)) == FAILED or il.value:
            sys.exit("bench_peers.py: %s stops at byte %d: %s" % (self.name, n - il.value,
                                                                  os.strerror(ctypes.get_errno())))
        if fn(cd, None, None, ctypes.byref(op), ctypes.byref(ol)) == FAILED:
            sys.exit("bench_peers.py: %s fails at the end" % self.name)
        return room - ol.value


def load_module(path):
    lib = ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_LOCAL)
    lib._icv_open_attr.restype = ctypes.c_void_p
    lib._icv_open_attr.argtypes = [ctypes.c_int32, ctypes.c_void_p]
    lib._icv_iconv.restype = ctypes.c_size_t
    lib._icv_iconv.argtypes = ICONV_ARGS
    lib._icv_close.argtypes = [ctypes.c_void_p]
    cd = lib._icv_open_attr(0, None)
    if not cd:
        sys.exit("bench_peers.py: %s does not open" % path)
    return Native(os.path.basename(path), lib._icv_iconv, cd, lambda: lib._icv_close(cd))


def open_libc(to, frm):
    cd = libc.iconv_open(to.encode(), frm.encode())
    if cd is None or cd == FAILED:
        sys.exit("bench_peers.py: iconv_open(%s, %s) fails: the C library lacks the converter" % (to, frm))
    return Native("iconv %s -> %s" % (frm, to), libc.iconv, cd, lambda: libc.iconv_close(cd))


def rounds(methods, count):
    """Each round runs every method once, the order turning by one; median times and median ratios to the first."""
    times = [[] for _ in methods]
    for r in range(count):
        for k in range(len(methods)):
            i = (k + r) % len(methods)
            t0 = time.perf_counter()
            methods[i]()
            times[i].append(time.perf_counter() - t0)
    med = [statistics.median(t) for t in times]
    ratio = [statistics.median(t[j] / times[0][j] for j in range(count)) for t in times]
    return med, ratio


def run_command(argv):
    with open(os.devnull, "wb") as null:
        t0 = time.perf_counter()
        p = subprocess.run(argv, stdout=null, stderr=subprocess.PIPE)
        wall = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit("bench_peers.py: %s failed: %s" % (" ".join(argv), p.stderr.decode(errors="replace")))
    return wall


def paired_commands(a, b, runs):
    """A B A B ... after one warm-up each: median walls and the median of the pairs' ratios B/A."""
    run_command(a)
    run_command(b)
    pairs = [(run_command(a), run_command(b)) for _ in range(runs)]
    return (statistics.median(p[0] for p in pairs), statistics.median(p[1] for p in pairs),
            statistics.median(p[1] / p[0] for p in pairs))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--rounds", type=int, default=15, help="paired rounds in the process (default 15)")
    ap.add_argument("--runs", type=int, default=7, help="paired runs of the whole commands (default 7)")
    ap.add_argument("--tsv", help="write the MB/s table for the chart here")
    ap.add_argument("--corpora", help="comma-separated subset of " + ",".join(c for c, _ in CORPORA))
    o = ap.parse_args()
    if o.rounds < 3 or o.runs < 1:
        sys.exit("bench_peers.py: at least 3 rounds and 1 run")
    modules = os.path.join(o.build, "modules")
    jisconv = os.path.join(o.build, "host", "jisconv")
    nkf = "nkf"
    if subprocess.run(["sh", "-c", "command -v nkf"], stdout=subprocess.DEVNULL).returncode != 0:
        sys.exit("bench_peers.py: nkf is missing (scripts/deps.sh installs Debian's nkf)")
    if not os.path.exists(jisconv):
        sys.exit("bench_peers.py: %s is missing" % jisconv)
    corpora = [c for c in CORPORA if not o.corpora or c[0] in o.corpora.split(",")]

    print("Modules beside glibc's ISO-2022-JP-3 and CPython's %s (in the process, %d rounds, perf_counter), "
          "nkf end to end beside jisconv (%d paired runs); MB/s of input; x = the peer's time / the module's" % (
              CODEC, o.rounds, o.runs))
    print("CPython %s; %s" % (sys.version.split()[0], subprocess.run(
        ["nkf", "--version"], capture_output=True, text=True).stdout.splitlines()[0].strip()))
    print()
    head = ("| %-11s | %-20s | %6s | %8s | %7s | %7s | %7s | %7s | %7s | %6s | %7s | %7s | %7s | %s" % (
        "direction", "corpus", "MB", "module", "glibc", "CPython", "copy", "/glibc", "/CPython", "of copy",
        "nkf e2e", "jisconv", "/nkf", "output"))
    print(head)
    print("|-------------|----------------------|-------:|---------:|--------:|--------:|--------:|--------:|--------:|"
          "-------:|--------:|--------:|--------:|---")
    table = []
    for direction, module_file, (to, frm), suffix, nkf_args, jisconv_args in DIRECTIONS:
        for name, label in corpora:
            path = os.path.join(o.corpus, name + suffix)
            if not os.path.exists(path):
                sys.exit("bench_peers.py: %s is missing (scripts/bench.sh --build-only makes it)" % path)
            data = open(path, "rb").read()
            n = len(data)
            src_ref = ctypes.c_char_p(data)  # points into data itself: every method reads the same bytes
            src = ctypes.cast(src_ref, ctypes.c_void_p).value
            room = 4 * n + 64
            out = ctypes.create_string_buffer(room)
            dst = ctypes.addressof(out)
            mod = load_module(os.path.join(modules, module_file))
            lib = open_libc(to, frm)
            decoding = suffix == ".jp"
            if decoding:
                cpython = lambda: data.decode(CODEC)
            else:
                text = open(os.path.join(o.corpus, name + ".jp"), "rb").read().decode(CODEC)
                cpython = lambda: text.encode(CODEC)

            # What each writes, once, before any timing.
            k = mod.run(src, n, dst, room)
            m_out = out.raw[:k]
            k = lib.run(src, n, dst, room)
            l_out = out.raw[:k]
            c_out = cpython()
            if decoding:
                m_text = m_out.decode("utf-16" if to.startswith("UTF-16") else "utf-8")
                notes = ["= glibc" if m_out[2 if to.startswith("UTF-16") else 0:] == l_out else "differs from glibc",
                         "= CPython" if m_text == c_out else "differs from CPython"]
            else:
                notes = ["= glibc" if m_out == l_out else "differs from glibc",
                         "= CPython" if m_out == c_out else "differs from CPython"]

            med, ratio = rounds([lambda: mod.run(src, n, dst, room), lambda: lib.run(src, n, dst, room), cpython,
                                 lambda: libc.memcpy(dst, src, n)], o.rounds)
            mod.close()
            lib.close()
            mb = n / 1e6
            rate = [mb / t for t in med]
            e2e = None
            if nkf_args:
                jt, nt, jr = paired_commands([jisconv] + jisconv_args + [path], [nkf] + nkf_args + [path], o.runs)
                e2e = (mb / nt, mb / jt, jr)
            row = (direction, label, mb, rate, ratio, e2e)
            table.append(row)
            print("| %-11s | %-20s | %6.2f | %8.0f | %7.0f | %7.0f | %7.0f | %6.2fx | %6.2fx | %5.0f%% | %7s | %7s | %7s | %s" % (
                direction, "%s (%s)" % (label, name) if label != name else name, mb, rate[0], rate[1], rate[2],
                rate[3], ratio[1], ratio[2], 100 * med[3] / med[0],
                "%.0f" % e2e[0] if e2e else "-", "%.0f" % e2e[1] if e2e else "-",
                "%.2fx" % e2e[2] if e2e else "-", ", ".join(notes)), flush=True)
    print("\n/glibc, /CPython: how many times the module's speed the peer's is (median of the rounds' ratios); "
          "of copy: the copy's time / the module's; nkf e2e, jisconv: whole commands; /nkf: nkf's wall / jisconv's")
    if o.tsv:
        # One block a direction, two blank lines apart (gnuplot's index); "-" where nkf has no such direction.
        with open(o.tsv, "w") as f:
            f.write("# MB/s of input: corpus module glibc CPython nkf copy\n")
            for i, (direction, _, _, _, _, _) in enumerate(DIRECTIONS):
                f.write("%s# %s\n" % ("\n\n" if i else "", direction))
                for d, label, mb, rate, ratio, e2e in table:
                    if d == direction:
                        f.write("%s\t%.1f\t%.1f\t%.1f\t%s\t%.1f\n" % (
                            label, rate[0], rate[1], rate[2], "%.1f" % e2e[0] if e2e else "-", rate[3]))


if __name__ == "__main__":
    main()
