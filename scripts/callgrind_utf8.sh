#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions per input byte under valgrind's callgrind for the UTF-8 module over
# whole corpora, and for the short-string workload (100,000 strings of 20-200 bytes
# from manpages-ja) through both modules: only the conversion calls are counted
# (--toggle-collect=_icv_iconv), open and close apart (per string).
#
#   scripts/callgrind_utf8.sh [corpus ...]      default: manpages-ja plane1-dense ascii
# Environment: QEB_BENCH_BUILD (default build-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${QEB_BENCH_BUILD:-build-bench}
corpora=("$@")
((${#corpora[@]})) || corpora=(manpages-ja plane1-dense ascii)

bash scripts/bench.sh --build-only
command -v valgrind >/dev/null || { echo "valgrind is missing (scripts/deps.sh installs it)" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# count TOGGLE ARGS...: prints "instructions bytes strings"
count() {
  local toggle=$1; shift
  local line ir
  line=$(valgrind --tool=callgrind --collect-atstart=no --toggle-collect="$toggle" \
           --callgrind-out-file="$out/cg" "$build/bench/qeb_short_once" "$@" 2>/dev/null)
  ir=$(awk '/^(summary|totals):/ {print $2; exit}' "$out/cg")
  [[ -n $ir && $ir -gt 0 ]] || { echo "$*: callgrind collected nothing" >&2; exit 1; }
  local b=${line#bytes=}; b=${b%% *}
  local s=${line#*strings=}
  echo "$ir $b $s"
}

printf '\n| %-13s | %-8s | %8s |\n' corpus module "Ir/byte"
printf '|---------------|----------|---------:|\n'
for c in "${corpora[@]}"; do
  read -r ir b _ < <(count _icv_iconv utf8 whole "$build/corpus/$c.jp")
  awk -v c="$c" -v ir="$ir" -v b="$b" 'BEGIN { printf "| %-13s | UTF-8    | %8.2f |\n", c, ir / b }'
done

printf '\nShort strings (whole lines of manpages-ja, 20-200 bytes):\n\n'
printf '| %-8s | %-22s | %16s | %21s |\n' module workload "Ir/byte in calls" "open+close Ir/string"
printf '|----------|------------------------|-----------------:|----------------------:|\n'
for t in utf8 utf16; do
  for mode in open-close reset; do
    read -r ir b s < <(count _icv_iconv "$t" "$mode" "$build/corpus/manpages-ja.jp")
    oc="-"
    if [[ $mode == open-close ]]; then
      read -r oir _ os < <(count qeb_bench_short_open_close "$t" "$mode" "$build/corpus/manpages-ja.jp")
      oc=$(awk -v i="$oir" -v s="$os" 'BEGIN { printf "%.0f", i / s }')
    fi
    awk -v t="$t" -v m="$mode" -v ir="$ir" -v b="$b" -v oc="$oc" \
      'BEGIN { printf "| %-8s | %-22s | %16.2f | %21s |\n", t, m, ir / b, oc }'
  done
done
