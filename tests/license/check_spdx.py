#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every source file the repository tracks opens with the project's SPDX line.

Test data taken from peers keeps its own licence (named in its folder), and
the fuzz seeds and samples are data, not source: those are not asked.
"""
import os
import subprocess
import sys

TAG = "SPDX-License-Identifier: MIT"
DATA = ("fuzz/corpus/", "tests/mail/peers/", "samples/")
SOURCE_EXT = {".cpp", ".h", ".c", ".map", ".py", ".sh", ".gp", ".cmake", ".1", ".in"}
SOURCE_NAMES = {"CMakeLists.txt", "rules", "qeb-iconv.postinst", "qeb-iconv.postrm", "run"}


def is_source(path):
    if path.startswith(DATA):
        return False
    base = os.path.basename(path)
    return base in SOURCE_NAMES or os.path.splitext(base)[1] in SOURCE_EXT


def main():
    root = sys.argv[1]
    listed = subprocess.run(["git", "-C", root, "ls-files"], capture_output=True, text=True)
    if listed.returncode != 0:
        sys.exit("cannot list the tracked files (is %s a git checkout?): %s" % (root, listed.stderr.strip()))
    missing = []
    for path in listed.stdout.split("\n"):
        if not path or not is_source(path):
            continue
        full = os.path.join(root, path)
        if os.path.islink(full) or not os.path.isfile(full):
            continue
        with open(full, "rb") as f:
            head = f.read(512).decode("utf-8", "replace").split("\n")[:3]
        if not any(TAG in line for line in head):
            missing.append(path)
    if missing:
        print("no SPDX line in the first three lines of:", *missing, sep="\n  ")
        sys.exit(1)


if __name__ == "__main__":
    main()
