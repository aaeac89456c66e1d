#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Both encoders against Python's iso2022_jp_2004 encoder on real text.

Each file (ISO-2022-JP-2004) is decoded with our decoder module; every line of
the text is then encoded by the UTF-8 and the UTF-16 module and by Python's
codec, and the bytes must be identical wherever the two tables agree: a line
that Python cannot encode, or that holds a character of the cells where the
tables differ, is left out. Fails when a file is missing, when a line differs,
or when fewer than 99% of the lines could be compared.

    test_against_python.py MODULE_DIR FILE...
"""
import ctypes
import os
import sys

# Characters of the cells where our table and the codec's differ (1-2-18, 54, 55).
DIFFERING = set("\uff5e\uff5f\uff60")


class Module:
    def __init__(self, path):
        lib = ctypes.CDLL(path, mode=ctypes.RTLD_LOCAL)
        lib._icv_open_attr.restype = ctypes.c_void_p
        lib._icv_open_attr.argtypes = [ctypes.c_int32, ctypes.c_void_p]
        lib._icv_iconv.restype = ctypes.c_size_t
        lib._icv_iconv.argtypes = [ctypes.c_void_p] * 5
        lib._icv_close.argtypes = [ctypes.c_void_p]
        self.lib = lib

    def convert(self, data):
        cd = self.lib._icv_open_attr(0, None)
        inb = ctypes.create_string_buffer(data, len(data))
        out = ctypes.create_string_buffer(len(data) * 4 + 64)
        ip = ctypes.c_void_p(ctypes.addressof(inb))
        il = ctypes.c_size_t(len(data))
        op = ctypes.c_void_p(ctypes.addressof(out))
        ol = ctypes.c_size_t(len(out))
        r = self.lib._icv_iconv(cd, ctypes.byref(ip), ctypes.byref(il), ctypes.byref(op), ctypes.byref(ol))
        r2 = self.lib._icv_iconv(cd, None, None, ctypes.byref(op), ctypes.byref(ol))
        self.lib._icv_close(cd)
        if r == ctypes.c_size_t(-1).value or r2 == ctypes.c_size_t(-1).value or il.value:
            raise RuntimeError("conversion failed")
        return out.raw[:len(out) - ol.value], r


def main():
    moddir, files = sys.argv[1], sys.argv[2:]
    decoder = Module(os.path.join(moddir, "ISO-2022-JP-2004_TO_UTF-16.so"))
    enc8 = Module(os.path.join(moddir, "UTF-8_TO_ISO-2022-JP-2004.so"))
    enc16 = Module(os.path.join(moddir, "UTF-16_TO_ISO-2022-JP-2004.so"))
    failures = 0
    for path in files:
        if not os.path.exists(path):
            print(f"{path} is missing (bench/make_corpus.py builds the corpus)")
            return 1
        with open(path, "rb") as f:
            raw, _ = decoder.convert(f.read())
        text = raw[2:].decode("utf-16-le")
        compared = skipped = 0
        for line in text.split("\n"):
            try:
                theirs = line.encode("iso2022_jp_2004")
            except UnicodeEncodeError:
                skipped += 1
                continue
            if DIFFERING & set(line):
                skipped += 1
                continue
            compared += 1
            for name, module, data in (("UTF-8", enc8, line.encode("utf-8")),
                                       ("UTF-16", enc16, line.encode("utf-16-be"))):
                ours, count = module.convert(data)
                if ours != theirs or count != 0:
                    failures += 1
                    if failures <= 10:
                        print(f"{path}: {name} differs on {line!r}:\n  ours   {ours!r}\n  python {theirs!r}")
        print(f"{path}: {compared} lines identical to Python's encoder, {skipped} left out")
        if compared < 0.99 * (compared + skipped):
            print(f"{path}: too few lines compared")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
