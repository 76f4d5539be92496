// The integration driver on the real DE421 kernel at the standard force-model
// tier (tier 2: the Sun, the planets, the Moon, sixteen asteroids from a
// made-up asteroid kernel as in the cache benchmark, the Sun's J2, the Earth's
// zonal field to J4, Jupiter's J2, relativity): an Apollo asteroid (a 1.3 AU,
// e 0.35, i 8 deg) integrated for ten years from MJD 55000, barycentric, GR15
// at epsilon 1e-9 with the encounter step floor of divisor 1000, with plain
// numbers and with first-order jets in the six state variables (the state-
// transition matrix). Each iteration is one driver call from a fresh
// integrator and a fresh copy of the context. The same orbit runs on DE421
// alone (no asteroid kernel: the tier's asteroids are left out), the figure to
// hold against other integrators on the same kernel. The kernel is found
// through VORNALIS_DE421, else in the project's Python environment.
//
// Counters: steps, force evaluations per step, and `outside_force_model`, the
// share of a run's time spent outside the force model. The share comes from
// replaying, on a fresh copy of the context, exactly the force evaluations one
// run made (recorded by a context that wraps the real one), so that no clock
// reads sit inside the timed run; both are timed on the thread's CPU clock,
// which a machine shared with other work disturbs far less than the wall
// clock. Also the perturber cache's record evaluations and window
// resolutions per step.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "integrators/driver_detail.hpp"
#include "kernel_world.hpp"
#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"
#include "vornalis/integrators/driver.hpp"
#include "vornalis/integrators/propagation_context.hpp"

namespace {

using namespace vornalis;

constexpr double kSunGm = 0.00029591220828411956;  // AU^3/day^2
constexpr double kStart = 55000.0;                 // MJD TDB
constexpr double kSpan = 3652.5;                   // days

// The calling thread's CPU time.
struct ThreadClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ThreadClock, duration>;
  static time_point now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  }
};
using Clock = ThreadClock;

// The shared kernel world with the tier-2 system built over it once.
std::shared_ptr<const DynamicalSystem> tier2_system() {
  static const std::shared_ptr<const DynamicalSystem> s = []() -> std::shared_ptr<const DynamicalSystem> {
    const bench_world::World* base = bench_world::world();
    if (base == nullptr) return nullptr;
    auto built = build_dynamical_system(base->spk, base->gm, 2, Frame::EclipticJ2000, base->fields, nullptr);
    if (!built) return nullptr;
    return std::make_shared<const DynamicalSystem>(std::move(*built));
  }();
  return s;
}

// The tier-2 system on DE421 alone: the planets, the Moon and the fields.
std::shared_ptr<const DynamicalSystem> planets_system() {
  static const std::shared_ptr<const DynamicalSystem> s = []() -> std::shared_ptr<const DynamicalSystem> {
    const bench_world::World* base = bench_world::world();
    const auto path = bench_world::de421_path();
    if (base == nullptr || !path) return nullptr;
    static SpkCollection spk = [&] {
      auto loaded = SpkCollection::load(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
      return loaded ? std::move(*loaded) : SpkCollection{};
    }();
    auto built = build_dynamical_system(spk, base->gm, 2, Frame::EclipticJ2000, base->fields, nullptr);
    if (!built) return nullptr;
    return std::make_shared<const DynamicalSystem>(std::move(*built));
  }();
  return s;
}

// The real context that also writes down every force evaluation it is asked for.
template <class T>
class RecordingContext : public PropagationContext<T> {
 public:
  struct Call {
    std::array<T, 3> position;
    std::array<T, 3> velocity;
    double t;
  };
  RecordingContext(const PropagationContext<T>& real, std::vector<Call>& calls)
      : PropagationContext<T>(real), calls_(&calls) {}
  std::expected<std::array<T, 3>, SpkError> acceleration(const std::array<T, 3>& position,
                                                         const std::array<T, 3>& velocity, double t) {
    calls_->push_back(Call{position, velocity, t});
    return PropagationContext<T>::acceleration(position, velocity, t);
  }

 private:
  std::vector<Call>* calls_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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
void run_ten_years(benchmark::State& state, const std::shared_ptr<const DynamicalSystem>& system) {
  if (system == nullptr) {
    state.SkipWithError("DE421 not found: set VORNALIS_DE421");
    return;
  }
  const auto sun = system_body_state(*system, Origin::Sun, kStart);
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
  const PropagationContext<T> prototype(system);
  {
    PropagationContext<T> ctx = prototype;
    start.acceleration = *ctx.acceleration(start.position, start.velocity, kStart);
  }
  IntegratorConfig config;
  config.epsilon = 1e-9;
  config.max_steps = 10000000;
  std::uint64_t steps = 0, evaluations = 0;
  double fastest_run = INFINITY;
  for (auto _ : state) {
    const Clock::time_point run_start = Clock::now();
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
    fastest_run = std::min(fastest_run, seconds(Clock::now() - run_start));
  }

  // One recorded run, then its force evaluations replayed in order on a fresh
  // context (the perturber cache sees the same epochs in the same order).
  std::vector<typename RecordingContext<T>::Call> calls;
  calls.reserve(2 * evaluations + 16);
  std::uint64_t record_evaluations = 0, resolutions = 0;
  {
    RecordingContext<T> ctx(prototype, calls);
    Integrator<T> integrator = std::move(*Integrator<T>::create(config, start.position, start.velocity));
    init_events(integrator, ctx, EventConfig{});
    benchmark::DoNotOptimize(integrate(integrator, start, ctx, IntegrateOptions{}, kStart + kSpan));
    record_evaluations = ctx.cache().n_record_evaluations() - prototype.cache().n_record_evaluations();
    resolutions = ctx.cache().n_resolutions() - prototype.cache().n_resolutions();
  }
  double fastest_replay = INFINITY;
  for (int repeat = 0; repeat < 3; ++repeat) {
    const Clock::time_point replay_start = Clock::now();
    PropagationContext<T> ctx = prototype;
    for (const auto& call : calls) benchmark::DoNotOptimize(ctx.acceleration(call.position, call.velocity, call.t));
    fastest_replay = std::min(fastest_replay, seconds(Clock::now() - replay_start));
  }
  state.counters["outside_force_model"] = 1.0 - fastest_replay / fastest_run;
  state.counters["fastest_run_cpu_ms"] = 1e3 * fastest_run;
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["force_evaluations"] = static_cast<double>(evaluations);
  state.counters["evaluations_per_step"] = static_cast<double>(evaluations) / static_cast<double>(steps);
  state.counters["record_evaluations_per_step"] =
      static_cast<double>(record_evaluations) / static_cast<double>(steps);
  state.counters["resolutions_per_step"] = static_cast<double>(resolutions) / static_cast<double>(steps);
}

template <class T>
void BM_near_earth_asteroid_ten_years(benchmark::State& state) {
  run_ten_years<T>(state, tier2_system());
}

template <class T>
void BM_near_earth_asteroid_ten_years_planets_only(benchmark::State& state) {
  run_ten_years<T>(state, planets_system());
}

BENCHMARK(BM_near_earth_asteroid_ten_years<double>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_near_earth_asteroid_ten_years<tavik::Jet1<6>>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_near_earth_asteroid_ten_years_planets_only<double>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_near_earth_asteroid_ten_years_planets_only<tavik::Jet1<6>>)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
