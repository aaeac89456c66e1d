#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""scripts/convert_on_dask.py against a LocalCluster of two worker processes.

The environment names JISCONV, CONVERT_ON_DASK (the script) and QEB_SOURCE_DIR.
Every output is compared byte for byte with jisconv run directly on the file.
"""
import os
import re
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fileset  # noqa: E402

try:
    from distributed import Client, LocalCluster
except ImportError as e:
    sys.exit("test_dask.py: %s: Debian's python3-distributed is missing for %s (bash scripts/deps.sh installs it)"
             % (e, sys.executable))

SCRIPT = fileset.env("CONVERT_ON_DASK")
FAILED = re.compile(r"^FAILED (.*) \((exit status (\d+)|not run|killed by signal (\d+))\)$")


def parse_report(text):
    """The script's report: (summary line, {name: (how, [message lines])})."""
    lines = text.splitlines()
    summary = next((l for l in lines if l.startswith("convert_on_dask: ")), None)
    blocks, current = {}, None
    for line in lines:
        m = FAILED.match(line)
        if m:
            current = blocks.setdefault(m.group(1), (m.group(2), []))[1]
        elif current is not None and line.startswith("  "):
            current.append(line[2:])
        else:
            current = None
    return summary, blocks


class ConvertOnDask(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qeb-cluster-")
        top = cls.tmp.name
        cls.cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                   dashboard_address=None, local_directory=os.path.join(top, "workers"))
        cls.client = Client(cls.cluster)
        cls.worker_pids = set(cls.client.run(os.getpid).values())
        cls.shared = os.path.join(top, "shared folder")
        cls.sets = {
            "jis": (os.path.join(cls.shared, "jis"),) + fileset.make_jis_set(os.path.join(cls.shared, "jis")),
            "utf8": (os.path.join(cls.shared, "utf8"),) + fileset.make_utf8_set(os.path.join(cls.shared, "utf8")),
        }
        cls.runs = 0
        cls.direct = {}  # (file set, options): {name: what jisconv alone makes of it}

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()
        cls.tmp.cleanup()

    def out_dir(self):
        type(self).runs += 1
        return os.path.join(self.shared, "out %d" % self.runs)

    def run_script(self, args):
        p = subprocess.run([sys.executable, SCRIPT, *args], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        return p.returncode, p.stderr.decode("utf-8", "replace")

    def check_tree(self, which, out, rc, report, direct_options, old_outputs=None):
        """Every output as jisconv makes it alone; the files it fails on listed by name with its status and message."""
        root, names, _ = self.sets[which]
        old_outputs = old_outputs or {}
        failures = {}
        direct = self.direct.setdefault((which, tuple(direct_options)), {})
        for rel in names:
            if rel not in direct:
                direct[rel] = fileset.jisconv_direct(root, rel, direct_options)
            status, output, messages = direct[rel]
            path = os.path.join(out, rel)
            if status == 0:
                self.assertTrue(os.path.isfile(path), "%s: no output" % rel)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), output, rel)
            else:
                failures[rel] = (status, messages)
                if rel in old_outputs:
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), old_outputs[rel], "%s: an old output was changed" % rel)
                else:
                    self.assertFalse(os.path.lexists(path), "%s: output of a failed file" % rel)
        self.assertEqual(fileset.files_under(out), (set(names) - set(failures)) | set(old_outputs),
                         "files in OUT other than the converted ones")
        summary, blocks = parse_report(report)
        self.assertEqual(summary, "convert_on_dask: %d files, %d converted, %d failed"
                         % (len(names), len(names) - len(failures), len(failures)), report)
        self.assertEqual(sorted(blocks), sorted(failures), report)
        for rel, (status, messages) in failures.items():
            how, lines = blocks[rel]
            self.assertEqual(how, "exit status %d" % status, report)
            for line in messages.splitlines():
                self.assertIn(line, lines, "%s: jisconv's message missing from the report" % rel)
        self.assertEqual(rc, 1 if failures else 0, report)
        return failures

    # (what, file set, options of the script, options of the direct jisconv, files a task, files meant to fail)
    CASES = [
        ("to UTF-16, one file a task", "jis", ["-t", "UTF-16"], ["-t", "UTF-16"], 1, True),
        ("to UTF-8 by default, batches of the script's size", "jis", [], [], None, True),
        ("the way back from UTF-8, batches of 7", "utf8", ["-f", "UTF-8"], ["-f", "UTF-8"], 7, True),
        ("options after -- reach every jisconv", "utf8", ["-f", "UTF-8", "--", "--nonident=replace"],
         ["-f", "UTF-8", "--nonident=replace"], 8, False),
    ]

    def test_every_output_is_jisconvs_and_each_failure_is_named_with_its_message(self):
        for what, which, script_options, direct_options, per_task, fails in self.CASES:
            with self.subTest(what):
                root, names, broken = self.sets[which]
                out = self.out_dir()
                old = {broken[0]: b"converted last week\n"}
                os.makedirs(os.path.dirname(os.path.join(out, broken[0])))
                with open(os.path.join(out, broken[0]), "wb") as f:
                    f.write(old[broken[0]])
                args = ["--scheduler", self.cluster.scheduler_address, "--jisconv", fileset.JISCONV]
                args += ["--files-per-task", str(per_task)] if per_task else []
                # The script's options come before IN OUT, jisconv's after "--".
                split = script_options.index("--") if "--" in script_options else len(script_options)
                rc, report = self.run_script(args + script_options[:split] + [root, out]
                                             + script_options[split:])
                failures = self.check_tree(which, out, rc, report,
                                           ["-f", "ISO-2022-JP-2004"] * (which == "jis") + direct_options,
                                           old if fails else None)
                self.assertEqual(sorted(failures), broken if fails else [], "the file set's failing files")

    def test_files_are_converted_by_the_clusters_workers(self):
        root, names, _ = self.sets["utf8"]
        log = os.path.join(self.tmp.name, "parents")
        wrapper = os.path.join(self.tmp.name, "jisconv-logging-its-parent")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\necho $PPID >> "%s"\nexec "%s" "$@"\n' % (log, fileset.JISCONV))
        os.chmod(wrapper, stat.S_IRWXU)
        out = self.out_dir()
        rc, report = self.run_script(["--scheduler", self.cluster.scheduler_address, "--jisconv", wrapper,
                                      "--files-per-task", "1", "-f", "UTF-8", root, out])
        self.check_tree("utf8", out, rc, report, ["-f", "UTF-8"])
        with open(log) as f:
            parents = [int(line) for line in f]
        self.assertEqual(len(parents), len(names))
        self.assertEqual(set(parents), self.worker_pids, "jisconv ran outside the cluster's two workers")

    def test_a_jisconv_that_cannot_run_fails_every_file_by_name(self):
        killer = os.path.join(self.tmp.name, "jisconv-killed")
        with open(killer, "w") as f:
            f.write("#!/bin/sh\nkill -KILL $$\n")
        os.chmod(killer, stat.S_IRWXU)
        missing = os.path.join(self.tmp.name, "no such folder", "jisconv")
        for what, jisconv, how, message in [
            ("missing", missing, "not run", "convert_on_dask: cannot run %s: " % missing),
            ("killed by a signal", killer, "killed by signal 9", None),
        ]:
            with self.subTest(what):
                root, names, _ = self.sets["utf8"]
                out = self.out_dir()
                rc, report = self.run_script(["--scheduler", self.cluster.scheduler_address, "--jisconv", jisconv,
                                              "-f", "UTF-8", root, out])
                self.assertEqual(rc, 1, report)
                summary, blocks = parse_report(report)
                self.assertEqual(summary, "convert_on_dask: %d files, 0 converted, %d failed"
                                 % (len(names), len(names)), report)
                self.assertEqual(sorted(blocks), names, report)
                for rel, (got_how, lines) in blocks.items():
                    self.assertEqual(got_how, how, rel)
                    if message:
                        self.assertTrue(lines and lines[0].startswith(message), (rel, lines))
                self.assertEqual(fileset.files_under(out), set())

    def test_two_conversions_at_once_on_one_cluster_keep_their_own_tasks(self):
        runs = []
        for which, options in (("jis", ["-f", "ISO-2022-JP-2004", "-t", "UTF-16"]), ("utf8", ["-f", "UTF-8"])):
            out = self.out_dir()
            p = subprocess.Popen([sys.executable, SCRIPT, "--scheduler", self.cluster.scheduler_address,
                                  "--jisconv", fileset.JISCONV, *options, self.sets[which][0], out],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            runs.append((which, options, out, p))
        for which, options, out, p in runs:
            report = p.communicate(timeout=300)[1].decode("utf-8", "replace")
            self.check_tree(which, out, p.returncode, report, options)

    def test_own_local_cluster_converts_the_same(self):
        root, _, _ = self.sets["utf8"]
        out = self.out_dir()
        rc, report = self.run_script(["--workers", "2", "--jisconv", fileset.JISCONV, "-f", "UTF-8", root, out])
        self.check_tree("utf8", out, rc, report, ["-f", "UTF-8"])

    def test_output_inside_input_is_not_read(self):
        root = os.path.join(self.tmp.name, "nested")
        _, broken = fileset.make_utf8_set(root, count=5)
        out = os.path.join(root, "converted")
        for attempt in range(2):  # the second run sees the first one's output inside IN
            rc, report = self.run_script(["--scheduler", self.cluster.scheduler_address, "--jisconv",
                                          fileset.JISCONV, "-f", "UTF-8", root, out])
            self.assertEqual(rc, 1, report)
            self.assertIn("convert_on_dask: 6 files, 5 converted, 1 failed", report)
            self.assertFalse(os.path.exists(os.path.join(out, "converted")), "OUT was converted into itself")


if __name__ == "__main__":
    unittest.main()
