#!/usr/bin/env bash
# Line and branch coverage of src/ and tools/kestrove/ that each fuzz target's corpus reaches.
#   bash scripts/fuzz-coverage.sh [CORPUS_ROOT]
# CORPUS_ROOT holds a directory per target (default: the committed seeds, fuzz/corpus); the
# corpus that scripts/fuzz.sh grows is in build/fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-fuzz/corpus}
targets=(writer_fuzz writer_io_fuzz quantizer_fuzz converter_fuzz c_api_fuzz png_source_fuzz options_fuzz)
bash scripts/install-deps.sh cmake make clang libclang-rt-14-dev llvm pkg-config libgif-dev libspng-dev \
  libcli11-dev libstb-dev
flags="-fprofile-instr-generate -fcoverage-mapping"
CC=clang CXX=clang++ cmake -S . -B build/fuzz-coverage -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVE_BUILD_FUZZ=ON \
  -DKESTROVE_BUILD_TESTS=OFF -DKESTROVE_BUILD_TOOLS=ON -DKESTROVE_BUILD_COCOA=OFF \
  -DKESTROVE_SANITIZE=fuzzer-no-link -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build build/fuzz-coverage -j "$(nproc)" --target "${targets[@]}" >/dev/null
printf '%-18s %8s %8s\n' target lines branches
for target in "${targets[@]}"; do
  [ -d "$root/$target" ] || continue
  binary="build/fuzz-coverage/fuzz/$target"
  LLVM_PROFILE_FILE="build/fuzz-coverage/$target.profraw" "$binary" -runs=0 "$root/$target" >/dev/null 2>&1
  llvm-profdata merge -o "build/fuzz-coverage/$target.profdata" "build/fuzz-coverage/$target.profraw"
  llvm-cov report "$binary" -instr-profile="build/fuzz-coverage/$target.profdata" \
    "$PWD/src" "$PWD/tools/kestrove" >"build/fuzz-coverage/$target.txt"
  total=$(grep '^TOTAL' "build/fuzz-coverage/$target.txt")
  printf '%-18s %8s %8s\n' "$target" "$(awk '{print $10}' <<<"$total")" "$(awk '{print $13}' <<<"$total")"
done
