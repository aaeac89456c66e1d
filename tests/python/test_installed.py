# SPDX-License-Identifier: MIT
"""The package installed into a prefix in Debian's layout finds the installed
modules from its own location: in place, after the tree is moved, through a
symbolic link to the package, with nothing in the environment but the path
to the package."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ["QEB_BINARY_DIR"]
SOURCE = os.environ["QEB_SOURCE_DIR"]
CMAKE = os.environ["QEB_CMAKE"]
PYTHON_DIR = os.environ["QEB_PYTHON_DIR"]
MODULE_DIR = os.environ["QEB_MODULE_DIR"]

PROBE = """
import codecs, sys, qeb_iconv
jis = open(sys.argv[1], 'rb').read()
text = open(sys.argv[2], encoding='utf-8').read()
assert jis.decode('qeb_iso2022_jp_2004') == text
assert text.encode('qeb_iso2022_jp_2004').decode('qeb_iso2022_jp_2004') == text
assert b'\x1b(I12\x1b(B'.decode('qeb_iso2022_jp') == '\uff71\uff72'
print(qeb_iconv.__file__)
print(qeb_iconv.module_dir())
"""


def clean_env(pythonpath):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QEB_") and k != "PYTHONPATH"}
    env["PYTHONPATH"] = pythonpath
    return env


class Installed(unittest.TestCase):
    def setUp(self):
        self.work = os.path.realpath(tempfile.mkdtemp(prefix="qeb-python-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.prefix = os.path.join(self.work, "usr")
        r = subprocess.run([CMAKE, "--install", BUILD, "--prefix", self.prefix],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(r.returncode, 0, r.stdout.decode())

    def probe(self, pythonpath):
        r = subprocess.run([sys.executable, "-c", PROBE, os.path.join(SOURCE, "samples", "sample.jis"),
                            os.path.join(SOURCE, "samples", "sample.utf8")],
                           env=clean_env(pythonpath), cwd=self.work,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return r.stdout.decode().splitlines()

    def test_package_lands_in_dist_packages(self):
        package = os.path.join(self.prefix, PYTHON_DIR, "qeb_iconv")
        names = sorted(os.listdir(package))
        self.assertIn("__init__.py", names)
        self.assertTrue(any(n.startswith("_qeb_iconv.cpython-") and n.endswith(".so") for n in names),
                        names)

    def test_installed_package_uses_the_installed_modules(self):
        package_file, module_dir = self.probe(os.path.join(self.prefix, PYTHON_DIR))
        self.assertTrue(package_file.startswith(self.prefix + "/"), package_file)
        self.assertEqual(module_dir, os.path.join(self.prefix, MODULE_DIR))

    def test_moved_tree_uses_its_own_modules(self):
        moved = os.path.join(self.work, "elsewhere")
        os.rename(self.prefix, moved)
        _, module_dir = self.probe(os.path.join(moved, PYTHON_DIR))
        self.assertEqual(module_dir, os.path.join(moved, MODULE_DIR))

    def test_symbolic_link_to_the_package_finds_the_tree_it_points_into(self):
        links = os.path.join(self.work, "links")
        os.mkdir(links)
        os.symlink(os.path.join(self.prefix, PYTHON_DIR, "qeb_iconv"), os.path.join(links, "qeb_iconv"))
        _, module_dir = self.probe(links)
        self.assertEqual(module_dir, os.path.join(self.prefix, MODULE_DIR))

    def test_python_component_installs_the_package_alone(self):
        alone = os.path.join(self.work, "alone")
        r = subprocess.run([CMAKE, "--install", BUILD, "--prefix", alone, "--component", "python"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(r.returncode, 0, r.stdout.decode())
        files = sorted(os.path.relpath(os.path.join(d, f), alone)
                       for d, _, fs in os.walk(alone) for f in fs)
        self.assertTrue(files and all(f.startswith(os.path.join(PYTHON_DIR, "qeb_iconv") + "/")
                                      for f in files), files)


if __name__ == "__main__":
    unittest.main()
