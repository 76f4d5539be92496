// The fit with outlier rejection on the real DE421 kernel at the basic tier:
// 200 observations of a main-belt asteroid over a year from the geocentre,
// the orbit's own predictions with 0.5" noise clipped at 2.5 sigma, fitted
// from 2e-6 AU and 1e-8 AU/day off. A stage without outliers with the
// caller's latest solve on the same selection (no solve), the same without it
// (one solve), and four outliers of 20", 15", 12" and 5" on two pairs of
// neighbouring observations. The counter `solves` is the number of solver
// runs of one loop.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernel_world.hpp"
#include "vornalis/od/fit_with_rejection.hpp"

namespace {

using namespace vornalis;

constexpr double kStart = 55000.0;  // MJD TDB
constexpr std::size_t kObservations = 200;
constexpr double kSigmaArcsec = 0.5;
constexpr double kRadPerArcsec = 1.0 / 206264.80624709636;

const EphemerisData* data() {
  const bench_world::PropagationWorld* w = bench_world::propagation_world();
  return w != nullptr ? w->data.get() : nullptr;
}

// About the Sun in the ecliptic: a = 2.6 AU, nearly circular, inclined a little.
StateHead truth() {
  StateHead h;
  h.epoch = Epoch{kStart + 182.0, TimeScale::TDB};
  h.origin = Origin::Sun;
  h.frame = Frame::EclipticJ2000;
  const double v = std::sqrt(0.00029591220828411956 / 2.6);
  h.elements = {2.6, 0.0, 0.0, 0.0, v * std::cos(0.1), v * std::sin(0.1)};
  return h;
}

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
  std::vector<Observation> observations;
  std::vector<Observer> observers;
  std::vector<double> ra, dec;
  std::vector<WeightMatrix> weights;
  std::vector<Epoch> epochs;
  FitInputs inputs() const {
    FitInputs in;
    in.object_id = "MB";
    in.observations = observations;
    in.observers = observers;
    in.ra = ra;
    in.dec = dec;
    in.weights = weights;
    in.epochs = epochs;
    return in;
  }
};

// The truth's predictions plus noise, and with `outliers` the four offsets.
Scene scene(const EphemerisData& d, bool outliers) {
  Scene s;
  const double w = 1.0 / std::pow(kSigmaArcsec * kRadPerArcsec, 2);
  for (std::size_t k = 0; k < kObservations; ++k) {
    const double t = kStart + 365.25 * (static_cast<double>(k) + 0.5) / kObservations;
    const auto e = earth_ssb_state_km(d.spk(), t);
    Observer o;
    o.state.epoch = Epoch{t, TimeScale::TDB};
    for (std::size_t j = 0; j < 3; ++j) {
      o.state.position[j] = (*e)[j] / 149597870.7;
      o.state.velocity[j] = (*e)[j + 3] / 149597870.7 * 86400.0;
    }
    o.code = {'5', '0', '0'};
    s.observers.push_back(o);
    s.ra.push_back(0.0);
    s.dec.push_back(0.0);
    s.weights.push_back({w, 0.0, 0.0, w});
    s.epochs.push_back(o.state.epoch);
  }
  // Predictions of the truth at every observer.
  OpticalObservation blank;
  blank.stn = "500";
  blank.sigma = std::array<double, 2>{kSigmaArcsec, kSigmaArcsec};
  for (const Observer& o : s.observers) s.observations.push_back(Observation{blank, "o", o.state.epoch});
  const FitProblem<6> p = new_fit_problem<6>(truth(), loose_covariance(), std::nullopt, "MB", s.observations,
                                             s.observers, s.ra, s.dec, s.weights, s.epochs, d, config(),
                                             std::nullopt, {0.0, 0.0, 0.0});
  const auto predicted = predict_observations<6>(p, std::array<double, 6>{});
  if (!predicted) return s;
  std::mt19937_64 random(42);
  std::normal_distribution<double> normal;
  const std::array<std::size_t, 4> at{50, 51, 120, 121};
  const std::array<double, 4> offset{20.0, 15.0, 12.0, 5.0};
  for (std::size_t k = 0; k < kObservations; ++k) {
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
    OpticalObservation m = blank;
    m.ra = ra;
    m.dec = dec;
    s.observations[k] = Observation{m, "o" + std::to_string(k), s.epochs[k]};
    s.ra[k] = ra;
    s.dec[k] = dec;
  }
  return s;
}

FitSlots<6> start() {
  FitSlots<6> slots;
  slots.state = truth();
  for (std::size_t k = 0; k < 6; ++k) slots.state.elements[k] += k < 3 ? 2e-6 : 1e-8;
  slots.covariance = loose_covariance();
  return slots;
}

void run(benchmark::State& state, bool outliers, bool cached_fit) {
  const EphemerisData* d = data();
  if (d == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Scene s = scene(*d, outliers);
  const FitInputs inputs = s.inputs();
  const OdConfig c = config();
  std::vector<std::size_t> order(kObservations);
  for (std::size_t k = 0; k < kObservations; ++k) order[k] = k;
  // The caller's latest solve on all observations, as the fit driver hands it.
  std::optional<CachedFit<6>> latest;
  if (cached_fit) {
    FitSlots<6> slots = start();
    std::vector<std::uint8_t> mask(kObservations, 1);
    std::optional<CachedFit<6>> none;
    StmCacheSlot cache;
    OdConfig once = c;
    once.rejection.value = RejectionConfig::Disabled{};
    if (!fit_with_rejection<6>(inputs, order, mask, slots, none, cache, *d, once))
      return state.SkipWithError("the first solve failed");
    auto again = levenberg_marquardt_fit<6>(slots.state, slots.covariance, std::nullopt, "MB", s.observations,
                                            s.observers, s.ra, s.dec, s.weights, s.epochs, *d, c, std::nullopt,
                                            {0.0, 0.0, 0.0}, std::nullopt, RadarInputs{});
    if (!again) return state.SkipWithError(again.error().message().c_str());
    latest = CachedFit<6>{std::move(*again), order};
  }
  double solves = 0.0;
  std::size_t rejected = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FitSlots<6> slots = start();
    std::vector<std::uint8_t> mask(kObservations, 1);
    std::optional<CachedFit<6>> cached = latest;
    StmCacheSlot cache;
    state.ResumeTiming();
    const auto out = fit_with_rejection<6>(inputs, order, mask, slots, cached, cache, *d, c);
    if (!out) return state.SkipWithError(out.error().message().c_str());
    solves = static_cast<double>(out->passes) - (cached_fit ? 1.0 : 0.0);
    rejected = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 0));
  }
  state.counters["solves"] = solves;
  state.counters["rejected"] = static_cast<double>(rejected);
}

void BM_stage_without_outliers_cached_fit(benchmark::State& state) { run(state, false, true); }
void BM_stage_without_outliers(benchmark::State& state) { run(state, false, false); }
void BM_four_outliers(benchmark::State& state) { run(state, true, false); }

}  // namespace

BENCHMARK(BM_stage_without_outliers_cached_fit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_stage_without_outliers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_four_outliers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
