# SPDX-License-Identifier: MIT
"""The file sets the cluster tests convert, made from the project's samples.

make_jis_set / make_utf8_set write files under a folder and return
(every relative name, the names meant to fail). Both hold nested folders, names
with spaces, quotes and non-ASCII letters, empty files, every prefix of the
sample at a line end, and files longer than jisconv's 64 KiB chunk.
"""
import os
import subprocess


def env(name):
    value = os.environ.get(name)
    if not value:
        raise SystemExit("%s: environment variable %s is not set" % (os.path.basename(__file__), name))
    return value


SOURCE = env("QEB_SOURCE_DIR")
JISCONV = env("JISCONV")
SAMPLE_JIS = open(os.path.join(SOURCE, "samples", "sample.jis"), "rb").read()
SAMPLE_UTF8 = open(os.path.join(SOURCE, "samples", "sample.utf8"), "rb").read()


def _line_prefixes(text):
    ends = [i + 1 for i, b in enumerate(text) if b == 0x0A]
    return [text[:e] for e in [0] + ends]


def _name(i, suffix):
    if i % 10 == 3:
        return "-dash%d%s" % (i, suffix)  # at the top, where jisconv would take it for an option
    folder = "set%d/part %d" % (i % 4, i % 3) if i % 5 else "set%d" % (i % 4)
    stem = ("mail %d" % i, "it's %d" % i, "見本%d" % i, "m %d" % i, "m%d" % i)[i % 5]
    return os.path.join(folder, stem + suffix)


def _write(root, files):
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def _make(root, count, text, suffix, broken):
    prefixes = _line_prefixes(text)
    files = {}
    for i in range(count):
        data = prefixes[i % len(prefixes)]
        if i % 37 == 0:
            data = text * (100 + i % 3)  # past a 64 KiB chunk, ending at different offsets within one
        files[_name(i, suffix)] = data
    files.update(broken)
    _write(root, files)
    return sorted(files), sorted(broken)


def make_jis_set(root, count=300):
    lines = _line_prefixes(SAMPLE_JIS)
    broken = {
        # ESC ( J is not in the grammar: illegal in the middle of line 4
        os.path.join("set1", "broken mail.jis"): lines[3] + b"\x1b(J" + SAMPLE_JIS[len(lines[3]):],
        # the file ends inside an escape sequence
        os.path.join("set2", "part 1", "cut.jis"): SAMPLE_JIS + b"\x1b$(",
    }
    return _make(root, count, SAMPLE_JIS, ".jis", broken)


def make_utf8_set(root, count=60):
    lines = _line_prefixes(SAMPLE_UTF8)
    broken = {
        # U+AC00 has no position in ISO-2022-JP-2004 (jisconv's default --nonident=fail)
        os.path.join("set3", "hangul.txt"): lines[3] + "가".encode() + SAMPLE_UTF8[len(lines[3]):],
    }
    return _make(root, count, SAMPLE_UTF8, ".txt", broken)


def jisconv_direct(root, rel, options):
    """What jisconv makes of root/rel on its own: (exit status, output, messages)."""
    p = subprocess.run([JISCONV, *options, "--", rel], cwd=root, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def files_under(root):
    found = set()
    for folder, _, files in os.walk(root):
        for f in files:
            found.add(os.path.relpath(os.path.join(folder, f), root))
    return found
