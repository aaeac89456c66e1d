#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The GNU parallel and xargs -P command lines of docs/cluster.md, run as they stand there.

The environment names JISCONV and QEB_SOURCE_DIR. Both engines convert the same
file set; every output is compared byte for byte with jisconv run directly, and
each failing file must be told by the engine's exit status (parallel's count
and job log, xargs's 123) and by jisconv's message naming it.
"""
import csv
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fileset  # noqa: E402

DOC = os.path.join(fileset.SOURCE, "docs", "cluster.md")
FROM, TO = "ISO-2022-JP-2004", "UTF-8"


def documented_block(name):
    """The sh block under '<!-- tested: NAME -->' in docs/cluster.md."""
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"<!-- tested: %s -->\n```sh\n(.*?)```" % re.escape(name), text, re.S)
    if not m:
        raise AssertionError("%s has no block marked '<!-- tested: %s -->'" % (DOC, name))
    return m.group(1)


def require(program, package):
    if not shutil.which(program):
        raise SystemExit("test_command_engines.py: %s is missing (Debian's %s; bash scripts/deps.sh installs it)"
                         % (program, package))


class CommandEngines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require("parallel", "parallel")
        require("xargs", "findutils")
        cls.tmp = tempfile.TemporaryDirectory(prefix="qeb-engines-")
        cls.shared = os.path.join(cls.tmp.name, "shared folder")
        cls.root = os.path.join(cls.shared, "jis")
        cls.names, cls.broken = fileset.make_jis_set(cls.root)
        # jisconv alone, on each name as find hands it over
        cls.direct = {rel: fileset.jisconv_direct(cls.root, "./" + rel, ["-f", FROM, "-t", TO])
                      for rel in cls.names}
        cls.failing = sorted(rel for rel, (status, _, _) in cls.direct.items() if status != 0)
        bin_dir = os.path.join(cls.tmp.name, "bin")
        os.mkdir(bin_dir)
        os.symlink(fileset.JISCONV, os.path.join(bin_dir, "jisconv"))
        cls.path = bin_dir + os.pathsep + os.environ["PATH"]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_block(self, engine):
        out = os.path.join(self.shared, "out " + engine)
        env = dict(os.environ, PATH=self.path, HOME=self.tmp.name, jobs="4",
                   **{"in": self.root, "out": out, "from": FROM, "to": TO})
        p = subprocess.run(["bash", "-c", documented_block(engine)], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        return out, p.returncode, p.stderr.decode("utf-8", "replace")

    def check_outputs(self, out, messages):
        self.assertEqual(self.failing, self.broken, "the file set's failing files")
        for rel in self.names:
            status, output, direct_messages = self.direct[rel]
            path = os.path.join(out, rel)
            if status == 0:
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), output, rel)
            else:
                self.assertFalse(os.path.lexists(path), "%s: output of a failed file" % rel)
                self.assertIn(direct_messages.splitlines()[0], messages.splitlines(),
                              "%s: jisconv's message naming it" % rel)
        self.assertEqual(fileset.files_under(out), set(self.names) - set(self.failing))

    def test_parallel_outputs_and_the_job_log_names_each_failure(self):
        out, rc, messages = self.run_block("parallel")
        self.check_outputs(out, messages)
        self.assertEqual(rc, len(self.failing), "parallel's exit status: the number of failed jobs\n" + messages)
        with open(out + ".joblog", newline="") as f:
            rows = list(csv.DictReader(f, delimiter="\t"))
        self.assertEqual(len(rows), len(self.names))
        failed = [row for row in rows if row["Exitval"] != "0" or row["Signal"] != "0"]
        self.assertEqual(len(failed), len(self.failing))
        # The command as parallel quoted it for the shell; the file's name is its last word.
        named = {}
        for row in failed:
            last = subprocess.run(["bash", "-c", 'eval "set -- $1"; printf %s "${!#}"', "sh", row["Command"]],
                                  stdout=subprocess.PIPE, check=True).stdout.decode()
            named[last] = row["Exitval"]
        self.assertEqual(named, {"./" + rel: str(self.direct[rel][0]) for rel in self.failing})

    def test_xargs_outputs_and_exit_123_with_each_failure_named(self):
        out, rc, messages = self.run_block("xargs")
        self.check_outputs(out, messages)
        self.assertEqual(rc, 123, "xargs's exit status when a command exits 1 to 125\n" + messages)


if __name__ == "__main__":
    unittest.main()
