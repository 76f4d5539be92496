#include "vornalis/od/levenberg_marquardt.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "vornalis/core/format.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis {

LmOptions lm_options(const OdConfig& config) {
  LmOptions options;
  options.max_iterations = config.max_iterations;
  options.tau = config.tau;
  options.gtol = config.gtol;
  options.qtol = config.convergence_tol;
  options.ftol = config.ftol;
  return options;
}

std::expected<void, OdError> validate_lm_options(const OdConfig& config) {
  const auto refuse = [](std::string_view message, double value) {
    return std::unexpected(OdError{OdError::InvalidSolverConfig{fmt::format("{}{})", message, format_plain(value))}});
  };
  // Negative zero passes every ">= 0".
  if (!(std::isfinite(config.tau) && config.tau > 0.0)) return refuse("tau must be finite and > 0 (got ", config.tau);
  if (!(std::isfinite(config.gtol) && config.gtol >= 0.0))
    return refuse("gtol must be finite and >= 0 (got ", config.gtol);
  if (!(std::isfinite(config.ftol) && config.ftol >= 0.0))
    return refuse("ftol must be finite and >= 0 (got ", config.ftol);
  if (!(std::isfinite(config.convergence_tol) && config.convergence_tol >= 0.0))
    return refuse("convergence_tol must be finite and >= 0 (got ", config.convergence_tol);
  if (!(config.outward_chi2_entrance_gate >= 0.0))
    return refuse("outward_chi2_entrance_gate must be >= 0 or INFINITY (got ", config.outward_chi2_entrance_gate);
  if (!(std::isfinite(config.outward_post_fit_chi2_growth) && config.outward_post_fit_chi2_growth >= 1.0))
    return refuse("outward_post_fit_chi2_growth must be finite and >= 1 (got ", config.outward_post_fit_chi2_growth);
  return {};
}

std::optional<LmOptionsError> check_lm_options(const LmOptions& o) {
  using E = LmOptionsError;
  const auto non_negative = [](double v) { return std::isfinite(v) && v >= 0.0; };
  if (o.max_iterations == 0) return E{E::MaxIterationsZero{}};
  if (!(std::isfinite(o.tau) && o.tau > 0.0)) return E{E::TauNotPositive{o.tau}};
  if (o.tau > o.mu_max) return E{E::TauExceedsMuMax{o.tau, o.mu_max}};
  if (!non_negative(o.gtol)) return E{E::GtolNegative{o.gtol}};
  if (!non_negative(o.qtol)) return E{E::QtolNegative{o.qtol}};
  if (!non_negative(o.ftol)) return E{E::FtolNegative{o.ftol}};
  // The fixed options, which only a caller of the loop itself can change.
  if (o.max_inner_trials == 0) return E{E::MaxInnerTrialsZero{}};
  if (!(o.mu_max > 0.0)) return E{E::MuMaxNotPositive{o.mu_max}};
  if (!non_negative(o.min_relative_decrease)) return E{E::MinRelativeDecreaseNegative{o.min_relative_decrease}};
  if (o.max_consecutive_invalid == 0) return E{E::MaxConsecutiveInvalidZero{}};
  return std::nullopt;
}

namespace {

// The covariance is to be inv(J^T W J) at the solution within 1 % in its
// generalised eigenvalues.
constexpr double kSettledError = 1e-2;

// The cache's reach (`linearisation_reach`) beyond which its linearisation
// does not hold the exact cost's minimum where it has its own: partials off by
// more than a hundredth in every column, and predictions off by the order of
// its square in angle (20" at 1e-2), more as the orbit's displacement nears
// the distance it is seen from. Within the cache's radius (0.001 AU) that
// happens only to targets inside the Earth's sphere of influence, whose reach
// is measured against their distance from the observer; about the Sun the
// radius is under a hundredth of the distance beyond 0.1 AU from it.
constexpr double kMinimumReach = 1e-2;

// A bound on how far partials each off by a relative `reach` in every orbit
// column move the generalised eigenvalues of the covariance inv(information)
// from 1: 2 reach sqrt(sum_k d_k C_kk), with d the columns' own information
// (the diagonal of J^T W J, prior included) and C the covariance. The
// perturbation of J v is at most reach sum |J_k| |v_k|, against |J v|, which
// is sqrt(v^T information v) once other parameters are eliminated at their
// best (station offsets, whose partials no cache linearises); with nothing
// eliminated the sum is trace R^-1, R the normal matrix scaled to a unit
// diagonal. A weakly determined direction, whose information is the small
// difference of large partials, magnifies the error: by up to 3e4 on a
// five-day arc, 6.5 on a year's arc. Infinite when the information cannot be
// inverted.
template <std::size_t N>
double linearisation_error_bound(const std::array<double, N>& column_information,
                                 const std::array<double, N * N>& information, double reach) {
  std::array<double, N> scale{};
  for (std::size_t k = 0; k < N; ++k) {
    if (!(column_information[k] > 0.0)) return std::numeric_limits<double>::infinity();
    scale[k] = std::sqrt(column_information[k]);
  }
  tavik::Matrix<N> r{};
  for (std::size_t j = 0; j < N; ++j)
    for (std::size_t k = 0; k < N; ++k) r[j * N + k] = information[j * N + k] / (scale[j] * scale[k]);
  std::optional<tavik::Matrix<N>> inverse;
  if constexpr (N == 6) inverse = tavik::invert_6x6(r);
  else inverse = tavik::invert_9x9(r);
  if (!inverse) return std::numeric_limits<double>::infinity();
  double trace = 0.0;
  for (std::size_t k = 0; k < N; ++k) trace += (*inverse)[k * N + k];
  return 2.0 * reach * std::sqrt(std::fmax(trace, 0.0));
}

// Whether the problem's predictions at x are linearised about a cache built
// at another correction.
template <std::size_t N>
bool linearised_at(const FitProblem<N>& problem, const std::array<double, N>& x) {
  return problem.use_stm_cache && problem.cache && problem.cache_correction != x;
}

}  // namespace

template <std::size_t N>
bool answer_wants_fresh_evaluation(const FitProblem<N>& problem, const std::array<double, N>& x,
                                   const std::array<double, N>& column_information,
                                   const std::array<double, N * N>& information, SolveAnswer answer) {
  if (!linearised_at<N>(problem, x)) return false;
  const double reach = linearisation_reach<N>(problem, x);
  if (!(reach <= kMinimumReach)) return true;
  return answer == SolveAnswer::final &&
         !(linearisation_error_bound<N>(column_information, information, reach) <= kSettledError);
}

namespace {

// The orbit's fit problem seen through the loop's four operations.
template <std::size_t N>
struct OrbitLmProblem {
  FitProblem<N>& problem;
  SolveAnswer answer;
  StagingContext<N> context;

  OrbitLmProblem(FitProblem<N>& p, SolveAnswer a) : problem(p), answer(a) { context.problem = &p; }

  void use_prior(const std::array<double, N * N>& p) {
    context.has_prior = true;
    context.prior = p;
  }
  std::expected<Evaluation<N>, StagingFailure> stage(const std::array<double, N>& x) {
    return stage_evaluation<N>(context, x);
  }
  std::expected<double, OdError> trial(const std::array<double, N>& x) {
    if (auto computed = compute_residuals_and_partials<N>(problem, x); !computed)
      return std::unexpected(std::move(computed.error()));
    if (!problem.staged) internal_stop("stage_evaluation succeeded");
    return problem.staged->cost;
  }
  void accept(const std::array<double, N>& x) { on_step_accepted<N>(problem, x); }
  void drop() { problem.staged.reset(); }
  // Predictions linearised about a cache built elsewhere are approximate.
  bool exact(const std::array<double, N>& x) const { return !linearised_at<N>(problem, x); }
  // After a rejected trial that was propagated afresh while the accepted
  // evaluation at x came from the cache built elsewhere: the accepted
  // evaluation at x propagated afresh too, the cache rebuilt there. None in
  // any other case, or when that propagation fails (the fit is left as it
  // was).
  std::optional<Evaluation<N>> refresh(const std::array<double, N>& x) {
    const bool trial_fresh = problem.staged && problem.staged->cache.has_value();
    if (!trial_fresh || !linearised_at<N>(problem, x)) return std::nullopt;
    return accept_fresh(x);
  }
  // At convergence on an evaluation linearised about a cache built elsewhere:
  // the same, when the linearisation may have moved the minimum or, for a
  // final answer, the covariance too far (`answer_wants_fresh_evaluation`).
  std::optional<Evaluation<N>> settle(const std::array<double, N>& x, const std::array<double, N * N>& normal) {
    std::array<double, N> diagonal{};
    for (std::size_t k = 0; k < N; ++k) diagonal[k] = normal[k * N + k];
    if (!answer_wants_fresh_evaluation<N>(problem, x, diagonal, normal, answer)) return std::nullopt;
    return accept_fresh(x);
  }

 private:
  std::optional<Evaluation<N>> accept_fresh(const std::array<double, N>& x) {
    problem.staged.reset();
    problem.use_stm_cache = false;
    auto fresh = stage_evaluation<N>(context, x);
    problem.use_stm_cache = true;
    if (!fresh) {
      problem.staged.reset();
      return std::nullopt;
    }
    on_step_accepted<N>(problem, x);
    return std::move(*fresh);
  }
};

}  // namespace

template <std::size_t N>
std::expected<LmFitResult<N>, OdError> levenberg_marquardt_fit(SolveInputs<N> inputs, const EphemerisData& data,
                                                               const OdConfig& config) {
  // The loop has no place for station offsets: a fit with them is the fit
  // with nuisance parameters, and a solve that reached here with blocks
  // would quietly drop them.
  if (!inputs.blocks.empty()) internal_stop("station nuisance blocks are fitted with their own solver");
  if (auto valid = validate_lm_options(config); !valid) return std::unexpected(std::move(valid.error()));
  const StateHead reference = inputs.reference;
  const std::optional<std::array<double, N * N>> prior = std::move(inputs.prior);
  const LmOptions options = lm_options(config);
  const SolveAnswer answer = inputs.answer;
  const RadarInputs* radar = inputs.radar;
  FitProblem<N> problem = new_fit_problem<N>(std::move(inputs), data, config);
  if (radar) problem.radar = clone_radar_inputs(*radar);
  OrbitLmProblem<N> ops(problem, answer);
  auto solved = lm_solve<N>(ops, options, reference.elements, prior);
  if (!solved) return std::unexpected(std::move(solved.error()));

  return lm_fit_result<N>(problem, reference, *solved);
}

template <std::size_t N>
std::expected<LmFitResult<N>, OdError> lm_fit_result(FitProblem<N>& problem, const StateHead& reference,
                                                     const LmSolution<N>& solution) {
  LmFitResult<N> out;
  if (!problem.accepted) return std::unexpected(OdError{OdError::NoValidObservations{}});
  out.optical = std::move(*problem.accepted);
  out.left_out = problem.accepted_left_out;
  if (problem.cache) out.cache = CachedPredictions{std::move(*problem.cache), problem.cache_build_state};
  out.state = reference;
  for (std::size_t k = 0; k < 6; ++k) out.state.elements[k] += solution.x[k];
  out.covariance = solution.covariance;
  out.covariance_copy = solution.covariance;
  // NOTE: the corrections of the solution, not those of the last fresh
  // prediction. Predictions linearised about the cache apply the A part of
  // the step since the cache was built through its wide matrices; reporting
  // only the corrections of that build would drop it, so a nine-parameter fit
  // whose last steps came from the cache would return A1, A2, A3 as they were
  // at its first prediction (zero when started from zero) with the state
  // fitted for the moved ones.
  out.non_grav_corrections = problem.non_grav_corrections;
  if constexpr (N == 9)
    for (std::size_t k = 0; k < 3; ++k)
      out.non_grav_corrections[k] += solution.x[6 + k] - problem.cache_correction[6 + k];
  out.iterations = solution.iterations;
  out.last_update_norm = solution.last_update_norm;
  out.converged = solution.converged;
  out.stop = solution.stop;
  return out;
}

#define VORNALIS_LM_FIT(N)                                                                                             \
  template std::expected<LmFitResult<N>, OdError> levenberg_marquardt_fit<N>(SolveInputs<N>, const EphemerisData&,    \
                                                                             const OdConfig&);                      \
  template std::expected<LmFitResult<N>, OdError> lm_fit_result<N>(FitProblem<N>&, const StateHead&,               \
                                                                   const LmSolution<N>&);                          \
  template bool answer_wants_fresh_evaluation<N>(const FitProblem<N>&, const std::array<double, N>&,             \
                                                 const std::array<double, N>&, const std::array<double, N * N>&,   \
                                                 SolveAnswer);

VORNALIS_LM_FIT(6)
VORNALIS_LM_FIT(9)

#undef VORNALIS_LM_FIT

}  // namespace vornalis
