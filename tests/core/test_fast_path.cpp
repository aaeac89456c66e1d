// The bulk runs of _icv_iconv against the unit-at-a-time reference loop, on
// random text made of the pieces that matter (escape sequences, runs of ASCII
// and pairs, notations, illegal and unassigned bytes), random behaviour words,
// random input splits and output sizes; once for every build of the runs.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "support/short_input_texts.h"
#include "support/run_variant_params.h"
#include "support/same_stream.h"
#include "support/stream.h"

using namespace qeb_test;

namespace {

bytes random_text(std::mt19937 &rng) {
    static const char *pieces[] = {
        "\x1b$B", "\x1b$(Q", "\x1b$(P", "\x1b$(O", "\x1b(B", "\x1b(J", "\x1b$(", "\x1b",
        "IL--41", "NI--E3", "IL--4", "I", "N", "\x80", "\x0e", "\x0f", "\r\n", " ", "\x7f", "\0",
        "\x24\x77", "\x2e\x22", "\x21\x21", "\x22\x21", "\x24\x7c", "\x30\x21", "\x7e\x76",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
        "\x30\x21\x30\x22\x30\x23\x30\x24\x30\x25\x30\x26\x30\x27\x30\x28\x30\x29"};
    const size_t npieces = sizeof pieces / sizeof pieces[0];
    bytes t;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
        const unsigned k = rng() % (npieces + 2);
        if (k < npieces) {
            const char *p = pieces[k];
            t += (k == 19) ? bytes(1, '\0') : bytes(p);
        } else {
            t.push_back(static_cast<char>(rng()));
        }
    }
    return t;
}

int32_t random_behavior(std::mt19937 &rng) {
    static const int32_t bits[] = {0x0002, 0x0100, 0x0200, 0x0400, 0x0800, 0x1000, 0x2000, 0x4000};
    int32_t w = 0;
    for (int32_t b : bits)
        if (rng() % 3 == 0) w |= b;
    return w;
}

class FastPath : public on_every_run_variant {};

TEST_P(FastPath, SameResultsAsTheReferenceLoop) {
    std::mt19937 rng(20261220);
    for (int iter = 0; iter < 20000; ++iter) {
        const bytes text = random_text(rng);
        const int32_t behavior = random_behavior(rng);
        const size_t split = text.empty() ? 0 : rng() % (text.size() + 1);
        const size_t room = rng() % 3 == 0 ? 4096 : rng() % 40;
        const stream_result fast = convert_stream(text, behavior, split, room, runs());
        const stream_result ref = convert_stream(text, behavior, split, room, qeb_iconv_reference);
        ASSERT_EQ(hex(fast.out), hex(ref.out)) << "text " << hex(text) << " behavior " << behavior;
        ASSERT_EQ(fast.rc, ref.rc);
        ASSERT_EQ(fast.err, ref.err);
        ASSERT_EQ(fast.consumed, ref.consumed);
        ASSERT_EQ(fast.count, ref.count);
        ASSERT_EQ(fast.calls, ref.calls);
        ASSERT_TRUE(fast.guards_ok) << fast.problem;
        ASSERT_TRUE(ref.guards_ok) << ref.problem;
    }
}

// Text shaped like real documents: designations going back and forth with runs
// of every length, so run ends and escapes fall at every offset of the ESC
// windows and steps; now and then something a run may not hold (supplementary,
// composed and unassigned cells, illegal bytes, other escapes, notations).
bytes document_text(std::mt19937 &rng, size_t target) {
    static const char *designations[] = {"\x1b$B", "\x1b$B", "\x1b$B", "\x1b$(Q", "\x1b$(O", "\x1b$(P"};
    static const char *oddities[] = {"\x1b(J", "\x1b$(", "\x1b", "\x0e", "\x0f", "\x80", "\xff",
                                     "IL--41", "NI--E3", "\x21", "\x7f", "\x1b$A"};
    bytes t;
    while (t.size() < target) {
        const size_t ascii = rng() % 4 == 0 ? rng() % 300 : rng() % 40;
        t += "\x1b(B";
        for (size_t i = 0; i < ascii; ++i) t.push_back(rng() % 16 == 0 ? '\n' : static_cast<char>(0x20 + rng() % 0x5F));
        t += designations[rng() % 6];
        const size_t pairs = rng() % 4 == 0 ? rng() % 200 : rng() % 30;
        for (size_t i = 0; i < pairs; ++i) {
            // Mostly rows whose cells are all plain; the others hold the special cells.
            const bool plain = rng() % 8 != 0;
            t.push_back(static_cast<char>(plain ? 0x30 + rng() % 0x1F : 0x21 + rng() % 94));
            t.push_back(static_cast<char>(0x21 + rng() % 94));
        }
        if (rng() % 10 == 0) t += oddities[rng() % 12];
    }
    return t;
}

TEST_P(FastPath, DocumentsMatchTheReferenceLoop) {
    std::mt19937 rng(static_cast<unsigned>(20261221 + runs_index()));
    for (int iter = 0; iter < 1500; ++iter) {
        const bytes text = document_text(rng, 64 + rng() % 3000);
        // Escape-driven runs serve only descriptors that keep no history and restore nothing.
        const int32_t behavior = rng() % 2 ? random_behavior(rng) & ~0x3600 : random_behavior(rng);
        const size_t split = rng() % 2 ? text.size() : rng() % (text.size() + 1);
        const size_t room = rng() % 2 ? 2 * text.size() + 64 : 64 + rng() % 1024;
        const stream_result fast = convert_stream(text, behavior, split, room, runs());
        const stream_result ref = convert_stream(text, behavior, split, room, qeb_iconv_reference);
        ASSERT_EQ(hex(fast.out), hex(ref.out))
            << "behavior " << behavior << " split " << split << " room "
            << room << " text " << hex(text);
        ASSERT_EQ(fast.rc, ref.rc);
        ASSERT_EQ(fast.err, ref.err);
        ASSERT_EQ(fast.consumed, ref.consumed);
        ASSERT_EQ(fast.count, ref.count);
        ASSERT_TRUE(fast.guards_ok) << fast.problem;
    }
}

// The runs against the reference loop on one text, first split and room (assert_same_stream).
void same_as_the_reference_loop(qeb_iconv_fn runs, const bytes &text, size_t split, size_t room) {
    assert_same_stream(convert_stream(text, 0, split, room, runs),
                       convert_stream(text, 0, split, room, qeb_iconv_reference), split, room, text);
}

// The same in one call with room for all of it, which the runs take whole.
void takes_all_as_the_reference_loop(qeb_iconv_fn runs, const bytes &text) {
    const size_t room = 2 * text.size() + 64;
    const stream_result fast = convert_stream(text, 0, text.size(), room, runs);
    ASSERT_NO_FATAL_FAILURE(assert_same_stream(
        fast, convert_stream(text, 0, text.size(), room, qeb_iconv_reference), text.size(), room, text));
    ASSERT_EQ(fast.consumed, text.size());
}

// A long run is cut where the ESC scan has gone far enough ahead; a cut that
// fell on an ESC at a window's start once took that escape without clearing its
// bit, and the next ASCII run then ran over the following escape sequences.
TEST_P(FastPath, LongRunsCutAtEveryOffsetBeforeAnEscape) {
    for (size_t lead = 200; lead <= 420; ++lead) {
        for (const char *designation : {"\x1b(B", "\x1b$B"}) {
            bytes text = "A" + bytes(lead, 'x') + designation;
            text += designation[1] == '$' ? bytes("\x30\x21\x30\x22") : bytes("yy");
            text += "\x1b$B\x30\x21\x1b(B" + bytes(200, 'z');
            ASSERT_NO_FATAL_FAILURE(takes_all_as_the_reference_loop(runs(), text)) << "lead " << lead;
        }
    }
}

// A cut is no ESC, so whatever follows it must not be read as an escape
// sequence: here every cut of a long run is followed by the two bytes that end
// `ESC $ B` (in ASCII) or `ESC ( B` (in pairs).
TEST_P(FastPath, LongRunsCutBeforeBytesThatSpellAnEscape) {
    for (size_t lead = 0; lead < 4; ++lead) {
        bytes text = bytes(lead, 'a');
        for (int i = 0; i < 300; ++i) text += "B$";
        text += "\x1b$B";
        for (int i = 0; i < 300; ++i) text += "\x42\x28";
        text += "\x1b(Bz";
        ASSERT_NO_FATAL_FAILURE(takes_all_as_the_reference_loop(runs(), text)) << "lead " << lead;
    }
}

TEST_P(FastPath, PiecesAtEveryOffsetOfShortInputs) {
    for (const bytes &text : short_input_texts())
        for (size_t room : {2 * text.size() + 64, size_t{7}, size_t{100}, size_t{4096}})
            ASSERT_NO_FATAL_FAILURE(
                same_as_the_reference_loop(runs(), text, room == 7 ? text.size() / 2 : text.size(), room));
}

// The whole call has bounds of its own (the input's length, the room with the
// mark still due or already written): either side of each gives the reference
// loop's output and results, and nothing is written past the room.
TEST_P(FastPath, EitherSideOfTheWholeCallBoundsMatchesTheReferenceLoop) {
    for (const bytes &text : whole_call_texts())
        for (size_t split : {text.size(), size_t{1}})
            for (size_t extra = 60; extra <= 70; ++extra)
                ASSERT_NO_FATAL_FAILURE(same_as_the_reference_loop(runs(), text, split, 2 * text.size() + extra));
}

QEB_ON_EVERY_RUN_VARIANT(FastPath);

// The list the suites above run over: every build of the runs this machine's
// instruction-set family has, each its own entry point, and SSE2 (part of every
// x86-64 CPU) always available there.
TEST(RunVariants, ListsEveryBuildOnce) {
    size_t n = 0;
    const qeb_run_variant *v = qeb_run_variants(&n);
    std::set<std::string> names;
    std::set<qeb_iconv_fn> entries;
    size_t available = 0;
    for (size_t i = 0; i < n; ++i) {
        names.insert(v[i].name);
        entries.insert(v[i].convert);
        available += v[i].available;
        EXPECT_NE(v[i].convert, nullptr) << v[i].name;
    }
    EXPECT_EQ(names.size(), n);
    EXPECT_EQ(entries.size(), n);
    EXPECT_GE(available, 1u);
#if defined(__x86_64__)
    EXPECT_EQ(names, (std::set<std::string>{"sse2", "avx2"}));
    ASSERT_EQ(std::string(v[0].name), "sse2");
    EXPECT_TRUE(v[0].available);
#endif
}

}  // namespace
