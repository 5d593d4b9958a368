#!/usr/bin/env bash
# Runs each libFuzzer target for the given number of seconds (default 20), starting from the
# committed seed corpus. A longer hunt: bash scripts/fuzz.sh 3600
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
bash scripts/install-deps.sh cmake make clang libclang-rt-14-dev libgif-dev

CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTROVE_BUILD_FUZZ=ON -DKESTROVE_BUILD_TESTS=OFF -DKESTROVE_BUILD_TOOLS=OFF \
  -DKESTROVE_BUILD_COCOA=OFF -DKESTROVE_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
cmake --build build/fuzz -j "$(nproc)" >/dev/null

for target in writer_fuzz quantizer_fuzz converter_fuzz; do
  work="build/fuzz/corpus/$target"
  mkdir -p "$work" build/fuzz/artifacts
  log="build/fuzz/$target.log"
  if ! ASAN_OPTIONS=detect_leaks=1 "build/fuzz/fuzz/$target" -max_total_time="$seconds" \
      -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ "$work" "fuzz/corpus/$target" \
      >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "$target: failed; the input is in build/fuzz/artifacts/" >&2
    exit 1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  echo "$target: $runs executions in ${seconds}s, no failure"
done
