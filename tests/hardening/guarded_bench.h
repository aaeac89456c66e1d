// An input and an output area that each end at a PROT_NONE page, and one
// conversion call through them, for the GoogleTest suites of this folder.
#ifndef QEB_HARD_GUARDED_BENCH_H
#define QEB_HARD_GUARDED_BENCH_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "guarded_call.h"

namespace qeb_hard {

struct bench {
    guarded_area in, out;
    bench() {
        EXPECT_TRUE(in.init(4096));
        EXPECT_TRUE(out.init(4096));
    }
    ~bench() {
        in.release();
        out.release();
    }
    call_record convert(icv_descriptor *cd, const std::string &text, size_t room) {
        in.unseal();
        unsigned char *p = in.tail(text.size());
        memcpy(p, text.data(), text.size());
        in.seal();
        output_window w;
        w.place(out, room);
        return guarded_call(_icv_iconv, cd, p, text.size(), w);
    }
};

}  // namespace qeb_hard

#endif
