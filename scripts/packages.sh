# The Debian packages each job needs, shared by the scripts.
# shellcheck shell=bash
BUILD_PACKAGES=(cmake make g++ pkg-config libgif-dev libspng-dev libcli11-dev libstb-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev)
# The API reference (cmake --build ... --target docs), not needed to build or test.
DOCS_PACKAGES=(doxygen)
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" googletest libgtest-dev libgmock-dev libbenchmark-dev
  gobjc++ libgnustep-base-dev clang libclang-rt-14-dev valgrind zlib1g-dev ffmpeg
  python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-pil python3-pip
  python3-setuptools python3-venv python3-distributed
  chromium)  # Chromium decodes GIFs in the tests as browsers show them
