#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Convert every file under a folder with jisconv, spread over a dask.distributed cluster.

    convert_on_dask.py [--scheduler ADDRESS | --workers N] [-f FROM] [-t TO]
                       [--jisconv PATH] [--files-per-task N] IN OUT [-- JISCONV_OPTION...]

IN and OUT are folders on a file system every worker sees at the same path.
Each regular file IN/REL becomes OUT/REL (folders made as needed), written by
`jisconv -o`, so OUT/REL appears only whole and a file that fails to convert
leaves it as it was. At the end every failed file is listed with jisconv's exit
status and messages; the exit status is 1 when any failed, 2 for a usage error.
Without --scheduler a LocalCluster of N worker processes runs on this machine.

Docs: docs/cluster.md. Needs Debian's python3-distributed (this interpreter,
/usr/bin/python3).
"""
import argparse
import os
import shutil
import subprocess
import sys
import uuid

PROG = "convert_on_dask"


def convert_batch(jisconv, options, in_root, pairs):
    """Runs on a worker: one jisconv per (relative input, output) pair.

    jisconv runs in IN with the relative name, so its messages name the file as
    the report does. Returns (relative name, exit status or None, messages).
    """
    results = []
    for rel, out in pairs:
        try:
            os.makedirs(os.path.dirname(out), exist_ok=True)
            p = subprocess.run([jisconv, *options, "-o", out, "--", rel], cwd=in_root,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
            results.append((rel, p.returncode, p.stdout.decode("utf-8", "replace")))
        except OSError as e:
            results.append((rel, None, "%s: cannot run %s: %s\n" % (PROG, jisconv, e)))
    return results


def list_files(in_root, out_root):
    """Relative names of the regular files under in_root, sorted; OUT is left out when it lies inside IN."""
    out_real = os.path.realpath(out_root)
    names = []
    for folder, subfolders, files in os.walk(in_root):
        subfolders[:] = sorted(d for d in subfolders
                               if os.path.realpath(os.path.join(folder, d)) != out_real)
        for f in files:
            path = os.path.join(folder, f)
            if os.path.isfile(path):
                names.append(os.path.relpath(path, in_root))
    names.sort()
    return names


def convert_tree(client, jisconv, options, in_root, out_root, files_per_task=None, names=None):
    """Converts every file under in_root into out_root on the client's cluster.

    Returns (number of files, failures as (relative name, exit status or None,
    messages), sorted by name). At most a few batches per worker thread are in
    flight, so the scheduler holds little however many files there are.
    Without files_per_task, batches grow up to 8 files only while every
    thread still gets at least 16 of them: a few large files then go one a task.
    """
    from distributed import as_completed

    in_root = os.path.abspath(in_root)
    out_root = os.path.abspath(out_root)
    if names is None:
        names = list_files(in_root, out_root)
    threads = sum(client.nthreads().values())
    if files_per_task is None:
        files_per_task = max(1, min(8, len(names) // (16 * threads)))
    batches = [[(rel, os.path.join(out_root, rel)) for rel in names[i:i + files_per_task]]
               for i in range(0, len(names), files_per_task)]
    window = max(8, 4 * threads)
    # Keys name tasks on the scheduler, for every client: two conversions at once must not share any.
    run = uuid.uuid4().hex
    batch_of = {}
    failures = []

    def submit(i):
        future = client.submit(convert_batch, jisconv, options, in_root, batches[i],
                               key="jisconv-%s-%d" % (run, i), pure=False)
        batch_of[future.key] = i
        return future

    def task_failed(future, error):
        reason = "%s: task failed: %r\n" % (PROG, error)
        failures.extend((rel, None, reason) for rel, _ in batches[batch_of[future.key]])

    pending = as_completed([submit(i) for i in range(min(window, len(batches)))])
    next_batch = pending.count()
    # Results are gathered here rather than by as_completed(with_results=True): a result
    # that fails to arrive there is dropped silently, and the loop would wait for ever.
    for done in pending.batches():
        finished = [f for f in done if f.status == "finished"]
        try:
            results = client.gather(finished)
        except Exception:
            results = []
            for future in finished:
                try:
                    results.append(future.result())
                except Exception as e:
                    task_failed(future, e)
                    results.append([])
        for result in results:
            failures.extend(r for r in result if r[1] != 0)
        for future in done:
            if future.status != "finished":
                # The task itself failed (a worker died too often, say): every file of it is unconverted.
                try:
                    error = future.exception()
                except Exception as e:  # cancelled
                    error = e
                task_failed(future, error)
        for _ in done:
            if next_batch < len(batches):
                pending.add(submit(next_batch))
                next_batch += 1
    failures.sort()
    return len(names), failures


def report(total, failures, stream):
    stream.write("%s: %d files, %d converted, %d failed\n"
                 % (PROG, total, total - len(failures), len(failures)))
    for rel, status, messages in failures:
        if status is None:
            how = "not run"
        elif status < 0:
            how = "killed by signal %d" % -status
        else:
            how = "exit status %d" % status
        stream.write("FAILED %s (%s)\n" % (rel, how))
        for line in messages.splitlines():
            stream.write("  %s\n" % line)


def local_cluster(workers):
    """Worker processes of one thread each: a task waits on its jisconv, the worker on nothing else."""
    import warnings
    from distributed import LocalCluster
    with warnings.catch_warnings():
        # Without a dashboard the scheduler still serves its health page, on 8787 when that is free.
        warnings.filterwarnings("ignore", message="Port 8787 is already in use")
        return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                            host="127.0.0.1", dashboard_address=None)


def default_jisconv():
    found = shutil.which("jisconv")
    if found:
        return found
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "host", "jisconv")
    return os.path.normpath(beside) if os.access(beside, os.X_OK) else None


def main(argv):
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[0])
    parser.add_argument("input", metavar="IN", help="folder of files to convert")
    parser.add_argument("output", metavar="OUT", help="folder for the converted files")
    parser.add_argument("-f", "--from-code", default="ISO-2022-JP-2004")
    parser.add_argument("-t", "--to-code", default=None,
                        help="default: jisconv's (UTF-8, or ISO-2022-JP-2004 from a Unicode form)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="e.g. tcp://head:8786")
    where.add_argument("--workers", type=int, default=None,
                       help="worker processes of a LocalCluster (default: the usable cores)")
    parser.add_argument("--jisconv", default=None,
                        help="the command, at a path every worker has (default: on PATH, else ../build/host/jisconv)")
    parser.add_argument("--files-per-task", type=int, default=None,
                        help="default: up to 8, while every worker thread gets at least 16 tasks")
    parser.add_argument("jisconv_options", nargs="*", metavar="-- JISCONV_OPTION",
                        help="passed to every jisconv, e.g. -- --illegal=replace")
    args = parser.parse_args(argv)

    if not os.path.isdir(args.input):
        parser.error("%s is not a folder" % args.input)
    if (args.files_per_task is not None and args.files_per_task < 1) or (args.workers is not None and args.workers < 1):
        parser.error("--files-per-task and --workers take a positive number")
    jisconv = args.jisconv or default_jisconv()
    if not jisconv:
        parser.error("jisconv is neither on PATH nor built beside this script; give --jisconv PATH")
    jisconv = os.path.abspath(jisconv) if os.sep in jisconv else jisconv
    options = ["-f", args.from_code] + (["-t", args.to_code] if args.to_code else []) + args.jisconv_options

    try:
        from distributed import Client
    except ImportError as e:
        sys.exit("%s: %s; install Debian's python3-distributed and run this with /usr/bin/python3" % (PROG, e))

    if args.scheduler:
        cluster = None
        client = Client(args.scheduler)
    else:
        workers = args.workers or len(os.sched_getaffinity(0))
        cluster = local_cluster(workers)
        client = Client(cluster)
    try:
        total, failures = convert_tree(client, jisconv, options, args.input, args.output,
                                       args.files_per_task)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    report(total, failures, sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
