// Ephemeris generation on the real DE421 kernel at the standard tier (the
// shared kernel world):
// - the batch: 64 main-belt orbits x 2000 observer epochs over a year on 1, 2,
//   4, 6 and 8 threads (6: the cores a shared machine leaves to a run), beside the propagation alone of the same runs (the
//   difference is the rows), with the process's peak resident size and each
//   thread's CPU time (thread_times.hpp);
// - one orbit with 10^5 observer epochs over a year, on as many threads;
// - ten such orbits (10^6 rows) on 1 and 4 threads, for the process's peak
//   resident size against the rows' bytes: run it alone in its process;
// - the optical path of orbit determination: one orbit, 1000 observations
//   over ten years, beside its force-model build and its propagation alone.
// Observers are the geocentre, placed once from the kernel.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "kernel_world.hpp"
#include "thread_times.hpp"
#include "vornalis/ephemeris_generation/generate_ephemeris.hpp"
#include "vornalis/ephemeris_generation/optical_ephemeris.hpp"
#include "vornalis/propagation/propagate.hpp"

namespace {

using namespace vornalis;

constexpr double kStart = 55000.0;  // MJD TDB

const EphemerisData* data() {
  static const std::unique_ptr<EphemerisData> d = []() -> std::unique_ptr<EphemerisData> {
    auto spk = bench_world::de421_and_asteroids();
    if (!spk) return nullptr;
    const bench_world::World* base = bench_world::world();
    if (base == nullptr) return nullptr;
    return std::make_unique<EphemerisData>(std::move(*spk), bench_world::gm_table(), base->fields, std::nullopt,
                                           std::nullopt);
  }();
  return d.get();
}

// Main-belt Keplerian elements about the Sun, varied by k.
Orbits main_belt(int n) {
  Orbits orbits;
  for (int k = 0; k < n; ++k) {
    OrbitState s;
    s.representation = Representation::Keplerian;
    s.epoch = Epoch{kStart, TimeScale::TDB};
    s.origin = Origin::Sun;
    s.frame = Frame::EclipticJ2000;
    const double kx = static_cast<double>(k);
    s.elements = {2.2 + 0.02 * kx, 0.05 + 0.002 * kx, (3.0 + 0.2 * kx) * M_PI / 180.0,
                  (10.0 + 5.0 * kx) * M_PI / 180.0, (30.0 + 7.0 * kx) * M_PI / 180.0, 0.1 * kx};
    (void)orbits.push("M" + std::to_string(k), s);
  }
  return orbits;
}

// The geocentre at n epochs spread evenly over `days` from kStart.
std::vector<Observer> geocentre(const EphemerisData& d, int n, double days) {
  std::vector<Observer> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    const double t = kStart + days * (k + 0.5) / n;
    const auto e = earth_ssb_state_km(d.spk(), t);
    Observer o;
    o.state.epoch = Epoch{t, TimeScale::TDB};
    for (std::size_t j = 0; j < 3; ++j) {
      o.state.position[j] = (*e)[j] / 149597870.7;
      o.state.velocity[j] = (*e)[j + 3] / 149597870.7 * 86400.0;
    }
    o.code = {'5', '0', '0'};
    out.push_back(o);
  }
  return out;
}

EphemerisConfig settings(std::size_t threads) {
  EphemerisConfig c;
  c.propagation.force_model = ForceModelTier::Standard;
  c.propagation.num_threads = threads;
  return c;
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_batch_64_orbits_2000_epochs(benchmark::State& state) {
  const EphemerisData* d = data();
  if (d == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = main_belt(64);
  const std::vector<Observer> observers = geocentre(*d, 2000, 365.25);
  const EphemerisConfig config = settings(static_cast<std::size_t>(state.range(0)));
  const bench_threads::ThreadClock clock;
  for (auto _ : state) {
    auto r = generate_ephemeris(*d, orbits, observers, config);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    if (r->size() != 64 * 2000) return state.SkipWithError("row count");
    benchmark::DoNotOptimize(r->state);
  }
  clock.report(state);
  state.counters["rows/s"] = benchmark::Counter(64.0 * 2000.0, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_MB"] = peak_rss_mb();
}

// The same runs without rows: every orbit's one-orbit propagation over the
// observer epochs and the pad, on the same pool size.
void BM_batch_64_orbits_2000_epochs_propagation_only(benchmark::State& state) {
  const EphemerisData* d = data();
  if (d == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = main_belt(64);
  const std::vector<Observer> observers = geocentre(*d, 2000, 365.25);
  const EphemerisConfig config = settings(static_cast<std::size_t>(state.range(0)));
  const PropagationConfig propagation = ephemeris_propagation_config(config);
  std::vector<Epoch> epochs;
  for (const Observer& o : observers) epochs.push_back(o.state.epoch);
  epochs.push_back(Epoch{kStart, TimeScale::TDB});  // about where the pad puts it
  auto built = build_dynamical_system(*d, 2, Frame::EclipticJ2000);
  const auto system = std::make_shared<const DynamicalSystem>(std::move(*built));
  const bench_threads::ThreadClock clock;
  for (auto _ : state) {
    // One batch of 64 orbits: the same work as 64 one-orbit runs, on the same pool.
    auto r = propagate_batch(orbits, epochs, system, propagation);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->states);
  }
  clock.report(state);
}

// One orbit and 10^5 observer epochs over a year on 1, 2, 4 and 8 threads:
// the propagation is one run, the rows spread over the pool.
void BM_one_orbit_1e5_epochs(benchmark::State& state) {
  const EphemerisData* d = data();
  if (d == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = main_belt(1);
  const std::vector<Observer> observers = geocentre(*d, 100000, 365.25);
  const EphemerisConfig config = settings(static_cast<std::size_t>(state.range(0)));
  const bench_threads::ThreadClock clock;
  for (auto _ : state) {
    auto r = generate_ephemeris(*d, orbits, observers, config);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->state);
  }
  clock.report(state);
  state.counters["peak_MB"] = peak_rss_mb();
}

// 10^6 rows of 584 bytes each in the result's columns (docs/ephemerides.md):
// 584 MB. The peak is the process's, kernels and observers included.
void BM_ten_orbits_1e5_epochs(benchmark::State& state) {
  const EphemerisData* d = data();
  if (d == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = main_belt(10);
  const std::vector<Observer> observers = geocentre(*d, 100000, 365.25);
  const EphemerisConfig config = settings(static_cast<std::size_t>(state.range(0)));
  const double before_mb = peak_rss_mb();
  for (auto _ : state) {
    auto r = generate_ephemeris(*d, orbits, observers, config);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->state);
  }
  state.counters["peak_MB"] = peak_rss_mb();
  state.counters["peak_growth_MB"] = peak_rss_mb() - before_mb;
}

void BM_optical_one_orbit_1000_observations_ten_years(benchmark::State& state) {
  const EphemerisData* d = data();
  if (d == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = main_belt(1);
  const std::vector<Observer> observers = geocentre(*d, 1000, 3652.5);
  const EphemerisConfig config = settings(1);
  for (auto _ : state) {
    auto r = generate_optical_with_cache(orbits, observers, *d, config);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->cache);
  }
}

void BM_optical_force_model_build(benchmark::State& state) {
  const EphemerisData* d = data();
  if (d == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  for (auto _ : state) {
    auto built = build_dynamical_system(*d, 2, Frame::EclipticJ2000);
    benchmark::DoNotOptimize(built);
  }
}

void BM_optical_propagation_only(benchmark::State& state) {
  const EphemerisData* d = data();
  if (d == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = main_belt(1);
  const std::vector<Observer> observers = geocentre(*d, 1000, 3652.5);
  const PropagationConfig propagation = ephemeris_propagation_config(settings(1));
  std::vector<Epoch> epochs;
  for (const Observer& o : observers) epochs.push_back(o.state.epoch);
  epochs.push_back(Epoch{kStart, TimeScale::TDB});
  for (auto _ : state) {
    auto r = propagate(orbits, epochs, *d, propagation);  // includes its own force-model build
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->states);
  }
}

}  // namespace

BENCHMARK(BM_batch_64_orbits_2000_epochs)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_batch_64_orbits_2000_epochs_propagation_only)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_one_orbit_1e5_epochs)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ten_orbits_1e5_epochs)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_optical_one_orbit_1000_observations_ten_years)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_optical_force_model_build)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_optical_propagation_only)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
