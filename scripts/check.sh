#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole test suite: installs what is missing, builds and runs every test in a
# plain build and again under AddressSanitizer + UndefinedBehaviorSanitizer, then
# gives each fuzz target a short bounded run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)
bash scripts/deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEB_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEB_SANITIZE=ON -DQEB_WERROR=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# The Debian packages built, installed and purged in a chroot over an overlay of /.
bash tests/debian/test_packages.sh

if [[ -x scripts/fuzz.sh ]]; then
  scripts/fuzz.sh --smoke
fi
echo "all checks passed"
