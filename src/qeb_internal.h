/* Declarations shared between the module's own sources; nothing here is exported. */
#ifndef QEB_INTERNAL_H
#define QEB_INTERNAL_H

#include "qeb_iconv_common.h"

extern "C" {
/* The module binds the family's two target hooks through this constant record. */
extern const icv_target_hooks qeb_target_hooks;

/* Target reset: byte-order mark due, little-endian, replacement U+FFFD. */
void _icv_reset_unicode(icv_descriptor *cd);

/* The plain one-unit-at-a-time decoding loop, kept as the reference that the
 * fast paths of _icv_iconv are tested against. Same contract as _icv_iconv. */
size_t qeb_iconv_reference(icv_descriptor *cd, const char **inbuf, size_t *inbytesleft,
                           char **outbuf, size_t *outbytesleft);
}

/* Instruction sets of the bulk runs on x86-64. The fastest one the CPU has is
 * chosen at load; qeb_set_run_isa pins another for tests (one the CPU lacks
 * leaves SSE2) and returns the one now in use. */
enum { QEB_RUN_ISA_SSE2 = 0, QEB_RUN_ISA_AVX2 = 1 };
int qeb_set_run_isa(int isa);

/* The six characters of a hex notation ("IL--" or "NI--" and two digits). */
void qeb_hex_notation(unsigned char byte, int32_t kind, unsigned char out[6]);

/* The replay in front of a hex notation, into the writer's working copies: the
 * escape sequence that came directly before the byte, unless the byte continues
 * a run of notations or no history is kept. False when the output ran out. */
inline bool qeb_replay_escape(const char **inbuf, char **outbuf, size_t *outbytesleft,
                              icv_descriptor *cd, int32_t kind) {
    return cd->esc_history == nullptr || (kind & ICV_HEX_CONTINUATION) ||
           __next_of_esc_seq(inbuf, outbuf, outbytesleft, cd, kind) != -1;
}

/* The end of a restoration: the named byte goes out raw and the rest of the
 * notation (consumed bytes after the position) is used up. 1, or -1 with E2BIG. */
int64_t qeb_restored_byte(const char **inbuf, size_t *inbytesleft, char **outbuf,
                          size_t *outbytesleft, int value, size_t consumed);

/* Value of an upper-case hex digit of a notation, or -1. */
int qeb_hex_digit_value(unsigned char c);

#endif
