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

stage "concurrent writers under ThreadSanitizer"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVE_SANITIZE=thread \
  -DKESTROVE_BUILD_TOOLS=OFF -DKESTROVE_BUILD_COCOA=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target writer_threads_test
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/writer_threads_test

stage "writer tests under valgrind memcheck"
for test in writer_blocks_test writer_pipeline_test writer_failures_test writer_roundtrip_test; do
  valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    "build/ci/tests/$test" --gtest_brief=1
done

stage "fuzzing, 20 seconds a target"
bash scripts/fuzz.sh 20

stage "done"
