// SPDX-License-Identifier: MIT
/*
 * --mime: header text. Encoding (-t ISO-2022-JP or ISO-2022-JP-2004), each
 * stretch of non-ASCII words becomes B-encoded words of that charset, lines
 * folded; decoding (-f one of the ISO-2022-JP names), the encoded words of the
 * header fields are decoded and each field written as name, ": " and its value
 * on one line.
 */
#ifndef JISCONV_MIME_H
#define JISCONV_MIME_H

#include "jisconv/options.h"

namespace jisconv {

// The exit status.
int run_mime(const Options &o);

}  // namespace jisconv

#endif
