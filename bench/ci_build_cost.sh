#!/usr/bin/env bash
# What the builds of the test script cost CI: a clean copy of the committed
# tree, no compiler cache, the Release build and the sanitizer build configured
# as scripts/test.sh configures them. Prints wall and processor time (user +
# system, what a loaded machine distorts least) of each build, then the units
# that took longest, from each build's ninja log.
#
#     bash bench/ci_build_cost.sh [revision] [jobs] [cpu list for taskset]
#     bash bench/ci_build_cost.sh HEAD 2 0,1      # CI's two cores
#
# The copy goes to a fresh folder under ${TMPDIR:-/tmp}; it is left there for
# the logs. The tests themselves are not run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
rev=${1:-HEAD}
jobs=${2:-2}
cpus=${3:-}
python=$PWD/.venv/bin/python

work=$(mktemp -d "${TMPDIR:-/tmp}/vornalis-ci-cost.XXXXXX")
git archive "$rev" | tar -x -C "$work"
cd "$work"
export CCACHE_DISABLE=1
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

# The same options as scripts/test.sh, read from it so that the two cannot part.
release_args=$(sed -n 's/^release_args="\([^"]*\)"$/\1/p' scripts/test.sh)
sanitize_args=$(sed -n 's/^sanitize_args="\([^"]*\)"$/\1/p' scripts/test.sh)

measure() {
  local name=$1 dir=$2 type=$3 args=$4
  # shellcheck disable=SC2086
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DPython3_EXECUTABLE="$python" $args > "$dir.configure.log" 2>&1
  echo "$name: load before $(cut -d' ' -f1-3 /proc/loadavg)"
  /usr/bin/time -f "$name: wall %e s, user %U s, system %S s" "${pin[@]}" \
    cmake --build "$dir" -j "$jobs" > "$dir.build.log"
  echo "$name: the ten longest units (wall ms, output)"
  awk -F'\t' '!/^#/ { print $2 - $1 "\t" $4 }' "$dir/.ninja_log" | sort -rn | head -10
}

mkdir -p build
measure release build/release Release "$release_args"
measure sanitize build/sanitize Debug "$sanitize_args"
echo "logs in $work"
