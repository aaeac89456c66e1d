// SPDX-License-Identifier: MIT
// Escape sequences write nothing, whole or cut short, and a reset leaves nothing
// behind: after any history, a reset followed by a conversion gives what a fresh
// descriptor gives (the count aside, which a reset keeps); on every decoder.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/params.h"

using namespace qeb_test;

namespace {

const std::string ESC = "\x1B";

struct seq_case {
    std::string bytes;
    bool complete;
    int32_t designation;  // after it, when complete
};

const seq_case sequences[] = {
    {ESC + "(B", true, 0},  {ESC + "$B", true, 1},  {ESC + "$(O", true, 1}, {ESC + "$(Q", true, 1},
    {ESC + "$(P", true, 3}, {ESC, false, 0},        {ESC + "$", false, 0},  {ESC + "$(", false, 0},
    {ESC + "(", false, 0},
};

// What a descriptor may have been through before: nothing, output written, each
// designation, a counted U+FFFD, a call that failed inside a unit.
const std::string histories[] = {
    "",
    "A",
    ESC + "$B0!",
    ESC + "$(Q$w",
    ESC + "$(P\"!",
    ESC + "$(P!!",
    "A" + ESC + "$",
    ESC + "$B0",
    ESC + "$(P\x80",
};

// Probes whose output depends on the designation, the mark and the escape history.
const std::string probes[] = {
    "A$\"",
    "\"!",
    ESC + "$(Q$w$x" + ESC + "(B!",
    "\x80" + ESC + "$(P\"!",
    ESC + "(J",
    "IL--41",
    "",
};

const int32_t words[] = {
    0,
    ICV_ILLEGAL_DISCARD,
    ICV_ILLEGAL_REPLACE_HEX,
    ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD,
    ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX,
    ICV_NONIDENT_DISCARD | ICV_NONIDENT_OMIT,
    ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_RESTORE_HEX,
    0x7F00,
};

// A reset must return 0 and leave the caller's variables and the output alone.
void reset(bench &b, icv_descriptor *cd, bool null_pointer) {
    const char *null_position = nullptr;
    char *op = reinterpret_cast<char *>(b.out.tail(0));
    size_t il = 5, ol = 0;
    EXPECT_EQ(b.m.iconv(cd, null_pointer ? nullptr : &null_position, &il, &op, &ol), 0u);
    EXPECT_EQ(op, reinterpret_cast<char *>(b.out.tail(0)));
    EXPECT_EQ(il, 5u);
    EXPECT_EQ(ol, 0u);
}

class EscapeSequences : public on_every_decoder {};
class Reset : public on_every_decoder {};

TEST_P(EscapeSequences, WholeOrCutShortWriteNothingWithZeroRoom) {
    bench b(mod());
    ASSERT_TRUE(b.ready()) << "cannot map guarded buffers";
    size_t checked = 0;
    std::set<int32_t> designations_before;
    for (int32_t w : words)
        for (const seq_case &before : sequences) {
            if (!before.complete) continue;
            for (const seq_case &s : sequences) {
                SCOPED_TRACE("behaviour " + std::to_string(w) + ", " + hex_bytes(before.bytes.data(), before.bytes.size()) +
                             " then " + hex_bytes(s.bytes.data(), s.bytes.size()));
                icv_descriptor *cd = open(w);
                b.convert(cd, before.bytes, 0);
                ASSERT_EQ(cd->designation, before.designation);
                designations_before.insert(cd->designation);
                // Room 0 and the output at the guard page: any store would fault.
                const call_record r = b.convert(cd, s.bytes, 0);
                EXPECT_EQ(check_call(r), nullptr);
                EXPECT_EQ(r.written(), 0u);
                if (s.complete) {
                    EXPECT_EQ(r.rc, 0u);
                    EXPECT_EQ(r.consumed(), s.bytes.size());
                    EXPECT_EQ(cd->designation, s.designation);
                } else {
                    EXPECT_EQ(r.rc, ICV_FAILED);
                    EXPECT_EQ(r.err, EINVAL);
                    EXPECT_EQ(r.consumed(), 0u);
                    EXPECT_EQ(cd->designation, before.designation);
                }
                EXPECT_EQ(cd->bom_written, form() == UTF16 ? 0 : 1);
                reset(b, cd, checked++ % 2);
                EXPECT_EQ(cd->designation, 0);
                // The mark is still due: "A" needs exactly the room of both.
                const bytes a_out = out(MARK + txt("A"));
                const call_record a = b.convert(cd, "A", a_out.size() - 1);
                EXPECT_EQ(a.err, E2BIG);
                const call_record c = b.convert(cd, "A", a_out.size());
                EXPECT_EQ(hex(c.output()), hex(a_out));
                mod().close(cd);
            }
        }
    // Each sequence was tried in every state a complete one leaves.
    EXPECT_EQ(designations_before, (std::set<int32_t>{ICV_DESIGNATION_ASCII, ICV_DESIGNATION_PLANE1,
                                                      ICV_DESIGNATION_PLANE2}));
}

struct outcome {
    std::string out;
    size_t rc;
    int err;
    size_t consumed;
    uint64_t count_added;
};

outcome probe(bench &b, icv_descriptor *cd, const std::string &p) {
    const uint64_t before = cd->nonident_count;
    const call_record r = b.convert(cd, p, 2048);
    EXPECT_EQ(check_call(r), nullptr);
    return {std::string(r.out0, r.written()), r.failed() ? ICV_FAILED : r.rc - before, r.err, r.consumed(),
            cd->nonident_count - before};
}

TEST_P(Reset, AfterAnyHistoryAndSequenceEqualsFreshDescriptor) {
    bench b(mod());
    ASSERT_TRUE(b.ready()) << "cannot map guarded buffers";
    std::vector<int32_t> all_words(std::begin(words), std::end(words));
    all_words.push_back(ICV_REPLACE_INVALID);
    all_words.push_back(ICV_REPLACE_INVALID | ICV_NONIDENT_REPLACE_HEX);
    size_t differs_without_reset = 0;
    for (int32_t w : all_words)
        for (const std::string &p : probes) {
            icv_descriptor *fresh = open(w);
            const outcome want = probe(b, fresh, p);
            mod().close(fresh);
            for (const std::string &h : histories)
                for (const seq_case &s : sequences)
                    for (bool null_pointer : {false, true}) {
                        SCOPED_TRACE("behaviour " + std::to_string(w) + ", history " + hex_bytes(h.data(), h.size()) +
                                     ", then " + hex_bytes(s.bytes.data(), s.bytes.size()) + ", reset, probe " +
                                     hex_bytes(p.data(), p.size()));
                        icv_descriptor *cd = open(w);
                        b.convert(cd, h, 2048);
                        b.convert(cd, s.bytes, 2048);
                        if (null_pointer) {
                            // The same state probed without the reset, on a twin.
                            icv_descriptor *twin = open(w);
                            b.convert(twin, h, 2048);
                            b.convert(twin, s.bytes, 2048);
                            const outcome o = probe(b, twin, p);
                            differs_without_reset += o.out != want.out || o.rc != want.rc ||
                                                     o.err != want.err || o.consumed != want.consumed;
                            mod().close(twin);
                        }
                        const uint64_t count = cd->nonident_count;
                        reset(b, cd, null_pointer);
                        EXPECT_EQ(cd->nonident_count, count);
                        const outcome got = probe(b, cd, p);
                        EXPECT_EQ(hex_bytes(got.out.data(), got.out.size()), hex_bytes(want.out.data(), want.out.size()));
                        EXPECT_EQ(got.rc, want.rc);
                        EXPECT_EQ(got.err, want.err);
                        EXPECT_EQ(got.consumed, want.consumed);
                        EXPECT_EQ(got.count_added, want.count_added);
                        mod().close(cd);
                    }
        }
    // A reset that did nothing would pass the comparisons above only if no history
    // mattered: many of them change what the probes give (most of them where a
    // mark is due again after the reset).
    const size_t tried = all_words.size() * std::size(probes) * std::size(histories) * std::size(sequences);
    EXPECT_GT(differs_without_reset, form() == UTF16 ? tried / 2 : tried / 3);
}

QEB_ON_EVERY_DECODER(EscapeSequences);
QEB_ON_EVERY_DECODER(Reset);

}  // namespace
