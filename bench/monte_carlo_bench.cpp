// Monte Carlo propagation and the sigma-point expansion on the real DE421
// kernel at the standard tier (the shared kernel world):
// - Monte Carlo samples per second on one core: the Apollo orbit of
//   propagate_bench with a covariance over a 30-day arc, beside the plain run
//   of the same orbit (the ratio is what one sample costs in nominal runs);
// - a batch of 16 Monte Carlo orbits on 1, 2, 4 and 8 threads (the samples of
//   one orbit run in sequence, so the orbits are the unit of parallelism);
// - the heap's high-water mark of a call with 10^5 samples (on a one-day
//   horizon, no targets, so that the call stays short: the held deviates and
//   the tallies do not depend on the arc);
// - the sigma-point expansion of one orbit at 8 samples per plane (two
//   batches: the nominal first-order run and 120 samples) beside one batch of
//   120 plain orbits over the same arc.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "allocation_counter.hpp"
#include "kernel_world.hpp"
#include "vornalis/coordinates/state_transforms.hpp"
#include "vornalis/propagation/propagate.hpp"

namespace {

using namespace vornalis;

constexpr double kStart = 55000.0;  // MJD TDB

using World = bench_world::PropagationWorld;
const World* world() { return bench_world::propagation_world(); }

// The Apollo orbit of propagate_bench as a barycentric Cartesian state with a
// covariance of 1e-6 AU and 1e-8 AU/day; `k` varies the elements.
OrbitState apollo(int k = 0) {
  const OrbitState s = bench_world::apollo_elements(k);
  const World* w = world();
  auto c = transform_state(s, Frame::EclipticJ2000, Origin::SolarSystemBarycenter, w->data->spk(),
                           w->data->gm_table());
  OrbitState out = c->state;
  Covariance6 p{};
  for (std::size_t i = 0; i < 6; ++i) p[i * 7] = i < 3 ? 1e-12 : 1e-16;
  out.covariance = p;
  return out;
}

Orbits batch(int n, bool covariance) {
  Orbits orbits;
  for (int k = 0; k < n; ++k) {
    OrbitState s = apollo(k % 16);
    if (!covariance) s.covariance.reset();
    (void)orbits.push("M" + std::to_string(k), s);
  }
  return orbits;
}

PropagationConfig settings(UncertaintyMethod method, std::size_t threads) {
  PropagationConfig config;
  config.force_model = ForceModelTier::Standard;
  config.frame = Frame::EclipticJ2000;
  config.num_threads = threads;
  config.uncertainty_method = method;
  return config;
}

UncertaintyMethod monte_carlo(std::uint64_t n) { return {UncertaintyMethod::MonteCarlo{n, 7}}; }

const std::vector<Epoch> kThirtyDays = {Epoch{kStart + 30.0, TimeScale::TDB}};

void BM_plain_30_days(benchmark::State& state) {
  const World* w = world();
  if (w == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = batch(1, false);
  const PropagationConfig config = settings({UncertaintyMethod::FirstOrder{}}, 1);
  for (auto _ : state) {
    auto r = propagate_batch(orbits, kThirtyDays, w->system, config);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->states);
  }
}

void BM_monte_carlo_30_days_one_core(benchmark::State& state) {
  const World* w = world();
  if (w == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const Orbits orbits = batch(1, true);
  const PropagationConfig config = settings(monte_carlo(n), 1);
  for (auto _ : state) {
    auto r = propagate_batch(orbits, kThirtyDays, w->system, config);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->states);
  }
  state.counters["samples_per_s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_monte_carlo_16_orbits(benchmark::State& state) {
  const World* w = world();
  if (w == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = batch(16, true);
  const PropagationConfig config = settings(monte_carlo(16), static_cast<std::size_t>(state.range(0)));
  static std::optional<std::vector<EventRecord>> reference;
  for (auto _ : state) {
    auto r = propagate_batch(orbits, kThirtyDays, w->system, config);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    if (!reference) reference = r->events;
    if (r->events != *reference) return state.SkipWithError("events differ between thread counts");
  }
}

void BM_monte_carlo_peak_memory_1e5_samples(benchmark::State& state) {
  const World* w = world();
  if (w == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = batch(1, true);
  const std::vector<Epoch> epochs = {Epoch{std::nan(""), TimeScale::TDB}};
  const PropagationConfig config = settings(monte_carlo(100000), 1);
  for (auto _ : state) {
    const std::size_t live = g_live_bytes.load();
    reset_peak_bytes();
    auto r = propagate_batch(orbits, epochs, w->system, config);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    state.counters["peak_MB"] = static_cast<double>(g_peak_bytes.load() - live) / 1e6;
    state.counters["deviates_MB"] = 100000.0 * 48.0 / 1e6;
  }
}

void BM_sigma_points_one_orbit(benchmark::State& state) {
  const World* w = world();
  if (w == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = batch(1, true);
  const PropagationConfig config = settings({UncertaintyMethod::SigmaPoint{1.0, 8}}, 0);
  for (auto _ : state) {
    auto r = propagate(orbits, kThirtyDays, *w->data, config);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->states);
  }
}

void BM_plain_batch_of_120(benchmark::State& state) {
  const World* w = world();
  if (w == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = batch(120, false);
  const PropagationConfig config = settings({UncertaintyMethod::FirstOrder{}}, 0);
  for (auto _ : state) {
    auto r = propagate(orbits, kThirtyDays, *w->data, config);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->states);
  }
}

}  // namespace

BENCHMARK(BM_plain_30_days)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_monte_carlo_30_days_one_core)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_monte_carlo_16_orbits)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_monte_carlo_peak_memory_1e5_samples)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_sigma_points_one_orbit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_batch_of_120)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
