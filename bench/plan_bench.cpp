// Observation planning at survey scale on the real DE421 kernel (the shared
// kernel world, a made-up Earth orientation, F51, I41, Goldstone and Green Bank
// in the registry): one night of four optical candidates from two sites per
// object, orbit epochs up to 30 days before the night, the standard tier,
// - one `vornalis_evaluate_plan` per object for 10^4 objects on 1, 2, 4 and 8
//   caller threads (and a 200-object run of the same, the short form);
// - the split of one object's plan: the force model that each prediction
//   builds, the propagation, the rows (the optical prediction less the
//   propagation entry) and the assimilation (the plan over fixed predictions);
// - one added radar candidate (Goldstone, delay and Doppler, a given ratio).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "../astrodynamics/tests/kernel_fixtures.hpp"
#include "allocation_counter.hpp"
#include "kernel_world.hpp"
#include "lib/context.hpp"
#include "vornalis.h"
#include "vornalis/ephemeris_generation/optical_ephemeris.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/planning/observation_plan.hpp"
#include "vornalis/propagation/propagate.hpp"

namespace {

using namespace vornalis;

constexpr double kNight = 55030.0;  // MJD TDB, the evening of the night
constexpr std::size_t kObjects = 10000;

const VornalisContext* context() {
  static const std::unique_ptr<VornalisContext> c = []() -> std::unique_ptr<VornalisContext> {
    auto spk = bench_world::de421_and_asteroids();
    const bench_world::World* base = bench_world::world();
    if (!spk || base == nullptr) return nullptr;
    ObservatoryRegistry registry;
    registry.insert(kernel_fixtures::site("F51", 203.74409, 0.936241, 0.351543));
    registry.insert(kernel_fixtures::site("I41", 243.14022, 0.836325, 0.546877));
    registry.insert(kernel_fixtures::site("253", 243.11046, 0.815912, 0.576509));
    registry.insert(kernel_fixtures::site("256", 280.16017, 0.784451, 0.618320));
    EphemerisData data(std::move(*spk), bench_world::gm_table(), base->fields, std::nullopt, std::move(registry));
    const double day0 = kNight - 51544.5;
    kernel_fixtures::add_earth_orientation(data, day0 - 40.0, day0 + 5.0, {0.0, 0.4091, 1.0}, {0.0, 0.0, 220.0});
    return std::make_unique<VornalisContext>(std::move(data));
  }();
  return c.get();
}

// Object k: an Apollo-like orbit varied with k, heliocentric ecliptic
// Cartesian, epoch k mod 30 days before the night, a diagonal covariance of
// 1000 km and 1 m/s.
VornalisOrbit orbit_record(std::size_t k) {
  OrbitState kepler = bench_world::apollo_elements(static_cast<int>(k % 50));
  kepler.epoch = Epoch{kNight - static_cast<double>(k % 30) - 0.25, TimeScale::TDB};
  kepler.elements[5] += 0.013 * static_cast<double>(k / 50);
  const auto cartesian = cartesian_input_state(kepler, context()->data);
  VornalisOrbit o{};
  o.state.epoch_mjd_tdb = cartesian->epoch.mjd;
  for (std::size_t i = 0; i < 6; ++i) o.state.elements[i] = cartesian->elements[i];
  const double pos = 1000.0 / 149597870.7, vel = 86400.0 / 149597870700.0;
  for (std::size_t i = 0; i < 6; ++i) o.state.covariance[i * 7] = i < 3 ? pos * pos : vel * vel;
  o.state.has_covariance = 1;
  o.state.representation = 0;
  o.state.frame = 1;
  o.state.origin = 10;
  o.non_grav_dt = NAN;
  o.phot_system = -1;
  o.h_mag = NAN;
  return o;
}

std::vector<VornalisPlanCandidate> night(bool with_radar) {
  std::vector<VornalisPlanCandidate> out;
  for (int k = 0; k < 4; ++k) {
    VornalisPlanCandidate c{};
    c.epoch_mjd_tdb = kNight + 0.3 + 0.05 * k;
    c.kind = 0;
    c.station = k < 2 ? "F51" : "I41";
    c.sigma_ra_arcsec = c.sigma_dec_arcsec = 0.3;
    out.push_back(c);
  }
  if (with_radar) {
    VornalisPlanCandidate c{};
    c.epoch_mjd_tdb = kNight + 0.2;
    c.kind = 1;
    c.mode = 2;
    c.bandwidth_hz = 1e6;
    c.freq_resolution_hz = 1.0;
    c.snr = 50.0;
    out.push_back(c);
  }
  return out;
}

bool plan_one(std::size_t k, const std::vector<VornalisPlanCandidate>& candidates) {
  const VornalisOrbit orbit = orbit_record(k);
  VornalisPlanOptions options{};
  options.force_model = 2;
  VornalisPlanResult result{};
  const bool ok = vornalis_evaluate_plan(context(), &orbit, nullptr, candidates.data(), candidates.size(), &options,
                                         &result) == 0;
  vornalis_plan_result_free(&result);
  return ok;
}

void BM_night_on_threads(benchmark::State& state) {
  if (context() == nullptr) return state.SkipWithError("DE421 not found");
  const auto n_objects = static_cast<std::size_t>(state.range(0));
  const auto n_threads = static_cast<std::size_t>(state.range(1));
  const auto candidates = night(false);
  std::atomic<std::size_t> failed{0};
  for (auto _ : state) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < n_threads; ++t)
      threads.emplace_back([&] {
        for (std::size_t k = next++; k < n_objects; k = next++)
          if (!plan_one(k, candidates)) ++failed;
      });
    for (auto& t : threads) t.join();
  }
  if (failed != 0) state.SkipWithError(vornalis_last_error());
  state.counters["objects/s"] =
      benchmark::Counter(static_cast<double>(n_objects), benchmark::Counter::kIsIterationInvariantRate);
}

// One object's plan, objects taken in turn.
void BM_whole_plan(benchmark::State& state) {
  if (context() == nullptr) return state.SkipWithError("DE421 not found");
  const auto candidates = night(state.range(0) != 0);
  std::size_t k = 0;
  const std::size_t before = g_allocations.load();
  for (auto _ : state)
    if (!plan_one(k++, candidates)) return state.SkipWithError(vornalis_last_error());
  state.counters["allocs/plan"] = static_cast<double>(g_allocations.load() - before) / static_cast<double>(k);
}

struct Prepared {
  Orbits orbit;
  std::vector<Observer> observers;
  EphemerisConfig settings;
};

Prepared prepared(std::size_t k) {
  const VornalisOrbit record = orbit_record(k);
  Prepared p;
  OrbitState s;
  s.epoch = Epoch{record.state.epoch_mjd_tdb, TimeScale::TDB};
  s.origin = Origin::Sun;
  s.frame = Frame::EclipticJ2000;
  for (std::size_t i = 0; i < 6; ++i) s.elements[i] = record.state.elements[i];
  s.covariance = std::array<double, 36>{};
  for (std::size_t i = 0; i < 36; ++i) (*s.covariance)[i] = record.state.covariance[i];
  (void)p.orbit.push("orbit_0", s);
  for (const auto& c : night(false))
    p.observers.push_back(*observatory_state(c.station, Epoch{c.epoch_mjd_tdb, TimeScale::TDB}, context()->data));
  p.settings = planning_settings(PlanOptions{ForceModelTier::Standard, 1e-9});
  return p;
}

void BM_force_model(benchmark::State& state) {
  if (context() == nullptr) return state.SkipWithError("DE421 not found");
  for (auto _ : state) benchmark::DoNotOptimize(build_dynamical_system(context()->data, 2, Frame::EclipticJ2000));
}

// The propagation entry as the optical prediction calls it (force model included).
void BM_propagation(benchmark::State& state) {
  if (context() == nullptr) return state.SkipWithError("DE421 not found");
  std::size_t k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Prepared p = prepared(k++);
    std::vector<Epoch> epochs;
    for (const auto& o : p.observers) epochs.push_back(o.state.epoch);
    const auto& x = p.orbit.states()[0].elements;
    std::vector<double> epochs_tdb;
    for (const Epoch& t : epochs) epochs_tdb.push_back(mjd_tdb(t));
    const double span = epochs_span_days(epochs_tdb, mjd_tdb(p.orbit.states()[0].epoch));
    const double pad = light_time_pad({x[0], x[1], x[2]}, {x[3], x[4], x[5]}, span);
    epochs.push_back(Epoch{kNight + 0.3 - pad, TimeScale::TDB});
    const PropagationConfig config = ephemeris_propagation_config(p.settings, epochs.size());
    state.ResumeTiming();
    benchmark::DoNotOptimize(propagate(p.orbit, epochs, context()->data, config));
  }
}

// The whole optical prediction: force model, propagation and rows.
void BM_optical_prediction(benchmark::State& state) {
  if (context() == nullptr) return state.SkipWithError("DE421 not found");
  std::size_t k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Prepared p = prepared(k++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(generate_optical_with_cache(p.orbit, p.observers, context()->data, p.settings));
  }
}

// The assimilation of four optical candidates over fixed predictions.
void BM_assimilation(benchmark::State& state) {
  std::vector<PlanCandidate> candidates;
  for (int k = 0; k < 4; ++k)
    candidates.push_back({Epoch{kNight + 0.05 * k, TimeScale::TDB},
                          PlanCandidate::Optical{"F51", OpticalSpec{0.3, 0.3, 26.0, 60.0}}});
  SkyPrediction sky;
  sky.dec = 0.3;
  sky.ra_rate = 0.01;
  sky.dec_rate = -0.004;
  sky.covariance = std::array<double, 3>{4e-10, 1e-11, 1e-10};
  sky.elongation = 2.0;
  Matrix2x6 j{};
  for (std::size_t i = 0; i < 12; ++i) j[i] = std::sin(1.0 + static_cast<double>(i));
  sky.jacobian = j;
  Matrix6 p{};
  for (std::size_t i = 0; i < 6; ++i) p[i * 7] = i < 3 ? 4.5e-11 : 4.5e-15;
  auto optical = [&](std::span<const std::size_t> positions) -> std::expected<std::vector<SkyPrediction>, PlanError> {
    return std::vector<SkyPrediction>(positions.size(), sky);
  };
  auto radar = [](const RadarMeasurementSpec&, const Epoch&) -> std::expected<RadarInformation, PlanError> {
    return std::unexpected(PlanError{PlanError::NoObservations{}});
  };
  for (auto _ : state) benchmark::DoNotOptimize(evaluate_plan_with("orbit_0", p, candidates, optical, radar));
}

BENCHMARK(BM_night_on_threads)
    ->ArgsProduct({{200, kObjects}, {1, 2, 4, 8}})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_whole_plan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_force_model)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_propagation)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_optical_prediction)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_assimilation)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
