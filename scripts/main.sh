#!/usr/bin/env bash
# Sets everything up, then runs the main job on the embedded default data: the
# barycentric states of the Sun, the planets and the Moon from the DE421 kernel
# and the hand-written GM kernel, with no network. Arguments pass to the
# program: an ISO-8601 UTC epoch (default: now).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# The main job needs the library, the module and the example, not the tests
# and benchmarks.
VORNALIS_BUILD_TARGETS="vornalis _vornalis_rs solar_system_states" bash scripts/setup.sh
build_dir=${VORNALIS_BUILD_DIR:-build/release}
# The real JPL DE421 kernel, installed with the skyfield-data package.
de421=$(.venv/bin/python -c 'import pathlib, skyfield_data; print(pathlib.Path(skyfield_data.__file__).parent / "data" / "de421.bsp")')
"$build_dir/examples/solar_system_states" "$de421" examples/data/gm_planets.tpc "$@"
