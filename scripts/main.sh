#!/usr/bin/env bash
# Sets everything up, then runs the main job on the embedded default data:
# asteroid (99942) Apophis propagated through its Earth encounter of April 2029
# from Python, on the DE421 kernel and the hand-written GM kernel, with no
# network. Arguments pass to the example: the path of another DE421 kernel.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# The main job needs the library, the module and the examples, not the tests
# and benchmarks.
VORNALIS_BUILD_TARGETS="vornalis _vornalis_rs solar_system_states" bash scripts/setup.sh
build_dir=${VORNALIS_BUILD_DIR:-build/release}
PYTHONPATH="$build_dir/python_module" .venv/bin/python examples/propagate.py "$@"
