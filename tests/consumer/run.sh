#!/usr/bin/env bash
set -euo pipefail
build_dir=$1
work=$2
cxx=$3
cc=${4:-cc}
source_dir=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
# The licence and the list of changes where distributions look for them.
for doc in LICENSE CHANGELOG.md; do
  [ -s "$prefix/share/doc/kestrove/$doc" ] || { echo "not installed: share/doc/kestrove/$doc" >&2; exit 1; }
done

# find_package
cmake -S "$source_dir" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libkestrove.so*' | head -n 1)")
LD_LIBRARY_PATH="$libdir" "$work/cmake-build/consumer" "$work/a.gif" | grep -q 'PROJECT:Kestrove-1'
head -c 6 "$work/a.gif" | grep -q GIF89a

# pkg-config
pcdir=$(dirname "$(find "$prefix" -name kestrove.pc)")
# shellcheck disable=SC2046
"$cxx" -std=c++17 "$source_dir/main.cpp" -o "$work/pc-consumer" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs kestrove)
LD_LIBRARY_PATH="$libdir" "$work/pc-consumer" "$work/b.gif" >/dev/null
cmp "$work/a.gif" "$work/b.gif"

# The README's C++ example, as a reader copies it, in each language version a user may have.
readme="$source_dir/../../README.md"
awk '/^```cpp$/ {inside = 1; next} /^```$/ {inside = 0} inside' "$readme" >"$work/readme.cpp"
grep -q 'Kestrove::Writer' "$work/readme.cpp"
for standard in 14 17 20; do
  # shellcheck disable=SC2046
  "$cxx" -std=c++$standard -Wall -Werror "$work/readme.cpp" -o "$work/readme-$standard" \
    $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs kestrove)
done
(cd "$work" && LD_LIBRARY_PATH="$libdir" ./readme-17)
head -c 6 "$work/out.gif" | grep -q GIF89a

# The README's C example, as C99 with every warning, through pkg-config.
awk '/^```c$/ {inside = 1; next} /^```$/ {inside = 0} inside' "$readme" >"$work/readme.c"
grep -q 'kestrove_writer_open_path' "$work/readme.c"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror "$work/readme.c" -o "$work/readme-c" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs kestrove)
(cd "$work" && rm -f out.gif && LD_LIBRARY_PATH="$libdir" ./readme-c)
head -c 6 "$work/out.gif" | grep -q GIF89a

# The static library: the README's C example and the consumer linked against libkestrove.a
# (from pkg-config's static line, and from CMake's Kestrove::kestrove_static), with no shared
# libkestrove among what they load.
# shellcheck disable=SC2046
"$cc" -std=c99 "$work/readme.c" -o "$work/readme-static" "$libdir/libkestrove.a" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --static --cflags --libs kestrove)
(cd "$work" && rm -f out.gif && ./readme-static) && head -c 6 "$work/out.gif" | grep -q GIF89a
if ldd "$work/readme-static" | grep -q libkestrove; then echo "the static link loads libkestrove" >&2; exit 1; fi
cmake -S "$source_dir" -B "$work/static-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DKESTROVE_CONSUMER_TARGET=Kestrove::kestrove_static >/dev/null
cmake --build "$work/static-build" >/dev/null
"$work/static-build/consumer" "$work/c.gif" | grep -q 'PROJECT:Kestrove-1'
cmp "$work/a.gif" "$work/c.gif"
if ldd "$work/static-build/consumer" | grep -q libkestrove; then echo "Kestrove::kestrove_static loads libkestrove" >&2; exit 1; fi

# The README's CMake lines build that example as the program "app".
mkdir -p "$work/readme-cmake"
cp "$work/readme.cpp" "$work/readme-cmake/app.cpp"
{
  echo 'cmake_minimum_required(VERSION 3.25)'
  echo 'project(App LANGUAGES CXX)'
  echo 'add_executable(app app.cpp)'
  awk '/^```cmake$/ {inside = 1; next} /^```$/ {inside = 0} inside' "$readme"
} >"$work/readme-cmake/CMakeLists.txt"
grep -q 'find_package(Kestrove' "$work/readme-cmake/CMakeLists.txt"
cmake -S "$work/readme-cmake" -B "$work/readme-cmake/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/readme-cmake/build" >/dev/null
(cd "$work/readme-cmake" && LD_LIBRARY_PATH="$libdir" ./build/app && head -c 6 out.gif | grep -q GIF89a)

# A static link line names giflib; the package names nothing of the machine it was built on.
PKG_CONFIG_PATH="$pcdir" pkg-config --static --libs kestrove | grep -q -- '-lgif'
if grep -rqE -- '-L/|GNUstep|/home/|/root/' "$prefix"/lib*/cmake/Kestrove "$pcdir"; then
  echo "the installed package carries paths of the build machine" >&2
  exit 1
fi

# The README's Objective-C example, where the class was built, built by the command the README
# gives for it (the first sh block after the example) exactly as written: found through
# kestrove-cocoa.pc and imported as <Kestrove/KestroveWriter.h>, with GNUstep's flags from the
# consumer's own gnustep-config.
if [ -e "$pcdir/kestrove-cocoa.pc" ] && command -v gnustep-config >/dev/null; then
  awk '/^```objc$/ {inside = 1; next} /^```$/ {inside = 0} inside' "$readme" >"$work/app.m"
  grep -q 'KestroveWriter' "$work/app.m"
  awk '/^```objc$/ {seen = 1} seen && /^```sh$/ {inside = 1; next} inside && /^```$/ {exit} inside' \
    "$readme" >"$work/build-app.sh"
  grep -q 'app.m' "$work/build-app.sh"
  (cd "$work" && rm -f app out.gif && PKG_CONFIG_PATH="$pcdir" sh build-app.sh &&
    LD_LIBRARY_PATH="$libdir" ./app)
  head -c 6 "$work/out.gif" | grep -q GIF89a
fi

# The installed tool starts in a clean environment, finding the library through its RUNPATH.
if [ -x "$prefix/bin/kestrove" ]; then
  env -i "$prefix/bin/kestrove" demo -q -o "$work/demo.gif"
  head -c 6 "$work/demo.gif" | grep -q GIF89a
  # A video through the installed video module: two 4x2 frames of y4m, 4:4:4.
  { printf 'YUV4MPEG2 W4 H2 F10:1 C444\n'
    for frame in 1 2; do printf 'FRAME\n'; head -c 24 /dev/zero | tr '\0' "\\$((100 + frame))"; done
  } >"$work/clip.y4m"
  env -i "$prefix/bin/kestrove" encode -q -o "$work/clip.gif" - <"$work/clip.y4m"
  head -c 6 "$work/clip.gif" | grep -q GIF89a
  # Nothing in the installed tool names the build tree (its debug information aside): without
  # the installed module, video input fails with one line, and no copy in the build is loaded.
  build_abs=$(cd "$build_dir" && pwd)
  if readelf -p .rodata -d "$prefix/bin/kestrove" | grep -qF "$build_abs"; then
    echo "the installed tool names the build tree" >&2
    exit 1
  fi
  module=$(find "$prefix" -name 'libkestrove-video.so')
  mv "$module" "$module.away"
  if env -i "$prefix/bin/kestrove" encode -q -o "$work/none.gif" - <"$work/clip.y4m" 2>"$work/none.txt"; then
    echo "video input worked without the installed module" >&2
    exit 1
  fi
  mv "$module.away" "$module"
  grep -q "needs the module libkestrove-video.so, which cannot be loaded in $prefix/" "$work/none.txt"
  [ "$(wc -l <"$work/none.txt")" -eq 1 ]
  [ ! -e "$work/none.gif" ]
fi
for library in "$libdir"/libkestrove_cocoa.so.*.*; do
  [ -e "$library" ] || continue
  readelf -d "$library" | grep -q 'RUNPATH.*\$ORIGIN'
done
echo "consumer built and ran both ways, and so did the README's example and the installed tool"
