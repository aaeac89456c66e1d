#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs them.
#
#   scripts/fuzz.sh --smoke            all targets at once, 60 s each (CI)
#   scripts/fuzz.sh [options]          a long run; options:
#       --time SECONDS     per target (default 1800)
#       --jobs N           parallel workers per target (default: cores / targets)
#       --target NAME      stream, iconvstr, control, cuts, utf8, encoder_roundtrip, gconv or mail;
#                          repeatable (default: all)
#       --max-len BYTES    longest generated input (default 1024)
#       --build DIR        build directory (default build-fuzz, or $QEB_FUZZ_BUILD_DIR)
#       --work DIR         corpora, logs and crashes (default DIR/work)
#       --coverage         instead of fuzzing: line coverage of src/ reached by the
#                          seed corpus plus the work corpora (needs llvm-cov)
#       -- ARGS            passed to libFuzzer as they are
# New inputs go to the work corpus, never into the committed seeds in fuzz/corpus.
# Prints the executions per target and in total; fails if any target reported.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cores=$(nproc 2>/dev/null || echo 2)

smoke=0 coverage=0 seconds=1800 jobs="" max_len=1024
build=${QEB_FUZZ_BUILD_DIR:-$root/build-fuzz}
work="" targets=() extra=()
while (($#)); do
  case "$1" in
    --smoke) smoke=1 ;;
    --coverage) coverage=1 ;;
    --time) seconds=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    --target) targets+=("$2"); shift ;;
    --max-len) max_len=$2; shift ;;
    --build) build=$2; shift ;;
    --work) work=$2; shift ;;
    --) shift; extra=("$@"); break ;;
    *) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
((${#targets[@]})) || targets=(stream iconvstr control cuts utf8 encoder_roundtrip gconv mail)
# Each target runs from its log directory: the paths it is given must not be relative.
[[ $build = /* ]] || build=$PWD/$build
[[ -z "$work" || $work = /* ]] || work=$PWD/$work
[[ -n "$work" ]] || work=$build/work
if ((smoke)); then
  seconds=60 jobs=1 max_len=512 work=$build/smoke
  rm -rf "$work"
fi
[[ -n "$jobs" ]] || jobs=$(( cores / ${#targets[@]} > 0 ? cores / ${#targets[@]} : 1 ))

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "fuzz.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

if ((coverage)); then
  command -v llvm-profdata >/dev/null && command -v llvm-cov >/dev/null ||
    { echo "fuzz.sh: llvm-profdata and llvm-cov are missing (package llvm)" >&2; exit 1; }
  covbuild=$build-coverage
  CC=clang CXX=clang++ cmake -S "$root" -B "$covbuild" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQEB_BUILD_FUZZ=ON -DQEB_FUZZ_COVERAGE=ON -DQEB_BUILD_TESTS=OFF >/dev/null
  cmake --build "$covbuild" -j "$cores" >/dev/null
  rm -f "$covbuild"/*.profraw
  objects=()
  for t in "${targets[@]}"; do
    dirs=("$root/fuzz/corpus/$t")
    [[ -d "$work/$t/corpus" ]] && dirs+=("$work/$t/corpus")
    LLVM_PROFILE_FILE="$covbuild/$t-%p.profraw" "$covbuild/fuzz/fuzz_$t" -runs=0 "${dirs[@]}" >/dev/null 2>&1
    objects+=(-object "$covbuild/fuzz/fuzz_$t")
  done
  llvm-profdata merge -sparse "$covbuild"/*.profraw -o "$covbuild/fuzz.profdata"
  llvm-cov report "${objects[@]:1}" -instr-profile="$covbuild/fuzz.profdata" "$root/src"
  exit 0
fi

# The smoke run is CI's: warnings are errors there.
werror=OFF
((smoke)) && werror=ON
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEB_BUILD_FUZZ=ON -DQEB_BUILD_TESTS=OFF -DQEB_WERROR=$werror >/dev/null
cmake --build "$build" -j "$cores" >/dev/null

echo "fuzzing ${targets[*]}: ${seconds}s each, $jobs worker(s) per target, inputs up to $max_len bytes"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts" "$work/$t/logs"
  (
    cd "$work/$t/logs"
    ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build/fuzz/fuzz_$t" -jobs="$jobs" -workers="$jobs" -max_total_time="$seconds" \
      -max_len="$max_len" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$work/$t/artifacts/" ${extra[@]+"${extra[@]}"} \
      "$work/$t/corpus" "$root/fuzz/corpus/$t" >"$work/$t/logs/main.log" 2>&1 || true
  ) &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done

status=0 total=0
for t in "${targets[@]}"; do
  execs=0
  shopt -s nullglob
  logs=("$work/$t/logs"/fuzz-*.log)
  ((${#logs[@]})) || logs=("$work/$t/logs/main.log")
  for log in "${logs[@]}"; do
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    execs=$((execs + ${n:-0}))
  done
  cov=$(grep -ho 'cov: [0-9]* ft: [0-9]*' "${logs[@]}" | sort -t' ' -k2 -n | tail -1 || true)
  crashes=("$work/$t/artifacts"/*)
  shopt -u nullglob
  printf '%-9s %12d executions  %s  corpus %d\n' "$t" "$execs" "${cov:-cov: ?}" \
    "$(find "$work/$t/corpus" -type f | wc -l)"
  total=$((total + execs))
  if ((${#crashes[@]})) || grep -qE 'INVARIANT VIOLATED|ERROR: (libFuzzer|AddressSanitizer)|SUMMARY: ' "${logs[@]}"; then
    echo "fuzz.sh: $t reported a fault; inputs in $work/$t/artifacts, logs in $work/$t/logs" >&2
    grep -hE -m3 'INVARIANT VIOLATED|ERROR:|SUMMARY:' "${logs[@]}" >&2 || true
    status=1
  fi
  if ((execs == 0)); then
    echo "fuzz.sh: $t ran no executions; see $work/$t/logs" >&2
    status=1
  fi
done
echo "total    $total executions"
exit $status
