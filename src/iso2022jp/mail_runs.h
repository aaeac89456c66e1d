// SPDX-License-Identifier: MIT
/*
 * The mail decoders' run policy: a target's runs, entered only while the set
 * in force is one the ISO-2022-JP-2004 grammar has (ASCII, a plane of JIS X
 * 0213) and SO is not in force. The runs then take what they would there: the
 * sets' bytes and that grammar's sequences, which mean the same here
 * (mail_grammar.h), and stop at anything else. The G2 set, which the runs never
 * read, is held apart while they run.
 */
#ifndef QEB_ISO2022JP_MAIL_RUNS_H
#define QEB_ISO2022JP_MAIL_RUNS_H

#include "family/qeb_iconv_common.h"
#include "iso2022jp2004/decoder.h"

namespace qeb {

constexpr bool runs_take_set(int32_t d) {
    return d == ICV_DESIGNATION_ASCII || d == ICV_DESIGNATION_PLANE1 || d == ICV_DESIGNATION_PLANE2;
}

template <class Runs>
struct mail_runs {
    static void run(cursors *c, icv_descriptor *cd) {
        const int32_t d = cd->designation;
        if (__builtin_expect(runs_take_set(d), 1)) {
            Runs::run(c, cd);
            return;
        }
        const int32_t g2 = d & ICV_DESIGNATION_G2_MASK;
        if (!runs_take_set(d & ~ICV_DESIGNATION_G2_MASK)) return;
        cd->designation = d & ~ICV_DESIGNATION_G2_MASK;
        Runs::run(c, cd);
        cd->designation |= g2;
    }

    static size_t call(icv_descriptor *cd, const char **inbuf, size_t *inleft, char **outbuf, size_t *outleft,
                       call_fallback fallback) {
        if (__builtin_expect(runs_take_set(cd->designation), 1))
            return Runs::call(cd, inbuf, inleft, outbuf, outleft, fallback);
        return fallback(cd, inbuf, inleft, outbuf, outleft);
    }
};

}  // namespace qeb

#endif
