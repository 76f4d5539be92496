#!/usr/bin/env bash
# Sets everything up, then runs the main job on the embedded default data.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
build_dir=${VORNALIS_BUILD_DIR:-build/release}
# Until the library exports its first user-facing call, the main job shows what
# exists: the cost of jet arithmetic beside plain doubles.
"$build_dir/bench/jets_bench" --benchmark_min_time=0.05
