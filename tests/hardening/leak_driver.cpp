// SPDX-License-Identifier: MIT
// The leak rounds without a test framework, small enough to run under valgrind,
// on each module named:
//   leak_driver MODULE_PATH...
#include <cstdio>

#include "leak_rounds.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODULE_PATH...\n", argv[0]);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        qeb_test::module_kind kind;
        if (!qeb_test::kind_of_file(argv[i], &kind)) {
            std::fprintf(stderr, "%s: not a module of the family\n", argv[i]);
            return 2;
        }
        const qeb_test::module m = qeb_test::load_module(argv[i], kind);
        std::string problem = m.error;
        if (!m.ok() || !qeb_leaks::open_close_rounds(m, 5000, &problem) ||
            !qeb_leaks::load_unload_rounds(argv[i], kind, 50, &problem)) {
            std::fprintf(stderr, "%s\n", problem.c_str());
            return 1;
        }
        std::printf("%s: 5000 open/close rounds and 50 load/unload rounds done\n", m.name.c_str());
        dlclose(m.handle);
    }
    return 0;
}
