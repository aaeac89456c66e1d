// SPDX-License-Identifier: MIT
// No conversion ever waits for another: a process's first conversion, stopped
// anywhere it first reads a page of the module's data or writes to it, leaves
// nothing a second conversion needs half made. The second converts in a child
// process, from the signal handler that stopped the first (a handler that
// converts) or forked by another thread meanwhile (a fork while a thread
// converts); first_conversion_runner.cpp does the stopping, in a process of its
// own per case, and each child must finish within its bound.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/module.h"

extern char **environ;

namespace {

constexpr int RUNNER_BOUND_MS = 120000;

struct runner_result {
    bool finished = false;
    int status = 0;
    std::string output;
};

runner_result run_runner(const std::vector<std::string> &args) {
    runner_result r;
    int out[2];
    if (pipe(out) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // The module's calls into the C library are bound at load: a lazy binding
    // would write the module's memory from the dynamic linker in mid-conversion.
    std::vector<std::string> env_strings = {"LD_BIND_NOW=1"};
    for (char **e = environ; *e; ++e) env_strings.push_back(*e);
    std::vector<char *> env;
    for (std::string &e : env_strings) env.push_back(&e[0]);
    env.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        r.output = "cannot start " + args[0];
        return r;
    }
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long left = RUNNER_BOUND_MS - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
        struct pollfd p = {out[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) break;
        char buf[4096];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
            r.finished = true;
            break;
        }
        r.output.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (!r.finished) kill(pid, SIGKILL);
    waitpid(pid, &r.status, 0);
    return r;
}

struct target {
    const char *kind;
    std::string where;
};

// The decoders as the harness finds them, and the bridge.
std::vector<target> targets() {
    std::vector<target> v;
    for (const qeb_test::module_kind k : qeb_test::EVERY_DECODER) {
        const qeb_test::module &m = qeb_test::built(k);
        if (m.ok())
            v.push_back({k.form == qeb_test::UTF8 ? "utf8" : "utf16", m.path});
        else
            ADD_FAILURE() << m.error;
    }
    v.push_back({"bridge", QEB_GCONV_DIR});
    return v;
}

void every_child_finishes(const char *how) {
    for (const target &t : targets()) {
        SCOPED_TRACE(std::string(t.kind) + " " + how);
        const runner_result r = run_runner({QEB_FIRST_CONVERSION_RUNNER, t.kind, t.where, how});
        EXPECT_TRUE(r.finished) << "the runner did not finish within " << RUNNER_BOUND_MS << " ms:\n" << r.output;
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
            << "runner status 0x" << std::hex << r.status << std::dec << ":\n" << r.output;
    }
}

TEST(FirstConversion, ChildConvertingInTheSignalHandlerThatStoppedItFinishes) { every_child_finishes("signal"); }

TEST(FirstConversion, ChildForkedWhileAnotherThreadIsStoppedInItFinishes) { every_child_finishes("fork"); }

}  // namespace
