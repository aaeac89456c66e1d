// SPDX-License-Identifier: MIT
// Exported routines called as a C caller plausibly gets them wrong: no history,
// a notation longer than the input stated, no output buffer at all (in every
// module).
#include <gtest/gtest.h>

#include "support/params.h"

using namespace qeb_test;

namespace {

icv_descriptor *open_with(int32_t w) { return static_cast<icv_descriptor *>(_icv_open_attr(w, nullptr)); }

TEST(Misuse, ReplayWithoutHistoryWritesNothing) {
    icv_descriptor *cd = open_with(0);
    ASSERT_EQ(cd->esc_history, nullptr);
    const char in[] = "\x1b(B\x80";
    const char *ip = in + 4;
    char out[16];
    char *op = out;
    size_t ol = sizeof out;
    EXPECT_EQ(__next_of_esc_seq(&ip, &op, &ol, cd, 0), 0);
    EXPECT_EQ(op, out);
    EXPECT_EQ(ol, sizeof out);
    _icv_close(cd);
}

// The notation's bytes are all there, but the stated count ends before them:
// nothing past the count is read, so nothing is restored and nothing moves.
TEST(Misuse, RestorationReadsNothingPastTheStatedInput) {
    icv_descriptor *cd = open_with(ICV_ILLEGAL_RESTORE_HEX);
    const bytes ascii = "IL--41";
    const bytes ucs = U("IL--41");
    struct row {
        const char *name;
        int64_t (*fn)(const char **, size_t *, char **, size_t *, icv_descriptor *);
        const bytes *text;
        size_t unit;
    } rows[] = {{"ascii", __restore_hex_ascii, &ascii, 1}, {"ucs", __restore_hex_ucs, &ucs, 2}};
    for (const row &r : rows) {
        const size_t full = r.text->size() - r.unit;  // after the first character
        for (size_t stated = 0; stated <= full; ++stated) {
            const char *ip = r.text->data() + r.unit;
            size_t il = stated;
            char out[4];
            char *op = out;
            size_t ol = sizeof out;
            const int64_t rc = r.fn(&ip, &il, &op, &ol, cd);
            if (stated < full) {
                EXPECT_EQ(rc, 0) << r.name << " with " << stated << " bytes stated";
                EXPECT_EQ(il, stated) << r.name;
                EXPECT_EQ(ip, r.text->data() + r.unit) << r.name;
            } else {
                EXPECT_EQ(rc, 1) << r.name;
                EXPECT_EQ(il, 0u) << r.name;
                EXPECT_EQ(out[0], 0x41) << r.name;
            }
        }
    }
    _icv_close(cd);
}

class Modules : public on_every_module {};

TEST_P(Modules, NoOutputBufferAndNoRoomIsE2big) {
    for (int32_t w : {0, ICV_ILLEGAL_REPLACE_HEX | ICV_REPLACE_INVALID}) {
        icv_descriptor *cd = open(w);
        // A first character that waits for nothing (no mark can join it).
        const bytes in = mod().is_decoder() ? B("'A' 80") : encode_as(form(), U"\u3042") + B("80");
        const char *ip = in.data();
        size_t il = in.size();
        char *op = nullptr;
        size_t ol = 0;
        errno = 0;
        EXPECT_EQ(mod().iconv(cd, &ip, &il, &op, &ol), ICV_FAILED);
        EXPECT_EQ(errno, E2BIG);
        EXPECT_EQ(il, in.size());
        EXPECT_EQ(op, nullptr);
        mod().close(cd);
    }
}

QEB_ON_EVERY_MODULE(Modules);

}  // namespace
