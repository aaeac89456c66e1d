#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The module's output under user-mode qemu with CPU models that lack features
# (AVX2 and BMI2 without BMI1; a plain x86-64) must be the native output: the
# kernel chosen at load must only use what the CPU has.
set -euo pipefail
ulimit -c 0  # a crash under qemu would leave its core file behind
driver=$1
qemu=$(command -v qemu-x86_64 || true)
[[ -n $qemu ]] || { echo "qemu-x86_64 is missing (scripts/deps.sh installs qemu-user)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$driver" > "$tmp/native" 2> "$tmp/native.log"
[[ -s $tmp/native ]] || { echo "no native output" >&2; exit 1; }
status=0
for cpu in "Haswell,-bmi1" "qemu64" "Haswell"; do
  if ! "$qemu" -cpu "$cpu" "$driver" > "$tmp/emulated" 2> "$tmp/emulated.log"; then
    echo "FAIL: -cpu $cpu: the converter died: $(tail -3 "$tmp/emulated.log")"
    status=1
  elif ! cmp -s "$tmp/native" "$tmp/emulated"; then
    echo "FAIL: -cpu $cpu: output differs from the native run"
    status=1
  else
    echo "ok: -cpu $cpu ($(grep runs "$tmp/emulated.log" | tr "\n" " "))"
  fi
done
exit $status
