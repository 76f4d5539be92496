// The perturber-state cache on the real DE421 kernel, for the planetary tier
// (tier 0: 11 bodies, 14 links) and the standard tier (tier 2: with sixteen
// asteroids from a made-up asteroid kernel of 16-day records, 30 links):
// a fill whose epoch lies in a new window (records resolved again), a new
// epoch inside the window (one Chebyshev evaluation per link), and an epoch
// among the last sixteen (a slot search); and the standard tier's new epochs
// with the asteroids given as Hermite states. The kernel is found through
// VORNALIS_DE421, else in the project's Python environment.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <array>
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
using bench_world::de421_path;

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
  PerturberStateCache cache;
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
  PerturberStateCache cache;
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
  PerturberStateCache cache;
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

// The standard tier with the sixteen asteroids given as Hermite states (SPK
// type 13, a state a day, windows of four states relative to the Sun, as a
// kernel written from an integration is): new epochs inside the window, each
// asteroid link interpolated from its segment.
void BM_fill_in_window_hermite_asteroids(benchmark::State& state) {
  const World* w = world();
  const auto path = de421_path();
  if (w == nullptr || !path) {
    state.SkipWithError("DE421 not found: set VORNALIS_DE421");
    return;
  }
  auto spk = SpkCollection::load(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!spk) {
    state.SkipWithError(spk.error().message().c_str());
    return;
  }
  const double first = (54900.0 - 51544.5) * 86400.0;
  std::vector<daf_test::Segment> segments;
  for (const std::uint32_t n : bench_world::kAsteroids) {
    std::vector<std::array<double, 6>> states;
    std::vector<double> epochs;
    const double r = 4.0e8 + 1.0e6 * n, rate = std::sqrt(132712440041.94 / (r * r * r));
    for (int d = 0; d <= 400; ++d) {
      epochs.push_back(first + d * 86400.0);
      const double angle = rate * epochs.back() + n;
      states.push_back({r * std::cos(angle), r * std::sin(angle), 0.01 * r * std::sin(angle),
                        -r * rate * std::sin(angle), r * rate * std::cos(angle), 0.01 * r * rate * std::cos(angle)});
    }
    segments.push_back({epochs.front(), epochs.back(), static_cast<std::int32_t>(2000000 + n), 10, 13,
                        daf_test::type13_array(states, epochs, 4)});
  }
  spk->merge(*SpkCollection::load(daf_test::Image::spk(segments).fd()));
  auto s = build_dynamical_system(*spk, w->gm, 2, Frame::EclipticJ2000, w->fields, nullptr);
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  PerturberStateCache cache;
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

BENCHMARK(BM_fill_new_window)->ArgName("tier")->Arg(0)->Arg(2);
BENCHMARK(BM_fill_in_window)->ArgName("tier")->Arg(0)->Arg(2);
BENCHMARK(BM_cached_lookup)->ArgName("tier")->Arg(0)->Arg(2);
BENCHMARK(BM_fill_in_window_hermite_asteroids);

}  // namespace

BENCHMARK_MAIN();
