# SPDX-License-Identifier: MIT
"""Codecs over the qeb iconv modules.

Importing the package registers:

  qeb_iso2022_jp_2004  ISO-2022-JP-2004 (ASCII, JIS X 0208, JIS X 0213 planes 1
                       and 2), both ways
  qeb_iso2022_jp       ISO-2022-JP as mail carries it: the mail decoder, and the
                       strict RFC 1468 encoder

and the error handlers 'qeb-hex' (unconvertible input written as "IL--XX" /
"NI--XX" notation) and 'qeb-hex-restore' (notation in the input turned back into
the bytes it names). 'strict', 'ignore' and 'replace' map to the modules' own
dispositions; any other handler is called at each failure.

use_for_email() makes the email package read ISO-2022-JP through the mail
decoder.
"""
import codecs

from . import _qeb_iconv

__all__ = ["CODECS", "lookup", "use_for_email", "module_dir"]

# Codec name -> the modules: UTF-8 decoder and encoder (every call), and the
# UTF-16 pair (whole strings, where the str's own storage is UTF-16) or None.
CODECS = {
    "qeb_iso2022_jp_2004": ("ISO-2022-JP-2004_TO_UTF-8.so", "UTF-8_TO_ISO-2022-JP-2004.so",
                            "ISO-2022-JP-2004_TO_UTF-16.so", "UTF-16_TO_ISO-2022-JP-2004.so"),
    "qeb_iso2022_jp": ("ISO-2022-JP_TO_UTF-8.so", "UTF-8_TO_ISO-2022-JP.so",
                       "ISO-2022-JP_TO_UTF-16.so", "UTF-16_TO_ISO-2022-JP.so"),
}

module_dir = _qeb_iconv.module_dir

_codecs = {}
_infos = {}


def _codec(name):
    c = _codecs.get(name)
    if c is None:
        c = _codecs[name] = _qeb_iconv.Codec(name, *CODECS[name])
    return c


def _normalize(name):
    # As the codec registry does, and hyphens and underscores alike.
    return name.strip().lower().replace("-", "_").replace(" ", "_")


def _make_info(name, aliases_name=None):
    core = _codec(name)

    class IncrementalDecoder(codecs.IncrementalDecoder):
        def __init__(self, errors="strict"):
            self.errors = errors
            self._d = _qeb_iconv.Decoder(core, errors)

        def decode(self, input, final=False):
            return self._d.decode(input, final)

        def reset(self):
            self._d.reset()

        def getstate(self):
            return self._d.getstate()

        def setstate(self, state):
            self._d.setstate(state)

    class IncrementalEncoder(codecs.IncrementalEncoder):
        def __init__(self, errors="strict"):
            self.errors = errors
            self._e = _qeb_iconv.Encoder(core, errors)

        def encode(self, input, final=False):
            return self._e.encode(input, final)

        def reset(self):
            self._e.reset()

        def getstate(self):
            return self._e.getstate()

        def setstate(self, state):
            self._e.setstate(state)

    class StreamReader(codecs.StreamReader):
        def __init__(self, stream, errors="strict"):
            codecs.StreamReader.__init__(self, stream, errors)
            self._d = _qeb_iconv.Decoder(core, errors)

        def decode(self, input, errors="strict"):
            # Everything is taken; what a read ends inside of waits in the
            # decoder for the next read.
            return self._d.decode(input, False), len(input)

        def reset(self):
            codecs.StreamReader.reset(self)
            self._d.reset()

    class StreamWriter(codecs.StreamWriter):
        def __init__(self, stream, errors="strict"):
            codecs.StreamWriter.__init__(self, stream, errors)
            self._e = _qeb_iconv.Encoder(core, errors)

        def encode(self, input, errors="strict"):
            return self._e.encode(input, False), len(input)

        def reset(self):
            # The end of the text: the waiting character and the return to ASCII.
            data = self._e.encode("", True)
            if data:
                self.stream.write(data)

    for cls in (IncrementalDecoder, IncrementalEncoder, StreamReader, StreamWriter):
        cls.__qualname__ = cls.__name__ = f"{name}.{cls.__name__}"
    return codecs.CodecInfo(
        name=aliases_name or name,
        encode=core.encode,
        decode=core.decode,
        incrementalencoder=IncrementalEncoder,
        incrementaldecoder=IncrementalDecoder,
        streamreader=StreamReader,
        streamwriter=StreamWriter,
    )


def lookup(name):
    """The CodecInfo of one of CODECS (any spelling), or None."""
    key = _normalize(name)
    if key not in CODECS:
        return None
    info = _infos.get(key)
    if info is None:
        info = _infos[key] = _make_info(key)
    return info


def _search(name):
    key = _normalize(name)
    return lookup(key) if key in CODECS else None


_MAIL_NAMES = ("iso_2022_jp", "iso2022_jp", "iso2022jp", "csiso2022jp")


def _email_search(name):
    return lookup("qeb_iso2022_jp") if _normalize(name) in _MAIL_NAMES else None


# ---------------------------------------------------------------------------
# Error handlers, for other codecs; the qeb codecs take these names as their
# modules' own dispositions.

def _hex_error(exc):
    if isinstance(exc, UnicodeDecodeError):
        bad = exc.object[exc.start:exc.end]
        return "".join("IL--%02X" % b for b in bad), exc.end
    if isinstance(exc, UnicodeEncodeError):
        bad = exc.object[exc.start:exc.end].encode("utf-8", "surrogatepass")
        return "".join("NI--%02X" % b for b in bad), exc.end
    raise TypeError("don't know how to handle %r" % (exc,))


def _restore_error(exc):
    # Restoration is a reading of the input, which only the qeb codecs do;
    # anything else that fails, fails.
    raise exc


codecs.register_error("qeb-hex", _hex_error)
codecs.register_error("qeb-hex-restore", _restore_error)


# ---------------------------------------------------------------------------
# email

def use_for_email():
    """Makes the email package decode ISO-2022-JP (headers and bodies, with
    compat32 and with policy.default) through the mail decoder: the compat32
    Header path by the charset's codec, the other by the codec lookup of
    'iso-2022-jp', which from now on gives the mail codec (its encoder is the
    RFC 1468 one). The mail decoder reads more than RFC 1468 can carry
    (JIS X 0201 katakana, JIS X 0212, JIS X 0213, ...), and compat32 checks
    that what it decoded can be written in the charset's output charset, so
    that becomes UTF-8, as the email package writes EUC-JP as ISO-2022-JP."""
    import email.charset
    import encodings

    info = lookup("qeb_iso2022_jp")  # fails here, naming the file, when a module is missing
    # Search functions are asked in the order they were registered and the
    # standard one comes first; unregistering also empties the lookup cache,
    # which may hold Python's codec for the name already.
    codecs.unregister(_email_search)
    codecs.unregister(encodings.search_function)
    codecs.register(_email_search)
    codecs.register(encodings.search_function)
    email.charset.add_charset("iso-2022-jp", email.charset.BASE64, None, "utf-8")
    email.charset.add_codec("iso-2022-jp", info.name)
    return info


codecs.register(_search)
