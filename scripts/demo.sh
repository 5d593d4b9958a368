#!/usr/bin/env bash
# The main job: builds the library and the kestrove tool, then writes the demo animation.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/install-deps.sh "${BUILD_PACKAGES[@]}"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKESTROVE_BUILD_TESTS=OFF >/dev/null
# Everything the package installs, so that cmake --install build/release works afterwards.
cmake --build build/release -j "$(nproc)" >/dev/null
./build/release/tools/kestrove/kestrove demo -o "${1:-demo.gif}" --progress
