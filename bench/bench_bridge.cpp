// SPDX-License-Identifier: MIT
// The bridge through the C library's iconv(3), beside the modules called
// directly and beside the C library's own ISO-2022-JP-3 converters, on the
// same text in the same run: back-to-back conversions, the order alternating,
// CPU time, the median of the rounds' ratios.
//
//   qeb_bench_bridge [--corpus-dir=DIR] [--rounds=N] [--corpora=a,b]
//
// Each conversion is one iconv call over the whole text into room for all of
// it, and again with 32 KiB of output room a call, the way the iconv program
// calls it. GCONV_PATH is set to the build's bridge before the first
// iconv_open, so the C library reads its configuration (with the bridge) once.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "paired_rounds.h"
#include "utf8_methods.h"

#ifndef QEB_CORPUS_DIR
#define QEB_CORPUS_DIR "build-bench/corpus"
#endif

namespace {

using namespace qeb_bench;

// One way to convert: either a module called directly or an iconv(3) descriptor.
struct way {
    const module_entry *m = nullptr;
    icv_descriptor *cd = nullptr;
    iconv_t lcd = reinterpret_cast<iconv_t>(-1);

    // The whole input, `room` bytes of output a call (0: all of it at once);
    // returns the bytes written, the last call's output included.
    size_t run(const std::vector<char> &in, std::vector<char> &out, size_t room) {
        const char *ip = in.data();
        size_t il = in.size(), total = 0;
        if (m) m->iconv(cd, nullptr, nullptr, nullptr, nullptr);
        else iconv(lcd, nullptr, nullptr, nullptr, nullptr);
        for (;;) {
            char *op = out.data() + (room ? 0 : total);
            size_t ol = room ? room : out.size() - total;
            const size_t before = ol;
            size_t rc;
            if (m) {
                rc = m->iconv(cd, &ip, &il, &op, &ol);
            } else {
                char *lip = const_cast<char *>(ip);
                rc = iconv(lcd, &lip, &il, &op, &ol);
                ip = lip;
            }
            total += before - ol;
            if (rc != static_cast<size_t>(-1)) break;
            if (errno != E2BIG || before == ol) die("a conversion stops before the end of the text");
        }
        if (il != 0) die("a conversion leaves input");
        char *op = out.data() + (room ? 0 : total);
        size_t ol = room ? room : out.size() - total, before = ol;
        // the end: back to the initial state (an encoder writes ESC ( B)
        if (m) m->iconv(cd, nullptr, nullptr, &op, &ol);
        else iconv(lcd, nullptr, nullptr, &op, &ol);
        return total + (before - ol);
    }
};

way libc(const char *to, const char *from) {
    way c;
    c.lcd = iconv_open(to, from);
    if (c.lcd == reinterpret_cast<iconv_t>(-1))
        die(std::string("iconv_open(\"") + to + "\", \"" + from + "\") failed");
    return c;
}

way direct(const module_entry &m) {
    way c;
    c.m = &m;
    c.cd = static_cast<icv_descriptor *>(m.open_attr(0, nullptr));
    if (!c.cd) die("a module does not open");
    return c;
}

}  // namespace

int main(int argc, char **argv) {
    std::string dir = QEB_CORPUS_DIR, only = ",manpages-ja,manpages-256k,plane1-dense,ascii,";
    int rounds = 9;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
        else if (std::strncmp(argv[i], "--corpus-dir=", 13) == 0) dir = argv[i] + 13;
        else if (std::strncmp(argv[i], "--corpora=", 10) == 0) only = std::string(",") + (argv[i] + 10) + ",";
        else die(std::string("unknown argument ") + argv[i]);
    }
    if (rounds < 5) die("at least 5 rounds");
    setenv("GCONV_PATH", QEB_GCONV_DIR, 1);
    const module_entry to16 = load_module(QEB_MODULE_DIR "/ISO-2022-JP-2004_TO_UTF-16.so");
    const module_entry to8 = load_module(QEB_MODULE_DIR "/ISO-2022-JP-2004_TO_UTF-8.so");
    const module_entry from8 = load_module(QEB_MODULE_DIR "/UTF-8_TO_ISO-2022-JP-2004.so");

    std::printf("The bridge through iconv(3) (A) beside B, one call over the text or 32 KiB of output a call; "
                "B/A = how many times B's speed A's is, median of %d paired rounds\n\n", rounds);
    std::printf("| %-13s | %-52s | %8s | %8s | %7s | %7s | %s\n", "corpus", "A: bridge, B", "A MB/s", "B MB/s",
                "B/A", "32 KiB", "target");
    std::printf("|---------------|------------------------------------------------------|---------:|---------:|"
                "--------:|--------:|---\n");
    const char *corpora[] = {"manpages-ja", "manpages-256k", "plane1-dense", "ascii", "plane2", "escape-heavy"};
    for (const char *name : corpora) {
        if (only.find(std::string(",") + name + ",") == std::string::npos) continue;
        const std::vector<char> jp = read_file(dir + "/" + name + ".jp");
        std::vector<char> out_a(4 * jp.size() + 64), out_b(4 * jp.size() + 64);

        // The UTF-8 text the way back starts from, made by our own decoder.
        way mk = direct(to8);
        std::vector<char> utf8(3 * jp.size() + 64);
        utf8.resize(mk.run(jp, utf8, 0));
        to8.close(mk.cd);

        const bool real_text = std::strcmp(name, "manpages-ja") == 0;
        struct row {
            const char *label;
            way a, b;
            const std::vector<char> *in;
            const char *target;
        } rows[] = {
            {"-> UTF-16LE, B: the UTF-16 module itself", libc("UTF-16LE", "ISO-2022-JP-2004"), direct(to16), &jp,
             real_text ? "A >= 0.7x the module: B/A <= 1.43x" : "-"},
            {"-> UTF-8, B: the UTF-8 module itself", libc("UTF-8", "ISO-2022-JP-2004"), direct(to8), &jp, "-"},
            {"-> UTF-8, B: the C library's ISO-2022-JP-3 -> UTF-8", libc("UTF-8", "ISO-2022-JP-2004"),
             libc("UTF-8", "ISO-2022-JP-3"), &jp, "-"},
            {"-> WCHAR_T (UCS-4 step), B: ISO-2022-JP-3 -> WCHAR_T", libc("WCHAR_T", "ISO-2022-JP-2004"),
             libc("WCHAR_T", "ISO-2022-JP-3"), &jp, "-"},
            {"UTF-8 ->, B: the UTF-8 encoder module itself", libc("ISO-2022-JP-2004", "UTF-8"), direct(from8), &utf8,
             "-"},
            {"UTF-8 ->, B: the C library's UTF-8 -> ISO-2022-JP-3", libc("ISO-2022-JP-2004", "UTF-8"),
             libc("ISO-2022-JP-3", "UTF-8"), &utf8, "-"},
        };
        for (row &r : rows) {
            r.a.run(*r.in, out_a, 0);
            r.b.run(*r.in, out_b, 0);
            const paired whole = pair_up([&] { r.a.run(*r.in, out_a, 0); }, [&] { r.b.run(*r.in, out_b, 0); }, rounds);
            const paired chunked =
                pair_up([&] { r.a.run(*r.in, out_a, 32768); }, [&] { r.b.run(*r.in, out_b, 32768); }, rounds);
            const double mb = static_cast<double>(r.in->size()) / 1e6;
            std::printf("| %-13s | %-52s | %8.0f | %8.0f | %6.2fx | %6.2fx | %s\n", name, r.label,
                        mb / whole.mine_seconds, mb / whole.theirs_seconds, whole.ratio, chunked.ratio, r.target);
            std::fflush(stdout);
            for (way *c : {&r.a, &r.b}) {
                if (c->m) c->m->close(c->cd);
                else iconv_close(c->lcd);
            }
        }
    }
    return 0;
}
