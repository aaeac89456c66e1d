# SPDX-License-Identifier: MIT
# The ISO-2022-JP parts of the messages in Python's email tests (the
# libpython3.11-testsuite package), as the email package reads them, one a
# line: "email <raw hex> <UTF-8 hex>" where the email package decodes the part,
# and "further <raw hex> <UTF-8 hex>" for a part it cannot decode, with the
# text a mail program wrote it from.
import email
import email.header
import os
import re
import sys
from email.mime.text import MIMEText

import test.test_email

here = os.path.dirname(test.test_email.__file__)
parts = []
for name in ("test_email.py", "test_asian_codecs.py"):
    with open(os.path.join(here, name), encoding="utf-8") as f:
        source = f.read()
    for word in re.findall(r"=\?iso-2022-jp\?[bq]\?[^?\s]*\?=", source, re.I):
        for raw, charset in email.header.decode_header(word):
            if charset and charset.lower() == "iso-2022-jp":
                parts.append((raw, None))
    # Message bodies the tests build: the literal text of a MIME part with an
    # ISO-2022-JP payload.
    for body in re.findall(r'charset="iso-2022-jp"\\n.*?\\n\\n(.*?)\\n"""', source, re.S):
        parts.append((body.encode("ascii").decode("unicode_escape").encode("latin-1"), None))

# Whole messages the email package writes in ISO-2022-JP, read back as a reader does.
with open(os.path.join(os.path.dirname(here), "cjkencodings", "iso2022_jp-utf8.txt"), encoding="utf-8") as f:
    text = f.read()
message = email.message_from_string(MIMEText(text, _charset="iso-2022-jp").as_string())
parts.append((message.get_payload(decode=True), None))

# Mail programs also write what the email package's codec refuses: JIS X 0201
# katakana, JIS X 0212 and ISO-8859-1 through G2. Made with CPython's encoders
# of those variants into a message the email package then reads.
for codec, words in (("iso2022_jp_ext", "ﾊﾝｶｸｶﾀｶﾅ の メール\n"), ("iso2022_jp_1", "丂丄 と 亜\n"),
                     ("iso2022_jp_2", "Grüße と 亜 と 가\n")):
    raw = words.encode(codec)
    msg = email.message_from_bytes(b"Content-Type: text/plain; charset=\"iso-2022-jp\"\n\n" + raw)
    parts.append((msg.get_payload(decode=True), words))

if len(parts) < 5:
    sys.exit("only %d ISO-2022-JP parts found in %s" % (len(parts), here))
for raw, written in parts:
    try:
        decoded = raw.decode("iso-2022-jp")
        how = "email"
        if written is not None:
            sys.exit("the email package's codec decodes %r: not a case for going further" % raw)
    except UnicodeDecodeError:
        if written is None:
            sys.exit("the email package cannot decode %r" % raw)
        decoded, how = written, "further"
    print(how, raw.hex(), decoded.encode("utf-8").hex())
