#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The installed tree, end to end.

Run one group: test_install.py GROUP (Layout, Command, Consumers). Each group
installs the build with `cmake --install BUILD --prefix P` into a temporary
prefix of its own, outside the build tree, so nothing the build tree holds can
stand in for what was installed. The environment names the build
(QEB_BINARY_DIR, QEB_SOURCE_DIR, QEB_CMAKE, QEB_CMAKE_GENERATOR), the layout
relative to the prefix (QEB_BINDIR, QEB_LIBDIR, QEB_MULTIARCH, QEB_MODULE_DIR,
QEB_GCONV_DIR, QEB_MANDIR) and the tools (QEB_PKG_CONFIG, QEB_ICONV_PROGRAM,
QEB_C_COMPILER, QEB_CONSUMER_FLAGS, QEB_SANITIZER_PRELOAD).
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest


def env(name, required=True):
    value = os.environ.get(name, "")
    if required and not value:
        sys.exit("test_install.py: environment variable %s is not set" % name)
    return value


CMAKE = env("QEB_CMAKE")
GENERATOR = env("QEB_CMAKE_GENERATOR")
BUILD = env("QEB_BINARY_DIR")
SOURCE = env("QEB_SOURCE_DIR")
BINDIR = env("QEB_BINDIR")
LIBDIR = env("QEB_LIBDIR")
MULTIARCH = env("QEB_MULTIARCH")
MODULE_DIR = env("QEB_MODULE_DIR")
GCONV_DIR = env("QEB_GCONV_DIR")
MANDIR = env("QEB_MANDIR")
PKG_CONFIG = env("QEB_PKG_CONFIG")
ICONV = env("QEB_ICONV_PROGRAM")
CC = env("QEB_C_COMPILER")
CONSUMER_FLAGS = shlex.split(env("QEB_CONSUMER_FLAGS", required=False))
PRELOAD = env("QEB_SANITIZER_PRELOAD", required=False)

MODULE_FILE = "ISO-2022-JP-2004_TO_UTF-16.so"
# -t UTF-8, the default, is converted by the UTF-8 module.
UTF8_MODULE_FILE = "ISO-2022-JP-2004_TO_UTF-8.so"
ENCODER_FILES = ("UTF-16_TO_ISO-2022-JP-2004.so", "UTF-8_TO_ISO-2022-JP-2004.so")
BRIDGE_FILE = "QEB-ISO-2022-JP-2004.so"
SAMPLE_JIS = os.path.join(SOURCE, "samples", "sample.jis")
SAMPLE_UTF8 = open(os.path.join(SOURCE, "samples", "sample.utf8"), "rb").read()
CONSUMER = os.path.join(SOURCE, "tests", "install", "consumer")
# 亜 (1-16-1) after ESC $ B, back to ASCII: FF FE, then U+4E9C, then "!".
CONSUMER_INPUT = "\x1b$B0!\x1b(B!"
CONSUMER_OUTPUT = "FF FE 9C 4E 21 00"


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


class Tree:
    """A temporary directory with the build installed in its "tree" folder."""

    def __init__(self):
        self.work = os.path.realpath(tempfile.mkdtemp(prefix="qeb-install-"))
        self.prefix = os.path.join(self.work, "tree")
        r = run([CMAKE, "--install", BUILD, "--prefix", self.prefix])
        self.install_log = r.stdout.decode()
        if r.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + r.stdout.decode() + r.stderr.decode())

    def path(self, *relative):
        return os.path.join(self.prefix, *relative)

    def move(self, name):
        """Moves the whole tree to a new folder and returns its prefix."""
        moved = os.path.join(self.work, name)
        os.rename(self.prefix, moved)
        self.prefix = moved
        return moved

    def remove(self):
        shutil.rmtree(self.work, ignore_errors=True)


class InstalledTreeCase(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()
        self.addCleanup(self.tree.remove)


def jisconv(prefix_or_program, args):
    program = prefix_or_program
    if os.path.isdir(prefix_or_program):
        program = os.path.join(prefix_or_program, BINDIR, "jisconv")
    return run([program] + list(args))


def readme_paths():
    """The installed files the README names, as paths relative to the prefix."""
    text = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
    paths = re.findall(r"`<prefix>/([^`]+)`", text)
    return [p.replace("lib/<multiarch>", LIBDIR) for p in paths], text


class Layout(InstalledTreeCase):
    def test_every_file_lands_under_the_prefix(self):
        installed = re.findall(r"^-- (?:Installing|Up-to-date): (.*)$", self.tree.install_log,
                               re.MULTILINE)
        self.assertTrue(installed, self.tree.install_log)
        outside = [p for p in installed if not p.startswith(self.tree.prefix + "/")]
        self.assertEqual(outside, [])

    def test_nothing_installed_records_the_prefix(self):
        # A recorded prefix would tie the tree to the place it was installed in.
        needle = self.tree.prefix.encode()
        for folder, _, files in os.walk(self.tree.prefix):
            for name in files:
                path = os.path.join(folder, name)
                if os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    self.assertNotIn(needle, f.read(), path)

    def test_files_are_where_the_readme_says(self):
        paths, text = readme_paths()
        expected = {
            os.path.join(BINDIR, "jisconv"),
            os.path.join(MODULE_DIR, MODULE_FILE),
            os.path.join(MODULE_DIR, UTF8_MODULE_FILE),
            os.path.join(GCONV_DIR, BRIDGE_FILE),
            os.path.join(GCONV_DIR, "gconv-modules"),
            os.path.join(MANDIR, "man1", "jisconv.1"),
            os.path.join(LIBDIR, "pkgconfig", "qeb-iconv.pc"),
            os.path.join(LIBDIR, "cmake", "qeb-iconv", "qeb-iconvConfig.cmake"),
        }
        self.assertLessEqual(expected, set(paths), "the README's installed paths lack these")
        for p in paths:
            with self.subTest(path=p):
                self.assertTrue(os.path.exists(self.tree.path(p)), "not installed: " + p)
        # The system-wide registration takes the bridge from a /usr/local install.
        inst = re.search(r"^inst=/usr/local/(\S+)$", text, re.MULTILINE)
        self.assertIsNotNone(inst, "the README's registration steps lack inst=/usr/local/...")
        self.assertEqual(inst.group(1).replace("lib/" + MULTIARCH, LIBDIR, 1), GCONV_DIR)

    def test_gconv_modules_registers_the_bridge_beside_it(self):
        conf = open(self.tree.path(GCONV_DIR, "gconv-modules")).read()
        lines = [l.split() for l in conf.splitlines() if l.startswith("module")]
        self.assertIn(["module", "ISO-2022-JP-2004//", "INTERNAL", BRIDGE_FILE[:-3], "1"], lines)
        self.assertTrue(os.path.isfile(self.tree.path(GCONV_DIR, BRIDGE_FILE)))

    def test_manual_page_is_the_source_tree_one(self):
        with open(os.path.join(SOURCE, "host", "jisconv.1"), "rb") as f:
            source = f.read()
        with open(self.tree.path(MANDIR, "man1", "jisconv.1"), "rb") as f:
            self.assertEqual(f.read(), source)


class Command(InstalledTreeCase):
    def assert_converts_sample_with_module_in(self, program, prefix):
        r = jisconv(program, ["-t", "UTF-8", SAMPLE_JIS])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(r.stdout, SAMPLE_UTF8)
        v = jisconv(program, ["--version"])
        self.assertEqual(v.returncode, 0, v.stderr)
        self.assertIn(os.path.join(prefix, MODULE_DIR, UTF8_MODULE_FILE).encode(), v.stdout)

    def test_installed_command_converts_the_sample_with_the_installed_module(self):
        self.assert_converts_sample_with_module_in(self.tree.prefix, self.tree.prefix)

    def test_moved_tree_converts_with_its_own_module(self):
        old = self.tree.prefix
        moved = self.tree.move("moved")
        self.assertFalse(os.path.exists(old))
        self.assert_converts_sample_with_module_in(moved, moved)
        # Without the tree's module nothing else may stand in for it.
        module = os.path.join(moved, MODULE_DIR, UTF8_MODULE_FILE)
        os.remove(module)
        r = jisconv(moved, ["-t", "UTF-8", SAMPLE_JIS])
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertIn(module, r.stderr.decode())

    def test_symbolic_link_to_the_command_finds_the_tree_it_points_into(self):
        links = os.path.join(self.tree.work, "elsewhere", "bin")
        os.makedirs(links)
        link = os.path.join(links, "jisconv")
        os.symlink(os.path.join(self.tree.prefix, BINDIR, "jisconv"), link)
        self.assert_converts_sample_with_module_in(link, self.tree.prefix)

    def test_moved_tree_keeps_the_bridge_usable_through_gconv_path(self):
        moved = self.tree.move("moved")
        environ = dict(os.environ, GCONV_PATH=os.path.join(moved, GCONV_DIR))
        if PRELOAD:
            environ["LD_PRELOAD"] = PRELOAD
            environ["ASAN_OPTIONS"] = "detect_leaks=0"
        r = run([ICONV, "-f", "ISO-2022-JP-2004", "-t", "UTF-8", SAMPLE_JIS], env=environ)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(r.stdout, SAMPLE_UTF8)


class Consumers(InstalledTreeCase):
    """Consumers built against a tree moved after installation."""

    def setUp(self):
        super().setUp()
        self.prefix = self.tree.move("moved")
        self.module_dir = os.path.join(self.prefix, MODULE_DIR)

    def run_consumer(self, program):
        r = run([program, CONSUMER_INPUT])
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        out = r.stdout.decode().strip()
        self.assertTrue(out.startswith("module "), out)
        shown_dir, _, output = out[len("module "):].partition(":")
        self.assertEqual(os.path.realpath(shown_dir), self.module_dir)
        self.assertEqual(output.strip(), CONSUMER_OUTPUT)

    def test_pkg_config_consumer_loads_the_module_from_moduledir(self):
        environ = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.prefix, LIBDIR, "pkgconfig"))

        def pkg_config(*args):
            r = run([PKG_CONFIG] + list(args) + ["qeb-iconv"], env=environ)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            return r.stdout.decode().strip()

        self.assertEqual(pkg_config("--modversion"), "1.0")
        moduledir = pkg_config("--variable=moduledir")
        self.assertEqual(os.path.realpath(moduledir), self.module_dir)
        self.assertTrue(os.path.isfile(os.path.join(moduledir, MODULE_FILE)))
        cflags = shlex.split(pkg_config("--cflags"))
        libs = shlex.split(pkg_config("--libs"))
        exe = os.path.join(self.tree.work, "consumer-pkg-config")
        r = run([CC] + CONSUMER_FLAGS + cflags + ['-DMODULE_DIR="%s"' % moduledir,
                os.path.join(CONSUMER, "consumer.c"), "-o", exe] + libs)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.run_consumer(exe)

    def test_cmake_consumer_uses_the_package_and_its_module_directory(self):
        build = os.path.join(self.tree.work, "consumer-cmake")
        flags = " ".join(CONSUMER_FLAGS)
        r = run([CMAKE, "-S", CONSUMER, "-B", build, "-G", GENERATOR,
                 "-DCMAKE_C_COMPILER=" + CC, "-DCMAKE_PREFIX_PATH=" + self.prefix,
                 "-DCMAKE_C_FLAGS=" + flags, "-DCMAKE_EXE_LINKER_FLAGS=" + flags,
                 "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF"])
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        cache = open(os.path.join(build, "CMakeCache.txt")).read()
        self.assertIn("qeb-iconv_DIR:PATH=%s\n" % os.path.join(self.prefix, LIBDIR, "cmake", "qeb-iconv"),
                      cache)
        r = run([CMAKE, "--build", build])
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        self.run_consumer(os.path.join(build, "consumer"))


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in ("Layout", "Command", "Consumers"):
        sys.exit("usage: test_install.py Layout|Command|Consumers")
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(globals()[sys.argv[1]])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
