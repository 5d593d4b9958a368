# The Debian packages each job needs, shared by the scripts.
# shellcheck shell=bash
BUILD_PACKAGES=(cmake make g++ pkg-config libgif-dev libspng-dev libcli11-dev libstb-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev)
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" googletest libgtest-dev libgmock-dev libbenchmark-dev
  gobjc++ libgnustep-base-dev clang libclang-rt-14-dev valgrind zlib1g-dev ffmpeg)
