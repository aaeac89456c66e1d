#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Throughput of a folder conversion with 1, 2, 4 and 8 workers: dask LocalCluster, xargs -P, GNU parallel.

    scripts/bench_cluster.py [--build build] [--rounds 5] [--workers 1,2,4,8]

Two file sets are written under BUILD/bench-cluster: many small files (the
sample, 801 bytes: the cost of a process per file) and fewer large ones (the
sample repeated to about 1 MiB: the conversion itself). Each engine converts
each set ISO-2022-JP-2004 to UTF-8 with N workers, round after round with the
order of engines and worker counts turned each round; the output folder is
removed between runs, outside the timing. The dask clusters are started before
and kept for all rounds, so their start is not timed; the xargs and parallel
figures run the command lines of docs/cluster.md as they stand there. Ratios
are to one worker of the same engine, from the median time of the rounds.
Needs Debian's python3-distributed and parallel (scripts/deps.sh).
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from convert_on_dask import convert_tree, local_cluster  # noqa: E402


def documented_block(name):
    with open(os.path.join(SOURCE, "docs", "cluster.md"), encoding="utf-8") as f:
        m = re.search(r"<!-- tested: %s -->\n```sh\n(.*?)```" % name, f.read(), re.S)
    return m.group(1)


def make_set(root, count, copies):
    sample = open(os.path.join(SOURCE, "samples", "sample.jis"), "rb").read()
    shutil.rmtree(root, ignore_errors=True)
    for i in range(count):
        path = os.path.join(root, "d%02d" % (i % 16), "f%05d.jis" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(sample * copies)
    return count * len(sample) * copies


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--small-files", type=int, default=1000)
    parser.add_argument("--large-files", type=int, default=128)
    args = parser.parse_args()
    counts = [int(n) for n in args.workers.split(",")]
    jisconv = os.path.join(os.path.abspath(args.build), "host", "jisconv")
    if not os.access(jisconv, os.X_OK):
        sys.exit("bench_cluster.py: %s is not built" % jisconv)
    for program in ("parallel", "xargs"):
        if not shutil.which(program):
            sys.exit("bench_cluster.py: %s is missing (scripts/deps.sh installs it)" % program)
    from distributed import Client

    work = os.path.join(os.path.abspath(args.build), "bench-cluster")
    os.makedirs(work, exist_ok=True)
    sets = {}
    for name, count, copies in (("small", args.small_files, 1), ("large", args.large_files, 1300)):
        sets[name] = (os.path.join(work, name), count, make_set(os.path.join(work, name), count, copies))
    out = os.path.join(work, "out")
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    if not os.path.lexists(os.path.join(bin_dir, "jisconv")):
        os.symlink(jisconv, os.path.join(bin_dir, "jisconv"))
    path = bin_dir + os.pathsep + os.environ["PATH"]

    clusters = {}
    for n in counts:
        cluster = local_cluster(n)
        clusters[n] = (cluster, Client(cluster))
    options = ["-f", "ISO-2022-JP-2004", "-t", "UTF-8"]

    def run(engine, n, root):
        shutil.rmtree(out, ignore_errors=True)
        shutil.rmtree(out + ".joblog", ignore_errors=True)
        start = time.perf_counter()
        if engine == "dask":
            total, failures = convert_tree(clusters[n][1], jisconv, options, root, out)
            ok = not failures
        else:
            env = dict(os.environ, PATH=path, HOME=work, jobs=str(n),
                       **{"in": root, "out": out, "from": "ISO-2022-JP-2004", "to": "UTF-8"})
            ok = subprocess.run(["bash", "-c", documented_block(engine)], env=env,
                                stdin=subprocess.DEVNULL).returncode == 0
        elapsed = time.perf_counter() - start
        if not ok:
            sys.exit("bench_cluster.py: %s with %d workers failed" % (engine, n))
        return elapsed

    engines = ["dask", "xargs", "parallel"]
    jobs = [(e, n, s) for s in sets for e in engines for n in counts]
    times = {job: [] for job in jobs}
    load_before = os.getloadavg()
    for r in range(args.rounds):
        turned = jobs[r % len(jobs):] + jobs[:r % len(jobs)]
        for job in turned:
            times[job].append(run(job[0], job[1], sets[job[2]][0]))
    load_after = os.getloadavg()
    for cluster, client in clusters.values():
        client.close()
        cluster.close()

    print("nproc %d; load average %.1f before, %.1f after; %d rounds, median"
          % (os.cpu_count(), load_before[0], load_after[0], args.rounds))
    for s, (root, count, size) in sets.items():
        print("\n%s: %d files, %.1f MB" % (s, count, size / 1e6))
        print("| engine | workers | files/s | MB/s | to 1 worker |")
        print("|---|---:|---:|---:|---:|")
        for e in engines:
            one = statistics.median(times[(e, counts[0], s)])
            for n in counts:
                t = statistics.median(times[(e, n, s)])
                print("| %s | %d | %.0f | %.0f | %.2f |" % (e, n, count / t, size / 1e6 / t, one / t))
    shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
