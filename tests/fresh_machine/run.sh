#!/usr/bin/env bash
# The main job on a machine whose C++ compiler cannot compile Objective-C++ (g++ without
# gobjc++), and one without GNUstep Base: the project must configure, say why the Objective-C
# class is off, build the tool and write the demo; asking for the class must fail clearly.
set -euo pipefail
source_dir=$1
work=$2
cxx=$3
rm -rf "$work"
mkdir -p "$work"

# A compiler driver as on a machine without gobjc++: C++ works, Objective-C++ does not.
cat >"$work/c++-without-objcxx" <<WRAPPER
#!/usr/bin/env bash
for arg in "\$@"; do
  case "\$arg" in
    objective-c++|*.mm)
      echo "c++: fatal error: cannot execute 'cc1objplus': execvp: No such file or directory" >&2
      exit 1 ;;
  esac
done
exec "$cxx" "\$@"
WRAPPER
chmod +x "$work/c++-without-objcxx"

fail() { echo "FAIL: $*" >&2; exit 1; }

configure() {  # build dir, then extra arguments; the output goes to build-dir.log
  local dir=$1
  shift
  cmake -S "$source_dir" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKESTROVE_BUILD_TESTS=OFF "$@" \
    >"$dir.log" 2>&1
}

# 1. No Objective-C++ compiler: configures, builds the tool, and the demo is written.
configure "$work/no-objcxx" -DCMAKE_CXX_COMPILER="$work/c++-without-objcxx" ||
  { cat "$work/no-objcxx.log"; fail "configure without an Objective-C++ compiler"; }
grep -qx -- '-- Objective-C class: off (no Objective-C++ compiler)' "$work/no-objcxx.log" ||
  { cat "$work/no-objcxx.log"; fail "no status line for the missing compiler"; }
cmake --build "$work/no-objcxx" -j "$(nproc)" >"$work/build.log" 2>&1 ||
  { tail -n 30 "$work/build.log"; fail "the main job's build failed"; }
"$work/no-objcxx/tools/kestrove/kestrove" demo -o "$work/demo.gif" -q || fail "kestrove demo"
[ "$(head -c 6 "$work/demo.gif")" = GIF89a ] || fail "the demo is not a GIF"
# Installing right after the main job works, and the installed tool runs in a clean environment.
cmake --install "$work/no-objcxx" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install after the main job"; }
env -i "$work/prefix/bin/kestrove" demo -q -o "$work/installed-demo.gif" || fail "the installed tool does not start"

# 2. Asking for the class without the compiler is a configure error naming what is missing.
if configure "$work/cocoa-on" -DCMAKE_CXX_COMPILER="$work/c++-without-objcxx" \
    -DKESTROVE_BUILD_COCOA=ON; then
  fail "KESTROVE_BUILD_COCOA=ON configured without an Objective-C++ compiler"
fi
grep -q 'no Objective-C++ compiler' "$work/cocoa-on.log" ||
  { cat "$work/cocoa-on.log"; fail "the error does not name the missing compiler"; }

# 3. A working Objective-C++ compiler but no GNUstep Base (gnustep-config that gives nothing).
# Only meaningful where the real compiler speaks Objective-C++, as after the test command's
# installs.
if echo '@interface P
@end
@implementation P
@end' | "$cxx" -x objective-c++ -c -o /dev/null - 2>/dev/null; then
  printf '#!/bin/sh\nexit 0\n' >"$work/gnustep-config"
  chmod +x "$work/gnustep-config"
  configure "$work/no-base" -DCMAKE_CXX_COMPILER="$cxx" -DGNUSTEP_CONFIG="$work/gnustep-config" ||
    { cat "$work/no-base.log"; fail "configure without GNUstep Base"; }
  grep -qx -- '-- Objective-C class: off (no GNUstep Base)' "$work/no-base.log" ||
    { cat "$work/no-base.log"; fail "no status line for the missing GNUstep Base"; }
  echo "checked: no Objective-C++ compiler, and no GNUstep Base"
else
  echo "checked: no Objective-C++ compiler (this compiler has no Objective-C++ to test the rest)"
fi
