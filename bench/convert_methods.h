// SPDX-License-Identifier: MIT
// The conversions the benchmarks time: the module's _icv_iconv, its reference loop and
// the C library's iconv (ISO-2022-JP-3 to UTF-16LE), each over a whole corpus in one
// call or in 64 KiB input chunks through the streaming protocol.
#ifndef QEB_BENCH_CONVERT_METHODS_H
#define QEB_BENCH_CONVERT_METHODS_H

#include <errno.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "family/qeb_iconv_common.h"
#include "support/run_variants.h"

namespace qeb_bench {

const size_t CHUNK = 64 * 1024;

enum method_id { MODULE_ONESHOT, MODULE_CHUNKED, REFERENCE_ONESHOT, LIBC_ONESHOT, LIBC_CHUNKED };

struct method_info {
    method_id id;
    const char *name;
};

const method_info METHODS[] = {
    {MODULE_ONESHOT, "module"},
    {MODULE_CHUNKED, "module-64k"},
    {REFERENCE_ONESHOT, "reference"},
    {LIBC_ONESHOT, "libc"},
    {LIBC_CHUNKED, "libc-64k"},
};

typedef size_t (*module_fn)(icv_descriptor *, const char **, size_t *, char **, size_t *);

// The module's conversion as the benchmarks call it: _icv_iconv itself, or its
// loop with the runs pinned by QEB_BENCH_ISA.
inline module_fn g_module_fn = _icv_iconv;

// QEB_BENCH_ISA=sse2 (or avx2) pins the module's runs (default: the module's
// own choice, the best the CPU has); returns the name of the instruction set in use.
inline const char *pin_isa_from_env() {
    const char *want = std::getenv("QEB_BENCH_ISA");
    size_t count = 0;
    const qeb_run_variant *variants = qeb_run_variants(&count);
    const char *best = variants[0].name;
    for (size_t i = 0; i < count; ++i) {
        if (!variants[i].available) continue;
        if (want && std::strcmp(want, variants[i].name) == 0) {
            g_module_fn = variants[i].convert;
            return variants[i].name;
        }
        best = variants[i].name;
    }
    return best;
}

inline const method_info *find_method(const char *name) {
    for (const method_info &m : METHODS)
        if (std::strcmp(m.name, name) == 0) return &m;
    return nullptr;
}

// One open converter of either kind plus the output area, reused across runs.
struct converter {
    method_id id;
    icv_descriptor *cd = nullptr;
    iconv_t libc_cd = reinterpret_cast<iconv_t>(-1);
    std::vector<char> out;
};

[[noreturn]] inline void die(const std::string &what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(2);
}

inline std::vector<char> read_file(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) die(path + ": cannot open (build the corpora with scripts/bench.sh)");
    std::vector<char> data;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    if (data.empty()) die(path + ": empty");
    return data;
}

inline converter open_converter(method_id id, size_t input_size) {
    converter c;
    c.id = id;
    // Two bytes out per input byte is the most either converter writes, plus the mark.
    c.out.resize(2 * input_size + 16);
    if (id == LIBC_ONESHOT || id == LIBC_CHUNKED) {
        c.libc_cd = iconv_open("UTF-16LE", "ISO-2022-JP-3");
        if (c.libc_cd == reinterpret_cast<iconv_t>(-1))
            die("iconv_open(\"UTF-16LE\", \"ISO-2022-JP-3\") failed: the C library lacks the converter");
    } else {
        void *cd = _icv_open();
        if (cd == ICV_FAILED_OPEN) die("_icv_open failed");
        c.cd = static_cast<icv_descriptor *>(cd);
    }
    return c;
}

inline void close_converter(converter *c) {
    if (c->cd) _icv_close(c->cd);
    if (c->libc_cd != reinterpret_cast<iconv_t>(-1)) iconv_close(c->libc_cd);
    c->cd = nullptr;
    c->libc_cd = reinterpret_cast<iconv_t>(-1);
}

// A call of either kind with the module's argument types.
inline size_t call(converter *c, const char **ip, size_t *il, char **op, size_t *ol) {
    if (c->cd) {
        module_fn fn = c->id == REFERENCE_ONESHOT ? qeb_iconv_reference : g_module_fn;
        return fn(c->cd, ip, il, op, ol);
    }
    return iconv(c->libc_cd, const_cast<char **>(ip), il, op, ol);
}

inline void reset(converter *c) {
    if (c->cd)
        _icv_iconv(c->cd, nullptr, nullptr, nullptr, nullptr);
    else
        iconv(c->libc_cd, nullptr, nullptr, nullptr, nullptr);
}

// Converts the whole input from the initial state; returns the output size, or
// (size_t)-1 with errno set and *stopped_at the input offset where it stopped.
inline size_t convert(converter *c, const char *in, size_t n, size_t *stopped_at) {
    reset(c);
    const char *ip = in;
    char *op = c->out.data();
    size_t ol = c->out.size();
    const bool chunked = c->id == MODULE_CHUNKED || c->id == LIBC_CHUNKED;
    if (!chunked) {
        size_t il = n;
        if (call(c, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) {
            *stopped_at = static_cast<size_t>(ip - in);
            return static_cast<size_t>(-1);
        }
        return c->out.size() - ol;
    }
    // The caller reads 64 KiB at a time; a character or escape sequence cut by a chunk
    // end fails with EINVAL and is passed again in front of the next chunk.
    for (size_t chunk_end = CHUNK;; chunk_end += CHUNK) {
        const char *end = in + (chunk_end < n ? chunk_end : n);
        size_t il = static_cast<size_t>(end - ip);
        const size_t rc = call(c, &ip, &il, &op, &ol);
        const bool last = end == in + n;
        if (rc == static_cast<size_t>(-1) && (errno != EINVAL || last)) {
            *stopped_at = static_cast<size_t>(ip - in);
            return static_cast<size_t>(-1);
        }
        if (last) return c->out.size() - ol;
    }
}

}  // namespace qeb_bench

#endif
