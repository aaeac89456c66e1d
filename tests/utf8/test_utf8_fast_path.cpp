// The UTF-8 module's bulk runs against its unit-at-a-time reference loop, for
// each instruction set's runs (one the CPU lacks is reported as skipped), and
// the shipped module's own choice: documents whose runs and escapes fall at
// every offset of the vector steps, with the cells a run must hand over
// (one- and two-byte UTF-8, supplementary, composed, unassigned), bad bytes,
// random behaviour words, splits and output sizes.
#include <random>
#include <string>

#include "support/same_stream.h"
#include "support/short_input_texts.h"
#include "utf8_support.h"

namespace {

using qeb_test::bytes;
using qeb_test::hex;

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
            // Mostly kanji rows; now and then rows 1 to 8 (symbols, Greek and
            // Cyrillic: two-byte UTF-8) or any row.
            const unsigned kind = rng() % 16;
            const unsigned row = kind < 12 ? 0x30 + rng() % 0x1F : kind < 15 ? 0x21 + rng() % 8 : 0x21 + rng() % 94;
            t.push_back(static_cast<char>(row));
            t.push_back(static_cast<char>(0x21 + rng() % 94));
        }
        if (rng() % 10 == 0) t += oddities[rng() % nodd];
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

void compare_with_reference(qeb_iconv_fn loop, unsigned seed, int rounds) {
    const qeb_utf8::module_api &m = qeb_utf8::utf8_module();
    const qeb_utf8::module_api &v = qeb_utf8::utf8_variants();
    std::mt19937 rng(seed);
    for (int iter = 0; iter < rounds; ++iter) {
        const bytes text = document_text(rng, rng() % 4 == 0 ? rng() % 200 : 64 + rng() % 3000);
        // Escape-driven runs serve only descriptors that keep no history and restore nothing.
        const int32_t behavior = rng() % 2 ? random_behavior(rng) & ~0x3600 : random_behavior(rng);
        const size_t split = rng() % 2 ? text.size() : rng() % (text.size() + 1);
        const size_t room = rng() % 2 ? 2 * text.size() + 64 : rng() % 1024;
        const qeb_test::stream_result fast = qeb_utf8::stream(m, loop, text, behavior, split, room);
        const qeb_test::stream_result ref = qeb_utf8::stream(m, v.reference, text, behavior, split, room);
        ASSERT_EQ(hex(fast.out), hex(ref.out))
            << "behavior " << behavior << " split " << split << " room " << room << " text " << hex(text);
        ASSERT_EQ(fast.rc, ref.rc);
        ASSERT_EQ(fast.err, ref.err);
        ASSERT_EQ(fast.consumed, ref.consumed);
        ASSERT_EQ(fast.count, ref.count);
        ASSERT_EQ(fast.calls, ref.calls);
        ASSERT_TRUE(fast.guards_ok) << fast.problem;
        ASSERT_TRUE(ref.guards_ok) << ref.problem;
    }
}

// The runs pinned to isa, or null with the reason to skip (a CPU without
// them, or none built on this architecture); modules that do not load fail.
const qeb_run_variant *pinned(const char *isa, std::string *skip) {
    const qeb_utf8::module_api &m = qeb_utf8::utf8_module();
    const qeb_utf8::module_api &v = qeb_utf8::utf8_variants();
    if (!m.ok() || !v.ok()) {
        ADD_FAILURE() << m.error << " " << v.error;
        *skip = "the modules did not load";
        return nullptr;
    }
    for (size_t i = 0; i < v.variant_count; ++i) {
        if (std::string(v.variants[i].name) != isa) continue;
        if (v.variants[i].available) return &v.variants[i];
        *skip = std::string("this CPU lacks ") + isa;
        return nullptr;
    }
    *skip = std::string("no ") + isa + " runs on this architecture";
    return nullptr;
}

void pinned_runs_match(const char *isa, unsigned seed) {
    std::string skip;
    const qeb_run_variant *const runs = pinned(isa, &skip);
    if (runs == nullptr) GTEST_SKIP() << skip;
    compare_with_reference(runs->convert, seed, 1500);
}

TEST(Utf8FastPath, Sse2RunsMatchTheReferenceLoop) { pinned_runs_match("sse2", 20261221); }
TEST(Utf8FastPath, Avx2RunsMatchTheReferenceLoop) { pinned_runs_match("avx2", 20261222); }

TEST(Utf8FastPath, ShippedModuleMatchesTheReferenceLoop) {
    QEB_REQUIRE_MODULE(qeb_utf8::utf8_module());
    QEB_REQUIRE_MODULE(qeb_utf8::utf8_variants());
    compare_with_reference(qeb_utf8::utf8_module().iconv, 20261223, 1500);
}

// Long runs are cut where the escape scan has gone far enough ahead; every
// offset of the cut against a following escape, in both kinds of run.
void long_runs_cut_at_every_offset(const char *isa) {
    std::string skip;
    const qeb_run_variant *const runs = pinned(isa, &skip);
    if (runs == nullptr) GTEST_SKIP() << skip;
    const qeb_utf8::module_api &m = qeb_utf8::utf8_module();
    const qeb_utf8::module_api &v = qeb_utf8::utf8_variants();
    for (size_t lead = 200; lead <= 420; ++lead)
        for (const char *designation : {"\x1b(B", "\x1b$B"}) {
            bytes text = designation[1] == '$' ? bytes("\x1b$B") : bytes("A");
            for (size_t k = 0; k < lead; ++k) text += designation[1] == '$' ? bytes("\x30\x21") : bytes("x");
            text += designation;
            text += "\x30\x21\x30\x22\x1b$B\x30\x21\x1b(B" + bytes(200, 'z');
            const qeb_test::stream_result fast =
                qeb_utf8::stream(m, runs->convert, text, 0, text.size(), 2 * text.size() + 64);
            const qeb_test::stream_result ref =
                qeb_utf8::stream(m, v.reference, text, 0, text.size(), 2 * text.size() + 64);
            ASSERT_EQ(hex(fast.out), hex(ref.out)) << runs->name << " lead " << lead;
            ASSERT_EQ(fast.consumed, ref.consumed);
            ASSERT_TRUE(fast.guards_ok) << fast.problem;
        }
}

TEST(Utf8FastPath, Sse2LongRunsCutAtEveryOffsetBeforeAnEscape) { long_runs_cut_at_every_offset("sse2"); }
TEST(Utf8FastPath, Avx2LongRunsCutAtEveryOffsetBeforeAnEscape) { long_runs_cut_at_every_offset("avx2"); }

// Two-byte characters (Greek, U+00D7) inside long pair runs: alone and two
// together at every pair of the run, before a supplementary character or
// the run's ESC, so that a step's two-byte characters fall at each of its
// 16 pairs, in the first, a middle and the last step of a run; with room for
// everything and with room that runs out inside the run.
void two_byte_characters_at_every_pair(const char *isa) {
    std::string skip;
    const qeb_run_variant *const runs = pinned(isa, &skip);
    if (runs == nullptr) GTEST_SKIP() << skip;
    const qeb_utf8::module_api &m = qeb_utf8::utf8_module();
    const qeb_utf8::module_api &v = qeb_utf8::utf8_variants();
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
                for (size_t room : {2 * text.size() + 64, size_t{100}, size_t{181}}) {
                    const qeb_test::stream_result fast =
                        qeb_utf8::stream(m, runs->convert, text, 0, text.size(), room);
                    const qeb_test::stream_result ref =
                        qeb_utf8::stream(m, v.reference, text, 0, text.size(), room);
                    ASSERT_EQ(hex(fast.out), hex(ref.out)) << c.name << " run " << run << " at " << at << " room " << room;
                    ASSERT_EQ(fast.consumed, ref.consumed);
                    ASSERT_EQ(fast.calls, ref.calls);
                    ASSERT_TRUE(fast.guards_ok) << fast.problem;
                }
            }
}

TEST(Utf8FastPath, Sse2TwoByteCharactersAtEveryPairOfARun) { two_byte_characters_at_every_pair("sse2"); }
TEST(Utf8FastPath, Avx2TwoByteCharactersAtEveryPairOfARun) { two_byte_characters_at_every_pair("avx2"); }

// The pinned runs against the reference loop on one text, first split and room (assert_same_stream).
void same_as_the_reference_loop(qeb_iconv_fn runs, const bytes &text, size_t split, size_t room) {
    const qeb_utf8::module_api &m = qeb_utf8::utf8_module();
    qeb_test::assert_same_stream(qeb_utf8::stream(m, runs, text, 0, split, room),
                                 qeb_utf8::stream(m, qeb_utf8::utf8_variants().reference, text, 0, split, room),
                                 split, room, text);
}

void pieces_at_every_offset_of_short_inputs(const char *isa) {
    std::string skip;
    const qeb_run_variant *const runs = pinned(isa, &skip);
    if (runs == nullptr) GTEST_SKIP() << skip;
    for (const bytes &text : qeb_test::short_input_texts())
        for (size_t room : {2 * text.size() + 64, size_t{7}, size_t{100}, size_t{4096}})
            ASSERT_NO_FATAL_FAILURE(
                same_as_the_reference_loop(runs->convert, text, room == 7 ? text.size() / 2 : text.size(), room));
}

// As in the UTF-16 suite: either side of the whole call's bounds.
void either_side_of_the_whole_call_bounds(const char *isa) {
    std::string skip;
    const qeb_run_variant *const runs = pinned(isa, &skip);
    if (runs == nullptr) GTEST_SKIP() << skip;
    for (const bytes &text : qeb_test::whole_call_texts())
        for (size_t split : {text.size(), size_t{1}})
            for (size_t extra = 60; extra <= 70; ++extra)
                ASSERT_NO_FATAL_FAILURE(same_as_the_reference_loop(runs->convert, text, split, 2 * text.size() + extra));
}

TEST(Utf8FastPath, Sse2EitherSideOfTheWholeCallBounds) { either_side_of_the_whole_call_bounds("sse2"); }
TEST(Utf8FastPath, Avx2EitherSideOfTheWholeCallBounds) { either_side_of_the_whole_call_bounds("avx2"); }

TEST(Utf8FastPath, Sse2PiecesAtEveryOffsetOfShortInputs) { pieces_at_every_offset_of_short_inputs("sse2"); }
TEST(Utf8FastPath, Avx2PiecesAtEveryOffsetOfShortInputs) { pieces_at_every_offset_of_short_inputs("avx2"); }

}  // namespace
