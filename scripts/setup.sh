#!/usr/bin/env bash
# Sets up a fresh machine for vornalis and builds it: Debian packages, the
# Python environment in .venv/, and a Release build in build/release.
# Idempotent: a second run installs nothing and rebuilds only what changed.
# Each step shows one line and keeps its output in a log file (build/logs/,
# and the build folder's configure.log and build.log), printed if it fails;
# VORNALIS_VERBOSE=1 shows the output as it comes.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# shellcheck source=scripts/debian_packages.sh
source scripts/debian_packages.sh
install_debian_packages "${vornalis_setup_packages[@]}"

build_dir=${VORNALIS_BUILD_DIR:-build/release}
build_type=${VORNALIS_BUILD_TYPE:-Release}
python=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  logged_step build/logs/venv.log "Creating the Python environment in .venv" "$python" -m venv .venv
fi
# Reinstall the Python requirements only when their list changed.
stamp=.venv/.requirements.sha256
want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  logged_step build/logs/pip-upgrade.log "Upgrading pip" .venv/bin/python -m pip install -q --upgrade pip
  logged_step build/logs/pip-install.log "Installing the Python requirements" \
    .venv/bin/python -m pip install -q -r requirements-dev.txt
  echo "$want" > "$stamp"
fi

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  # shellcheck disable=SC2086
  logged_step "$build_dir/configure.log" "Configuring the $build_type build in $build_dir" \
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
    -DPython3_EXECUTABLE="$PWD/.venv/bin/python" ${VORNALIS_CMAKE_ARGS:-}
fi
# VORNALIS_BUILD_TARGETS limits the build to the named targets (the main job's).
# shellcheck disable=SC2086
logged_step "$build_dir/build.log" "Building ${VORNALIS_BUILD_TARGETS:-everything} in $build_dir" \
  cmake --build "$build_dir" -j "${VORNALIS_JOBS:-$(nproc)}" ${VORNALIS_BUILD_TARGETS:+--target $VORNALIS_BUILD_TARGETS}
# A warning stays in the log, counted here so that a new one is not missed.
warnings=$(grep -c -e 'warning:' "$build_dir/build.log" 2>/dev/null || true)
if [ "${VORNALIS_VERBOSE:-0}" != 1 ] && [ "${warnings:-0}" -gt 0 ]; then
  echo "  $warnings compiler warnings, in $build_dir/build.log" >&2
fi
