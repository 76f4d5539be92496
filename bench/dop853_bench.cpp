// DOP853 steps per second on two-body motion about the Sun (an e = 0.5 orbit
// at the default tolerance 1e-9), with plain numbers and second-order jets,
// and dense-trajectory lookups. Counters: force evaluations per accepted
// step (12 per attempt) and heap allocations per step or lookup, which must
// stay 0 once the first step has left its segment record.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "integrators/dop853_detail.hpp"
#include "vornalis/integrators/dense_trajectory.hpp"
#include "vornalis/integrators/dop853.hpp"
#include "vornalis/integrators/integrator.hpp"

namespace {
std::size_t n_allocations = 0;
}

void* operator new(std::size_t size) {
  ++n_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vornalis;

constexpr double kSunGm = 0.00029591220828411956;

struct Failure {
  std::string text;
  std::string message() const { return text; }
};

template <class T>
struct TwoBody {
  std::optional<Origin> current;
  std::optional<Origin> origin() const { return current; }
  void set_origin(const std::optional<Origin>& o) { current = o; }
  std::expected<std::array<T, 3>, Failure> acceleration(const std::array<T, 3>& r, const std::array<T, 3>&,
                                                         double) {
    const T r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    const T f = -kSunGm / (r2 * tavik::sqrt(r2));
    return std::array<T, 3>{r[0] * f, r[1] * f, r[2] * f};
  }
};

template <class T>
struct Run {
  Dop853<T> dop;
  IntegratorState<T> state;
  TwoBody<T> context;
  double h;

  Run() {
    const double q = 0.5;  // perihelion of a = 1 AU, e = 0.5
    std::array<T, 3> r{T(q), T(0.0), T(0.0)};
    std::array<T, 3> v{T(0.0), T(std::sqrt(kSunGm * 1.5 / q)), T(0.0)};
    if constexpr (tavik::is_jet_v<T>) {
      for (std::size_t i = 0; i < 3; ++i) {
        r[i] = T::variable(tavik::value_of(r[i]), i);
        v[i] = T::variable(tavik::value_of(v[i]), 3 + i);
      }
    }
    IntegratorConfig config;
    config.integrator = 1;
    config.epsilon = 1e-9;
    dop = std::get<Dop853<T>>(Integrator<T>::create(config, r, v)->method);
    state = IntegratorState<T>{60000.0, r, v, *context.acceleration(r, v, 60000.0)};
    h = *dop.settings.initial_step;
  }

  // One accepted step, after as many rejected attempts as it takes.
  void step() {
    for (;;) {
      StepOutcome<T> out = step_adaptive(dop, state, context, h, 0.0);
      h = out.dt_next;
      if (out.status == StepStatus::Accepted) {
        state = out.state;
        return;
      }
    }
  }
};

template <class T>
void BM_dop853_step(benchmark::State& bench) {
  Run<T> run;
  for (int i = 0; i < 100; ++i) run.step();  // past the first-step transient

  // Counted outside the timed loop, whose bookkeeping allocates on its own.
  const std::size_t allocations = n_allocations;
  const std::uint64_t evaluations = run.dop.memory.force_evaluations;
  for (int i = 0; i < 1000; ++i) run.step();
  bench.counters["allocs_per_step"] = static_cast<double>(n_allocations - allocations) / 1000.0;
  bench.counters["evals_per_step"] = static_cast<double>(run.dop.memory.force_evaluations - evaluations) / 1000.0;

  for (auto _ : bench) {
    run.step();
    benchmark::DoNotOptimize(run.state);
  }
  bench.SetItemsProcessed(bench.iterations());
}

// dense_state_at on the trajectory of 2000 accepted steps (about 14 orbits),
// at epochs spread over the span.
void BM_dense_lookup(benchmark::State& bench) {
  Run<double> run;
  std::vector<DenseSegment<double>> segments;
  for (int i = 0; i < 2000; ++i) {
    run.step();
    segments.push_back(*run.dop.memory.last_dense);
  }
  const DenseTrajectory<double> trajectory = dense_trajectory_from_segments(std::move(segments));
  const double span = trajectory.end - trajectory.start;
  double t = trajectory.start;
  const std::size_t allocations = n_allocations;
  for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(dense_state_at(trajectory, t + 0.37 * span));
  bench.counters["allocs_per_lookup"] = static_cast<double>(n_allocations - allocations) / 1000.0;
  for (auto _ : bench) {
    t += 0.618034 * span;
    if (t > trajectory.end) t -= span;
    benchmark::DoNotOptimize(dense_state_at(trajectory, t));
  }
  bench.SetItemsProcessed(bench.iterations());
}

BENCHMARK(BM_dop853_step<double>)->Name("dop853_step/double");
BENCHMARK(BM_dop853_step<tavik::Jet2<6>>)->Name("dop853_step/jet2_6");
BENCHMARK(BM_dop853_step<tavik::Jet3<6>>)->Name("dop853_step/jet3_6");
BENCHMARK(BM_dense_lookup)->Name("dense_lookup/double");

}  // namespace

BENCHMARK_MAIN();
