#!/usr/bin/env bash
# Sets up a fresh machine for vornalis and builds it: Debian packages, the
# Python environment in .venv/, and a Release build in build/release.
# Idempotent: a second run installs nothing and rebuilds only what changed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# shellcheck source=scripts/debian_packages.sh
source scripts/debian_packages.sh
install_debian_packages "${vornalis_setup_packages[@]}"

python=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$python" -m venv .venv
fi
# Reinstall the Python requirements only when their list changed.
stamp=.venv/.requirements.sha256
want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  .venv/bin/python -m pip install -q --upgrade pip >&2
  .venv/bin/python -m pip install -q -r requirements-dev.txt >&2
  echo "$want" > "$stamp"
fi

build_dir=${VORNALIS_BUILD_DIR:-build/release}
build_type=${VORNALIS_BUILD_TYPE:-Release}
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
    -DPython3_EXECUTABLE="$PWD/.venv/bin/python" ${VORNALIS_CMAKE_ARGS:-} >&2
fi
# VORNALIS_BUILD_TARGETS limits the build to the named targets (the main job's).
# shellcheck disable=SC2086
cmake --build "$build_dir" -j "${VORNALIS_JOBS:-$(nproc)}" ${VORNALIS_BUILD_TARGETS:+--target $VORNALIS_BUILD_TARGETS} >&2
