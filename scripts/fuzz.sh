#!/usr/bin/env bash
# Fuzzes each libFuzzer target for SECONDS (default 20), starting from the committed seed
# corpus, then replays everything the run kept through an AddressSanitizer and
# UndefinedBehaviorSanitizer build.
#   bash scripts/fuzz.sh [SECONDS [TARGET...]]        e.g. bash scripts/fuzz.sh 3600 writer_fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(writer_fuzz writer_io_fuzz quantizer_fuzz converter_fuzz c_api_fuzz png_source_fuzz options_fuzz)
bash scripts/install-deps.sh cmake make clang libclang-rt-14-dev pkg-config libgif-dev libspng-dev libcli11-dev libstb-dev

build() {  # directory, sanitizers, extra compiler flags
  CC=clang CXX=clang++ cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVE_BUILD_FUZZ=ON \
    -DKESTROVE_BUILD_TESTS=OFF -DKESTROVE_BUILD_TOOLS=ON -DKESTROVE_BUILD_COCOA=OFF -DKESTROVE_SANITIZE="$2" \
    -DCMAKE_CXX_FLAGS="$3" >/dev/null
  cmake --build "$1" -j "$(nproc)" --target "${targets[@]}" >/dev/null
}
# The hunt: AddressSanitizer and coverage only. Comparison tracing spends most of the time in
# the palette's fixed loops and found no more coverage, and UndefinedBehaviorSanitizer halves
# the speed; both come back in the check below.
build build/fuzz address,fuzzer-no-link -fno-sanitize-coverage=trace-cmp
build build/fuzz-check address,undefined,fuzzer-no-link ""

for target in "${targets[@]}"; do
  work="build/fuzz/corpus/$target"
  mkdir -p "$work" build/fuzz/artifacts
  log="build/fuzz/$target.log"
  limits=(-rss_limit_mb=2048)
  [ "$target" = png_source_fuzz ] && limits+=(-malloc_limit_mb=256)  # what a small PNG may take
  if ! ASAN_OPTIONS=detect_leaks=1 "build/fuzz/fuzz/$target" -max_total_time="$seconds" "${limits[@]}" \
      -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ "$work" "fuzz/corpus/$target" \
      >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "$target: failed; the input is in build/fuzz/artifacts/" >&2
    exit 1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  if ! UBSAN_OPTIONS=halt_on_error=1 "build/fuzz-check/fuzz/$target" -runs=0 "${limits[@]}" \
      "$work" "fuzz/corpus/$target" >"$log.check" 2>&1; then
    tail -n 40 "$log.check"
    echo "$target: an input kept by the run fails under UndefinedBehaviorSanitizer" >&2
    exit 1
  fi
  echo "$target: $runs executions in ${seconds}s ($((runs / seconds))/s), corpus $(ls "$work" | wc -l) inputs, no failure"
done
