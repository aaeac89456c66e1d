// SPDX-License-Identifier: MIT
/*
 * What the family's routines share with the modules built on them, beyond the
 * public interface. Nothing here is exported, and nothing here knows a module.
 */
#ifndef QEB_FAMILY_INTERNAL_H
#define QEB_FAMILY_INTERNAL_H

#include <errno.h>

#include "family/qeb_iconv_common.h"

extern "C" {
/* The target hooks. Every module defines this record, binding the two hooks to
 * its own target's writers; the family reaches a target through nothing else. */
extern const icv_target_hooks qeb_target_hooks;

/* The length of a one-shot string before its terminating NUL. The family's
 * definition (weak) looks for a NUL byte; a module whose input is made of wider
 * units defines its own, which takes its place when the module is linked. */
size_t qeb_one_shot_length(const char *in, size_t len);
}

namespace qeb {

/*
 * The ISO-2022-JP escape sequences the family knows, in the order the replay
 * in front of a hex notation tries them. A decoder accepts some of them (its
 * grammar names them by index); the replay knows all, accepted or not.
 */
enum escape_id {
    ESC_ASCII,                 // ESC ( B
    ESC_JISX0201_KATAKANA,     // ESC ( I
    ESC_JISX0201_ROMAN,        // ESC ( J
    ESC_JISX0208_1978,         // ESC $ @
    ESC_JISX0208,              // ESC $ B
    ESC_JISX0208_MB_B,         // ESC $ ( B
    ESC_JISX0212,              // ESC $ ( D
    ESC_JISX0208_1990,         // ESC & @ ESC $ B
    ESC_JISX0208_1990_MB,      // ESC & @ ESC $ ( B
    ESC_JISX0213_2000_PLANE1,  // ESC $ ( O
    ESC_JISX0213_PLANE2,       // ESC $ ( P
    ESC_JISX0213_2004_PLANE1,  // ESC $ ( Q
    ESC_KNOWN_COUNT
};

constexpr unsigned char ESC = 0x1B;

struct escape_sequence {
    unsigned char len;
    unsigned char bytes[7];
};

inline constexpr escape_sequence known_escapes[ESC_KNOWN_COUNT] = {
    {3, {ESC, '(', 'B'}},
    {3, {ESC, '(', 'I'}},
    {3, {ESC, '(', 'J'}},
    {3, {ESC, '$', '@'}},
    {3, {ESC, '$', 'B'}},
    {4, {ESC, '$', '(', 'B'}},
    {4, {ESC, '$', '(', 'D'}},
    {6, {ESC, '&', '@', ESC, '$', 'B'}},
    {7, {ESC, '&', '@', ESC, '$', '(', 'B'}},
    {4, {ESC, '$', '(', 'O'}},
    {4, {ESC, '$', '(', 'P'}},
    {4, {ESC, '$', '(', 'Q'}},
};

// One byte of output, or E2BIG.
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

inline bool put_bytes(char **op, size_t *ol, const unsigned char *b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!put_byte(op, ol, b[i])) return false;
    return true;
}

/* The six characters of a hex notation ("IL--" or "NI--" and two digits). */
void hex_notation(unsigned char byte, int32_t kind, unsigned char out[6]);

/* Value of an upper-case hex digit of a notation, or -1. */
int hex_digit_value(unsigned char c);

/* The end of a restoration: the named byte goes out raw and the rest of the
 * notation (consumed bytes after the position) is used up. 1, or -1 with E2BIG. */
int64_t restored_byte(const char **inbuf, size_t *inbytesleft, char **outbuf,
                      size_t *outbytesleft, int value, size_t consumed);

/* The replay in front of a hex notation, into the writer's working copies: the
 * escape sequence that came directly before the byte, unless the byte continues
 * a run of notations or no history is kept. False when the output ran out. */
inline bool replay_escape(const char **inbuf, char **outbuf, size_t *outbytesleft,
                          icv_descriptor *cd, int32_t kind) {
    return cd->esc_history == nullptr || (kind & ICV_HEX_CONTINUATION) ||
           __next_of_esc_seq(inbuf, outbuf, outbytesleft, cd, kind) != -1;
}

// Counts what the illegal-input disposition did, once its unit completed.
inline void count_illegal(icv_descriptor *cd) {
    if (cd->behavior & ICV_ILLEGAL_DISCARD)
        ++cd->illegal_discarded;
    else if (cd->behavior & ICV_ILLEGAL_REPLACE_HEX)
        ++cd->illegal_hex;
    else
        ++cd->illegal_replaced;
}

enum nonident_outcome { NONIDENT_FAILED = -1, NONIDENT_DONE = 0, NONIDENT_UNHANDLED = 1 };

// A character without a counterpart, its n input bytes just before *inbuf: the
// fail bit stops (EILSEQ), a non-identical bit takes it (and it is counted);
// otherwise the caller writes its replacement. It is always the last output of
// its unit, so counting after success needs no undo.
inline nonident_outcome nonident_disposition(const char **inbuf, char **outbuf, size_t *outbytesleft,
                                             icv_descriptor *cd, int32_t n) {
    if (cd->behavior & ICV_NONIDENT_FAIL) {
        cd->failed_nonident = 1;
        errno = EILSEQ;
        return NONIDENT_FAILED;
    }
    if (!(cd->behavior & ICV_NONIDENT_MASK)) return NONIDENT_UNHANDLED;
    if (__icv_non_identical(inbuf, outbuf, outbytesleft, cd, n) == -1) return NONIDENT_FAILED;
    if (!(cd->behavior & ICV_NONIDENT_DISCARD) && (cd->behavior & ICV_NONIDENT_REPLACE_HEX))
        ++cd->nonident_hex;
    else
        ++cd->nonident_discarded;
    return NONIDENT_DONE;
}

// The replacement writer of a Unicode target: replacement_char through the
// target's writer, or, when it is U+FFFD and a non-identical bit is set, handed
// to that disposition as one non-identical conversion of the last byte read.
template <class Target>
inline int64_t write_unicode_replacement(const char **inbuf, char **outbuf, size_t *outbytesleft,
                                         icv_descriptor *cd) {
    const char *ip = *inbuf;
    char *op = *outbuf;
    size_t ol = *outbytesleft;
    const int64_t r = (cd->behavior & ICV_NONIDENT_MASK) && cd->replacement_char == 0xFFFD
                          ? __icv_non_identical(&ip, &op, &ol, cd, 1)
                          : Target::write(cd->replacement_char, &op, &ol, cd);
    if (r == -1) return -1;
    *outbuf = op;
    *outbytesleft = ol;
    return 0;
}

// A hex writer: the replay, then the six characters of the notation through
// put(notation, &out, &outleft), committed together or not at all.
template <class Put>
inline int64_t write_hex_notation(unsigned char byte, const char **inbuf, char **outbuf,
                                  size_t *outbytesleft, icv_descriptor *cd, int32_t kind, Put put) {
    const char *ip = *inbuf;
    char *op = *outbuf;
    size_t ol = *outbytesleft;
    if (!replay_escape(&ip, &op, &ol, cd, kind)) return -1;
    unsigned char notation[6];
    hex_notation(byte, kind, notation);
    if (!put(notation, &op, &ol)) return -1;
    *outbuf = op;
    *outbytesleft = ol;
    return 0;
}

}  // namespace qeb

#endif
