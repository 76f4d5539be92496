// Monte Carlo propagation and the sigma-point expansion on the real DE421
// kernel at the standard tier (the shared kernel world):
// - Monte Carlo samples per second on one core: the Apollo orbit of
//   propagate_bench with a covariance over a 30-day arc, beside the plain run
//   of the same orbit (the ratio is what one sample costs in nominal runs);
// - a batch of 16 Monte Carlo orbits on 1, 2, 4 and 8 threads, and one orbit
//   of 10^3 and 10^4 samples on as many (the samples spread over the pool),
//   with each thread's CPU time (thread_times.hpp: on a shared machine the
//   busiest thread's CPU time says more than the wall time);
// - the heap's high-water mark of a call with 10^5 samples (on a one-day
//   horizon, no targets, so that the call stays short: the held deviates and
//   the tallies do not depend on the arc);
// - the sigma-point expansion of one orbit at 8 samples per plane (two
//   batches: the nominal first-order run and 120 samples) beside one batch of
//   120 plain orbits over the same arc.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "allocation_counter.hpp"
#include "kernel_world.hpp"
#include "thread_times.hpp"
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

// Allocations are not counted while a benchmark measures threads: the shared
// counters would make them contend (everything allocated meanwhile is freed
// before counting resumes).
struct NoCounting {
  NoCounting() { g_counting = false; }
  ~NoCounting() { g_counting = true; }
};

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
  const NoCounting quiet;
  const bench_threads::ThreadClock clock;
  for (auto _ : state) {
    auto r = propagate_batch(orbits, kThirtyDays, w->system, config);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    if (!reference) reference = r->events;
    if (r->events != *reference) return state.SkipWithError("events differ between thread counts");
  }
  clock.report(state);
}

// The samples of one orbit on 1, 2, 4 and 8 threads (range 0), range 1
// samples: they spread over the pool like the orbits of a batch.
void BM_monte_carlo_one_orbit(benchmark::State& state) {
  const World* w = world();
  if (w == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = batch(1, true);
  const auto n = static_cast<std::uint64_t>(state.range(1));
  const PropagationConfig config = settings(monte_carlo(n), static_cast<std::size_t>(state.range(0)));
  static std::map<std::int64_t, std::vector<EventRecord>> reference;
  const NoCounting quiet;
  const bench_threads::ThreadClock clock;
  for (auto _ : state) {
    auto r = propagate_batch(orbits, kThirtyDays, w->system, config);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    auto [it, first] = reference.try_emplace(state.range(1), r->events);
    if (!first && r->events != it->second) return state.SkipWithError("events differ between thread counts");
  }
  clock.report(state);
  state.counters["samples_per_s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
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
  const PropagationConfig config = settings({UncertaintyMethod::FirstOrder{}}, static_cast<std::size_t>(state.range(0)));
  const NoCounting quiet;
  const bench_threads::ThreadClock clock;
  for (auto _ : state) {
    auto r = propagate(orbits, kThirtyDays, *w->data, config);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->states);
  }
  clock.report(state);
}

}  // namespace

BENCHMARK(BM_plain_30_days)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_monte_carlo_30_days_one_core)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_monte_carlo_16_orbits)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_monte_carlo_one_orbit)
    ->ArgsProduct({{1, 2, 4, 8}, {1000, 10000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_monte_carlo_peak_memory_1e5_samples)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_sigma_points_one_orbit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_batch_of_120)->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
