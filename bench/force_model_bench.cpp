// Force evaluations per second of the equations of motion on the real DE421
// kernel: tier 0 (ten planetary bodies with the Moon) and tier 2 (with sixteen
// asteroids from a made-up asteroid kernel, and the Sun's, the Earth's and
// Jupiter's zonal fields), for plain numbers and jets, barycentric, at a
// small body 1.2 AU from the Sun:
//   cache_hit   the same epoch every time (an integrator's repeated stage);
//   in_window   a new epoch each time inside the held records (one Chebyshev
//               evaluation per link);
//   refill      a new epoch each time in a new record window (every record
//               resolved again).
// Also the orbit's own terms: the comet law with a 30-day delay and three
// thrust arcs, for plain numbers and nine-variable jets (A1..A3 as variables).
// Each run counts the heap allocations per evaluation. The kernel is found
// through VORNALIS_DE421, else in the project's Python environment.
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
#include "vornalis/integrators/propagation_context.hpp"
#include "vornalis/integrators/system.hpp"

#include "allocation_counter.hpp"

namespace {

using namespace vornalis;

using bench_world::kAsteroids;
using bench_world::World;
using bench_world::world;

std::shared_ptr<const DynamicalSystem> system(benchmark::State& state, std::uint8_t tier) {
  const World* w = world();
  if (w == nullptr) {
    state.SkipWithError("DE421 not found: set VORNALIS_DE421");
    return nullptr;
  }
  auto s = build_dynamical_system(w->spk, w->gm, tier, Frame::ICRF, w->fields, nullptr);
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return nullptr;
  }
  return std::make_shared<const DynamicalSystem>(std::move(*s));
}

enum Mode : int { kCacheHit = 0, kInWindow = 1, kRefill = 2 };

template <tavik::Scalar T>
void run(benchmark::State& state, PropagationContext<T>& ctx) {
  constexpr double kStart = 58000.25;
  std::array<T, 3> r, v;
  const std::array<double, 3> r0{0.9, 0.75, 0.3}, v0{-0.011, 0.012, 0.004};
  for (std::size_t k = 0; k < 3; ++k) {
    r[k] = tavik::variable<T>(r0[k], k);
    v[k] = tavik::variable<T>(v0[k], 3 + k);
  }
  const int mode = static_cast<int>(state.range(1));
  double mjd = kStart;
  (void)ctx.acceleration(r, v, mjd);
  const std::uint64_t resolutions = ctx.cache().n_resolutions();
  const std::size_t before = g_allocations.load();
  std::size_t i = 0;
  for (auto _ : state) {
    if (mode == kInWindow) {
      mjd += 3e-5;
    } else if (mode == kRefill) {
      // 41 days on: past every record of the last window.
      mjd = kStart + 41.0 * static_cast<double>(++i % 200);
    }
    auto a = ctx.acceleration(r, v, mjd);
    benchmark::DoNotOptimize(a);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs_per_eval"] = static_cast<double>(g_allocations.load() - before) / n;
  state.counters["windows_per_eval"] = static_cast<double>(ctx.cache().n_resolutions() - resolutions) / n;
  state.SetItemsProcessed(state.iterations());
}

template <tavik::Scalar T>
void BM_gravity(benchmark::State& state) {
  const auto s = system(state, static_cast<std::uint8_t>(state.range(0)));
  if (!s) return;
  PropagationContext<T> ctx(s);
  run(state, ctx);
}

// The comet law with a 30-day delay and three thrust arcs with a correction,
// on top of tier 2; nine-variable jets carry A1..A3.
template <tavik::Scalar T>
void BM_with_orbit_terms(benchmark::State& state) {
  const auto s = system(state, static_cast<std::uint8_t>(state.range(0)));
  if (!s) return;
  PropagationContext<T> ctx(s);
  NonGravModel model;
  model.alpha = 0.1112620426;
  model.r0 = 2.808;
  model.m = 2.15;
  model.n = 5.093;
  model.k = 4.6142;
  model.dt = 30.0;
  model.a1 = 1e-8;
  model.a2 = -3e-9;
  model.a3 = 2e-10;
  ctx.settings.non_grav = model;
  if constexpr (tavik::jet_vars_v<T> >= 9) ctx.settings.non_grav_variables = std::array<std::size_t, 3>{6, 7, 8};
  ThrustRecord thrust;
  ThrustArc arc;
  arc.direction = {ThrustDirection::Kind::Rtn, {0.3, 0.1}, {}};
  arc.start = 57990.0;
  arc.end = 58100.0;
  arc.thrust = 0.1;
  arc.mass = 800.0;
  arc.sharpness = 10.0;
  thrust.arcs = {arc, arc, arc};
  thrust.arcs[1].direction.kind = ThrustDirection::Kind::AlongVelocity;
  thrust.arcs[1].reference_body = Origin::Earth;
  thrust.arcs[2].mass_model = {true, 3000.0};
  thrust.corrections = {{{1e-6, 0.0, 0.0}, std::nullopt}};
  ctx.settings.thrust = thrust;
  run(state, ctx);
}

#define VORNALIS_GRAVITY_BENCH(T)                                                                          \
  BENCHMARK_TEMPLATE(BM_gravity, T)->ArgNames({"tier", "mode"})->ArgsProduct({{0, 2}, {kCacheHit, kInWindow, kRefill}});
VORNALIS_GRAVITY_BENCH(double)
VORNALIS_GRAVITY_BENCH(tavik::Jet1<6>)
VORNALIS_GRAVITY_BENCH(tavik::Jet1<9>)
VORNALIS_GRAVITY_BENCH(tavik::Jet2<6>)
VORNALIS_GRAVITY_BENCH(tavik::Jet3<6>)
#undef VORNALIS_GRAVITY_BENCH
BENCHMARK_TEMPLATE(BM_with_orbit_terms, double)->ArgNames({"tier", "mode"})->Args({2, kCacheHit});
BENCHMARK_TEMPLATE(BM_with_orbit_terms, tavik::Jet1<9>)->ArgNames({"tier", "mode"})->Args({2, kCacheHit});

}  // namespace

BENCHMARK_MAIN();
