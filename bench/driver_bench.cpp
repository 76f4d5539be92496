// The integration driver on the real DE421 kernel at the standard force-model
// tier (tier 2: the Sun, the planets, the Moon, sixteen asteroids from a
// made-up asteroid kernel as in the cache benchmark, the Sun's J2, the Earth's
// zonal field to J4, Jupiter's J2, relativity): an Apollo asteroid (a 1.3 AU,
// e 0.35, i 8 deg) integrated for ten years from MJD 55000, barycentric, GR15
// at epsilon 1e-9 with the encounter step floor of divisor 1000, with plain
// numbers and with first-order jets in the six state variables (the state-
// transition matrix). Each iteration is one driver call from a fresh
// integrator and a fresh copy of the context. The kernel is found through
// VORNALIS_DE421, else in the project's Python environment.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "kernel_world.hpp"
#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"
#include "vornalis/integrators/driver.hpp"
#include "vornalis/integrators/propagation_context.hpp"

namespace {

using namespace vornalis;

constexpr double kSunGm = 0.00029591220828411956;  // AU^3/day^2
constexpr double kStart = 55000.0;                 // MJD TDB
constexpr double kSpan = 3652.5;                   // days

struct World {
  const bench_world::World* base;
  std::shared_ptr<const DynamicalSystem> system;
};

// The shared kernel world with the tier-2 system built over it once.
const World* world() {
  static const std::unique_ptr<World> w = []() -> std::unique_ptr<World> {
    const bench_world::World* base = bench_world::world();
    if (base == nullptr) return nullptr;
    auto s = build_dynamical_system(base->spk, base->gm, 2, Frame::EclipticJ2000, base->fields, nullptr);
    if (!s) return nullptr;
    return std::make_unique<World>(World{base, std::make_shared<const DynamicalSystem>(std::move(*s))});
  }();
  return w.get();
}

// Heliocentric ecliptic state of the Apollo orbit from its elements.
std::array<double, 6> apollo() {
  const double a = 1.3, e = 0.35, inc = 8.0 * M_PI / 180.0, node = 40.0 * M_PI / 180.0, peri = 120.0 * M_PI / 180.0;
  double ecc = 1.0;
  for (int i = 0; i < 50; ++i) ecc -= (ecc - e * std::sin(ecc) - 1.0) / (1.0 - e * std::cos(ecc));
  const double x = a * (std::cos(ecc) - e), y = a * std::sqrt(1 - e * e) * std::sin(ecc);
  const double rate = std::sqrt(kSunGm / (a * a * a)) / (1.0 - e * std::cos(ecc));
  const double vx = -a * std::sin(ecc) * rate, vy = a * std::sqrt(1 - e * e) * std::cos(ecc) * rate;
  auto rotate = [&](double u, double w) {
    const double px = std::cos(peri) * u - std::sin(peri) * w, py = std::sin(peri) * u + std::cos(peri) * w;
    return std::array<double, 3>{std::cos(node) * px - std::sin(node) * std::cos(inc) * py,
                                 std::sin(node) * px + std::cos(node) * std::cos(inc) * py, std::sin(inc) * py};
  };
  const auto r = rotate(x, y), v = rotate(vx, vy);
  return {r[0], r[1], r[2], v[0], v[1], v[2]};
}

template <class T>
void BM_near_earth_asteroid_ten_years(benchmark::State& state) {
  const World* w = world();
  if (w == nullptr) {
    state.SkipWithError("DE421 not found: set VORNALIS_DE421");
    return;
  }
  const auto sun = system_body_state(*w->system, Origin::Sun, kStart);
  const std::array<double, 6> helio = apollo();
  IntegratorState<T> start;
  start.t = kStart;
  for (std::size_t k = 0; k < 3; ++k) {
    if constexpr (std::is_same_v<T, double>) {
      start.position[k] = helio[k] + sun->position[k];
      start.velocity[k] = helio[k + 3] + sun->velocity[k];
    } else {
      start.position[k] = T::variable(helio[k] + sun->position[k], k);
      start.velocity[k] = T::variable(helio[k + 3] + sun->velocity[k], k + 3);
    }
  }
  const PropagationContext<T> prototype(w->system);
  {
    PropagationContext<T> ctx = prototype;
    start.acceleration = *ctx.acceleration(start.position, start.velocity, kStart);
  }
  IntegratorConfig config;
  config.epsilon = 1e-9;
  config.max_steps = 10000000;
  std::uint64_t steps = 0, evaluations = 0;
  for (auto _ : state) {
    PropagationContext<T> ctx = prototype;
    Integrator<T> integrator = std::move(*Integrator<T>::create(config, start.position, start.velocity));
    init_events(integrator, ctx, EventConfig{});
    auto out = integrate(integrator, start, ctx, IntegrateOptions{}, kStart + kSpan);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    steps = out->steps;
    evaluations = out->force_evaluations;
    benchmark::DoNotOptimize(out->final_state);
  }
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["force_evaluations"] = static_cast<double>(evaluations);
  state.counters["evaluations_per_step"] = static_cast<double>(evaluations) / static_cast<double>(steps);
}

BENCHMARK(BM_near_earth_asteroid_ten_years<double>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_near_earth_asteroid_ten_years<tavik::Jet1<6>>)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
