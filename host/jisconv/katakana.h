// SPDX-License-Identifier: MIT
/*
 * //TRANSLIT on the way to ISO-2022-JP: half-width katakana (U+FF61..U+FF9F),
 * which neither encoder writes, become their full-width forms, a voiced or
 * semi-voiced sound mark joined to the kana before it where JIS X 0208 has
 * the pair as one character (ｶﾞ is ガ), alone ゛ and ゜.
 */
#ifndef JISCONV_KATAKANA_H
#define JISCONV_KATAKANA_H

#include <cstddef>
#include <cstdint>

#include "jisconv/encodings.h"

namespace jisconv {

constexpr bool is_half_width_katakana(uint32_t cp) { return cp >= 0xFF61 && cp <= 0xFF9F; }

// The full-width form of a half-width katakana; any other code point as it is.
uint32_t full_width(uint32_t cp);

// The one character kana (half-width) and mark (ﾞ or ﾟ) make, or 0.
uint32_t joined(uint32_t kana, uint32_t mark);

// Widens the complete characters of p[0, n) in place; the text never grows.
// Returns the length it now has; stop is where the bytes left as they are
// begin (before eof: from a kana a mark in the next bytes may join, or an
// incomplete character). joined_at(pos, removed) is told of each join.
template <typename Joined>
size_t widen_katakana(unsigned char *p, size_t n, Input input, bool le, bool eof, size_t &stop, Joined joined_at);

}  // namespace jisconv

#include "jisconv/katakana_impl.h"

#endif
