/*
 * Routines shared by the qeb family of conversion modules: descriptor
 * allocation, behaviour control, one-shot conversion, the error dispositions,
 * the escape-sequence history, hex-notation restoration for byte input and the
 * replacement writers for byte-oriented targets. Nothing here knows the
 * module's character sets; target output goes through the module's hooks.
 */
#include "family/qeb_iconv_common.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "family/family_internal.h"

namespace {

#if defined(__SSE2__)
// The fold expands to one unaligned 16-byte store per index, at offsets 0, 16, 32 and so on, with
// no loop left to run.
template <size_t... i>
inline void zero_lines(unsigned char *p, std::index_sequence<i...>) {
    (_mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16 * i), _mm_setzero_si128()), ...);
}
#endif

// Every byte zero, as a new descriptor starts. Compilers make a memset of this
// size a string instruction, which takes longer to start than the stores take.
inline void zero_descriptor(icv_descriptor *cd) {
    unsigned char *const p = reinterpret_cast<unsigned char *>(cd);
#if defined(__SSE2__)
    // Whole 16-byte blocks go through the stores and memset clears the remainder, so any
    // descriptor size is covered. A size of 136 gives eight stores and a tail of 8 bytes.
    constexpr size_t lines = sizeof(icv_descriptor) / 16;
    zero_lines(p, std::make_index_sequence<lines>{});
    memset(p + 16 * lines, 0, sizeof(icv_descriptor) - 16 * lines);
#else
    memset(p, 0, sizeof(icv_descriptor));
#endif
}

inline bool put_byte(char **op, size_t *ol, unsigned char b) {
    if (*ol == 0) {
        errno = E2BIG;
        return false;
    }
    **op = static_cast<char>(b);
    ++*op;
    --*ol;
    return true;
}

// A failure can come after some bytes were stored: with room for 2 of 3, two are written before
// the false. Callers therefore pass copies of their cursors and commit them only on success.
inline bool put_bytes(char **op, size_t *ol, const unsigned char *b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!put_byte(op, ol, b[i])) return false;
    return true;
}

}  // namespace

namespace qeb {

// Room is checked before anything moves, so on E2BIG the notation stays unread and can be tried
// again with more output space. The result 1 sets a restored byte apart from the 0 that
// __restore_hex_ascii returns when there is no notation.
int64_t restored_byte(const char **inbuf, size_t *inbytesleft, char **outbuf,
                          size_t *outbytesleft, int value, size_t consumed) {
    if (*outbytesleft == 0) {
        errno = E2BIG;
        return -1;
    }
    **outbuf = static_cast<char>(value);
    ++*outbuf;
    --*outbytesleft;
    *inbuf += consumed;
    *inbytesleft -= consumed;
    return 1;
}

int hex_digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // 'A' is 0x41, so subtracting 0x37 gives 10. Lower-case digits are refused, which matches what
    // hex_notation writes.
    if (c >= 'A' && c <= 'F') return c - 0x37;
    return -1;
}

void hex_notation(unsigned char byte, int32_t kind, unsigned char out[6]) {
    static const char digits[] = "0123456789ABCDEF";
    // The continuation bit is masked out because it says nothing about the cause: kind 0x10 still
    // gives "IL", 0x11 gives "NI". Byte 0x8F with kind 0 becomes "IL--8F", without a terminating
    // NUL.
    const bool nonident = (kind & ~ICV_HEX_CONTINUATION) != 0;
    out[0] = nonident ? 'N' : 'I';
    out[1] = nonident ? 'I' : 'L';
    out[2] = '-';
    out[3] = '-';
    out[4] = static_cast<unsigned char>(digits[byte >> 4]);
    out[5] = static_cast<unsigned char>(digits[byte & 0x0F]);
}

}  // namespace qeb

extern "C" {

// Without a NUL in the first len bytes the whole length counts, so the input need not be
// terminated.
__attribute__((weak)) size_t qeb_one_shot_length(const char *in, size_t len) {
    const void *nul = memchr(in, 0, len);
    return nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - in) : len;
}

void *_icv_open(void) { return _icv_open_attr(0, nullptr); }

// Nothing is kept from a close for the next open: a caller that closed a
// descriptor twice would be handed memory the allocator gives out again. Freed
// at once, a second close or a use after close is the C library's and the
// sanitizers' to catch.
void _icv_close(icv_descriptor *cd) {
    if (cd == nullptr) {
        errno = EBADF;
        return;
    }
    free(cd);
}

// Failure is reported as the all-ones pointer, not null, so callers must compare with
// ICV_FAILED_OPEN. A descriptor that was opened belongs to the caller until _icv_close frees it.
icv_descriptor *__icv_open_attr(int32_t flags) {
    icv_descriptor *const cd = static_cast<icv_descriptor *>(malloc(sizeof(icv_descriptor)));
    if (cd == nullptr) {
        errno = ENOMEM;
        return static_cast<icv_descriptor *>(ICV_FAILED_OPEN);
    }
    zero_descriptor(cd);
    // While this stays null, hex writers replay no escape sequence.
    cd->esc_history = nullptr;
    cd->behavior = flags;
    return cd;
}

int32_t _icv_iconvctl(icv_descriptor *cd, int32_t request, void *arg) {
    int32_t *value = static_cast<int32_t *>(arg);
    switch (static_cast<uint32_t>(request)) {
    case ICVCTL_GET_BEHAVIOR:
        *value = cd->behavior;
        // Unlike the other requests, this one returns the word itself as well as storing it, so a
        // nonzero result is not an error here.
        return cd->behavior;
    case ICVCTL_GET_DISCARD:
        *value = (cd->behavior & ICV_DISCARD_MASK) != 0;
        return 0;
    case ICVCTL_GET_OMIT:
        *value = (cd->behavior & ICV_NONIDENT_OMIT) != 0;
        return 0;
    case ICVCTL_SET_BEHAVIOR:
        cd->behavior = *value;
        return 0;
    case ICVCTL_SET_DISCARD:
        // Turning discard on sets the word to exactly the two discard bits, dropping whatever else
        // was set; turning it off clears just those two. A word of 0x0402 becomes 0x0900 after on,
        // and 0 after a following off.
        if (*value != 0)
            cd->behavior = ICV_DISCARD_MASK;
        else
            cd->behavior &= ~ICV_DISCARD_MASK;
        return 0;
    case ICVCTL_SET_OMIT:
        errno = ENOTSUP;
        return -1;
    case ICVCTL_GET_QUERY_FLAG:
        *value = cd->query_flag;
        return 0;
    default:
        // Success here would tell a caller that a request it relies on took effect.
        errno = ENOTSUP;
        return -1;
    }
}

size_t _icv_iconvstr(const char *inarray, size_t *inlen, char *outarray, size_t *outlen,
                     int32_t flags) {
    size_t n = *inlen;
    // An empty input skips the search, and with ICV_NUL_IS_DATA a NUL is converted like other
    // characters.
    if (!(flags & ICV_NUL_IS_DATA) && n != 0) n = qeb_one_shot_length(inarray, n);
    const size_t start = n;

    // Only these two flags reach the descriptor; other behaviour bits in the argument are dropped.
    void *handle = _icv_open_attr(flags & (ICV_NUL_IS_DATA | ICV_REPLACE_INVALID), nullptr);
    if (handle == ICV_FAILED_OPEN) return ICV_FAILED;
    icv_descriptor *cd = static_cast<icv_descriptor *>(handle);

    const char *ip = inarray;
    char *op = outarray;
    size_t result = _icv_iconv(cd, &ip, &n, &op, outlen);
    if (result != ICV_FAILED) {
        // By the iconv convention a null input ends the conversion and returns the state to its
        // start. Output may still be due at that point, so a failure here fails the whole string.
        if (_icv_iconv(cd, nullptr, &n, &op, outlen) == ICV_FAILED) result = ICV_FAILED;
    } else if (errno == EILSEQ) {
        _icv_iconv(cd, nullptr, &n, &op, outlen);
        errno = EILSEQ;
    }
    const int saved_errno = errno;
    _icv_close(cd);
    errno = saved_errno;

    *inlen += n - start;
    return result;
}

int64_t __icv_illegal(const char **inbuf, size_t *inbytesleft, char **outbuf,
                      size_t *outbytesleft, icv_descriptor *cd, int32_t n) {
    const char *ip = *inbuf;
    char *op = *outbuf;
    size_t ol = *outbytesleft;
    int64_t r = 0;
    if (cd->behavior & ICV_ILLEGAL_DISCARD) {
        // nothing written
    } else if (cd->behavior & ICV_ILLEGAL_REPLACE_HEX) {
        r = __replace_hex(static_cast<unsigned char>(ip[-n]), &ip, &op, &ol, cd, 0);
    } else if (cd->behavior & ICV_REPLACE_INVALID) {
        r = __replace_invalid(&ip, &op, &ol, cd);
    }
    // Nothing has been stored through the caller's pointers yet, so returning here leaves the
    // sequence unconsumed for a later call.
    if (r == -1) return -1;
    // Only the sequence's first byte is consumed: the rest is read again as input.
    *inbuf = *inbuf - n + 1;
    *inbytesleft += static_cast<size_t>(n - 1);
    *outbuf = op;
    *outbytesleft = ol;
    return 0;
}

int64_t __icv_invalid(const char **inbuf, char **outbuf, size_t *outbytesleft,
                      icv_descriptor *cd) {
    return __replace_invalid(inbuf, outbuf, outbytesleft, cd);
}

int64_t __icv_non_identical(const char **inbuf, char **outbuf, size_t *outbytesleft,
                            icv_descriptor *cd, int32_t n) {
    ++cd->nonident_count;
    if (cd->behavior & ICV_NONIDENT_DISCARD) return 0;
    if ((cd->behavior & ICV_NONIDENT_REPLACE_HEX) && n >= 1) {
        const char *ip = *inbuf;
        char *op = *outbuf;
        size_t ol = *outbytesleft;
        for (int32_t i = 0; i < n; ++i) {
            // The first notation may be preceded by a replayed escape sequence; the later ones
            // carry the continuation bit, which stops a replay between them.
            const int32_t kind = i == 0 ? ICV_HEX_NONIDENT : ICV_HEX_NONIDENT | ICV_HEX_CONTINUATION;
            if (__replace_hex(static_cast<unsigned char>(ip[i - n]), &ip, &op, &ol, cd, kind) == -1)
                return -1;
        }
        *outbuf = op;
        *outbytesleft = ol;
    }
    return 0;
}

int64_t __replace_hex(unsigned char byte, const char **inbuf, char **outbuf,
                      size_t *outbytesleft, icv_descriptor *cd, int32_t kind) {
    // The writer comes from the record the module defines, so the dispositions above stay
    // independent of the target's encoding.
    return qeb_target_hooks.replace_hex(static_cast<unsigned char>(byte & 0xFF), inbuf, outbuf,
                                        outbytesleft, cd, kind);
}

int64_t __replace_invalid(const char **inbuf, char **outbuf, size_t *outbytesleft,
                          icv_descriptor *cd) {
    return qeb_target_hooks.replace_invalid(inbuf, outbuf, outbytesleft, cd);
}

void __clearbuf(icv_esc_history *buf) {
    memset(buf->data, 0, sizeof buf->data);
    buf->len = 0;
}

// Keeps the last 8 bytes, oldest first. __cmpbuf relies on that order, and on len stopping at 8,
// to find the newest byte.
void __putbuf(icv_esc_history *buf, int32_t c) {
    const unsigned char b = static_cast<unsigned char>(c & 0xFF);
    if (buf->len < 8) {
        buf->data[buf->len] = b;
        ++buf->len;
    } else {
        memmove(buf->data, buf->data + 1, 7);
        buf->data[7] = b;
    }
}

// Returns 0 only on a match; a negative result also stands for a history too short to hold the
// sequence. With len 5 and seqlen 3, last is 4 and first is 1, so places 1 to 3 are compared and
// place 4, the byte being reported, is left out. An empty history gives last = -1 and cannot
// match.
int32_t __cmpbuf(const icv_esc_history *buf, const unsigned char *seq, size_t seqlen) {
    // The newest byte is never compared: the seqlen places end just before it.
    const int64_t last = buf->len < 8 ? buf->len - 1 : 7;
    if (seqlen > 8) return INT32_MIN;
    const int64_t first = last - static_cast<int64_t>(seqlen);
    if (first < 0) return static_cast<int32_t>(first);
    return memcmp(buf->data + first, seq, seqlen);
}

// The first match in table order is written as notations and ends the search; no match counts as
// success with nothing written. The continuation bit is essential: __replace_hex can lead back
// here through replay_escape, and without the bit each replayed byte would start another replay.
// ESC ( B with kind 0 comes out as "IL--1BIL--28IL--42".
int64_t __next_of_esc_seq(const char **inbuf, char **outbuf, size_t *outbytesleft,
                          icv_descriptor *cd, int32_t kind) {
    if (cd->esc_history == nullptr) return 0;
    for (const qeb::escape_sequence &seq : qeb::known_escapes) {
        if (__cmpbuf(cd->esc_history, seq.bytes, seq.len) != 0) continue;
        for (unsigned i = 0; i < seq.len; ++i)
            if (__replace_hex(seq.bytes[i], inbuf, outbuf, outbytesleft, cd,
                              kind | ICV_HEX_CONTINUATION) == -1)
                return -1;
        return 0;
    }
    return 0;
}

int64_t __restore_hex_ascii(const char **inbuf, size_t *inbytesleft, char **outbuf,
                            size_t *outbytesleft, icv_descriptor *cd) {
    // The byte before the position was consumed by the caller; the other five
    // must lie within the stated input.
    if (*inbytesleft < 5) return 0;
    // Stepping back one byte puts the whole notation at w[0] to w[5], so the caller must have read
    // at least one byte.
    const unsigned char *w = reinterpret_cast<const unsigned char *>(*inbuf) - 1;
    const bool il = (cd->behavior & ICV_ILLEGAL_RESTORE_HEX) && memcmp(w, "IL--", 4) == 0;
    const bool ni = !il && (cd->behavior & ICV_NONIDENT_RESTORE_HEX) && memcmp(w, "NI--", 4) == 0;
    if (!il && !ni) return 0;
    const int hi = qeb::hex_digit_value(w[4]);
    const int lo = qeb::hex_digit_value(w[5]);
    if (hi < 0 || lo < 0) return 0;
    // Five bytes are used up here because the caller already took the first. "IL--8F" thus turns
    // into the single byte 8 * 16 + 15 = 0x8F.
    return qeb::restored_byte(inbuf, inbytesleft, outbuf, outbytesleft, hi * 16 + lo, 5);
}

int64_t __replace_hex_ascii(unsigned char byte, const char **inbuf, char **outbuf,
                            size_t *outbytesleft, icv_descriptor *cd, int32_t kind) {
    return qeb::write_hex_notation(byte, inbuf, outbuf, outbytesleft, cd, kind,
                                   [](const unsigned char *notation, char **op, size_t *ol) {
                                       return put_bytes(op, ol, notation, 6);
                                   });
}

// Notations are plain characters, so a designation other than 0 first gets ESC ( J, for up to 9
// bytes in all. The designation field is only read, and no escape history is replayed.
int64_t __replace_hex_iso2022jp(unsigned char byte, const char **inbuf, char **outbuf,
                                size_t *outbytesleft, icv_descriptor *cd, int32_t kind) {
    (void)inbuf;
    static const unsigned char esc_roman[3] = {0x1B, 0x28, 0x4A};
    char *op = *outbuf;
    size_t ol = *outbytesleft;
    if (cd->designation != 0 && !put_bytes(&op, &ol, esc_roman, 3)) return -1;
    unsigned char notation[6];
    qeb::hex_notation(byte, kind, notation);
    if (!put_bytes(&op, &ol, notation, 6)) return -1;
    *outbuf = op;
    *outbytesleft = ol;
    return 0;
}

int64_t __replace_invalid_ascii(char **outbuf, size_t *outbytesleft, icv_descriptor *cd) {
    ++cd->nonident_count;
    const uint32_t rc = cd->replacement_char;
    unsigned char bytes[3];
    size_t n;
    // The replacement character is taken as a byte sequence, high byte first, its length decided
    // by its size: 0x41 gives one byte, 0x8140 gives 81 40, and a value above 0xFFFF gives three.
    if (rc <= 0xFF) {
        bytes[0] = static_cast<unsigned char>(rc);
        n = 1;
    } else if (rc <= 0xFFFF) {
        bytes[0] = static_cast<unsigned char>(rc >> 8);
        bytes[1] = static_cast<unsigned char>(rc);
        n = 2;
    } else {
        bytes[0] = static_cast<unsigned char>(rc >> 16);
        bytes[1] = static_cast<unsigned char>(rc >> 8);
        bytes[2] = static_cast<unsigned char>(rc);
        n = 3;
    }
    char *op = *outbuf;
    size_t ol = *outbytesleft;
    if (!put_bytes(&op, &ol, bytes, n)) return -1;
    *outbuf = op;
    *outbytesleft = ol;
    return 0;
}

// Writes a single byte up to 0x7E or a double-byte pair above 0xFF, each preceded by its escape
// sequence unless the designation already fits. For 0x222E under designation 0 that is ESC $ B 22
// 2E, five bytes. The escape and the character are committed together, so a short output never
// keeps an escape alone.
int64_t __replace_invalid_iso2022jp(char **outbuf, size_t *outbytesleft, icv_descriptor *cd) {
    static const unsigned char esc_roman[3] = {0x1B, 0x28, 0x4A};
    static const unsigned char esc_jisx0208[3] = {0x1B, 0x24, 0x42};
    ++cd->nonident_count;
    const uint32_t rc = cd->replacement_char;
    char *op = *outbuf;
    size_t ol = *outbytesleft;
    if (rc <= 0x7E) {
        if (cd->designation != 0 && !put_bytes(&op, &ol, esc_roman, 3)) return -1;
        if (!put_byte(&op, &ol, static_cast<unsigned char>(rc))) return -1;
    } else if (rc > 0xFF) {
        const unsigned char pair[2] = {static_cast<unsigned char>(rc >> 8),
                                       static_cast<unsigned char>(rc)};
        if (cd->designation != 1 && !put_bytes(&op, &ol, esc_jisx0208, 3)) return -1;
        if (!put_bytes(&op, &ol, pair, 2)) return -1;
    }
    *outbuf = op;
    *outbytesleft = ol;
    return 0;
}

}  // extern "C"
