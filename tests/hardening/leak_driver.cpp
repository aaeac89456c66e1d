// The leak rounds without a test framework, small enough to run under valgrind:
//   leak_driver MODULE_PATH
#include <cstdio>

#include "leak_rounds.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODULE_PATH\n", argv[0]);
        return 2;
    }
    std::string problem;
    if (!qeb_leaks::open_close_rounds(5000, &problem) || !qeb_leaks::load_unload_rounds(argv[1], 50, &problem)) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }
    std::puts("5000 open/close rounds and 50 load/unload rounds done");
    return 0;
}
