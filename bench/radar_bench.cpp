// Radar prediction on the real DE421 kernel at the standard tier (the shared
// kernel world, a made-up Earth orientation, Goldstone DSS 14 in the
// registry): one near-Earth orbit with a covariance and 1000 monostatic
// requests over a month,
// - the whole call, and its propagation alone (force model and run), so that
//   the requests' own rate follows from the difference;
// - one station resolution, the unit that the up leg repeats at every pass;
// - the heap allocations per request: those of 2000 requests less those of
//   1000, over 1000.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "../astrodynamics/tests/kernel_fixtures.hpp"
#include "allocation_counter.hpp"
#include "kernel_world.hpp"
#include "vornalis/propagation/propagate.hpp"
#include "vornalis/radar_generation/radar.hpp"

namespace {

using namespace vornalis;

constexpr double kStart = 55000.0;  // MJD TDB

EphemerisData* data() {
  static const std::unique_ptr<EphemerisData> d = []() -> std::unique_ptr<EphemerisData> {
    auto spk = bench_world::de421_and_asteroids();
    if (!spk) return nullptr;
    const bench_world::World* base = bench_world::world();
    if (base == nullptr) return nullptr;
    ObservatoryRegistry registry;
    registry.insert(kernel_fixtures::site("253", 243.11046, 0.815912, 0.576509));
    auto out = std::make_unique<EphemerisData>(std::move(*spk), bench_world::gm_table(), base->fields, std::nullopt,
                                               std::move(registry));
    const double day0 = kStart - 51544.5;
    kernel_fixtures::add_earth_orientation(*out, day0 - 10.0, day0 + 60.0, {0.0, 0.4091, 1.0}, {0.0, 0.0, 220.0});
    return out;
  }();
  return d.get();
}

// 0.05 AU from the Earth at kStart + 15 days, passing at about 10 km/s.
Orbits near_earth(const EphemerisData& d) {
  const double t = kStart + 15.0;
  const auto e = earth_ssb_state_km(d.spk(), t);
  OrbitState s;
  s.epoch = Epoch{t, TimeScale::TDB};
  s.origin = Origin::SolarSystemBarycenter;
  s.frame = Frame::ICRF;
  const std::array<double, 6> offset = {0.03, -0.03, 0.025, 0.0035, 0.0035, -0.0025};
  for (std::size_t k = 0; k < 3; ++k) {
    s.elements[k] = (*e)[k] / 149597870.7 + offset[k];
    s.elements[k + 3] = (*e)[k + 3] / 149597870.7 * 86400.0 + offset[k + 3];
  }
  Matrix6 p{};
  for (std::size_t k = 0; k < 6; ++k) p[k * 7] = k < 3 ? 1e-12 : 1e-16;
  s.covariance = p;
  Orbits orbits;
  (void)orbits.push("R", s);
  return orbits;
}

std::vector<RadarRequest> requests(int n) {
  std::vector<RadarRequest> out;
  const StationSpec dss14{StationSpec::Code{"253"}};
  for (int k = 0; k < n; ++k)
    out.push_back(RadarRequest{dss14, dss14, Epoch{kStart + 30.0 * (k + 0.5) / n, TimeScale::TDB}, 8560e6});
  return out;
}

EphemerisConfig settings() {
  EphemerisConfig c;
  c.propagation.force_model = ForceModelTier::Standard;
  c.propagation.num_threads = 1;
  return c;
}

void BM_radar_1000_requests_one_month(benchmark::State& state) {
  EphemerisData* d = data();
  if (d == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = near_earth(*d);
  const std::vector<RadarRequest> reqs = requests(1000);
  for (auto _ : state) {
    auto r = generate_radar(orbits, reqs, *d, settings());
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->predictions);
  }
  state.counters["requests/s"] = benchmark::Counter(1000.0, benchmark::Counter::kIsIterationInvariantRate);
}

// The same run without the requests: the force model and the propagation over
// the requests' padded span.
void BM_radar_propagation_only(benchmark::State& state) {
  EphemerisData* d = data();
  if (d == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = near_earth(*d);
  const PropagationConfig config = ephemeris_propagation_config(settings());
  const std::vector<Epoch> epochs = {Epoch{kStart + 0.015 - 0.05, TimeScale::TDB},
                                     Epoch{kStart + 29.985, TimeScale::TDB}};
  for (auto _ : state) {
    auto built = build_dynamical_system(*d, 2, Frame::EclipticJ2000);
    const auto system = std::make_shared<const DynamicalSystem>(std::move(*built));
    auto r = propagate_batch(orbits, epochs, system, config);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->states);
  }
}

// The state of a registry station, as the legs ask for it.
void BM_station_resolution(benchmark::State& state) {
  EphemerisData* d = data();
  if (d == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const StationSpec dss14{StationSpec::Code{"253"}};
  double t = kStart + 1.0;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto o = station_state(dss14, TimeScale::TDB, *d, t);
    t += 1e-4;
    benchmark::DoNotOptimize(o);
  }
  state.counters["allocs/call"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}

void BM_radar_allocations_per_request(benchmark::State& state) {
  EphemerisData* d = data();
  if (d == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = near_earth(*d);
  const std::vector<RadarRequest> small = requests(1000), large = requests(2000);
  double per_request = 0.0;
  for (auto _ : state) {
    const std::size_t a0 = g_allocations.load();
    auto r1 = generate_radar(orbits, small, *d, settings());
    const std::size_t a1 = g_allocations.load();
    auto r2 = generate_radar(orbits, large, *d, settings());
    const std::size_t a2 = g_allocations.load();
    if (!r1 || !r2) return state.SkipWithError("radar failed");
    per_request = (static_cast<double>(a2 - a1) - static_cast<double>(a1 - a0)) / 1000.0;
  }
  state.counters["allocs/request"] = per_request;
}

}  // namespace

BENCHMARK(BM_radar_1000_requests_one_month)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_radar_propagation_only)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_station_resolution)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_radar_allocations_per_request)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
