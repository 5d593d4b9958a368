#!/usr/bin/env bash
# The whole test suite: a build with warnings as errors, then a build with AddressSanitizer
# and UndefinedBehaviorSanitizer, each running every test.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/install-deps.sh "${TEST_PACKAGES[@]}"

jobs=$(nproc)
stage() { echo; echo "== $1 ($(date +%T))"; }

stage "build with -Werror"
cmake -S . -B build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVE_WERROR=ON \
  -DKESTROVE_BUILD_BENCH=ON >/dev/null
cmake --build build/ci -j "$jobs"
stage "tests"
ctest --test-dir build/ci -j "$jobs" --output-on-failure

stage "build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DKESTROVE_WERROR=ON \
  -DKESTROVE_SANITIZE=address,undefined >/dev/null
cmake --build build/asan -j "$jobs"
stage "tests under the sanitizers"
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
  UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/asan -j "$jobs" --output-on-failure

stage "fuzzing, 20 seconds a target"
bash scripts/fuzz.sh 20

stage "done"
