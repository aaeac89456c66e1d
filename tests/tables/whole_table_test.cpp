// Every double-byte position of both planes, converted by the module's entry points,
// against glibc's ISO-2022-JP-3 converter as the independent reference.

#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "family/qeb_iconv_common.h"
#include "support/stream.h"

namespace {

const std::string kEscPlane1_2004 = "\x1b$(Q";
const std::string kEscPlane1_2000 = "\x1b$(O";
const std::string kEscJisX0208 = "\x1b$B";
const std::string kEscPlane2 = "\x1b$(P";

struct Position {
    int plane, row, cell;
};

std::string name_of(const Position &p) {
    char buf[32];
    snprintf(buf, sizeof buf, "%d-%d-%d", p.plane, p.row, p.cell);
    return buf;
}

std::string units_text(const std::vector<uint16_t> &units) {
    std::string s;
    char buf[8];
    for (uint16_t u : units) {
        snprintf(buf, sizeof buf, "%s%04X", s.empty() ? "" : " ", u);
        s += buf;
    }
    return s.empty() ? "(none)" : s;
}

struct ModuleResult {
    bool ok = false;
    std::string failure;          // why the conversion is unusable, when !ok
    size_t nonident = 0;          // the call's result
    std::vector<uint16_t> units;  // UTF-16 code units after the byte-order mark
};

// Converts one escape sequence and pair with a fresh descriptor, behaviour word 0,
// in one call with 32 bytes of room that ends at an inaccessible page.
ModuleResult module_convert(const std::string &esc, int row, int cell) {
    ModuleResult r;
    std::string in = esc;
    in.push_back(static_cast<char>(0x20 + row));
    in.push_back(static_cast<char>(0x20 + cell));

    const qeb_test::module &m = qeb_test::decoder(qeb_test::UTF16);
    icv_descriptor *cd = m.ok() ? m.open(0) : nullptr;
    if (cd == nullptr) {
        r.failure = m.ok() ? "_icv_open failed" : m.error;
        return r;
    }
    const qeb_test::call_result c = qeb_test::call_once(m, cd, in, 32);
    const bool checks_held = c.ok();
    m.close(cd);

    if (c.rc == ICV_FAILED) {
        r.failure = std::string("_icv_iconv failed: ") + strerror(c.err);
        return r;
    }
    if (!checks_held) {
        r.failure = c.problem;
        return r;
    }
    if (c.consumed != in.size()) {
        r.failure = "input not fully consumed";
        return r;
    }
    const std::string &out = c.out;
    if (out.size() < 2 || out.compare(0, 2, "\xFF\xFE") != 0) {
        r.failure = "output does not begin with FF FE";
        return r;
    }
    if (out.size() % 2 != 0) {
        r.failure = "odd number of output bytes";
        return r;
    }
    for (size_t i = 2; i < out.size(); i += 2)
        r.units.push_back(static_cast<uint16_t>(static_cast<unsigned char>(out[i]) |
                                                static_cast<unsigned char>(out[i + 1]) << 8));
    r.nonident = c.rc;
    r.ok = true;
    return r;
}

struct GlibcResult {
    bool rejected = false;  // EILSEQ
    std::string failure;    // anything other than success or EILSEQ
    std::vector<uint16_t> units;
};

struct Glibc {
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    Glibc() { cd = iconv_open("UTF-16LE", "ISO-2022-JP-3"); }
    ~Glibc() {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }

    GlibcResult convert(const std::string &esc, int row, int cell) {
        GlibcResult r;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        std::string in = esc;
        in.push_back(static_cast<char>(0x20 + row));
        in.push_back(static_cast<char>(0x20 + cell));
        char *inp = &in[0];
        size_t inleft = in.size();
        unsigned char out[64];
        char *outp = reinterpret_cast<char *>(out);
        size_t outleft = sizeof out;
        errno = 0;
        size_t rc = iconv(cd, &inp, &inleft, &outp, &outleft);
        if (rc == static_cast<size_t>(-1)) {
            if (errno == EILSEQ) {
                r.rejected = true;
                return r;
            }
            r.failure = std::string("iconv: ") + strerror(errno);
            return r;
        }
        // Flush anything the converter holds back.
        if (iconv(cd, nullptr, nullptr, &outp, &outleft) == static_cast<size_t>(-1)) {
            r.failure = std::string("iconv flush: ") + strerror(errno);
            return r;
        }
        size_t written = sizeof out - outleft;
        for (size_t i = 0; i + 1 < written; i += 2)
            r.units.push_back(static_cast<uint16_t>(out[i] | (out[i + 1] << 8)));
        return r;
    }
};

struct KnownDifference {
    Position pos;
    std::vector<uint16_t> module_units;
    std::vector<uint16_t> glibc_units;
};

// Positions where this module deliberately maps to a different code point than glibc.
const KnownDifference kKnownDifferences[] = {
    {{1, 1, 29}, {0x2015}, {0x2014}},
    {{1, 2, 15}, {0x0027}, {0xFF07}},
    {{1, 2, 16}, {0x0022}, {0xFF02}},
    {{1, 2, 17}, {0x002D}, {0xFF0D}},
};

struct PlaneCounts {
    int unassigned = 0;   // module U+FFFD, glibc EILSEQ
    int surrogate_pairs = 0;
    int two_code_points = 0;
};

bool is_high(uint16_t u) { return (u & 0xFC00) == 0xD800; }
bool is_low(uint16_t u) { return (u & 0xFC00) == 0xDC00; }

// Compares every position of one plane; returns the differences found, as
// "position: module ... glibc ..." lines, and fills in the counts.
std::vector<std::string> compare_plane(int plane, const std::string &esc, PlaneCounts &counts,
                                       std::set<std::string> &known_seen) {
    Glibc glibc;
    std::vector<std::string> problems;
    if (!glibc.ok()) {
        problems.push_back(std::string("glibc has no ISO-2022-JP-3 converter: iconv_open: ") +
                           strerror(errno) + " (the libc6 gconv modules are missing)");
        return problems;
    }
    for (int row = 1; row <= 94; ++row) {
        for (int cell = 1; cell <= 94; ++cell) {
            Position pos{plane, row, cell};
            std::string name = name_of(pos);
            ModuleResult m = module_convert(esc, row, cell);
            GlibcResult g = glibc.convert(esc, row, cell);
            if (!m.ok) {
                problems.push_back(name + ": module: " + m.failure);
                continue;
            }
            if (!g.failure.empty()) {
                problems.push_back(name + ": glibc: " + g.failure);
                continue;
            }
            bool module_unassigned = m.units == std::vector<uint16_t>{0xFFFD};
            if (m.nonident != (module_unassigned ? 1u : 0u)) {
                problems.push_back(name + ": module result " + std::to_string(m.nonident) +
                                   " for output " + units_text(m.units));
            }
            if (g.rejected || module_unassigned) {
                if (!(g.rejected && module_unassigned))
                    problems.push_back(name + ": module " + units_text(m.units) + ", glibc " +
                                       (g.rejected ? "EILSEQ" : units_text(g.units)));
                else
                    ++counts.unassigned;
                continue;
            }
            if (m.units.size() == 2 && is_high(m.units[0]) && is_low(m.units[1]))
                ++counts.surrogate_pairs;
            else if (m.units.size() == 2)
                ++counts.two_code_points;
            if (m.units == g.units) continue;

            bool known = false;
            for (const KnownDifference &k : kKnownDifferences) {
                if (k.pos.plane == plane && k.pos.row == row && k.pos.cell == cell &&
                    k.module_units == m.units && k.glibc_units == g.units) {
                    known = true;
                    known_seen.insert(name);
                }
            }
            if (!known)
                problems.push_back(name + ": module " + units_text(m.units) + ", glibc " +
                                   units_text(g.units));
        }
    }
    return problems;
}

std::string join(const std::vector<std::string> &lines) {
    std::string s;
    for (size_t i = 0; i < lines.size() && i < 60; ++i) s += "  " + lines[i] + "\n";
    if (lines.size() > 60) s += "  ... " + std::to_string(lines.size() - 60) + " more\n";
    return s;
}

TEST(WholeTable, Plane1MatchesGlibcExceptTheFourChosenCodePoints) {
    PlaneCounts counts;
    std::set<std::string> known_seen;
    std::vector<std::string> problems = compare_plane(1, kEscPlane1_2004, counts, known_seen);
    EXPECT_TRUE(problems.empty()) << problems.size() << " unexpected differences:\n"
                                  << join(problems);
    EXPECT_EQ(counts.unassigned, 39);
    EXPECT_EQ(counts.surrogate_pairs, 26);
    EXPECT_EQ(counts.two_code_points, 25);
    for (const KnownDifference &k : kKnownDifferences)
        EXPECT_TRUE(known_seen.count(name_of(k.pos)))
            << name_of(k.pos) << ": expected module " << units_text(k.module_units)
            << " and glibc " << units_text(k.glibc_units) << "; that difference did not occur";
    EXPECT_EQ(known_seen.size(), sizeof kKnownDifferences / sizeof kKnownDifferences[0]);
}

TEST(WholeTable, Plane2MatchesGlibc) {
    PlaneCounts counts;
    std::set<std::string> known_seen;
    std::vector<std::string> problems = compare_plane(2, kEscPlane2, counts, known_seen);
    EXPECT_TRUE(problems.empty()) << problems.size() << " unexpected differences:\n"
                                  << join(problems);
    EXPECT_EQ(counts.unassigned, 6400);
    EXPECT_EQ(counts.surrogate_pairs, 277);
    EXPECT_EQ(counts.two_code_points, 0);
    EXPECT_TRUE(known_seen.empty());
}

// ESC $ B and ESC $ ( O select the same table as ESC $ ( Q, including the
// positions JIS X 0208 or the 2000 edition leave empty.
TEST(WholeTable, EveryPlane1DesignationConvertsEveryPositionAlike) {
    const std::string others[] = {kEscJisX0208, kEscPlane1_2000};
    int unassigned = 0;
    std::vector<std::string> problems;
    for (const std::string &esc : others) {
        for (int row = 1; row <= 94; ++row) {
            for (int cell = 1; cell <= 94; ++cell) {
                std::string name = name_of({1, row, cell});
                ModuleResult q = module_convert(kEscPlane1_2004, row, cell);
                ModuleResult o = module_convert(esc, row, cell);
                unassigned += o.ok && o.nonident != 0;
                if (!q.ok || !o.ok) {
                    problems.push_back(name + ": module: " + (q.ok ? o.failure : q.failure));
                    continue;
                }
                if (q.units != o.units || q.nonident != o.nonident)
                    problems.push_back(name + " after " + esc.substr(1) + ": " +
                                       units_text(o.units) + ", after $(Q: " +
                                       units_text(q.units));
            }
        }
    }
    // Plane 1's 39 unassigned positions, after each of the two designations.
    EXPECT_EQ(unassigned, 2 * 39);
    EXPECT_TRUE(problems.empty()) << problems.size() << " differences:\n" << join(problems);
}

}  // namespace
