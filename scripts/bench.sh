#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Throughput of the modules beside the C library's ISO-2022-JP-3 converters, the
# bridge through iconv(3), and jisconv and the iconv program with the bridge end
# to end beside iconv(1) (scripts/bench_jisconv.py); then all four modules beside
# glibc, CPython's iso2022_jp_2004, nkf and a memcpy on the same bytes
# (scripts/bench_peers.py), drawn as a chart with gnuplot (bench.svg in the build
# directory; the script prints its path).
# Installs what is missing (the build packages, Debian's manpages-ja for the real-text
# corpus), builds a Release tree with the benchmarks in build-bench/, makes the corpora
# in the build directory (corpus/) when they are missing or older than their generator, runs the
# Google Benchmark harness and prints the summary table.
#
#   scripts/bench.sh [--build-only] [--reps N] [-- extra benchmark flags]     (default 5 reps)
# Environment: QEB_BENCH_BUILD (build directory, default build-bench).
# Full console output and JSON go to the build directory (bench-output.txt, bench.json),
# the peers' table and chart too (bench-peers.tsv, bench.svg).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${QEB_BENCH_BUILD:-build-bench}
reps=5
build_only=0
extra=()
while (($#)); do
  case "$1" in
    --build-only) build_only=1 ;;
    --reps) reps=$2; shift ;;
    --) shift; extra=("$@"); break ;;
    *) echo "usage: $0 [--build-only] [--reps N] [-- benchmark flags]" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/deps.sh
if ! dpkg-query -W -f='${Status}' manpages-ja 2>/dev/null | grep -q "install ok installed"; then
  echo "installing manpages-ja (source of the real-text corpus)"
  sudo_cmd=""
  [[ $(id -u) -ne 0 ]] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq manpages-ja
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEB_BUILD_BENCH=ON \
  -DQEB_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target qeb_bench_decode qeb_decode_once qeb_bench_utf8 qeb_short_once qeb_bench_bridge qeb_bench_encode \
  qeb_convert_once qeb_gconv jisconv

corpus=$build/corpus
mkdir -p "$corpus"
force=()
[[ bench/make_corpus.py -nt "$corpus/.stamp" ]] && force=(--force)
python3 bench/make_corpus.py --out "$corpus" --verify "${force[@]}"
touch "$corpus/.stamp"

((build_only)) && exit 0

echo
grep -m1 'Model name' <(lscpu) | sed 's/  */ /g'
echo "CPUs: $(nproc); commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# Repetitions interleaved at random, so a burst of load elsewhere hits all methods alike.
"$build/bench/qeb_bench_decode" --corpus-dir="$corpus" --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$build/bench.json" --benchmark_out_format=json "${extra[@]}" \
  > "$build/bench-output.txt"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
sed -n '/^module runs/p; /^corpus /p; /^Throughput/,$p' "$build/bench-output.txt"
# The UTF-8 module and the short-string workload, paired with the C library in the same run.
"$build/bench/qeb_bench_utf8" --corpus-dir="$corpus" --subjects | tee "$build/bench-utf8-output.txt"
echo
# The bridge through iconv(3), paired with the modules and the C library.
"$build/bench/qeb_bench_bridge" --corpus-dir="$corpus" | tee "$build/bench-bridge-output.txt"
echo
# The encoders beside the C library's ISO-2022-JP-3 encoder.
"$build/bench/qeb_bench_encode" "$build/modules" "$corpus" 7 | tee "$build/bench-encode-output.txt"
echo
# The command end to end beside iconv(1), whole processes in paired rounds.
python3 scripts/bench_jisconv.py --build "$build" --corpus "$corpus" --runs "$((reps > 7 ? reps : 7))"
echo
# Every module beside glibc, CPython and nkf on the same bytes, and the chart of it.
python3 scripts/bench_peers.py --build "$build" --corpus "$corpus" --runs "$((reps > 7 ? reps : 7))" \
  --tsv "$build/bench-peers.tsv" | tee "$build/bench-peers-output.txt"
note="commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown), $(date -u +%Y-%m-%d);"
note+=" $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //; s/  */ /g'), glibc $(ldd --version | awk 'NR == 1 {print $NF}'),"
note+=" CPython $(python3 -c 'import platform; print(platform.python_version())'), nkf $(nkf --version | awk 'NR == 1 {print $5}');"
note+=" medians of paired rounds in one process, nkf a whole command on a file"
note=${note//\'/}
gnuplot -e "data='$build/bench-peers.tsv'; out='$build/bench.svg'; note='$note'" bench/bench_chart.gp
echo
echo "full output: $build/bench-output.txt, JSON: $build/bench.json"
echo "chart: $build/bench.svg"
