#!/usr/bin/env bash
# Builds the ThreadSanitizer configuration in build/tsan (the batch pool on
# plain threads instead of oneTBB, see docs/contributing.md) and runs under it
# the tests whose code runs on several threads: the propagation and ephemeris
# batches, the module's threaded record fills, the first-use tables, the
# per-thread error texts, and two Python threads inside the module at once.
# Fails on any test failure and on any ThreadSanitizer report; the reports
# are kept in build/tsan/reports/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${VORNALIS_TSAN_BUILD_DIR:-build/tsan}
jobs=${VORNALIS_JOBS:-$(nproc)}
started=$SECONDS

targets=(vornalis_astrodynamics_tests vornalis_c_interface_tests vornalis_py_native_tests
  vornalis _vornalis_rs propagation_probe generation_probe body_states_probe debiasing_probe)
VORNALIS_BUILD_DIR=$build VORNALIS_BUILD_TYPE=RelWithDebInfo \
  VORNALIS_CMAKE_ARGS="-DVORNALIS_TSAN=ON -DVORNALIS_BUILD_BENCH=OFF" \
  VORNALIS_BUILD_TARGETS="${targets[*]}" bash scripts/setup.sh
built=$SECONDS

reports="$PWD/$build/reports"
rm -rf "$reports"
mkdir -p "$reports"
# Every instrumented process writes its reports to its own file there, and
# exits with status 66 if it wrote one. The suppressions name glibc only.
export TSAN_OPTIONS="log_path=$reports/tsan halt_on_error=0 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
# NOTE: an uninstrumented library that starts threads of its own and hands
# them our memory through spin waits would be reported; NumPy's BLAS is the
# one such library the Python tests load, so it runs on the calling thread.
export OPENBLAS_NUM_THREADS=1

status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" -R \
  'BatchTest\.|EphemerisBatch\.|PropagateExport\.|EphemerisExport\.|ParallelFill\.|LastError\.|SharedReadOnlyAcrossThreads|ManyThreadsOnOneHandle|SingularSystemStopsWithItsMessage' \
  || status=1

# The interpreter is not instrumented: the runtime is loaded before it, and
# the module, the library and the probes it drives are.
tsan_runtime=$(g++ -print-file-name=libtsan.so)
LD_PRELOAD="$tsan_runtime" VORNALIS_BUILD_DIR="$PWD/$build" .venv/bin/python -m pytest -q -p no:cacheprovider \
  tests/test_module_propagate.py::test_two_threads_in_the_engine_at_once_get_their_lone_results \
  tests/test_module_propagate.py::test_other_threads_run_during_the_engine_work \
  tests/test_module_ephemeris.py::test_interpreter_lock_is_released_during_generation \
  tests/test_module_files.py::test_large_orbit_batch_round_trips \
  tests/test_module_files.py::test_large_batch_refuses_its_first_fault_in_row_order \
  tests/test_module_files.py::test_large_ephemeris_rows_written_whole \
  tests/test_orbit_parquet.py::test_a_batch_of_several_row_groups \
  tests/test_orbit_parquet.py::test_faults_far_apart_are_reported_as_a_read_in_row_order_meets_them \
  tests/test_python_module.py::test_concurrent_first_initialisations \
  tests/test_c_interface.py::test_last_error_rules_hold_per_thread \
  tests/test_propagation.py::test_thread_counts_give_identical_rows \
  tests/test_propagate_export.py::test_an_earth_encounter_equals_the_core_entry \
  tests/test_propagate_export.py::test_monte_carlo_samples_give_the_same_records_on_every_thread_count \
  tests/test_ephemeris_generation.py::test_batch_cases \
  tests/test_debiasing.py::test_default_table_is_read_once \
  || status=1

if compgen -G "$reports/tsan.*" >/dev/null; then
  cat "$reports"/tsan.* >&2
  echo "ThreadSanitizer reports: $(cat "$reports"/tsan.* | grep -c '^WARNING: ThreadSanitizer')" >&2
  status=1
fi
echo "ThreadSanitizer run: build $((built - started)) s, tests $((SECONDS - built)) s" >&2
exit $status
