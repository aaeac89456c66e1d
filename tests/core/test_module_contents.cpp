// SPDX-License-Identifier: MIT
// What each shipped object links, read from its symbol table and section sizes:
// its own target's kernels and tables, none of another target's, nothing only
// tests use. A module is loaded into arbitrary processes, so code or tables it
// never runs cost every one of them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The shipped objects, in the order of the columns of the rules below.
struct shipped_object {
    const char *name;
    const char *env;  // set by the test's CMake line to the built file
};
constexpr shipped_object objects[] = {
    {"ISO-2022-JP-2004_TO_UTF-16", "QEB_DECODER_UTF16"},
    {"ISO-2022-JP-2004_TO_UTF-8", "QEB_DECODER_UTF8"},
    {"UTF-16_TO_ISO-2022-JP-2004", "QEB_ENCODER_UTF16"},
    {"UTF-8_TO_ISO-2022-JP-2004", "QEB_ENCODER_UTF8"},
    {"gconv bridge", "QEB_GCONV_BRIDGE"},
    {"ISO-2022-JP_TO_UTF-16", "QEB_MAIL_DECODER_UTF16"},
    {"ISO-2022-JP_TO_UTF-8", "QEB_MAIL_DECODER_UTF8"},
    {"UTF-16_TO_ISO-2022-JP", "QEB_MAIL_ENCODER_UTF16"},
    {"UTF-8_TO_ISO-2022-JP", "QEB_MAIL_ENCODER_UTF8"},
};
constexpr size_t object_count = sizeof objects / sizeof objects[0];

struct symbol {
    std::string name;  // demangled
    char type;
    unsigned long long size;
};

struct object_contents {
    std::string error;
    std::vector<symbol> symbols;
    unsigned long long rodata = 0;
};

// Runs cmd; false when it cannot run or exits with failure.
bool read_command(const std::string &cmd, std::string *out) {
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) != 0) out->append(buf, n);
    return pclose(p) == 0;
}

bool is_hex(const std::string &s) {
    return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

object_contents read_object(const shipped_object &o) {
    object_contents c;
    const char *path = std::getenv(o.env);
    if (path == nullptr || *path == 0) {
        c.error = std::string(o.env) + " is not set (run through ctest)";
        return c;
    }
    const std::string quoted = std::string("'") + path + "'";
    std::string out;
    if (!read_command("nm -C -S --defined-only " + quoted + " 2>&1", &out)) {
        c.error = "nm failed on " + std::string(path) + " (binutils installed? symbol table stripped?): " + out;
        return c;
    }
    // "value [size] type name"; the name may hold spaces.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string value, second, third;
        if (!(f >> value >> second) || !is_hex(value)) continue;
        symbol s{};
        if (second.size() == 1) {  // no size
            s.type = second[0];
        } else if (is_hex(second) && f >> third && third.size() == 1) {
            s.type = third[0];
            s.size = std::stoull(second, nullptr, 16);
        } else {
            continue;
        }
        std::getline(f >> std::ws, s.name);
        c.symbols.push_back(s);
    }
    if (c.symbols.empty()) c.error = "nm listed no symbols in " + std::string(path);
    out.clear();
    if (!read_command("size -A -d " + quoted + " 2>&1", &out)) {
        c.error = "size failed on " + std::string(path) + " (binutils installed?): " + out;
        return c;
    }
    std::istringstream sections(out);
    for (std::string line; std::getline(sections, line);) {
        std::istringstream f(line);
        std::string section;
        unsigned long long bytes;
        if (f >> section >> bytes && (section == ".rodata" || section.rfind(".rodata.", 0) == 0))
            c.rodata += bytes;
    }
    if (c.rodata == 0 && c.error.empty()) c.error = "size listed no .rodata in " + std::string(path);
    return c;
}

const std::vector<object_contents> &contents() {
    static const std::vector<object_contents> all = [] {
        std::vector<object_contents> v;
        for (const shipped_object &o : objects) v.push_back(read_object(o));
        return v;
    }();
    return all;
}

// Per object, in the order of `objects`: '+' at least one symbol matches, '-'
// none does, '.' either.
struct symbol_rule {
    const char *what;
    const char *pattern;  // ECMAScript, searched in the demangled names
    const char *columns;
    // Where a sanitizer build differs: its instrumented globals keep tables the
    // linker would otherwise discard as unreferenced sections.
    const char *sanitized_columns = nullptr;
};

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEB_ASAN_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QEB_ASAN_BUILD 1
#endif
#if defined(QEB_ASAN_BUILD)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

constexpr symbol_rule symbol_rules[] = {
    {"the family's conversion entry point", R"(^_icv_iconv$)", "++++-++++"},
    // The bridge reaches the family only through its dispositions and writers.
    {"the family's descriptor frame and one-shot entry points",
     R"(^(_icv_open|_icv_open_attr|_icv_close|_icv_iconvctl|_icv_iconvstr|__icv_open_attr|qeb_one_shot_length)$)",
     "++++-++++"},
    {"the escape replay in front of a hex notation", R"(^(__cmpbuf|__next_of_esc_seq)$)", "++++-++++"},
    {"the ASCII target's writers", R"(^__replace_(hex|invalid)_ascii$)", "++++-++++"},
    {"the gconv entry points", R"(^gconv(_init|_end)?$)", "----+----"},

    {"UTF-16 runs, SSE2", R"(^qeb::escape_driven_runs_sse2\()", "+---++---"},
    {"UTF-16 runs, AVX2", R"(^qeb::escape_driven_runs_avx2\()", "+---++---"},
    {"UTF-16 whole calls, SSE2", R"(^qeb::escape_driven_call_sse2\()", "+---++---"},
    {"UTF-16 whole calls, AVX2", R"(^qeb::escape_driven_call_avx2\()", "+---++---"},
    {"the UTF-16 AVX2 pair step", R"(^qeb::pair_step\()", ".---..---"},

    {"UTF-8 runs, SSE2", R"(^qeb::escape_driven_runs_utf8_sse2\()", "-+--+-+--"},
    {"UTF-8 runs, AVX2", R"(^qeb::escape_driven_runs_utf8_avx2\()", "-+--+-+--"},
    {"UTF-8 whole calls, SSE2", R"(^qeb::escape_driven_call_utf8_sse2\()", "-+--+-+--"},
    {"UTF-8 whole calls, AVX2", R"(^qeb::escape_driven_call_utf8_avx2\()", "-+--+-+--"},
    {"the UTF-8 pair cells", R"(^_qeb_utf8_pair_cells$)", "-+--+-+--"},
    {"UTF-8 pair steps and their shuffles", R"(^qeb::utf8_(pair_step|short_pair_step|close_up))", "-.--.-.--"},

    {"the decoder's run tables", R"(^_qeb_run_tbl_plane[12]$)", "++--+++--"},
    {"the decoder's plane, side and compose tables", R"(^_qeb_(tbl_|x0213_))", "++--+++--"},
    {"the decoder's kernel choice", R"(^qeb::use_avx2_runs$)", "++..+++.."},
    {"the encoders' tables", R"(^_qeb_enc_(cells|index|compose_tbl)$)", "--+++--++"},

    {"test-only reference loops and variant lists",
     R"(^(qeb_iconv_reference|qeb_run_variants|qeb_utf8_reference|qeb_utf8_run_variants|qeb_utf8_pair_cells)\b)",
     "---------"},
    // Shipped UTF-16 and UTF-8 runs choose their kernel at load (the bridge's
    // UCS-4 step runs the SSE2 careful runs by design, and is not matched).
    {"decoder runs pinned to an instruction set",
     R"(\bpinned<|qeb::(utf16le|utf8)_runs<\(qeb::escape_kernel\)[12]>|qeb::(utf16le|utf8)_run_target, \(qeb::escape_kernel\)[12]\b)",
     "---------"},
    {"a test switch of the encoders' runs", R"(^qeb::enc_runs_portable_only$)", "---------"},
    {"UTF-16 encoder runs, SSE2 and AVX2", R"(^qeb::encoder_runs_utf16_(sse2|avx2)\()", "--+----+-"},
    {"UTF-8 encoder runs, SSE2 and AVX2", R"(^qeb::encoder_runs_utf8_(sse2|avx2)\()", "---++---+"},
    {"the encoders' kernel choice", R"(^qeb::use_avx2_encoder_runs$)", "--+++--++"},

    // The mail modules are the same cores and runs as their ISO-2022-JP-2004
    // siblings; what sets them apart is the grammar a decoder reads and the
    // one set an encoder writes.
    {"the mail grammar's escapes and ISO 8859-7 half", R"(^qeb::mail_(escapes|iso8859_7_high)$)", "-----++--",
     "-----++.."},
    {"the mail encoders' JIS X 0208-only kernels", R"(qeb::jisx0208_sets\b)", "-------++"},
};

void PrintTo(const symbol_rule &r, std::ostream *os) { *os << r.what; }

std::string rule_name(const ::testing::TestParamInfo<symbol_rule> &info) {
    std::string s;
    for (const char *p = info.param.what; *p; ++p)
        s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return s + "_" + std::to_string(info.index);
}

class SymbolRule : public ::testing::TestWithParam<symbol_rule> {};

TEST_P(SymbolRule, HoldsInEveryShippedObject) {
    const symbol_rule &r = GetParam();
    const char *columns = sanitized && r.sanitized_columns ? r.sanitized_columns : r.columns;
    ASSERT_EQ(std::char_traits<char>::length(columns), object_count) << r.what;
    const std::regex re(r.pattern);
    for (size_t i = 0; i < object_count; ++i) {
        const object_contents &c = contents()[i];
        ASSERT_TRUE(c.error.empty()) << c.error;
        std::vector<std::string> matches;
        for (const symbol &s : c.symbols)
            if (std::regex_search(s.name, re)) matches.push_back(s.name);
        if (columns[i] == '+') {
            EXPECT_FALSE(matches.empty()) << objects[i].name << " lacks " << r.what << " (" << r.pattern << ")";
        } else if (columns[i] == '-') {
            std::string listed;
            for (const std::string &m : matches) listed += "\n  " + m;
            EXPECT_TRUE(matches.empty()) << objects[i].name << " links " << r.what << ", which it does not use:"
                                         << listed;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ModuleContents, SymbolRule, ::testing::ValuesIn(symbol_rules), rule_name);

constexpr unsigned long long KiB = 1024;
// _qeb_utf8_pair_cells: two planes of 65536 four-byte cells.
constexpr unsigned long long utf8_cells_bytes = 2 * 65536 * 4;
// _qeb_run_tbl_plane1 and 2: 65536 two-byte cells each.
constexpr unsigned long long run_tables_bytes = 2 * 65536 * 2;

unsigned long long largest_data_object(const object_contents &c) {
    unsigned long long largest = 0;
    for (const symbol &s : c.symbols)
        if (std::strchr("rRdDbB", s.type) != nullptr && s.size > largest) largest = s.size;
    return largest;
}

// The UTF-8 module holds the cells: the sizes read are what they seem.
TEST(ModuleSizes, TheUtf8ModuleHoldsItsCells) {
    for (size_t i : {size_t{1}, size_t{4}, size_t{6}}) {
        const object_contents &c = contents()[i];
        ASSERT_TRUE(c.error.empty()) << c.error;
        EXPECT_GE(c.rodata, utf8_cells_bytes) << objects[i].name;
        EXPECT_EQ(largest_data_object(c), utf8_cells_bytes) << objects[i].name;
    }
}

TEST(ModuleSizes, TheUtf16ModulesHaveNoRoomForTheUtf8Cells) {
    for (size_t i : {size_t{0}, size_t{5}}) {
        const object_contents &c = contents()[i];
        ASSERT_TRUE(c.error.empty()) << c.error;
        EXPECT_LT(c.rodata, utf8_cells_bytes) << objects[i].name << ": " << c.rodata / KiB
                                              << " KiB of read-only data";
    }
}

TEST(ModuleSizes, NoObjectAsLargeAsOnePlaneOfCellsOutsideTheUtf8Modules) {
    for (size_t i : {size_t{0}, size_t{2}, size_t{3}, size_t{5}, size_t{7}, size_t{8}}) {
        const object_contents &c = contents()[i];
        ASSERT_TRUE(c.error.empty()) << c.error;
        EXPECT_LT(largest_data_object(c), utf8_cells_bytes / 2) << objects[i].name;
    }
}

TEST(ModuleSizes, AnEncoderHasNoRoomForTheDecoderRunTables) {
    for (size_t i : {size_t{2}, size_t{3}, size_t{7}, size_t{8}}) {
        // The mail encoders shed the mail tables they do not read only when
        // the linker may discard them (see sanitized_columns).
        if (sanitized && i >= 7) continue;
        const object_contents &c = contents()[i];
        ASSERT_TRUE(c.error.empty()) << c.error;
        EXPECT_LT(c.rodata, run_tables_bytes) << objects[i].name << ": " << c.rodata / KiB
                                              << " KiB of read-only data";
    }
}

}  // namespace
