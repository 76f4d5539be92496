// The least-squares loop: its own cost per iteration over a problem that costs
// next to nothing (six and nine parameters), with the heap allocations of an
// iteration, which must be none; and one real fit on DE421 at the basic tier,
// 200 observations of a main-belt asteroid over a year started 1e-4 AU off,
// with its iterations, fresh and linearised predictions and force evaluations.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "../astrodynamics/src/integrators/force_evaluation_tally.hpp"
#include "allocation_counter.hpp"
#include "main_belt_arc.hpp"
#include "vornalis/od/levenberg_marquardt.hpp"

namespace {

using namespace vornalis;
using namespace bench_fit;

// A quadratic bowl whose every trial is accepted: the cost falls by one per
// trial, the gradient never vanishes, so with the tests off the loop runs to
// its iteration limit. Its own work is a copy of the staged evaluation.
template <std::size_t N>
struct EndlessDescent {
  Evaluation<N> evaluation;
  std::optional<std::array<double, N>> staged;

  EndlessDescent() {
    evaluation.cost = 1e12;
    for (std::size_t i = 0; i < N; ++i) {
      for (std::size_t j = 0; j < N; ++j) evaluation.normal[i * N + j] = i == j ? 4.0 : 1.0 / (2.0 + double(i + j));
      evaluation.rhs[i] = 1.0 + 0.1 * double(i);
    }
  }
  void use_prior(const std::array<double, N * N>&) {}
  std::expected<double, OdError> trial(const std::array<double, N>& x) {
    staged = x;
    return evaluation.cost - 1.0;
  }
  std::expected<Evaluation<N>, StagingFailure> stage(const std::array<double, N>& x) {
    if (staged && *staged == x) evaluation.cost -= 1.0;
    staged = x;
    return evaluation;
  }
  void accept(const std::array<double, N>&) { staged.reset(); }
  void drop() { staged.reset(); }
};

constexpr std::array<double, 6> kFar{2.1, -1.3, 0.4, 0.006, 0.009, -0.001};

template <std::size_t N>
std::uint64_t run_loop(std::uint64_t iterations) {
  EndlessDescent<N> problem;
  LmOptions options;
  options.gtol = options.qtol = options.ftol = 0.0;
  options.max_iterations = iterations;
  const auto out = lm_solve<N>(problem, options, kFar, std::nullopt);
  benchmark::DoNotOptimize(out);
  return out ? out->iterations : 0;
}

template <std::size_t N>
void BM_loop_per_iteration(benchmark::State& state) {
  constexpr std::uint64_t kIterations = 1000;
  // The allocations of a whole solve at two lengths: an iteration allocates
  // nothing when they are equal.
  const std::size_t a0 = g_allocations.load();
  run_loop<N>(10);
  const std::size_t a1 = g_allocations.load();
  if (run_loop<N>(kIterations) != kIterations) return state.SkipWithError("the loop ended early");
  const std::size_t a2 = g_allocations.load();
  const double per_iteration = double((a2 - a1) - (a1 - a0)) / double(kIterations - 10);
  if (per_iteration != 0.0) state.SkipWithError("an iteration allocates");
  for (auto _ : state) benchmark::DoNotOptimize(run_loop<N>(kIterations));
  state.counters["ns_per_iteration"] = benchmark::Counter(
      double(kIterations) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocations_per_iteration"] = per_iteration;
  state.counters["allocations_per_solve"] = double(a1 - a0);
}

// The observed angles of the reference orbit itself, fresh predictions.
struct RealFit {
  Arc arc;
  StateHead start;
  Matrix6 covariance{};
  OdConfig config;
};

const RealFit* real_fit() {
  static const std::optional<RealFit> fit = []() -> std::optional<RealFit> {
    const EphemerisData* d = data();
    if (d == nullptr) return std::nullopt;
    RealFit out;
    out.arc = arc(*d);
    out.config.force_model = ForceModelTier::Basic;
    for (int i = 0; i < 6; ++i) out.covariance[i * 6 + i] = i < 3 ? 1e-8 : 1e-12;
    const FitProblem<6> truth =
        new_fit_problem<6>(solve_inputs(out.arc, reference(), out.covariance, "MB"), *d, out.config);
    const auto predicted = predict_observations<6>(truth, {});
    if (!predicted) return std::nullopt;
    for (std::size_t k = 0; k < out.arc.observations.size(); ++k) {
      const auto row = ephemeris_row_view(predicted->ephemeris, k);
      const double ra = row->row->position[1], dec = row->row->position[2];
      out.arc.ra[k] = ra;
      out.arc.dec[k] = dec;
      auto& optical = std::get<OpticalObservation>(out.arc.observations[k].measurement);
      optical.ra = ra;
      optical.dec = dec;
    }
    out.start = reference();
    out.start.elements[0] += 0.6e-4;
    out.start.elements[1] -= 0.48e-4;
    out.start.elements[2] += 0.64e-4;
    return out;
  }();
  return fit ? &*fit : nullptr;
}

// The orbit's problem seen by the loop as the fit sees it, counting the
// predictions behind each operation.
struct CountingProblem {
  FitProblem<6>& problem;
  StagingContext<6> context;
  std::uint64_t fresh = 0, cached = 0, from_stage = 0;

  explicit CountingProblem(FitProblem<6>& p) : problem(p) { context.problem = &p; }
  bool predicts(const std::array<double, 6>& x) const { return !(problem.staged && problem.staged->key == x); }
  void count() { ++(problem.staged && problem.staged->cache ? fresh : cached); }
  void use_prior(const std::array<double, 36>&) {}
  std::expected<Evaluation<6>, StagingFailure> stage(const std::array<double, 6>& x) {
    const bool fresh_work = predicts(x);
    auto out = stage_evaluation<6>(context, x);
    if (fresh_work && out) ++from_stage, count();
    return out;
  }
  std::expected<double, OdError> trial(const std::array<double, 6>& x) {
    const bool fresh_work = predicts(x);
    if (auto ok = compute_residuals_and_partials<6>(problem, x); !ok) return std::unexpected(ok.error());
    if (fresh_work) count();
    return problem.staged->cost;
  }
  void accept(const std::array<double, 6>& x) { on_step_accepted<6>(problem, x); }
  void drop() { problem.staged.reset(); }
};

void BM_real_fit(benchmark::State& state) {
  const RealFit* f = real_fit();
  if (f == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const EphemerisData& d = *data();
  const bool cache = state.range(0) != 0;
  OdConfig config = f->config;
  config.use_stm_cache = cache;
  std::uint64_t iterations = 0, forces = 0, fits = 0;
  for (auto _ : state) {
    const std::uint64_t before = detail::force_evaluation_tally().load();
    auto out = levenberg_marquardt_fit<6>(solve_inputs(f->arc, f->start, f->covariance, "MB"), d, config);
    if (!out) return state.SkipWithError(out.error().message().c_str());
    if (!out->converged) return state.SkipWithError("not converged");
    forces += detail::force_evaluation_tally().load() - before;
    iterations = out->iterations;
    ++fits;
  }
  // The same solve through a counting view of the problem.
  FitProblem<6> p = new_fit_problem<6>(solve_inputs(f->arc, f->start, f->covariance, "MB"), d, config);
  CountingProblem counting(p);
  const auto solved = lm_solve<6>(counting, lm_options(config), f->start.elements, std::nullopt);
  if (!solved || solved->iterations != iterations) return state.SkipWithError("the counted solve differs");
  state.counters["iterations"] = double(iterations);
  state.counters["fresh"] = double(counting.fresh);
  state.counters["cached"] = double(counting.cached);
  // Predictions made by stage_evaluation after the first: an accepted trial
  // is predicted once.
  state.counters["stage_repeats"] = double(counting.from_stage - 1);
  state.counters["force_evaluations"] = double(forces) / double(fits);
}

}  // namespace

BENCHMARK(BM_loop_per_iteration<6>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_loop_per_iteration<9>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_real_fit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
