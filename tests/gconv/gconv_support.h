// SPDX-License-Identifier: MIT
// What only the gconv bridge tests need: the modules' own conversion (through
// the shared harness) as the reference for what the bridge must produce,
// generated ISO-2022-JP-2004 texts, files, and running a program.
#ifndef QEB_GCONV_SUPPORT_H
#define QEB_GCONV_SUPPORT_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/libc_iconv.h"
#include "support/stream.h"

namespace qeb_gconv_test {

using qeb_test::bytes;

inline std::string env_or_empty(const char *name) {
    const char *v = getenv(name);
    return v ? v : "";
}

inline bytes read_file(const std::string &path) {
    bytes out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

inline bool write_file(const std::string &path, const bytes &data) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

inline std::string make_temp_dir(const char *tag) {
    std::string tmpl = "/tmp/qeb-gconv-" + std::string(tag) + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// The decoder's own conversion: ISO-2022-JP-2004 to UTF-16LE with byte-order
// mark, in one call through the harness (which checks the call).
struct module_result {
    bytes utf16;
    size_t consumed = 0;
    int err = 0;  // 0, EILSEQ or EINVAL; -1 when the module could not be used
    uint64_t count = 0;
};

inline module_result module_convert(const bytes &in, int32_t behavior = 0) {
    const qeb_test::whole_result w = qeb_test::convert_whole(qeb_test::decoder(qeb_test::UTF16), in, behavior);
    module_result r;
    r.utf16 = w.out;
    r.consumed = w.consumed;
    r.err = w.ok() ? w.err : -1;
    r.count = w.count;
    if (!w.ok()) std::fprintf(stderr, "the decoder's own conversion: %s\n", w.problem.c_str());
    return r;
}

// UTF-16 with byte-order mark to `target`, through the C library's own converters.
// Returns false if the target cannot represent all of it.
inline bool transcode(const bytes &utf16, const std::string &target, bytes *out) {
    return qeb_test::libc_transcode(utf16, "UTF-16", target, out);
}

// `in` from one charset to another through the C library alone (no GCONV_PATH
// step is involved for the Unicode forms).
inline bool transcode_from(const bytes &in, const std::string &from, const std::string &to, bytes *out) {
    return qeb_test::libc_transcode(in, from, to, out);
}

// What the bridge must produce: the module's output in the target's encoding,
// where the conversion stopped, and why.
struct expected_result {
    bytes out;
    size_t consumed = 0;
    int err = 0;
    uint64_t count = 0;
    bool representable = false;
};

// The bridge's convention by default: an unassigned position is illegal input.
inline expected_result expected(const bytes &in, const std::string &target,
                                int32_t behavior = ICV_NONIDENT_FAIL) {
    const module_result m = module_convert(in, behavior);
    expected_result e;
    e.consumed = m.consumed;
    e.err = m.err;
    e.count = m.count;
    e.representable = transcode(m.utf16, target, &e.out);
    return e;
}

// The UTF-8 encoder module's conversion of a whole text, ending with its
// flush: the reference for the bridge's encoding steps.
struct encoder_result {
    bytes out;
    size_t consumed = 0;
    int err = 0;
    std::string error;  // why the module could not be used
};

inline encoder_result encoder_module_convert(const bytes &utf8, int32_t behavior = ICV_NONIDENT_FAIL) {
    const qeb_test::whole_result w = qeb_test::convert_whole(qeb_test::encoder(qeb_test::UTF8), utf8, behavior);
    encoder_result r;
    r.out = w.out;
    r.consumed = w.consumed;
    r.err = w.err;
    if (!w.ok()) {
        r.err = -1;
        r.error = w.problem;
    }
    return r;
}

// ---- Generated inputs -------------------------------------------------------

// Whether the pair is a position without a Unicode counterpart, as the module
// says, under plane 1 (plane2 false) or plane 2.
inline bool unassigned(bool plane2, unsigned char b1, unsigned char b2) {
    static const std::vector<bool> table = [] {
        std::vector<bool> t(2 * 94 * 94);
        for (int p = 0; p < 2; ++p)
            for (int r = 0; r < 94; ++r)
                for (int c = 0; c < 94; ++c) {
                    const bytes in = bytes(p ? "\x1b$(P" : "\x1b$(Q") +
                                     bytes{static_cast<char>(0x21 + r), static_cast<char>(0x21 + c)};
                    t[(p * 94 + r) * 94 + c] = module_convert(in, ICV_NONIDENT_FAIL).err == EILSEQ;
                }
        return t;
    }();
    if (b1 < 0x21 || b1 > 0x7E || b2 < 0x21 || b2 > 0x7E) return false;
    return table[((plane2 ? 94 : 0) + (b1 - 0x21)) * 94 + (b2 - 0x21)];
}

const char ESC_ASCII[] = "\x1b(B";
const char ESC_JISX0208[] = "\x1b$B";
const char ESC_PLANE1_2000[] = "\x1b$(O";
const char ESC_PLANE1_2004[] = "\x1b$(Q";
const char ESC_PLANE2[] = "\x1b$(P";

// Every assigned position of both planes, plane 1 after each of its three
// designations, one row per line, plus every ASCII byte the decoder accepts.
inline bytes every_position_text() {
    bytes t = ESC_ASCII;
    for (int c = 0; c < 0x80; ++c)
        if (c != 0x0E && c != 0x0F && c != 0x1B) t.push_back(static_cast<char>(c));
    t += "\n";
    const char *designations[] = {ESC_JISX0208, ESC_PLANE1_2000, ESC_PLANE1_2004, ESC_PLANE2};
    for (const char *esc : designations) {
        for (int row = 0x21; row <= 0x7E; ++row) {
            t += esc;
            for (int cell = 0x21; cell <= 0x7E; ++cell) {
                if (unassigned(esc == ESC_PLANE2, static_cast<unsigned char>(row),
                               static_cast<unsigned char>(cell)))
                    continue;
                t.push_back(static_cast<char>(row));
                t.push_back(static_cast<char>(cell));
            }
            t += ESC_ASCII;
            t += "\n";
        }
    }
    return t;
}

// Every position whose module output the target can hold, each after the
// designation it was read under.
inline bytes representable_positions(const std::string &target, int *kept) {
    bytes t;
    *kept = 0;
    const char *designations[] = {ESC_JISX0208, ESC_PLANE1_2000, ESC_PLANE1_2004, ESC_PLANE2};
    for (const char *esc : designations) {
        t += esc;
        for (int row = 0x21; row <= 0x7E; ++row)
            for (int cell = 0x21; cell <= 0x7E; ++cell) {
                const bytes pair = {static_cast<char>(row), static_cast<char>(cell)};
                bytes out;
                const module_result m = module_convert(esc + pair);
                if (m.count != 0 || !transcode(m.utf16, target, &out)) continue;
                t += pair;
                ++*kept;
            }
        t += ESC_ASCII;
        t += "\n";
    }
    return t;
}

// A deterministic pseudo-random text of about `size` bytes: ASCII words, runs of
// plane-1 and plane-2 characters among them composed and supplementary ones,
// redundant designations; no unassigned positions (they are illegal input to
// the bridge).
inline bytes large_text(size_t size, uint32_t seed = 12345) {
    uint32_t s = seed;
    auto next = [&s](uint32_t n) {
        s = s * 1103515245u + 12345u;
        return (s >> 8) % n;
    };
    static const unsigned char special[][2] = {
        {0x24, 0x77}, {0x24, 0x7B}, {0x25, 0x77}, {0x25, 0x7E}, {0x26, 0x78},
        {0x2B, 0x44}, {0x2B, 0x48}, {0x2B, 0x4F}, {0x2B, 0x65}, {0x2B, 0x66},  // composed
        {0x2E, 0x22}, {0x4F, 0x54}, {0x7E, 0x7A},  // supplementary, some of them
    };
    bytes t;
    auto pair = [&t](bool plane2, uint32_t b1, uint32_t b2) {
        if (unassigned(plane2, static_cast<unsigned char>(b1), static_cast<unsigned char>(b2))) return;
        t.push_back(static_cast<char>(b1));
        t.push_back(static_cast<char>(b2));
    };
    int designation = 0;
    while (t.size() < size) {
        const uint32_t what = next(10);
        if (what < 3) {
            if (designation != 0 || next(4) == 0) t += ESC_ASCII;
            designation = 0;
            const uint32_t n = 1 + next(12);
            for (uint32_t i = 0; i < n; ++i) t.push_back(static_cast<char>('a' + next(26)));
            t += next(5) == 0 ? "\n" : " ";
        } else if (what < 8) {
            const char *esc = what == 3   ? ESC_JISX0208
                              : what == 4 ? ESC_PLANE1_2000
                                          : ESC_PLANE1_2004;
            if (designation != 1 || next(4) == 0) t += esc;
            designation = 1;
            const uint32_t n = 1 + next(20);
            for (uint32_t i = 0; i < n; ++i) {
                if (next(6) == 0) {
                    const auto &p = special[next(sizeof special / sizeof special[0])];
                    pair(false, p[0], p[1]);
                } else {
                    const uint32_t b1 = 0x21 + next(94);
                    pair(false, b1, 0x21 + next(94));
                }
            }
        } else {
            if (designation != 3 || next(4) == 0) t += ESC_PLANE2;
            designation = 3;
            const uint32_t n = 1 + next(8);
            static const unsigned char rows[] = {0x21, 0x23, 0x24, 0x25, 0x28,
                                                 0x2C, 0x2F, 0x6E, 0x7D, 0x7E};
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t b1 = rows[next(sizeof rows)];
                pair(true, b1, 0x21 + next(94));
            }
        }
    }
    t += ESC_ASCII;
    t += "\n";
    return t;
}

// A short text with every feature the bridge must carry across calls: all five
// designations, composed characters (two code points), supplementary ones,
// a composed character as the very last character.
inline bytes feature_text() {
    return qeb_test::B(
        "'Ab' 1B 24 42 30 21 24 22 1B 28 42 'c' "
        "1B 24 28 51 24 77 2E 22 2B 65 1B 24 28 50 21 21 7E 76 "
        "1B 24 28 4F 2E 21 25 77 1B 28 42 0A 1B 24 28 51 2B 66");
}

// Shipped samples (samples/*.jis), when the source tree has them.
inline std::vector<std::string> sample_files() {
    std::vector<std::string> files;
    const std::string dir = env_or_empty("QEB_SOURCE_DIR") + "/samples";
    DIR *d = opendir(dir.c_str());
    if (!d) return files;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jis") == 0)
            files.push_back(dir + "/" + name);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

// ---- Running a program ------------------------------------------------------

struct run_result {
    int status = -1;  // exit status, or 128 + signal
    bytes out;
    bytes err;
};

// Bounds on a program run: it is killed after `seconds`, or when its output
// passes `output_cap` bytes; 0 for none.
struct run_limits {
    size_t output_cap = 0;
    unsigned seconds = 0;
};

// Runs argv with `input` on stdin. `env` entries ("NAME=value", or "NAME" to
// remove) adjust the inherited environment.
// `program` is the file to run when argv[0] is only the name to show.
inline run_result run(const std::vector<std::string> &argv, const bytes &input,
                      const std::vector<std::string> &env = {}, const std::string &program = "",
                      run_limits limits = {}) {
    run_result r;
    const std::string dir = make_temp_dir("run");
    const std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
    write_file(in_path, input);
    const pid_t pid = fork();
    if (pid == 0) {
        for (const std::string &e : env) {
            const size_t eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
        }
        const int in = open(in_path.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (limits.output_cap) {
            const rlimit size = {limits.output_cap, limits.output_cap};
            setrlimit(RLIMIT_FSIZE, &size);
        }
        if (limits.seconds) alarm(limits.seconds);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(program.empty() ? args[0] : program.c_str(), args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    unlink(in_path.c_str());
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    rmdir(dir.c_str());
    return r;
}

// Environment for a system program that loads the bridge: in sanitizer builds
// the bridge needs the sanitizer runtime loaded first.
inline std::vector<std::string> program_env() {
    std::vector<std::string> env;
    const std::string preload = env_or_empty("QEB_SANITIZER_PRELOAD");
    if (!preload.empty()) {
        env.push_back("LD_PRELOAD=" + preload);
        // The program itself is not ours; its leaks are not looked for.
        env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    }
    return env;
}

}  // namespace qeb_gconv_test

#endif
