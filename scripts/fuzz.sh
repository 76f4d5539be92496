#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ under AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz, installing clang-19, its sanitizer
# runtimes and the build's libraries first when missing; then runs the target
# named, if any:
#   bash scripts/fuzz.sh                                  # build only
#   bash scripts/fuzz.sh daf_fuzz -runs=10000000 -jobs=2 -workers=2
# A run starts from the committed seeds in fuzz/corpus/<target>/ and keeps the
# inputs it finds in build/fuzz/corpus/<target>/. fuzz/<target>.options holds
# the target's own flags, one per line without the dash (max_len=131072);
# flags given here come after them and so take precedence.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# shellcheck source=scripts/debian_packages.sh
source scripts/debian_packages.sh
install_debian_packages "${vornalis_build_packages[@]}" "${vornalis_clang_packages[@]}"

build_dir=${VORNALIS_FUZZ_BUILD_DIR:-build/fuzz}
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  logged_step "$build_dir/configure.log" "Configuring the fuzz targets in $build_dir" \
    cmake -S . -B "$build_dir" -G Ninja \
    -DVORNALIS_FUZZ=ON -DVORNALIS_SANITIZE=ON \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DVORNALIS_BUILD_TESTS=OFF -DVORNALIS_BUILD_BENCH=OFF -DVORNALIS_BUILD_PYTHON=OFF
fi
logged_step "$build_dir/build.log" "Building the fuzz targets in $build_dir" \
  cmake --build "$build_dir" -j "${VORNALIS_JOBS:-3}"

(($#)) || exit 0
target=$1
shift
options=()
if [ -f "fuzz/$target.options" ]; then
  while IFS= read -r line; do
    [[ -z $line || $line == \#* ]] || options+=("-$line")
  done <"fuzz/$target.options"
fi
mkdir -p "$build_dir/corpus/$target"
exec "$build_dir/fuzz/$target" "${options[@]}" "$@" "$build_dir/corpus/$target" "fuzz/corpus/$target"
