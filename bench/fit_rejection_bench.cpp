// The fit with outlier rejection on the real DE421 kernel at the basic tier:
// the 200 observations of the main-belt arc (main_belt_arc.hpp), the orbit's
// own predictions with 0.5" noise clipped at 2.5 sigma, fitted from 2e-6 AU
// and 1e-8 AU/day off. A stage without outliers with the caller's latest
// solve on the same selection (no solve), the same without it (one solve),
// and four outliers of 20", 15", 12" and 5" on two pairs of neighbouring
// observations. Counters: `solves`, the solver runs of one loop;
// `force_evaluations` of one loop, and `fresh_equivalents`, those over the
// force evaluations of one fresh prediction of the whole arc.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "../astrodynamics/src/integrators/force_evaluation_tally.hpp"
#include "main_belt_arc.hpp"
#include "vornalis/od/fit_with_rejection.hpp"

namespace {

using namespace vornalis;
using namespace bench_fit;

constexpr double kSigmaArcsec = 0.5;
constexpr double kRadPerArcsec = 1.0 / 206264.80624709636;

Matrix6 loose_covariance() {
  Matrix6 c{};
  for (int i = 0; i < 6; ++i) c[i * 6 + i] = i < 3 ? 1e-10 : 1e-14;
  return c;
}

OdConfig config() {
  OdConfig c;
  c.force_model = ForceModelTier::Basic;
  return c;
}

struct Scene {
  Arc arc;
  double forces_per_fresh_prediction = 0.0;
  FitInputs inputs() const {
    FitInputs in;
    in.object_id = "MB";
    in.observations = arc.observations;
    in.observers = arc.observers;
    in.ra = arc.ra;
    in.dec = arc.dec;
    in.weights = arc.weights;
    in.epochs = arc.epochs;
    return in;
  }
};

// The reference orbit's predictions plus noise, and with `outliers` the four
// offsets; none when the prediction fails.
std::optional<Scene> scene(const EphemerisData& d, bool outliers) {
  Scene s;
  s.arc = arc(d);
  const double w = 1.0 / std::pow(kSigmaArcsec * kRadPerArcsec, 2);
  for (std::size_t k = 0; k < s.arc.observations.size(); ++k) {
    s.arc.weights[k] = {w, 0.0, 0.0, w};
    std::get<OpticalObservation>(s.arc.observations[k].measurement).sigma =
        std::array<double, 2>{kSigmaArcsec, kSigmaArcsec};
  }
  const FitProblem<6> p = new_fit_problem<6>(solve_inputs(s.arc, reference(), loose_covariance(), "MB"), d, config());
  const std::uint64_t before = detail::force_evaluation_tally().load();
  const auto predicted = predict_observations<6>(p, std::array<double, 6>{});
  if (!predicted) return std::nullopt;
  s.forces_per_fresh_prediction = double(detail::force_evaluation_tally().load() - before);
  std::mt19937_64 random(42);
  std::normal_distribution<double> normal;
  const std::array<std::size_t, 4> at{50, 51, 120, 121};
  const std::array<double, 4> offset{20.0, 15.0, 12.0, 5.0};
  for (std::size_t k = 0; k < s.arc.observations.size(); ++k) {
    const auto row = ephemeris_row_view(predicted->ephemeris, k);
    double n0 = 0.0, n1 = 0.0;
    do {
      n0 = normal(random);
      n1 = normal(random);
    } while (std::hypot(n0, n1) > 2.5);
    double ra_off = n0 * kSigmaArcsec;
    for (std::size_t j = 0; outliers && j < at.size(); ++j)
      if (at[j] == k) ra_off += offset[j];
    const double dec = row->row->position[2] + n1 * kSigmaArcsec * kRadPerArcsec;
    const double ra = row->row->position[1] + ra_off * kRadPerArcsec / std::cos(dec);
    auto& optical = std::get<OpticalObservation>(s.arc.observations[k].measurement);
    optical.ra = ra;
    optical.dec = dec;
    s.arc.ra[k] = ra;
    s.arc.dec[k] = dec;
  }
  return s;
}

FitSlots<6> start() {
  FitSlots<6> slots;
  slots.state = reference();
  for (std::size_t k = 0; k < 6; ++k) slots.state.elements[k] += k < 3 ? 2e-6 : 1e-8;
  slots.covariance = loose_covariance();
  return slots;
}

void run(benchmark::State& state, bool outliers, bool cached_fit) {
  const EphemerisData* d = data();
  if (d == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const std::optional<Scene> s = scene(*d, outliers);
  if (!s) return state.SkipWithError("the reference orbit's predictions failed");
  const FitInputs inputs = s->inputs();
  const OdConfig c = config();
  std::vector<std::size_t> order(s->arc.observations.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // The caller's latest solve on all observations, as the fit driver hands it.
  std::optional<CachedFit<6>> latest;
  if (cached_fit) {
    const Arc& a = s->arc;
    auto first = levenberg_marquardt_fit<6>(solve_inputs(a, start().state, loose_covariance(), "MB"), *d, c);
    if (!first) return state.SkipWithError(first.error().message().c_str());
    latest = CachedFit<6>{std::move(*first), order};
  }
  double solves = 0.0, forces = 0.0, loops = 0.0;
  std::size_t rejected = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FitSlots<6> slots = start();
    std::vector<std::uint8_t> mask(order.size(), 1);
    std::optional<CachedFit<6>> cached = latest;
    StmCacheSlot cache;
    const std::uint64_t before = detail::force_evaluation_tally().load();
    state.ResumeTiming();
    const auto out = fit_with_rejection<6>(inputs, order, mask, slots, cached, cache, *d, c);
    if (!out) return state.SkipWithError(out.error().message().c_str());
    forces += double(detail::force_evaluation_tally().load() - before);
    loops += 1.0;
    // A used cached fit stands for the solve of pass 0.
    solves = static_cast<double>(out->passes) - (cached_fit ? 1.0 : 0.0);
    rejected = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 0));
  }
  state.counters["solves"] = solves;
  state.counters["rejected"] = static_cast<double>(rejected);
  state.counters["force_evaluations"] = forces / loops;
  state.counters["fresh_equivalents"] = forces / loops / s->forces_per_fresh_prediction;
}

void BM_stage_without_outliers_cached_fit(benchmark::State& state) { run(state, false, true); }
void BM_stage_without_outliers(benchmark::State& state) { run(state, false, false); }
void BM_four_outliers(benchmark::State& state) { run(state, true, false); }

}  // namespace

BENCHMARK(BM_stage_without_outliers_cached_fit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_stage_without_outliers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_four_outliers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
