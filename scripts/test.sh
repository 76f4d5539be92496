#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ unit tests through CTest on
# the Release build and on an AddressSanitizer + UndefinedBehaviorSanitizer
# build, and the Python cross-checks through pytest.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# Both builds compile each target's sources in batches (see docs/contributing.md,
# "CI's time"); bench/ci_build_cost.sh reads these two lines.
# The compiler cache keys its entries on absolute paths unless it knows a
# directory to take them relative to: with the checkout named, the install
# test's wheel build (a build folder of its own) takes the library's objects
# from the Release build instead of compiling them a second time.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
release_args="-DVORNALIS_UNITY_BUILD=ON"
sanitize_args="-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DVORNALIS_UNITY_BUILD=ON -DVORNALIS_SANITIZE=ON -DVORNALIS_BUILD_BENCH=OFF -DVORNALIS_BUILD_PROBES=OFF -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1"
# clang compiles the sanitizer build in about 0.6 of GCC's processor time (at
# -O0, where GCC's own passes weigh most), and its UndefinedBehaviorSanitizer
# checks float-to-integer conversions too. Installed with the rest, in one
# pass of the package manager.
# shellcheck source=scripts/debian_packages.sh
source scripts/debian_packages.sh
if [ "${VORNALIS_SKIP_SANITIZE:-0}" != 1 ]; then
  install_debian_packages "${vornalis_setup_packages[@]}" "${vornalis_clang_packages[@]}"
fi
VORNALIS_CMAKE_ARGS="$release_args" bash scripts/setup.sh
jobs=${VORNALIS_JOBS:-$(nproc)}

ctest --test-dir build/release --output-on-failure -j "$jobs"

if [ "${VORNALIS_SKIP_SANITIZE:-0}" != 1 ]; then
  # -O0: with the sanitizers, -O1 costs half as much compile time again.
  # -g1: line tables are all the sanitizer reports need, and they spare
  # a tenth of the compile time of full debug info.
  VORNALIS_BUILD_DIR=build/sanitize VORNALIS_BUILD_TYPE=Debug \
    VORNALIS_CMAKE_ARGS="$sanitize_args" bash scripts/setup.sh
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
fi

# One pytest worker per job: most cross-checks run one Python thread, and on
# two cores the suite takes two thirds of its sequential time.
# --dist loadgroup: tests that share a folder (the two wheel builds) run on
# one worker, the rest as before.
VORNALIS_BUILD_DIR="$PWD/build/release" .venv/bin/python -m pytest -q -n "$jobs" --dist loadgroup tests
