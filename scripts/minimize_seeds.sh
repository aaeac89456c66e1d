#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Minimises the committed fuzz seeds: each target's corpus in fuzz/corpus/<target>
# is merged (libFuzzer -merge=1) into the smallest set of its inputs that reaches
# the same coverage; the others are deleted, the kept ones keep their names.
#
#   scripts/minimize_seeds.sh [--build DIR] [TARGET...]
#
# Default: the corpora that hold fuzzer output (fuzz/make_corpus.py writes the
# others by hand, one seed per case it describes).
#
# The fuzz build is the one scripts/fuzz.sh makes (default build-fuzz). Review
# the change with git status before committing it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QEB_FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=()
while (($#)); do
  case "$1" in
    --build) build=$2; shift ;;
    -*) echo "minimize_seeds.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
((${#targets[@]})) || targets=(utf8)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEB_BUILD_FUZZ=ON -DQEB_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for t in "${targets[@]}"; do
  seeds=$root/fuzz/corpus/$t
  [[ -d "$seeds" && -x "$build/fuzz/fuzz_$t" ]] ||
    { echo "minimize_seeds.sh: no corpus or no fuzz_$t for $t" >&2; exit 1; }
  rm -rf "$tmp/merged"
  mkdir -p "$tmp/merged"
  ASAN_OPTIONS=detect_leaks=0 "$build/fuzz/fuzz_$t" -merge=1 "$tmp/merged" "$seeds" >"$tmp/$t.log" 2>&1 ||
    { echo "minimize_seeds.sh: merging $t failed; see below" >&2; tail -20 "$tmp/$t.log" >&2; exit 1; }
  # The merge names what it keeps by content: find each under its own name.
  declare -A keep=()
  for f in "$tmp/merged"/*; do keep[$(basename "$f")]=1; done
  ((${#keep[@]})) || { echo "minimize_seeds.sh: $t merged to nothing" >&2; exit 1; }
  before=0 after=0
  for f in "$seeds"/*; do
    before=$((before + 1))
    if [[ -n "${keep[$(sha1sum <"$f" | cut -d' ' -f1)]:-}" ]]; then
      after=$((after + 1))
    else
      rm -f "$f"
    fi
  done
  unset keep
  echo "$t: $before seeds -> $after"
done
