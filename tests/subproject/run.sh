#!/usr/bin/env bash
# Kestrove as a subproject: only the library is built (no tests, no tool, no Objective-C
# class, so no test framework is looked for) and nothing of it is installed with the host.
set -euo pipefail
source_dir=$1
work=$2
cxx=$3
rm -rf "$work"
mkdir -p "$work"
here=$(cd "$(dirname "$0")" && pwd)
cmake -S "$here" -B "$work/build" -DKESTROVE_SOURCE_DIR="$source_dir" -DCMAKE_CXX_COMPILER="$cxx" \
  >"$work/configure.log"
grep -q "Objective-C class: off (KESTROVE_BUILD_COCOA=OFF)" "$work/configure.log"
! grep -q "GTest" "$work/build/CMakeCache.txt"
cmake --build "$work/build" -j 4 >/dev/null
"$work/build/host" "$work/a.gif" | grep -q 'PROJECT:Kestrove-1'
head -c 6 "$work/a.gif" | grep -q GIF89a
for target in cli_test kestrove_tool kestrove_cocoa writer_golden_test; do
  if cmake --build "$work/build" --target help | grep -q "$target"; then
    echo "a subproject build made $target" >&2
    exit 1
  fi
done
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
[ -x "$work/prefix/bin/host" ]
if [ -n "$(find "$work/prefix" -name '*kestrove*' -o -name 'Kestrove')" ]; then
  echo "the host's install took Kestrove's files with it" >&2
  exit 1
fi
echo "built as a subproject: the library only, nothing installed"
