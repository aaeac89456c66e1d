// SPDX-License-Identifier: MIT
// Paired rounds: two conversions of the same data back to back, the order
// alternating, CPU time of the thread; the median of the rounds' ratios holds
// when the machine's speed drifts between rounds.
#ifndef QEB_BENCH_PAIRED_ROUNDS_H
#define QEB_BENCH_PAIRED_ROUNDS_H

#include <time.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace qeb_bench {

inline double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct paired {
    double ratio, mine_seconds, theirs_seconds;
};

// theirs time / mine time, median of rounds; and the median time of each.
inline paired pair_up(const std::function<void()> &mine, const std::function<void()> &theirs, int rounds) {
    std::vector<double> ratios, tm, tt;
    for (int i = 0; i < rounds; ++i) {
        double t[2];
        for (int k = 0; k < 2; ++k) {
            const bool first_mine = (i & 1) == 0;
            const bool run_mine = (k == 0) == first_mine;
            const double t0 = thread_seconds();
            run_mine ? mine() : theirs();
            t[run_mine ? 0 : 1] = thread_seconds() - t0;
        }
        if (t[0] > 0) ratios.push_back(t[1] / t[0]);
        tm.push_back(t[0]);
        tt.push_back(t[1]);
    }
    return {median(ratios), median(tm), median(tt)};
}

}  // namespace qeb_bench

#endif
