// SPDX-License-Identifier: MIT
/*
 * Shared interface of the qeb iconv module family: the conversion descriptor,
 * the behaviour bits, the entry points and the family routines.
 * Usable from C and C++.
 */
#ifndef QEB_ICONV_COMMON_H
#define QEB_ICONV_COMMON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QEB_BUILDING_MODULE)
#define QEB_EXPORT __attribute__((visibility("default")))
#else
#define QEB_EXPORT
#endif

/* Behaviour bits of icv_descriptor.behavior. For a fixed word the output does
 * not depend on how the caller cuts the input or sizes the output, with two
 * exceptions by design: a notation is restored only when its six characters lie
 * in one call's input, and ICV_REPLACE_INVALID replaces whatever a call's input
 * ends inside of. */
#define ICV_NUL_IS_DATA          0x0001
#define ICV_REPLACE_INVALID      0x0002
#define ICV_ILLEGAL_DISCARD      0x0100
#define ICV_ILLEGAL_REPLACE_HEX  0x0200
#define ICV_ILLEGAL_RESTORE_HEX  0x0400
#define ICV_NONIDENT_DISCARD     0x0800
#define ICV_NONIDENT_REPLACE_HEX 0x1000
#define ICV_NONIDENT_RESTORE_HEX 0x2000
#define ICV_NONIDENT_OMIT        0x4000
/* An unassigned position fails the call with EILSEQ, the input position at its
 * first byte, as illegal input does; it takes precedence over the other
 * non-identical bits. A replacement written for illegal or truncated input is
 * not an unassigned position. */
#define ICV_NONIDENT_FAIL        0x00010000

/* Masks the decoding loop and the control requests test the word through. */
#define ICV_ILLEGAL_MASK  0x0302
#define ICV_NONIDENT_MASK 0x5800
#define ICV_RESTORE_MASK  0x2400
#define ICV_DISCARD_MASK  0x0900

/* The kind argument of the hex writers. */
#define ICV_HEX_NONIDENT     0x01
#define ICV_HEX_CONTINUATION 0x10

/* Requests of _icv_iconvctl. Any other request code fails with -1 and ENOTSUP
 * and changes nothing. */
#define ICVCTL_GET_BEHAVIOR   1
#define ICVCTL_GET_DISCARD    2
#define ICVCTL_GET_OMIT       3
#define ICVCTL_SET_BEHAVIOR   4
#define ICVCTL_SET_DISCARD    5
#define ICVCTL_SET_OMIT       6
#define ICVCTL_GET_QUERY_FLAG 7

/* Designations of the decoder. */
#define ICV_DESIGNATION_ASCII  0
#define ICV_DESIGNATION_PLANE1 1
#define ICV_DESIGNATION_PLANE2 3
/* An encoder's output tells the plane-1 designations apart: ESC $ B, under
 * which it writes JIS X 0208's positions only, and ESC $ ( Q. After restored
 * bytes it may know none: the next character then designates anew. */
#define ICV_DESIGNATION_JISX0208    ICV_DESIGNATION_PLANE1
#define ICV_DESIGNATION_PLANE1_2004 2
#define ICV_DESIGNATION_UNKNOWN     (-1)
/* The mail decoders (ISO-2022-JP and its variants) have more sets. The low
 * byte is the set in force after its designation: the three above, or one of
 * these; SHIFT_OUT is set between SO and SI (JIS X 0201 katakana in force
 * whatever the low byte names), and the G2 bits name the set that ESC N takes
 * its next byte from. */
#define ICV_DESIGNATION_JISX0201_ROMAN    4
#define ICV_DESIGNATION_JISX0201_KATAKANA 5
#define ICV_DESIGNATION_JISX0212          6
#define ICV_DESIGNATION_GB2312            7
#define ICV_DESIGNATION_KSX1001           8
#define ICV_DESIGNATION_SET_MASK          0x00FF
#define ICV_DESIGNATION_SHIFT_OUT         0x0100
#define ICV_DESIGNATION_G2_LATIN1         0x0200
#define ICV_DESIGNATION_G2_GREEK          0x0400
#define ICV_DESIGNATION_G2_MASK           0x0600

/* The all-ones results. */
#define ICV_FAILED_OPEN ((void *)(~(uintptr_t)0))
#define ICV_FAILED ((size_t)-1)

typedef struct icv_esc_history {
    unsigned char data[8];
    signed char len;
} icv_esc_history;

typedef struct icv_descriptor {
    int32_t designation;
    int32_t bom_written;
    int32_t byte_order;
    uint64_t nonident_count;
    int32_t behavior;
    uint32_t replacement_char;
    int32_t query_flag;
    icv_esc_history *esc_history;
    /* Fields after esc_history were added later; the ones before keep their
     * offsets. What the dispositions did since open, counted when the unit
     * completed (a failed unit leaves them as they were). */
    uint64_t illegal_discarded;  /* illegal sequences dropped */
    uint64_t illegal_replaced;   /* replaced by the replacement character, whatever the
                                    non-identical bits then made of it */
    uint64_t illegal_hex;        /* written as "IL--" notation */
    uint64_t truncated_replaced; /* input ending inside a sequence, replaced */
    uint64_t nonident_replaced;  /* unassigned positions written as U+FFFD */
    uint64_t nonident_discarded; /* dropped (ICV_NONIDENT_DISCARD or ICV_NONIDENT_OMIT) */
    uint64_t nonident_hex;       /* written as "NI--" notation */
    int32_t failed_nonident;     /* 1 when the last EILSEQ came from ICV_NONIDENT_FAIL,
                                    0 when from illegal input */
    /* The escape history as the last committed unit left it, carried from one
     * conversion call to the next so that a replay does not depend on where the
     * caller cut the input; emptied by open and by the reset call. It describes
     * the bytes the caller passed: a caller that skips input bytes itself after
     * EILSEQ still has the bytes before them replayed. */
    icv_esc_history carried_history;
    /* The encoders' state (Unicode to ISO-2022-JP-2004), where designation is
     * the output's (0 ASCII, 1 ESC $ B, 2 ESC $ ( Q, 3 ESC $ ( P, -1 unknown:
     * the next character designates anew). A failed unit puts these back. */
    /* A base character waiting for a combining mark; while restoring, also an
     * apostrophe, quotation mark or hyphen waiting to see whether a restored
     * byte follows (then written as its double-byte form). 0 if none. */
    uint32_t pending_base;
    int32_t input_started;            /* the input's start (a byte-order mark) has been read */
    unsigned char restored_escape[4]; /* restored bytes of an escape sequence not yet complete */
    int8_t restored_escape_len;
    int8_t restored_half_pair;        /* a restored byte left the output inside a pair */
} icv_descriptor;

/* Entry points. */
QEB_EXPORT extern const int32_t _lib_version;
QEB_EXPORT void *_icv_open(void);
QEB_EXPORT void *_icv_open_attr(int32_t flags, void *reserved);
QEB_EXPORT void _icv_close(icv_descriptor *cd);
QEB_EXPORT size_t _icv_iconv(icv_descriptor *cd, const char **inbuf, size_t *inbytesleft,
                             char **outbuf, size_t *outbytesleft);
QEB_EXPORT int32_t _icv_iconvctl(icv_descriptor *cd, int32_t request, void *arg);
QEB_EXPORT size_t _icv_iconvstr(const char *inarray, size_t *inlen, char *outarray,
                                size_t *outlen, int32_t flags);

/* Family routines. Every routine takes pointers to the caller's cursors and
 * stores them back only when it succeeds. Preconditions that stay the caller's:
 * the cursor pointers and the descriptor are valid; an output position is
 * writable for its count (it may be null when the count is 0); __icv_illegal
 * and __icv_non_identical find the n bytes they name just before the input
 * position, and __replace_hex/__replace_invalid and their target writers may
 * read the bytes before it. */
QEB_EXPORT icv_descriptor *__icv_open_attr(int32_t flags);

QEB_EXPORT int64_t __icv_illegal(const char **inbuf, size_t *inbytesleft, char **outbuf,
                                 size_t *outbytesleft, icv_descriptor *cd, int32_t n);
QEB_EXPORT int64_t __icv_invalid(const char **inbuf, char **outbuf, size_t *outbytesleft,
                                 icv_descriptor *cd);
QEB_EXPORT int64_t __icv_non_identical(const char **inbuf, char **outbuf,
                                       size_t *outbytesleft, icv_descriptor *cd, int32_t n);

/* Target hooks: each module binds them to its own target's writers. */
QEB_EXPORT int64_t __replace_hex(unsigned char byte, const char **inbuf, char **outbuf,
                                 size_t *outbytesleft, icv_descriptor *cd, int32_t kind);
QEB_EXPORT int64_t __replace_invalid(const char **inbuf, char **outbuf, size_t *outbytesleft,
                                     icv_descriptor *cd);

/* UTF-16 target writers of this module. */
QEB_EXPORT int64_t __replace_hex_utf32(unsigned char byte, const char **inbuf, char **outbuf,
                                       size_t *outbytesleft, icv_descriptor *cd, int32_t kind);
QEB_EXPORT int64_t __replace_invalid_utf32(const char **inbuf, char **outbuf,
                                           size_t *outbytesleft, icv_descriptor *cd);

/* Escape-sequence history. __next_of_esc_seq replays nothing when the
 * descriptor keeps no history (esc_history null). */
QEB_EXPORT void __clearbuf(icv_esc_history *buf);
QEB_EXPORT void __putbuf(icv_esc_history *buf, int32_t c);
QEB_EXPORT int32_t __cmpbuf(const icv_esc_history *buf, const unsigned char *seq, size_t seqlen);
QEB_EXPORT int64_t __next_of_esc_seq(const char **inbuf, char **outbuf, size_t *outbytesleft,
                                     icv_descriptor *cd, int32_t kind);

/* Hex-notation restoration, called with the notation's first character
 * (__restore_hex_ascii) or code unit (__restore_hex_ucs) just before the input
 * position. They read nothing past the input count: fewer than the rest of a
 * notation (5 bytes, or 5 code units) means no notation, result 0. */
QEB_EXPORT int64_t __restore_hex_ascii(const char **inbuf, size_t *inbytesleft, char **outbuf,
                                       size_t *outbytesleft, icv_descriptor *cd);
QEB_EXPORT int64_t __restore_hex_ucs(const char **inbuf, size_t *inbytesleft, char **outbuf,
                                     size_t *outbytesleft, icv_descriptor *cd);

/* Replacement writers for byte-oriented targets. */
QEB_EXPORT int64_t __replace_hex_ascii(unsigned char byte, const char **inbuf, char **outbuf,
                                       size_t *outbytesleft, icv_descriptor *cd, int32_t kind);
QEB_EXPORT int64_t __replace_hex_iso2022jp(unsigned char byte, const char **inbuf, char **outbuf,
                                           size_t *outbytesleft, icv_descriptor *cd,
                                           int32_t kind);
QEB_EXPORT int64_t __replace_invalid_ascii(char **outbuf, size_t *outbytesleft,
                                           icv_descriptor *cd);
QEB_EXPORT int64_t __replace_invalid_iso2022jp(char **outbuf, size_t *outbytesleft,
                                               icv_descriptor *cd);

/* Not exported: the module binds the hooks through this constant record. */
typedef struct icv_target_hooks {
    int64_t (*replace_hex)(unsigned char, const char **, char **, size_t *, icv_descriptor *,
                           int32_t);
    int64_t (*replace_invalid)(const char **, char **, size_t *, icv_descriptor *);
} icv_target_hooks;

#ifdef __cplusplus
}
#endif

#endif
