#!/usr/bin/env bash
# The package as a user installs it: `pip install --no-build-isolation ./python` into a fresh
# virtual environment, with no package index, from a copy of the tree (the build writes beside
# setup.py); then the module's tests against what was installed.
set -euo pipefail
source_dir=$1
work=$2
python=$3
rm -rf "$work"
mkdir -p "$work/tree"
cp -r "$source_dir/CMakeLists.txt" "$source_dir/include" "$source_dir/src" "$work/tree/"
mkdir -p "$work/tree/python"
cp -r "$source_dir/python/setup.py" "$source_dir/python/pyproject.toml" "$source_dir/python/kestrove" \
  "$source_dir/python/src" "$work/tree/python/"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install -q --no-build-isolation --no-deps --no-index "$work/tree/python"
cd "$work"
"$work/venv/bin/python" -c 'import kestrove, sys; sys.exit(0 if kestrove.__file__.startswith(sys.prefix) else 1)'
"$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$source_dir/python/tests"
