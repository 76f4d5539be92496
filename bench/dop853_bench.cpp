// DOP853 steps per second on two-body motion about the Sun (an e = 0.5 orbit
// at the default tolerance 1e-9), with plain numbers and second-order jets,
// and dense-trajectory lookups. Counters: force evaluations per accepted
// step (12 per attempt) and heap allocations per step or lookup, which must
// stay 0 once the first step has left its segment record.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "integrators/dop853_detail.hpp"
#include "vornalis/integrators/dense_trajectory.hpp"
#include "vornalis/integrators/dop853.hpp"
#include "vornalis/integrators/integrator.hpp"
#include "two_body_steps.hpp"

namespace {

using namespace vornalis;

template <class T>
using Run = two_body_steps::Run<T, Dop853<T>>;

template <class T>
void BM_dop853_step(benchmark::State& bench) {
  Run<T> run;
  for (int i = 0; i < 100; ++i) run.step();  // past the first-step transient

  // Counted outside the timed loop, whose bookkeeping allocates on its own.
  const std::size_t allocations = g_allocations.load();
  const std::uint64_t evaluations = run.method.memory.force_evaluations;
  for (int i = 0; i < 1000; ++i) run.step();
  bench.counters["allocs_per_step"] = static_cast<double>(g_allocations.load() - allocations) / 1000.0;
  bench.counters["evals_per_step"] = static_cast<double>(run.method.memory.force_evaluations - evaluations) / 1000.0;

  for (auto _ : bench) {
    run.step();
    benchmark::DoNotOptimize(run.state);
  }
  bench.SetItemsProcessed(bench.iterations());
}

// dense_state_at on the trajectory of 2000 accepted steps (about 14 orbits),
// at epochs spread over the span.
void BM_dense_lookup(benchmark::State& bench) {
  Run<double> run;
  std::vector<DenseSegment<double>> segments;
  for (int i = 0; i < 2000; ++i) {
    run.step();
    segments.push_back(*run.method.memory.last_dense);
  }
  const DenseTrajectory<double> trajectory = dense_trajectory_from_segments(std::move(segments));
  const double span = trajectory.end - trajectory.start;
  double t = trajectory.start;
  const std::size_t allocations = g_allocations.load();
  for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(dense_state_at(trajectory, t + 0.37 * span));
  bench.counters["allocs_per_lookup"] = static_cast<double>(g_allocations.load() - allocations) / 1000.0;
  for (auto _ : bench) {
    t += 0.618034 * span;
    if (t > trajectory.end) t -= span;
    benchmark::DoNotOptimize(dense_state_at(trajectory, t));
  }
  bench.SetItemsProcessed(bench.iterations());
}

BENCHMARK(BM_dop853_step<double>)->Name("dop853_step/double");
BENCHMARK(BM_dop853_step<tavik::Jet2<6>>)->Name("dop853_step/jet2_6");
BENCHMARK(BM_dop853_step<tavik::Jet3<6>>)->Name("dop853_step/jet3_6");
BENCHMARK(BM_dense_lookup)->Name("dense_lookup/double");

}  // namespace

BENCHMARK_MAIN();
