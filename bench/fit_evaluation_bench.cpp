// One evaluation of the orbit fit at a trial correction on the real DE421
// kernel at the basic tier: 200 observations of a main-belt asteroid over a
// year from the geocentre, fresh (propagation with state-transition matrices,
// rows, residuals) and linearised about the state-transition cache, and the
// optical predictions alone, the larger part of the fresh one.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "kernel_world.hpp"
#include "vornalis/ephemeris_generation/optical_ephemeris.hpp"
#include "vornalis/od/fit_problem.hpp"
#include "vornalis/od/od_propagation_settings.hpp"

namespace {

using namespace vornalis;

constexpr double kStart = 55000.0;  // MJD TDB
constexpr int kObservations = 200;

const EphemerisData* data() {
  const bench_world::PropagationWorld* w = bench_world::propagation_world();
  return w != nullptr ? w->data.get() : nullptr;
}

struct Arc {
  std::vector<Observation> observations;
  std::vector<Observer> observers;
  std::vector<double> ra, dec;
  std::vector<WeightMatrix> weights;
  std::vector<Epoch> epochs;
};

const Arc& arc(const EphemerisData& d) {
  static const Arc a = [&] {
    Arc out;
    for (int k = 0; k < kObservations; ++k) {
      const double t = kStart + 365.25 * (k + 0.5) / kObservations;
      const auto e = earth_ssb_state_km(d.spk(), t);
      Observer o;
      o.state.epoch = Epoch{t, TimeScale::TDB};
      for (std::size_t j = 0; j < 3; ++j) {
        o.state.position[j] = (*e)[j] / 149597870.7;
        o.state.velocity[j] = (*e)[j + 3] / 149597870.7 * 86400.0;
      }
      o.code = {'5', '0', '0'};
      out.observers.push_back(o);
      OpticalObservation m;
      m.ra = 1.0;
      m.dec = 0.1;
      m.stn = "500";
      out.observations.push_back(Observation{m, "o", o.state.epoch});
      out.ra.push_back(1.0);
      out.dec.push_back(0.1);
      out.weights.push_back({4e10, 0.0, 0.0, 4e10});
      out.epochs.push_back(o.state.epoch);
    }
    return out;
  }();
  return a;
}

// About the Sun in the ecliptic: a = 2.6 AU, nearly circular, inclined a little.
StateHead reference() {
  StateHead h;
  h.epoch = Epoch{kStart + 182.0, TimeScale::TDB};
  h.origin = Origin::Sun;
  h.frame = Frame::EclipticJ2000;
  const double v = std::sqrt(0.00029591220828411956 / 2.6);
  h.elements = {2.6, 0.0, 0.0, 0.0, v * std::cos(0.1), v * std::sin(0.1)};
  return h;
}

FitProblem<6> problem(const EphemerisData& d, bool cache) {
  OdConfig config;
  config.force_model = ForceModelTier::Basic;
  config.use_stm_cache = cache;
  Matrix6 covariance{};
  for (int i = 0; i < 6; ++i) covariance[i * 6 + i] = i < 3 ? 1e-8 : 1e-12;
  const Arc& a = arc(d);
  return new_fit_problem<6>(reference(), covariance, std::nullopt, "MB", a.observations, a.observers, a.ra, a.dec,
                            a.weights, a.epochs, d, config, std::nullopt, {0.0, 0.0, 0.0});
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
