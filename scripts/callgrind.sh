#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions per input byte under valgrind's callgrind, counted only inside the
# conversion (the driver's qeb_bench_convert), for the module one-shot and in 64 KiB
# chunks, the module's reference loop, and the C library's ISO-2022-JP-3 converter.
#
#   scripts/callgrind.sh [corpus ...]      default: manpages-ja plane1-dense
# Environment: QEB_BENCH_BUILD (default build-bench), QEB_CALLGRIND_METHODS
# (default "module module-64k reference libc libc-64k").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${QEB_BENCH_BUILD:-build-bench}
methods=${QEB_CALLGRIND_METHODS:-module module-64k reference libc libc-64k}
corpora=("$@")
((${#corpora[@]})) || corpora=(manpages-ja plane1-dense)

bash scripts/bench.sh --build-only
command -v valgrind >/dev/null || { echo "valgrind is missing (scripts/deps.sh installs it)" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
printf '\n| %-13s | %-10s | %14s | %10s | %8s |\n' corpus method instructions bytes "Ir/byte"
printf '|---------------|------------|---------------:|-----------:|---------:|\n'
for c in "${corpora[@]}"; do
  file=$build/corpus/$c.jp
  [[ -f $file ]] || { echo "no corpus $file" >&2; exit 1; }
  for m in $methods; do
    cg=$out/$c.$m.out
    line=$(valgrind --tool=callgrind --collect-atstart=no --toggle-collect=qeb_bench_convert \
             --callgrind-out-file="$cg" "$build/bench/qeb_decode_once" "$m" "$file" 1 2>/dev/null)
    bytes=${line#bytes=}
    bytes=${bytes%% *}
    ir=$(awk '/^(summary|totals):/ {print $2; exit}' "$cg")
    [[ -n $ir && $ir -gt 0 ]] || { echo "$c/$m: callgrind collected nothing" >&2; exit 1; }
    awk -v c="$c" -v m="$m" -v ir="$ir" -v b="$bytes" \
      'BEGIN { printf "| %-13s | %-10s | %14d | %10d | %8.2f |\n", c, m, ir, b, ir / b }'
  done
done
