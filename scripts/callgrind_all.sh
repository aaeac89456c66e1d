#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions per input byte under valgrind's callgrind, one table for every
# module beside the C library's ISO-2022-JP-3 converter in the same direction:
# the decoders to UTF-16 and UTF-8 and the encoders from UTF-16 and UTF-8 over
# whole corpora (mixed: manpages-ja, kanji: plane1-dense, mail, ascii), counted
# only in the reset, the conversion call and the end call (qeb_convert_once's
# qeb_bench_convert_calls); and the subject lines (subjects.jp) through both
# decoders, each string opened, converted and closed: the conversion calls
# (_icv_iconv, or the C library's iconv) per byte, and open+close per string
# apart (qeb_short_once's qeb_bench_short_open_close).
#
#   scripts/callgrind_all.sh [corpus ...]      default: manpages-ja plane1-dense mail ascii
# Environment: QEB_BENCH_BUILD (default build-bench), QEB_CALLGRIND_JOBS
# (valgrind runs at once, default the number of CPUs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${QEB_BENCH_BUILD:-build-bench}
corpora=("$@")
((${#corpora[@]})) || corpora=(manpages-ja plane1-dense mail ascii)
jobs=${QEB_CALLGRIND_JOBS:-$(nproc 2>/dev/null || echo 2)}

bash scripts/bench.sh --build-only
command -v valgrind >/dev/null || { echo "valgrind is missing (scripts/deps.sh installs it)" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# measure KEY TOGGLE PROGRAM ARGS...: writes "instructions bytes strings" to $out/KEY.
measure() {
  local key=$1 toggle=$2
  shift 2
  local line ir
  line=$(valgrind --tool=callgrind --collect-atstart=no --toggle-collect="$toggle" \
           --callgrind-out-file="$out/$key.cg" "$@" 2>"$out/$key.err") ||
    { echo "$key: $* failed: $(tail -3 "$out/$key.err")" >&2; return 1; }
  ir=$(awk '/^(summary|totals):/ {print $2; exit}' "$out/$key.cg")
  [[ -n $ir && $ir -gt 0 ]] || { echo "$key: callgrind collected nothing in $toggle" >&2; return 1; }
  local b=${line#bytes=}; b=${b%% *}
  local s=1
  [[ $line == *strings=* ]] && s=${line#*strings=}
  echo "$ir $b $s" > "$out/$key"
}

pids=()
run() {
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  measure "$@" &
  pids+=($!)
}

directions=(to-utf16 to-utf8 from-utf16 from-utf8)
for d in "${directions[@]}"; do
  for c in "${corpora[@]}"; do
    case $d in
      to-*) file=$build/corpus/$c.jp ;;
      from-utf16) file=$build/corpus/$c.utf16 ;;
      from-utf8) file=$build/corpus/$c.utf8 ;;
    esac
    [[ -f $file ]] || { echo "no corpus $file" >&2; exit 1; }
    for who in module libc; do
      way=$d
      [[ $who == libc ]] && way=libc-$d
      run "$d.$c.$who" qeb_bench_convert_calls "$build/bench/qeb_convert_once" "$way" "$file"
    done
  done
done
subjects=$build/corpus/subjects.jp
[[ -f $subjects ]] || { echo "no subject lines $subjects" >&2; exit 1; }
for t in utf16 utf8; do
  run "short.$t.module" _icv_iconv "$build/bench/qeb_short_once" --subjects "$t" open-close "$subjects"
  run "short.$t.libc" iconv "$build/bench/qeb_short_once" --subjects "libc-$t" open-close "$subjects"
  for who in module libc; do
    tt=$t
    [[ $who == libc ]] && tt=libc-$t
    run "short.$t.$who.oc" qeb_bench_short_open_close "$build/bench/qeb_short_once" --subjects "$tt" open-close \
      "$subjects"
  done
done
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done
((failed == 0)) || exit 1

label() {
  case $1 in
    to-utf16) echo "decoder to UTF-16" ;;
    to-utf8) echo "decoder to UTF-8" ;;
    from-utf16) echo "encoder from UTF-16" ;;
    from-utf8) echo "encoder from UTF-8" ;;
  esac
}
per() { awk -v i="$1" -v n="$2" -v f="$3" 'BEGIN { printf f, i / n }'; }

echo
echo "Instructions under callgrind, commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)" \
  "(module runs: the best the CPU has; the C library: glibc $(ldd --version | awk 'NR == 1 {print $NF}'))"
echo
printf '| %-20s | %-13s | %12s | %17s | %12s | %17s | %12s |\n' workload corpus "module Ir/B" \
  "module Ir/string" "glibc Ir/B" "glibc Ir/string" "glibc/module"
printf '|----------------------|---------------|-------------:|------------------:|-------------:|------------------:|-------------:|\n'
for d in "${directions[@]}"; do
  for c in "${corpora[@]}"; do
    read -r mi mb _ < "$out/$d.$c.module"
    read -r li lb _ < "$out/$d.$c.libc"
    printf '| %-20s | %-13s | %12s | %17s | %12s | %17s | %11sx |\n' "$(label "$d")" "$c" "$(per "$mi" "$mb" %.2f)" \
      "-" "$(per "$li" "$lb" %.2f)" "-" "$(awk -v a="$mi" -v b="$li" 'BEGIN { printf "%.1f", b / a }')"
  done
done
for t in utf16 utf8; do
  read -r mi mb _ < "$out/short.$t.module"
  read -r li lb _ < "$out/short.$t.libc"
  read -r moi _ ms < "$out/short.$t.module.oc"
  read -r loi _ ls < "$out/short.$t.libc.oc"
  printf '| %-20s | %-13s | %12s | %17s | %12s | %17s | %11sx |\n' "short, $(label "to-$t" | sed 's/decoder //')" subjects \
    "$(per "$mi" "$mb" %.2f)" "$(per "$moi" "$ms" %.0f)" "$(per "$li" "$lb" %.2f)" "$(per "$loi" "$ls" %.0f)" \
    "$(awk -v a="$mi" -v b="$li" 'BEGIN { printf "%.1f", b / a }')"
done
echo
echo "Ir/B: instructions per input byte inside the conversion calls; Ir/string: open and close of a short string"
echo "(the previous string's close and the next one's open); glibc/module: the ratio of the Ir/B columns."
