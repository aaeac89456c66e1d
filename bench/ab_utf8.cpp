// SPDX-License-Identifier: MIT
// Two builds of the UTF-8 module on the same corpus, for deciding whether a
// change to the runs helps: each round converts the corpus with both, the
// order alternating, into the same output area, on CPU time; the figure is
// the median of the rounds' speed ratios (B's speed over A's) with its
// quartiles. Run it pinned to one core (taskset -c N) on a shared machine; a
// module against itself gives the noise floor. With --strings each round is
// the short-string workload made from FILE (qeb_bench_utf8's: 100,000 strings
// of whole lines, one descriptor reset before each).
//
//   qeb_ab_utf8 A.so B.so FILE [ROUNDS] [--strings]
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "utf8_methods.h"

namespace {

using qeb_bench::die;

double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

typedef void *(*open_fn)(int32_t, void *);
typedef size_t (*iconv_fn)(icv_descriptor *, const char **, size_t *, char **, size_t *);
typedef void (*close_fn)(icv_descriptor *);

// One module file, loaded apart from the other (RTLD_LOCAL), with a descriptor.
class module {
  public:
    explicit module(const std::string &path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) die("dlopen " + path + ": " + dlerror());
        const open_fn open = reinterpret_cast<open_fn>(dlsym(handle_, "_icv_open_attr"));
        iconv_ = reinterpret_cast<iconv_fn>(dlsym(handle_, "_icv_iconv"));
        close_ = reinterpret_cast<close_fn>(dlsym(handle_, "_icv_close"));
        if (!open || !iconv_ || !close_) die(path + " lacks an entry point");
        cd_ = static_cast<icv_descriptor *>(open(0, nullptr));
        if (cd_ == ICV_FAILED_OPEN) die(path + ": _icv_open_attr failed");
    }
    module(const module &) = delete;
    module &operator=(const module &) = delete;
    ~module() {
        close_(cd_);
        dlclose(handle_);
    }

    // Seconds of CPU time for one conversion of all of in; the output's size.
    double convert(const std::vector<char> &in, std::vector<char> &out, size_t *written) const {
        iconv_(cd_, nullptr, nullptr, nullptr, nullptr);
        const char *ip = in.data();
        size_t il = in.size();
        char *op = out.data();
        size_t ol = out.size();
        const double t0 = cpu_seconds();
        const size_t rc = iconv_(cd_, &ip, &il, &op, &ol);
        const double t = cpu_seconds() - t0;
        if (rc == ICV_FAILED || il != 0) die("a module stops before the end of the corpus");
        *written = out.size() - ol;
        return t;
    }

    // Seconds for every string, each after a reset, into out from its start;
    // a hash of everything written (only the bytes each call commits).
    double convert_each(const std::vector<std::string> &strings, std::vector<char> &out, size_t *written) const {
        size_t hash = 14695981039346656037ull;
        const double t0 = cpu_seconds();
        for (const std::string &s : strings) {
            iconv_(cd_, nullptr, nullptr, nullptr, nullptr);
            const char *ip = s.data();
            size_t il = s.size();
            char *op = out.data();
            size_t ol = out.size();
            if (iconv_(cd_, &ip, &il, &op, &ol) == ICV_FAILED || il != 0) die("a module stops on a short string");
            for (const char *p = out.data(); p != op; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
        }
        const double t = cpu_seconds() - t0;
        *written = hash;
        return t;
    }

  private:
    void *handle_;
    iconv_fn iconv_ = nullptr;
    close_fn close_ = nullptr;
    icv_descriptor *cd_ = nullptr;
};

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4 || argc > 6) die("usage: qeb_ab_utf8 A.so B.so FILE [ROUNDS] [--strings]");
    const int rounds = argc >= 5 ? std::atoi(argv[4]) : 21;
    if (rounds < 5) die("at least 5 rounds");
    const bool strings = argc == 6 && std::string(argv[5]) == "--strings";
    if (argc == 6 && !strings) die(std::string("unknown argument ") + argv[5]);
    const module a(argv[1]), b(argv[2]);
    const std::vector<char> in = qeb_bench::read_file(argv[3]);
    const std::vector<std::string> pieces = strings ? qeb_bench::short_strings(in, 100000) : std::vector<std::string>();
    // One output area for both, so neither gains from where its pages lie.
    std::vector<char> out(strings ? 1024 : 3 * in.size() + 64);
    auto run = [&](const module &m, size_t *n) { return strings ? m.convert_each(pieces, out, n) : m.convert(in, out, n); };
    size_t na = 0, nb = 0;
    run(a, &na);
    const std::vector<char> first(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(strings ? 0 : na));
    run(b, &nb);
    if (na != nb || !std::equal(first.begin(), first.end(), out.begin())) die("the two modules' outputs differ");
    std::vector<double> ta, tb, ratio;
    for (int i = 0; i < rounds; ++i) {
        size_t n;
        double x, y;
        if (i & 1) {
            x = run(a, &n);
            y = run(b, &n);
        } else {
            y = run(b, &n);
            x = run(a, &n);
        }
        ta.push_back(x);
        tb.push_back(y);
        ratio.push_back(x / y);
    }
    size_t bytes = in.size();
    if (strings) {
        bytes = 0;
        for (const std::string &p : pieces) bytes += p.size();
    }
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("%s%s: A %.0f MB/s, B %.0f MB/s, B/A speed %.3f (quartiles %.3f-%.3f), %d rounds\n", argv[3],
                strings ? " as short strings" : "", mb / quantile(ta, 0.5), mb / quantile(tb, 0.5),
                quantile(ratio, 0.5), quantile(ratio, 0.25), quantile(ratio, 0.75), rounds);
    return 0;
}
