# SPDX-License-Identifier: MIT
"""qeb_iconv.use_for_email(): the email package reads ISO-2022-JP through the
mail decoder on its compat32 path (email.header, the charset's codec) and on
its policy.default path (header registry and get_content, the codec looked up
by name), and only after the call. Each case runs in an interpreter of its
own, since the call changes the process's codec lookup for good."""
import base64
import os
import subprocess
import sys
import textwrap
import unittest

# ISO-2022-JP that Python's own codec rejects: JIS X 0201 katakana behind
# ESC ( I, and JIS X 0213 positions behind ESC $ B.
SUBJECT = b"\x1b$B%a!<%k\x1b(B \x1b(I12\x1b(B \x1b$B$w\x1b(B"
SUBJECT_TEXT = "\u30e1\u30fc\u30eb \uff71\uff72 \u304b\u309a"
BODY = b"\x1b$B$3$s$K$A$O\x1b(B\r\n\x1b(I6DB\x1b(B \x1b$B-!\x1b(B\r\n"
BODY_TEXT = "\u3053\u3093\u306b\u3061\u306f\n\uff76\uff84\uff82 \u2460\n"


def message():
    word = base64.b64encode(SUBJECT).decode("ascii")
    return (b"From: a@example.org\r\nTo: b@example.org\r\n"
            b"Subject: =?ISO-2022-JP?B?" + word.encode() + b"?=\r\n"
            b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=ISO-2022-JP\r\n"
            b"Content-Transfer-Encoding: 7bit\r\n\r\n" + BODY)


READ = textwrap.dedent("""
    import codecs, email, email.header, email.policy, json, sys
    raw = sys.stdin.buffer.read()
    use = sys.argv[1] == "use"
    if use:
        import qeb_iconv
        qeb_iconv.use_for_email()
    out = {"codec": codecs.lookup("iso-2022-jp").name,
           "codec_spelled": codecs.lookup("ISO2022JP").name}
    old = email.message_from_bytes(raw)
    try:
        out["compat32_subject"] = str(email.header.make_header(email.header.decode_header(old["Subject"])))
    except UnicodeDecodeError:
        out["compat32_subject"] = "UnicodeDecodeError"
    try:
        out["compat32_body"] = old.get_payload(decode=True).decode(old.get_content_charset())
    except UnicodeDecodeError:
        out["compat32_body"] = "UnicodeDecodeError"
    new = email.message_from_bytes(raw, policy=email.policy.default)
    out["default_subject"] = str(new["Subject"])
    out["default_body"] = new.get_content()
    print(json.dumps(out))
""")


def read_message(mode):
    r = subprocess.run([sys.executable, "-c", READ, mode], input=message(),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise AssertionError(r.stderr.decode())
    import json
    return json.loads(r.stdout)


class MailCodec(unittest.TestCase):
    """qeb_iso2022_jp itself: the mail decoder and the RFC 1468 encoder."""

    def setUp(self):
        import codecs
        import qeb_iconv  # noqa: F401
        self.codecs = codecs

    def test_spellings_reach_the_mail_codec(self):
        for name in ("qeb_iso2022_jp", "QEB-ISO2022-JP", "qeb-iso2022_jp"):
            with self.subTest(name=name):
                self.assertEqual(self.codecs.lookup(name).name, "qeb_iso2022_jp")
                self.assertEqual(SUBJECT.decode(name), SUBJECT_TEXT)

    def test_rfc1468_text_both_ways_as_pythons_codec(self):
        # Every JIS X 0208 character Python's codec takes, in lines with ASCII.
        chars = []
        for row in range(1, 95):
            for cell in range(1, 95):
                try:
                    chars.append(bytes([0x1b, 0x24, 0x42, row + 0x20, cell + 0x20]).decode("iso2022_jp"))
                except UnicodeDecodeError:
                    pass
        text = "".join("line %d %s\n" % (i, "".join(chars[i:i + 30])) for i in range(0, len(chars), 30))
        wire = text.encode("iso2022_jp")
        self.assertEqual(text.encode("qeb_iso2022_jp"), wire)
        self.assertEqual(wire.decode("qeb_iso2022_jp"), text)

    def test_characters_outside_rfc1468_fail_or_take_the_geta_mark(self):
        # (text, where it fails): か is JIS X 0208's, the mark alone is not
        for ch, start in (("\uff71", 1), ("\u304b\u309a", 2), ("\u2460", 1), ("\u00a5", 1)):
            with self.subTest(ch=ch):
                with self.assertRaises(UnicodeEncodeError) as cm:
                    ("a" + ch).encode("qeb_iso2022_jp")
                self.assertEqual((cm.exception.start, cm.exception.end), (start, start + 1))
                self.assertTrue(("a" + ch).encode("qeb_iso2022_jp", "replace").endswith(b"\x22\x2e\x1b(B"))

    def test_every_cut_of_mail_text_decodes_as_one_shot(self):
        data = SUBJECT + b"\r\n" + BODY
        expected = data.decode("qeb_iso2022_jp")
        for cut in range(len(data) + 1):
            d = self.codecs.getincrementaldecoder("qeb_iso2022_jp")()
            got = d.decode(data[:cut]) + d.decode(data[cut:], final=True)
            self.assertEqual(got, expected, cut)


class Email(unittest.TestCase):
    def test_pythons_codec_rejects_the_test_text(self):
        for data in (SUBJECT, BODY):
            with self.assertRaises(UnicodeDecodeError):
                data.decode("iso2022_jp")

    def test_before_the_call_the_email_package_uses_pythons_codec(self):
        out = read_message("plain")
        self.assertEqual(out["codec"], "iso2022_jp")
        self.assertEqual(out["compat32_subject"], "UnicodeDecodeError")
        self.assertNotEqual(out["default_subject"], SUBJECT_TEXT)
        self.assertNotEqual(out["default_body"], BODY_TEXT)

    def test_compat32_header_and_body_read_through_the_mail_decoder(self):
        out = read_message("use")
        self.assertEqual(out["compat32_subject"], SUBJECT_TEXT)
        self.assertEqual(out["compat32_body"].replace("\r\n", "\n"), BODY_TEXT)

    def test_default_policy_header_and_content_read_through_the_mail_decoder(self):
        out = read_message("use")
        self.assertEqual((out["codec"], out["codec_spelled"]), ("qeb_iso2022_jp", "qeb_iso2022_jp"))
        self.assertEqual(out["default_subject"], SUBJECT_TEXT)
        self.assertEqual(out["default_body"].replace("\r\n", "\n"), BODY_TEXT)


if __name__ == "__main__":
    unittest.main()
