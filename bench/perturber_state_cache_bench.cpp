// The perturber-state cache on the real DE421 kernel, for the planetary tier
// (tier 0: 11 bodies, 14 links) and the standard tier (tier 2: with sixteen
// asteroids from a made-up asteroid kernel of 16-day records, 30 links):
// a fill whose epoch lies in a new window (records resolved again), a new
// epoch inside the window (one Chebyshev evaluation per link), and an epoch
// among the last sixteen (a slot search). The kernel is found through
// VORNALIS_DE421, else in the project's Python environment.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "kernel_world.hpp"
#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"
#include "vornalis/integrators/system.hpp"

#include "allocation_counter.hpp"

namespace {

using namespace vornalis;

using bench_world::World;
using bench_world::world;

std::optional<DynamicalSystem> system(benchmark::State& state) {
  const World* w = world();
  if (w == nullptr) {
    state.SkipWithError("DE421 not found: set VORNALIS_DE421");
    return std::nullopt;
  }
  auto s = build_dynamical_system(w->spk, w->gm, static_cast<std::uint8_t>(state.range(0)), Frame::EclipticJ2000,
                                  w->fields, nullptr);
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return std::nullopt;
  }
  return std::move(*s);
}

void report(benchmark::State& state, const PerturberStateCache& cache, std::size_t allocations,
            std::uint64_t resolutions) {
  const double n = static_cast<double>(state.iterations());
  state.counters["links"] = static_cast<double>(cache.n_keys());
  state.counters["allocs_per_fill"] = static_cast<double>(allocations) / n;
  state.counters["windows_per_fill"] = static_cast<double>(cache.n_resolutions() - resolutions) / n;
  state.SetItemsProcessed(state.iterations());
}

// Every fill 41 days after the last: each one resolves all records again.
void BM_fill_new_window(benchmark::State& state) {
  auto s = system(state);
  if (!s) return;
  PerturberStateCache cache = s->cache;
  double mjd = 55000.123;
  const std::uint64_t resolutions = cache.n_resolutions();
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    mjd += 41.0;
    if (mjd > 69000.0) mjd -= 14000.0;
    benchmark::DoNotOptimize(cache.fill(*s, mjd));
  }
  report(state, cache, g_allocations.load() - before, resolutions);
}

// New epochs a few seconds apart, as integrator stages ask for them: the
// records stay, each link is evaluated once.
void BM_fill_in_window(benchmark::State& state) {
  auto s = system(state);
  if (!s) return;
  PerturberStateCache cache = s->cache;
  double mjd = 55000.123;
  benchmark::DoNotOptimize(cache.fill(*s, mjd));
  const std::uint64_t resolutions = cache.n_resolutions();
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    mjd += 3e-5;
    benchmark::DoNotOptimize(cache.fill(*s, mjd));
  }
  report(state, cache, g_allocations.load() - before, resolutions);
}

// Eight epochs asked for in turn: each is found among the last sixteen slots.
void BM_cached_lookup(benchmark::State& state) {
  auto s = system(state);
  if (!s) return;
  PerturberStateCache cache = s->cache;
  double epochs[8];
  for (int k = 0; k < 8; ++k) {
    epochs[k] = 55000.123 + 0.01 * k;
    benchmark::DoNotOptimize(cache.fill(*s, epochs[k]));
  }
  const std::uint64_t resolutions = cache.n_resolutions();
  const std::size_t before = g_allocations.load();
  std::size_t i = 0;
  for (auto _ : state) {
    const double mjd = epochs[i++ & 7];
    benchmark::DoNotOptimize(cache.fill(*s, mjd));
    benchmark::DoNotOptimize(cache.find_slot(mjd));
  }
  report(state, cache, g_allocations.load() - before, resolutions);
}

BENCHMARK(BM_fill_new_window)->ArgName("tier")->Arg(0)->Arg(2);
BENCHMARK(BM_fill_in_window)->ArgName("tier")->Arg(0)->Arg(2);
BENCHMARK(BM_cached_lookup)->ArgName("tier")->Arg(0)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
