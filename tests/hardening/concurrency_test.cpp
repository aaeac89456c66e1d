// SPDX-License-Identifier: MIT
// Sixteen threads, each with descriptors of its own, convert the same texts at
// the same time through every decoder, streaming and one-shot; every result
// must equal the one computed on a single thread beforehand. Built with
// -DQEB_TSAN=ON this is the ThreadSanitizer check that descriptors share
// nothing that is written.
#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "family/qeb_iconv_common.h"
#include "sanitizer_mode.h"
#include "support/stream.h"

using namespace qeb_test;

namespace {

const int THREADS = 16;

// Deterministic ISO-2022-JP-2004 text: ASCII runs, both planes, composed and
// supplementary characters, unassigned cells, hex notation, and now and then an
// illegal byte or an unfinished escape sequence.
std::string make_text(uint32_t seed, size_t units) {
    std::string t;
    uint32_t x = seed * 2654435761u + 1;
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        return x >> 8;
    };
    for (size_t i = 0; i < units; ++i) {
        switch (next() % 12) {
        case 0: t += "\x1B$B"; break;
        case 1: t += "\x1B$(Q"; break;
        case 2: t += "\x1B$(P"; break;
        case 3: t += "\x1B(B"; break;
        case 4: t += "IL--41"; break;
        case 5: t += static_cast<char>(0x80 | next()); break;
        case 6: t += "\x1B$("; break;
        case 7: t += "$w.\""; break;  // composed and supplementary in plane 1
        default:
            for (int k = next() % 8; k >= 0; --k) t += static_cast<char>(0x21 + next() % 94);
        }
    }
    return t + "\x1B(B.";
}

struct result {
    std::string out;
    size_t rc;
    int err;
    size_t consumed;
    std::string oneshot;
    size_t oneshot_rc;
    size_t oneshot_inlen;
    std::string problem;  // the first per-call check that failed
};

bool operator==(const result &a, const result &b) {
    return a.out == b.out && a.rc == b.rc && a.err == b.err && a.consumed == b.consumed &&
           a.oneshot == b.oneshot && a.oneshot_rc == b.oneshot_rc && a.oneshot_inlen == b.oneshot_inlen &&
           a.problem == b.problem;
}

// Streams the text in pieces of `piece` bytes with `room` bytes of output per call,
// stopping at EILSEQ; then converts it one-shot.
result convert(const module &m, const std::string &text, int32_t behavior, size_t piece, size_t room) {
    const stream_result s = stream(m, text, behavior, piece, room, nullptr, piece);
    result r{};
    r.out = s.out;
    r.rc = s.rc;
    r.err = s.err;
    r.problem = s.problem;
    r.consumed = s.consumed;

    std::vector<char> all(text.size() * 80 + 8);
    size_t inlen = text.size(), outlen = all.size();
    r.oneshot_rc = m.iconvstr(text.data(), &inlen, all.data(), &outlen, behavior);
    r.oneshot.assign(all.data(), all.size() - outlen);
    r.oneshot_inlen = inlen;
    return r;
}

struct work_item {
    const module *m;
    std::string text;
    int32_t behavior;
    size_t piece, room;
    result want;
};

TEST(Concurrency, SixteenThreadsWithOwnDescriptorsMatchOneThread) {
    const int32_t words[] = {0, ICV_REPLACE_INVALID, ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD,
                             ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX,
                             ICV_REPLACE_INVALID | ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_OMIT};
    std::vector<work_item> items;
    const size_t units = QEB_UNDER_SANITIZER ? 400 : 4000;
    for (module_kind k : EVERY_DECODER) {
        const module &m = built(k);
        ASSERT_TRUE(m.ok()) << m.error;
        for (uint32_t seed = 1; seed <= 6; ++seed)
            for (int32_t w : words)
                items.push_back({&m, make_text(seed, units), w, 17 + seed * 31, 7 + seed * 13, {}});
    }
    for (work_item &it : items) {
        it.want = convert(*it.m, it.text, it.behavior, it.piece, it.room);
        EXPECT_EQ(it.want.problem, "") << it.m->name << ", behaviour " << it.behavior;
    }
    // A thread that used another's descriptor or state would give another word's
    // result: for each text the words give results that differ from one another.
    const size_t nwords = std::size(words);
    for (size_t i = 0; i < items.size(); ++i)
        for (size_t j = i - i % nwords; j < i; ++j)
            EXPECT_FALSE(items[i].want == items[j].want) << "words " << items[j].behavior << " and "
                                                         << items[i].behavior << " agree on text " << i / nwords;

    const int rounds = QEB_UNDER_SANITIZER ? 2 : 10;
    std::atomic<int> ready{0};
    std::vector<size_t> mismatched(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < THREADS) std::this_thread::yield();  // all start together
            for (int round = 0; round < rounds; ++round)
                for (size_t i = 0; i < items.size(); ++i) {
                    const work_item &it = items[(i + t) % items.size()];
                    if (!(convert(*it.m, it.text, it.behavior, it.piece, it.room) == it.want)) ++mismatched[t];
                }
        });
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(mismatched[t], 0u) << "thread " << t;
    // Under a disposition every text converts to its end, so no work item is trivial.
    size_t converted_whole = 0;
    for (const work_item &it : items) converted_whole += it.want.consumed == it.text.size();
    EXPECT_GE(converted_whole, items.size() - 6 * std::size(EVERY_DECODER));
}

}  // namespace
