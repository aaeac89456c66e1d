// SPDX-License-Identifier: MIT
// The bulk runs of every decoder against its unit-at-a-time reference loop, for
// each instruction set's runs (one the CPU lacks is reported as skipped), and
// the shipped module's own choice: random text made of the pieces that matter
// (escape sequences, runs of ASCII and pairs, notations, illegal and unassigned
// bytes); documents whose runs and escapes fall at every offset of the vector
// steps, with the cells a run must hand over (one- and two-byte UTF-8,
// supplementary, composed, unassigned); random behaviour words, splits and
// output sizes.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "support/params.h"
#include "support/short_input_texts.h"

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
    static const int32_t bits[] = {0x0002, 0x0100, 0x0200, 0x0400, 0x0800, 0x1000, 0x2000, 0x4000, 0x10000};
    int32_t w = 0;
    for (int32_t b : bits)
        if (rng() % 3 == 0) w |= b;
    return w;
}

// Text shaped like real documents: designations going back and forth with runs
// of every length, so run ends and escapes fall at every offset of the ESC
// windows and steps; now and then something a run may not hold (supplementary,
// composed and unassigned cells, illegal bytes, other escapes, notations).
bytes document_text(std::mt19937 &rng, size_t target) {
    static const char *designations[] = {"\x1b$B", "\x1b$B", "\x1b$B", "\x1b$(Q", "\x1b$(O", "\x1b$(P"};
    static const char *oddities[] = {"\x1b(J", "\x1b$(", "\x1b", "\x0e", "\x0f", "\x80", "\xff",
                                     "IL--41", "NI--E3", "\x21", "\x7f", "\x1b$A", "\x1b$(Q\x24\x77",
                                     "\x1b$(Q\x2e\x22", "\x1b$B\x22\x30"};
    const size_t nodd = sizeof oddities / sizeof oddities[0];
    bytes t;
    while (t.size() < target) {
        const size_t ascii = rng() % 4 == 0 ? rng() % 300 : rng() % 40;
        t += "\x1b(B";
        for (size_t i = 0; i < ascii; ++i)
            t.push_back(rng() % 16 == 0 ? '\n' : static_cast<char>(0x20 + rng() % 0x5F));
        t += designations[rng() % 6];
        const size_t pairs = rng() % 4 == 0 ? rng() % 200 : rng() % 30;
        for (size_t i = 0; i < pairs; ++i) {
            // Mostly kanji rows, whose cells are all plain; now and then rows 1
            // to 8 (symbols, Greek and Cyrillic: two-byte UTF-8) or any row.
            const unsigned kind = rng() % 16;
            const unsigned row = kind < 12 ? 0x30 + rng() % 0x1F : kind < 15 ? 0x21 + rng() % 8 : 0x21 + rng() % 94;
            t.push_back(static_cast<char>(row));
            t.push_back(static_cast<char>(0x21 + rng() % 94));
        }
        if (rng() % 10 == 0) t += oddities[rng() % nodd];
    }
    return t;
}

class FastPath : public on_every_run_variant {
protected:
    stream_result fast(const bytes &text, int32_t behavior, size_t split, size_t room) {
        return stream(variants(), text, behavior, split, room, runs());
    }
    stream_result ref(const bytes &text, int32_t behavior, size_t split, size_t room) {
        return stream(variants(), text, behavior, split, room, reference());
    }
    // The runs against the reference loop on one text, first split and room.
    void same_as_the_reference_loop(const bytes &text, size_t split, size_t room) {
        assert_same_stream(fast(text, 0, split, room), ref(text, 0, split, room), split, room, text);
    }
    // The same in one call with room for all of it, which the runs take whole.
    void takes_all_as_the_reference_loop(const bytes &text) {
        const size_t room = 2 * text.size() + 64;
        const stream_result f = fast(text, 0, text.size(), room);
        ASSERT_NO_FATAL_FAILURE(assert_same_stream(f, ref(text, 0, text.size(), room), text.size(), room, text));
        ASSERT_EQ(f.consumed, text.size());
    }
};

TEST_P(FastPath, SameResultsAsTheReferenceLoop) {
    std::mt19937 rng(20261220);
    for (int iter = 0; iter < 20000; ++iter) {
        const bytes text = random_text(rng);
        const int32_t behavior = random_behavior(rng);
        const size_t split = text.empty() ? 0 : rng() % (text.size() + 1);
        const size_t room = rng() % 3 == 0 ? 4096 : rng() % 40;
        ASSERT_NO_FATAL_FAILURE(
            assert_same_stream(fast(text, behavior, split, room), ref(text, behavior, split, room), split, room, text))
            << "behavior " << behavior;
    }
}

// Documents against the reference loop through `fn` on descriptors of `m`.
void documents_match(const module &m, qeb_iconv_fn fn, qeb_iconv_fn reference, unsigned seed) {
    std::mt19937 rng(seed);
    for (int iter = 0; iter < 1500; ++iter) {
        const bytes text = document_text(rng, rng() % 4 == 0 ? rng() % 200 : 64 + rng() % 3000);
        // Escape-driven runs serve only descriptors that keep no history and restore nothing.
        const int32_t behavior = rng() % 2 ? random_behavior(rng) & ~0x3600 : random_behavior(rng);
        const size_t split = rng() % 2 ? text.size() : rng() % (text.size() + 1);
        const size_t room = rng() % 2 ? 2 * text.size() + 64 : rng() % 1024;
        ASSERT_NO_FATAL_FAILURE(assert_same_stream(stream(m, text, behavior, split, room, fn),
                                                   stream(decoder_variants(m.kind.form), text, behavior, split,
                                                          room, reference),
                                                   split, room, text))
            << "behavior " << behavior;
    }
}

TEST_P(FastPath, DocumentsMatchTheReferenceLoop) {
    documents_match(variants(), runs(), reference(), static_cast<unsigned>(20261221 + runs_index()));
}

// A long run is cut where the ESC scan has gone far enough ahead; a cut that
// fell on an ESC at a window's start once took that escape without clearing its
// bit, and the next ASCII run then ran over the following escape sequences.
// Every offset of the cut against a following escape, in both kinds of run,
// behind one ASCII byte and behind the run's own designation.
TEST_P(FastPath, LongRunsCutAtEveryOffsetBeforeAnEscape) {
    for (size_t lead = 200; lead <= 420; ++lead) {
        for (const char *designation : {"\x1b(B", "\x1b$B"}) {
            const bool pairs = designation[1] == '$';
            bytes text = "A" + bytes(lead, 'x') + designation;
            text += pairs ? bytes("\x30\x21\x30\x22") : bytes("yy");
            text += "\x1b$B\x30\x21\x1b(B" + bytes(200, 'z');
            ASSERT_NO_FATAL_FAILURE(takes_all_as_the_reference_loop(text)) << "lead " << lead;
            text = pairs ? bytes("\x1b$B") : bytes("A");
            for (size_t k = 0; k < lead; ++k) text += pairs ? bytes("\x30\x21") : bytes("x");
            text += designation;
            text += "\x30\x21\x30\x22\x1b$B\x30\x21\x1b(B" + bytes(200, 'z');
            ASSERT_NO_FATAL_FAILURE(takes_all_as_the_reference_loop(text)) << "run of " << lead;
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
        ASSERT_NO_FATAL_FAILURE(takes_all_as_the_reference_loop(text)) << "lead " << lead;
    }
}

// A long run goes on past a cut in a path of its own; a byte the run may not
// hold there ends it as anywhere else, output and input where the reference
// loop has them. The byte at every offset of the steps between the first
// cuts (the next ESC lies far behind it), in both kinds of run.
TEST_P(FastPath, LongRunsEndAtAByteTheyMayNotHoldPastACut) {
    for (size_t lead = 100; lead <= 420; ++lead) {
        for (const char *odd : {"\x80", "\x0e", "\xff"}) {
            bytes text = "A" + bytes(lead, 'x') + odd + bytes(800 - lead, 'y') + "\x1b$B\x30\x21\x1b(Bz";
            ASSERT_NO_FATAL_FAILURE(same_as_the_reference_loop(text, text.size(), 2 * text.size() + 64))
                << "ASCII byte " << lead;
        }
        if (lead % 2 != 0) continue;
        for (const char *odd : {"\x80\x80", "\x0e", "\x24\x77"}) {
            bytes text = "\x1b$B";
            for (size_t k = 0; k < 400; ++k) text += k == lead / 2 ? odd : "\x30\x21";
            text += "\x1b(B" + bytes(200, 'z');
            ASSERT_NO_FATAL_FAILURE(same_as_the_reference_loop(text, text.size(), 2 * text.size() + 64))
                << "pair " << lead / 2;
        }
    }
}

// Two-byte UTF-8 characters (Greek, U+00D7) inside long pair runs: alone and two
// together at every pair of the run, before a supplementary character or the
// run's ESC, so that a step's two-byte characters fall at each of its 16 pairs,
// in the first, a middle and the last step of a run; with room for everything
// and with room that runs out inside the run.
TEST_P(FastPath, TwoByteCharactersAtEveryPairOfARun) {
    static const struct {
        const char *name;
        const char *two_byte;  // at the pair
        const char *after;     // at the next pair
    } cases[] = {
        {"alone", "\x26\x21", "\x30\x21"},
        {"two together", "\x26\x21", "\x21\x5f"},
        {"before a supplementary character", "\x21\x5f", "\x2e\x22"},
        {"before an escape", "\x26\x38", "\x1b(Bxy\x1b$B"},
    };
    for (const auto &c : cases)
        for (size_t run : {40, 96})
            for (size_t at = 0; at + 1 < run; ++at) {
                bytes text = "ab\x1b$B";
                for (size_t k = 0; k < run; ++k)
                    text += k == at ? bytes(c.two_byte) : k == at + 1 ? bytes(c.after) : bytes("\x30\x21");
                text += "\x1b(B" + bytes(150, 'z');
                for (size_t room : {2 * text.size() + 64, size_t{100}, size_t{181}})
                    ASSERT_NO_FATAL_FAILURE(same_as_the_reference_loop(text, text.size(), room))
                        << c.name << " run " << run << " at " << at;
            }
}

TEST_P(FastPath, PiecesAtEveryOffsetOfShortInputs) {
    for (const bytes &text : short_input_texts())
        for (size_t room : {2 * text.size() + 64, size_t{7}, size_t{100}, size_t{4096}})
            ASSERT_NO_FATAL_FAILURE(same_as_the_reference_loop(text, room == 7 ? text.size() / 2 : text.size(), room));
}

// The whole call has bounds of its own (the input's length, the room with the
// mark still due or already written): either side of each gives the reference
// loop's output and results, and nothing is written past the room.
TEST_P(FastPath, EitherSideOfTheWholeCallBoundsMatchesTheReferenceLoop) {
    for (const bytes &text : whole_call_texts())
        for (size_t split : {text.size(), size_t{1}})
            for (size_t extra = 60; extra <= 70; ++extra)
                ASSERT_NO_FATAL_FAILURE(same_as_the_reference_loop(text, split, 2 * text.size() + extra));
}

QEB_ON_EVERY_RUN_VARIANT(FastPath);

// The module the build installs, with the runs its check of the CPU chose.
class ShippedRuns : public on_every_decoder {};

TEST_P(ShippedRuns, DocumentsMatchTheReferenceLoop) {
    QEB_REQUIRE_MODULE(decoder_variants(form()));
    documents_match(mod(), mod().iconv, decoder_variants(form()).reference, 20261223);
}

// The list the suites above run over: every build of the runs this machine's
// instruction-set family has, each its own entry point, and SSE2 (part of every
// x86-64 CPU) always available there.
TEST_P(ShippedRuns, VariantLibraryListsEveryBuildOnce) {
    const module &v = decoder_variants(form());
    QEB_REQUIRE_MODULE(v);
    std::set<std::string> names;
    std::set<qeb_iconv_fn> entries;
    size_t available = 0;
    for (size_t i = 0; i < v.run_count; ++i) {
        names.insert(v.runs[i].name);
        entries.insert(v.runs[i].convert);
        available += v.runs[i].available;
        EXPECT_NE(v.runs[i].convert, nullptr) << v.runs[i].name;
    }
    EXPECT_EQ(names.size(), v.run_count);
    EXPECT_EQ(entries.size(), v.run_count);
    EXPECT_GE(available, 1u);
#if defined(__x86_64__)
    EXPECT_EQ(names, (std::set<std::string>{"sse2", "avx2"}));
    ASSERT_EQ(std::string(v.runs[0].name), "sse2");
    EXPECT_TRUE(v.runs[0].available);
#endif
}

QEB_ON_EVERY_DECODER(ShippedRuns);

}  // namespace
