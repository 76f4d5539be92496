// The fit with station nuisance parameters on the real DE421 kernel at the
// basic tier, a main-belt asteroid seen from the geocentre under several
// observatory codes:
//  - one iteration over 1,000 observations split into its prediction (fresh
//    predictions and residuals) and its elimination (normal equations, one
//    inverse per station, the reduced solve, and the closing covariances and
//    estimates) for 1, 50 and 500 stations;
//  - one whole fit of 200 observations over a year from five stations with
//    RA/Dec offsets, started 1e-4 AU off: time, iterations, fresh predictions.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "main_belt_arc.hpp"
#include "vornalis/od/fit_step_with_nuisance.hpp"

namespace {

using namespace vornalis;
using bench_fit::data;
using bench_fit::kStart;
using bench_fit::reference;

std::string code_of(int station) {
  std::string c = std::to_string(station);
  return std::string(3 - c.size(), '0') + c;
}

using bench_fit::Arc;

// n observations over a year from the geocentre, the stations in turn.
Arc arc(const EphemerisData& d, int n, int stations) {
  return bench_fit::geocentre_arc(d, n, [stations](int k) { return code_of(k % stations); });
}

Matrix6 covariance() {
  Matrix6 c{};
  for (int i = 0; i < 6; ++i) c[i * 6 + i] = i < 3 ? 1e-8 : 1e-12;
  return c;
}

OdConfig config(bool cache) {
  OdConfig c;
  c.force_model = ForceModelTier::Basic;
  c.use_stm_cache = cache;
  StationRaDec spec;
  spec.min_obs_per_station = 1;
  c.station_bias_specs = {StationBiasSpec{spec}};
  return c;
}

FitProblem<6> problem(const EphemerisData& d, const Arc& a, const OdConfig& c, const StateHead& at) {
  return new_fit_problem<6>(solve_inputs(a, at, covariance(), "MB"), d, c);
}

// One evaluation kept and handed out again: the iteration without prediction.
struct Kept final : NuisanceEvaluator<6> {
  OpticalResiduals<6> optical;
  std::vector<WeightMatrix> weights;
  std::vector<NuisanceObservation> seen;
  std::expected<NuisanceEvaluation<6>, OdError> evaluate(const std::array<double, 6>&) override {
    return NuisanceEvaluation<6>{optical.partials, optical.residuals, weights, seen};
  }
};

void BM_iteration_prediction(benchmark::State& state) {
  const EphemerisData* d = data();
  if (d == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Arc a = arc(*d, 1000, static_cast<int>(state.range(0)));
  const OdConfig c = config(false);
  FitProblem<6> p = problem(*d, a, c, reference());
  OrbitNuisanceEvaluator<6> evaluator(p);
  std::array<double, 6> delta{};
  for (auto _ : state) {
    delta[0] = delta[0] == 0.0 ? 1e-9 : 0.0;
    auto e = evaluator.evaluate(delta);
    if (!e) return state.SkipWithError(e.error().message().c_str());
  }
}

void BM_iteration_elimination(benchmark::State& state) {
  const EphemerisData* d = data();
  if (d == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Arc a = arc(*d, 1000, static_cast<int>(state.range(0)));
  const OdConfig c = config(false);
  FitProblem<6> p = problem(*d, a, c, reference());
  OrbitNuisanceEvaluator<6> evaluator(p);
  auto e = evaluator.evaluate({});
  if (!e) return state.SkipWithError(e.error().message().c_str());
  Kept kept;
  kept.optical = *p.accepted;
  kept.weights = a.weights;
  kept.seen.assign(e->observations.begin(), e->observations.end());
  const NuisanceBlocks blocks = build_nuisance_blocks(c.station_bias_specs, a.observations);
  for (auto _ : state) {
    auto solved = solve_with_nuisance<6>(kept, blocks, 1, 1e-5, std::nullopt);
    if (!solved) return state.SkipWithError(solved.error().message().c_str());
    if (solved->estimates.size() != static_cast<std::size_t>(state.range(0)))
      return state.SkipWithError("one estimate per station");
    benchmark::DoNotOptimize(solved->covariance);
  }
}

// The observed angles of the reference orbit with a station offset of up to
// 0.5" in each coordinate, fitted from 1e-4 AU off.
void BM_fit_five_stations(benchmark::State& state) {
  const EphemerisData* d = data();
  if (d == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  Arc a = arc(*d, 200, 5);
  const OdConfig c = config(true);
  {
    FitProblem<6> truth = problem(*d, a, config(false), reference());
    auto predicted = predict_observations<6>(truth, {});
    if (!predicted) return state.SkipWithError(predicted.error().message().c_str());
    for (std::size_t i = 0; i < a.ra.size(); ++i) {
      const CartesianState<double>& row = *ephemeris_row_view(predicted->ephemeris, i)->row;
      const double offset = 0.1 * static_cast<double>(i % 5) * kRadiansPerArcsecond;
      a.ra[i] = row.position[1] + 5.0 * offset / std::cos(row.position[2]);
      a.dec[i] = row.position[2] - offset;
    }
  }
  StateHead start = reference();
  start.elements[0] += 1e-4;
  const NuisanceBlocks blocks = build_nuisance_blocks(c.station_bias_specs, a.observations);
  std::uint64_t iterations = 0;
  for (auto _ : state) {
    SolveInputs<6> inputs = solve_inputs(a, start, covariance(), "MB");
    inputs.blocks = blocks;
    auto fit = fit_step_with_nuisance<6>(std::move(inputs), *d, c);
    if (!fit || !fit->converged) return state.SkipWithError("the fit did not converge");
    iterations = fit->iterations;
  }
  // The same iteration through an evaluator that counts fresh predictions.
  FitProblem<6> p = problem(*d, a, c, start);
  OrbitNuisanceEvaluator<6> counting(p);
  auto solved = solve_with_nuisance<6>(counting, blocks, c.max_iterations, c.convergence_tol, std::nullopt);
  if (!solved || solved->iterations != iterations) return state.SkipWithError("the counted fit differs");
  state.counters["iterations"] = static_cast<double>(iterations);
  state.counters["evaluations"] = static_cast<double>(iterations + 1);
  state.counters["fresh"] = static_cast<double>(counting.fresh_predictions());
}

}  // namespace

BENCHMARK(BM_iteration_prediction)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_iteration_elimination)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fit_five_stations)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
