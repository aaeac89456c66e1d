#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""jisconv and the iconv program with the bridge, end to end beside iconv(1): whole commands, paired rounds.

Each comparison runs command A and command B in turn, A B A B ..., after one
warm-up of each, with standard output sent to /dev/null, and reports the
median CPU time (user + system, from the finished process's own accounting)
and wall time of each, and the median of the per-pair ratios B/A: how many
times A's speed B's is. A pair of runs shares the machine's state of the
moment, so the ratio holds when the machine's speed drifts.

  scripts/bench_jisconv.py --build build-bench --corpus build-bench/corpus [--runs N]

The UTF-8 and UTF-16LE inputs for the way back are made from manpages-ja.jp by
jisconv itself (into a temporary directory).

The iconv program with the bridge runs with GCONV_PATH set to the build's
bridge, and so does the iconv program it is compared with: with GCONV_PATH set
the C library reads its configuration files instead of its cache, a few
milliseconds at every start that both sides then pay. Through a pipe, the
output is read by cat; the last row is the pipe alone, cat of the same output
through the same pipe, which bounds what any converter can reach there.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run_once(argv, env=None):
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        p = subprocess.Popen(argv, stdout=null, stderr=subprocess.PIPE, env=env)
        err = p.stderr.read()
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - start
        p.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s failed: %s" % (" ".join(argv), err.decode(errors="replace")))
    return usage.ru_utime + usage.ru_stime, wall


def compare(label, a, b, runs, env=None):
    run_once(a, env)
    run_once(b, env)
    rows = []
    for _ in range(runs):
        rows.append((run_once(a, env), run_once(b, env)))
    cpu_a = statistics.median(r[0][0] for r in rows)
    cpu_b = statistics.median(r[1][0] for r in rows)
    wall_a = statistics.median(r[0][1] for r in rows)
    wall_b = statistics.median(r[1][1] for r in rows)
    cpu_ratio = [r[1][0] / r[0][0] for r in rows if r[0][0] > 0]
    wall_ratio = [r[1][1] / r[0][1] for r in rows]
    print("%-58s %7.1f %7.1f %7.1f %7.1f %6.2fx (%.2f-%.2f) %6.2fx" % (
        label, cpu_a * 1e3, wall_a * 1e3, cpu_b * 1e3, wall_b * 1e3,
        statistics.median(cpu_ratio), min(cpu_ratio), max(cpu_ratio), statistics.median(wall_ratio)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--gconv", help="the bridge's folder (default: BUILD/gconv)")
    o = ap.parse_args()
    gconv = os.path.abspath(o.gconv or os.path.join(o.build, "gconv"))
    jisconv = os.path.join(o.build, "host", "jisconv")
    text = os.path.join(o.corpus, "manpages-ja.jp")
    for path in (jisconv, text):
        if not os.path.exists(path):
            sys.exit("bench_jisconv.py: %s is missing" % path)
    with tempfile.TemporaryDirectory() as d:
        utf8, utf16le = os.path.join(d, "text.utf8"), os.path.join(d, "text.utf16le")
        subprocess.run([jisconv, "-t", "UTF-8", "-o", utf8, text], check=True)
        subprocess.run([jisconv, "-t", "UTF-16LE", "-o", utf16le, text], check=True)
        print("jisconv end to end, %s (%d bytes); %d paired rounds; output to /dev/null" % (
            text, os.path.getsize(text), o.runs))
        print("%-58s %7s %7s %7s %7s %s" % ("A (jisconv) against B", "A cpu", "A wall", "B cpu", "B wall",
                                          "B/A cpu (range), wall; ms"))
        compare("-t UTF-8 vs iconv -f ISO-2022-JP-3 -t UTF-8",
                [jisconv, "-t", "UTF-8", text], ["iconv", "-f", "ISO-2022-JP-3", "-t", "UTF-8", text], o.runs)
        compare("-t UTF-16LE vs iconv -f ISO-2022-JP-3 -t UTF-16LE",
                [jisconv, "-t", "UTF-16LE", text], ["iconv", "-f", "ISO-2022-JP-3", "-t", "UTF-16LE", text], o.runs)
        compare("-t UTF-8 vs jisconv -t UTF-16 (>= 0.77x: within 1.3x)",
                [jisconv, "-t", "UTF-8", text], [jisconv, "-t", "UTF-16", text], o.runs)
        compare("-f UTF-8 vs iconv -f UTF-8 -t ISO-2022-JP-3",
                [jisconv, "-f", "UTF-8", utf8], ["iconv", "-f", "UTF-8", "-t", "ISO-2022-JP-3", utf8], o.runs)
        compare("-f UTF-16LE vs iconv -f UTF-16LE -t ISO-2022-JP-3",
                [jisconv, "-f", "UTF-16LE", utf16le], ["iconv", "-f", "UTF-16LE", "-t", "ISO-2022-JP-3", utf16le],
                o.runs)

        if not os.path.exists(os.path.join(gconv, "gconv-modules")):
            sys.exit("bench_jisconv.py: no bridge in %s" % gconv)
        env = dict(os.environ, GCONV_PATH=gconv)
        print("\nthe iconv program with the bridge (GCONV_PATH=%s for both commands)" % gconv)
        print("%-58s %7s %7s %7s %7s %s" % ("A (iconv -f ISO-2022-JP-2004) against B", "A cpu", "A wall", "B cpu",
                                          "B wall", "B/A cpu (range), wall; ms"))
        ours = ["iconv", "-f", "ISO-2022-JP-2004", "-t", "UTF-8", text]
        theirs = ["iconv", "-f", "ISO-2022-JP-3", "-t", "UTF-8", text]
        compare("-t UTF-8 vs -f ISO-2022-JP-3 (>= 6x), to /dev/null", ours, theirs, o.runs, env)
        compare("-t UTF-16LE vs -f ISO-2022-JP-3, to /dev/null", ours[:4] + ["UTF-16LE", text],
                theirs[:4] + ["UTF-16LE", text], o.runs, env)
        piped = lambda argv: ["sh", "-c", '"$@" | cat > /dev/null', "sh"] + argv
        compare("-t UTF-8 vs -f ISO-2022-JP-3, through a pipe", piped(ours), piped(theirs), o.runs, env)
        compare("the pipe alone: cat of the UTF-8 vs -f ISO-2022-JP-3", piped(["cat", utf8]), piped(theirs), o.runs,
                env)
        compare("-f UTF-8 -t ISO-2022-JP-2004 vs -t ISO-2022-JP-3, to /dev/null",
                ["iconv", "-f", "UTF-8", "-t", "ISO-2022-JP-2004", utf8],
                ["iconv", "-f", "UTF-8", "-t", "ISO-2022-JP-3", utf8], o.runs, env)


if __name__ == "__main__":
    main()
