#!/usr/bin/env bash
# The whole test suite, or the stages named on the command line:
#   werror    a build with warnings as errors, every test under ctest (the Python module's too)
#   scalar    the converter and golden tests in a build without the vector diffusion
#   asan      the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan      every test under ThreadSanitizer
#   valgrind  the writer tests under valgrind memcheck
#   fuzz      a short run of each libFuzzer target (scripts/fuzz.sh runs longer ones)
#   fresh     both Quick start commands on fresh Debian roots, in either order (root only)
# Without arguments every stage runs; the fresh stage only under CI or as root by name.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
all_stages=(werror scalar asan tsan valgrind fuzz fresh)
stages=("$@")
if [ ${#stages[@]} -eq 0 ]; then
  stages=(werror scalar asan tsan valgrind fuzz)
  [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ] && stages+=(fresh)
fi
for s in "${stages[@]}"; do
  [[ " ${all_stages[*]} " == *" $s "* ]] || { echo "unknown stage: $s (${all_stages[*]})" >&2; exit 2; }
done
bash scripts/install-deps.sh "${TEST_PACKAGES[@]}"

jobs=$(nproc)
stage() { echo; echo "== $1 ($(date +%T))"; }

werror() {
  stage "build with -Werror"
  cmake -S . -B build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVE_WERROR=ON \
    -DKESTROVE_BUILD_BENCH=ON -DKESTROVE_BUILD_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
  cmake --build build/ci -j "$jobs"
  stage "tests"
  ctest --test-dir build/ci -j "$jobs" --output-on-failure
}

scalar() {
  stage "the portable diffusion alone, as on processors without the vector path"
  cmake -S . -B build/scalar -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVE_WERROR=ON \
    -DKESTROVE_VECTOR_DIFFUSION=OFF -DKESTROVE_BUILD_TOOLS=OFF -DKESTROVE_BUILD_COCOA=OFF >/dev/null
  local tests=(dithering_test writer_golden_test writer_roundtrip_test)
  cmake --build build/scalar -j "$jobs" --target "${tests[@]}"
  for test in "${tests[@]}"; do "build/scalar/tests/$test" --gtest_brief=1; done
}

asan() {
  stage "build with AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DKESTROVE_WERROR=ON \
    -DKESTROVE_SANITIZE=address,undefined >/dev/null
  cmake --build build/asan -j "$jobs"
  stage "tests under the sanitizers"
  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/asan -j "$jobs" --output-on-failure
}

tsan() {
  stage "every test under ThreadSanitizer (what FFmpeg and GNUstep, built without it, report is suppressed)"
  cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVE_SANITIZE=thread \
    -DKESTROVE_BUILD_COCOA=AUTO >/dev/null
  cmake --build build/tsan -j "$jobs"
  # The tool's own exit status is 66 when ThreadSanitizer reports, which fails the test that ran
  # it; the tests that build the project again are left out.
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build/tsan -j "$jobs" -LE build --output-on-failure
}

valgrind() {
  stage "writer tests under valgrind memcheck"
  [ -x build/ci/tests/writer_blocks_test ] || werror
  for test in writer_blocks_test writer_pipeline_test writer_failures_test writer_roundtrip_test c_api_test; do
    command valgrind -q --error-exitcode=1 --leak-check=full \
      --errors-for-leak-kinds=definite,indirect "build/ci/tests/$test" --gtest_brief=1
  done
}

fuzz() {
  stage "fuzzing, 10 seconds a target"
  bash scripts/fuzz.sh 10
}

fresh() {
  stage "both Quick start commands on fresh Debian 12 roots, in either order"
  FRESH_TESTS="werror fuzz" bash scripts/fresh-machine-check.sh
}

for s in "${stages[@]}"; do "$s"; done
stage "done"
