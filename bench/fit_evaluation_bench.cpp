// One evaluation of the orbit fit at a trial correction on the real DE421
// kernel at the basic tier: 200 observations of a main-belt asteroid over a
// year from the geocentre, fresh (propagation with state-transition matrices,
// rows, residuals) and linearised about the state-transition cache, and the
// optical predictions alone, the larger part of the fresh one.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "main_belt_arc.hpp"
#include "vornalis/ephemeris_generation/optical_ephemeris.hpp"
#include "vornalis/od/fit_problem.hpp"
#include "vornalis/od/od_propagation_settings.hpp"

namespace {

using namespace vornalis;
using namespace bench_fit;

FitProblem<6> problem(const EphemerisData& d, bool cache) {
  OdConfig config;
  config.force_model = ForceModelTier::Basic;
  config.use_stm_cache = cache;
  Matrix6 covariance{};
  for (int i = 0; i < 6; ++i) covariance[i * 6 + i] = i < 3 ? 1e-8 : 1e-12;
  const Arc& a = arc(d);
  return new_fit_problem<6>(solve_inputs(a, reference(), covariance, "MB"), d, config);
}

void per_observation(benchmark::State& state) {
  // Seconds of real time per observation.
  state.counters["per_obs"] = benchmark::Counter(
      kObservations, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_evaluation_fresh(benchmark::State& state) {
  const EphemerisData* d = data();
  if (d == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  FitProblem<6> p = problem(*d, false);
  std::array<double, 6> delta{};
  for (auto _ : state) {
    delta[0] = delta[0] == 0.0 ? 1e-9 : 0.0;  // never the staged key
    if (auto ok = compute_residuals_and_partials<6>(p, delta); !ok) return state.SkipWithError(ok.error().message().c_str());
  }
  per_observation(state);
}

void BM_evaluation_cached(benchmark::State& state) {
  const EphemerisData* d = data();
  if (d == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  FitProblem<6> p = problem(*d, true);
  std::array<double, 6> delta{};
  if (auto ok = compute_residuals_and_partials<6>(p, delta); !ok) return state.SkipWithError(ok.error().message().c_str());
  on_step_accepted<6>(p, delta);
  for (auto _ : state) {
    delta[0] = delta[0] == 1e-6 ? 2e-6 : 1e-6;
    if (auto ok = compute_residuals_and_partials<6>(p, delta); !ok) return state.SkipWithError(ok.error().message().c_str());
    if (p.staged->cache) return state.SkipWithError("not the cache path");
  }
  per_observation(state);
}

void BM_evaluation_fresh_predictions_only(benchmark::State& state) {
  const EphemerisData* d = data();
  if (d == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const FitProblem<6> p = problem(*d, false);
  std::array<double, 6> delta{};
  for (auto _ : state) {
    auto r = predict_observations<6>(p, delta);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->ephemeris.state);
  }
  per_observation(state);
}

}  // namespace

BENCHMARK(BM_evaluation_fresh)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_evaluation_fresh_predictions_only)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_evaluation_cached)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
