// The damped least-squares fit of one orbit: the solver's options and their
// checks, the loop itself and the fit of an orbit to its optical astrometry.
//
// The loop is written once over the number of fitted parameters N (6, or 9
// with A1, A2, A3) against a problem with four operations, so that it can be
// driven by problems other than the orbit's:
//   stage(x)  -> std::expected<Evaluation<N>, StagingFailure>: evaluates at x,
//                assembles the normal equations (prior included) and keeps the
//                evaluation staged; a repeat at the same x does no new work;
//   trial(x)  -> std::expected<double, OdError>: stages the evaluation at x
//                without normal equations and gives its cost without prior;
//   accept(x) commits the evaluation staged at x;
//   drop()    forgets the staged evaluation;
//   use_prior(P) hands over the symmetrised prior information matrix;
// and optionally a fifth:
//   refresh(x) -> std::optional<Evaluation<N>>: after a rejected trial,
//                when that trial was evaluated in a different way from the
//                accepted evaluation at x, evaluates x the trial's way and
//                accepts that; none otherwise, or when that fails;
// and a sixth:
//   settle(x, N) -> std::optional<Evaluation<N>>: when the loop has converged
//                on an approximate evaluation at x (N its normal matrix),
//                evaluates x exactly and accepts that, when the approximation
//                may have moved the minimum or its covariance; the loop goes
//                on from it. None otherwise, or when that fails;
// and a seventh:
//   exact(x) -> bool: whether the evaluation accepted at x is exact rather
//                than an approximation; without it every evaluation is exact.
// Its vectors and matrices have fixed size; nothing is allocated in the loop
// except by the problem, or to report a failure.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavik/linalg/generic.hpp"
#include "vornalis/common/od_error.hpp"
#include "vornalis/nuisance/nuisance_block.hpp"
#include "vornalis/nuisance/station_bias_estimate.hpp"
#include "vornalis/od/fit_problem.hpp"
#include "vornalis/od/lm_error.hpp"
#include "vornalis/config/od_config.hpp"

namespace vornalis {

struct LmOptions {
  std::uint64_t max_iterations = 100;
  std::uint64_t max_inner_trials = 30;
  double tau = 1e-3;
  double mu_max = 1e32;
  double min_relative_decrease = 1e-4;
  double gtol = 1e-8;
  double qtol = 1e-5;  // bound on the Gauss-Newton step's hT N h
  double ftol = 1.49e-8;
  std::uint64_t max_consecutive_invalid = 5;
};


// The options of one solve: the configuration's, and fixed values for the
// rest.
LmOptions lm_options(const OdConfig& config);

// The configuration's fit values, each against its accepted range; the first
// refused gives `InvalidSolverConfig` with its message.
std::expected<void, OdError> validate_lm_options(const OdConfig& config);

// The first option the loop cannot run with, in the order the loop checks them.
std::optional<LmOptionsError> check_lm_options(const LmOptions& options);

// The solution of the loop, before the orbit is put back together.
template <std::size_t N>
struct LmSolution {
  std::array<double, N> x{};
  std::array<double, N * N> covariance{};
  std::uint64_t iterations = 0;
  // hT N h of the last accepted step; without one, of the Gauss-Newton step
  // at the point the solve started from.
  double last_update_norm = 0.0;
  bool converged = false;
  OdError::FitStop stop = OdError::FitStop::unnamed;  // what ended it, when not converged
};

// One solve of the orbit fit.
template <std::size_t N>
struct LmFitResult {
  OpticalResiduals<N> optical;  // the last accepted evaluation's
  std::size_t left_out = 0;
  std::optional<CachedPredictions> cache;
  std::optional<std::vector<StationBiasEstimate>> station_biases;  // never set by this solver
  // The fitted station offsets: every nuisance block's parameters, by the
  // layout of the blocks (`build_nuisance_layout`); empty without blocks.
  std::vector<double> station_offsets;
  StateHead state;
  std::array<double, N * N> covariance{};
  // The same matrix: the fit with rejection reads it as an optional covariance.
  std::array<double, N * N> covariance_copy{};
  std::array<double, 3> non_grav_corrections{};
  std::uint64_t iterations = 0;
  double last_update_norm = 0.0;
  bool converged = false;
  OdError::FitStop stop = OdError::FitStop::unnamed;  // what ended it, when not converged
};

namespace lm_detail {

inline constexpr double scale_floor_factor = 1e-12;
inline constexpr double damping_floor = 1e-12;
inline constexpr double smallest_damping_reduction = 1.0 / 3.0;
inline constexpr double position_limit_floor = 1e-5;  // AU
inline constexpr double velocity_limit_floor = 1e-6;  // AU/day
// The progress test: an exact evaluation that follows accepted approximate
// ones and lies below the lowest exact cost met by less than
// `progress_fraction` of that cost, or by less than `progress_share` of the
// decrease the Gauss-Newton step promised there, is a stall; after
// `stalls_before_stop` of them with no progress between, a fit whose linear
// model still promises more than `progress_fraction` of its cost, and more
// than `progress_floor` (a unit of chi-square, the one-sigma step of one
// parameter), is stopped.
inline constexpr double progress_fraction = 1e-3;
inline constexpr double progress_share = 0.05;
inline constexpr std::uint64_t stalls_before_stop = 4;
inline constexpr double progress_floor = 1.0;

// D' : D with its zero entries raised to 1e-12 of its largest.
template <std::size_t N>
std::array<double, N> floored_scale(const std::array<double, N>& d) noexcept {
  double largest = 0.0;
  for (double v : d) largest = std::fmax(largest, v);
  std::array<double, N> out{};
  for (std::size_t k = 0; k < N; ++k) out[k] = d[k] > 0.0 ? d[k] : scale_floor_factor * largest;
  return out;
}

template <std::size_t N>
double quadratic(const std::array<double, N * N>& m, const std::array<double, N>& h) noexcept {
  double q = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    double row = 0.0;
    for (std::size_t j = 0; j < N; ++j) row += m[i * N + j] * h[j];
    q += h[i] * row;
  }
  return q;
}

// 2 gT h - hT N h: the decrease of the cost its linear model predicts.
template <std::size_t N>
double predicted_reduction(const std::array<double, N * N>& normal, const std::array<double, N>& g,
                           const std::array<double, N>& h) noexcept {
  double gh = 0.0;
  for (std::size_t k = 0; k < N; ++k) gh += g[k] * h[k];
  return 2.0 * gh - quadratic<N>(normal, h);
}

// h with (N + mu D'^2) h = g, through the Cholesky factor of the scaled
// system; none when an entry of the scaled matrix or of h is not finite or a
// pivot is not positive.
template <std::size_t N>
std::optional<std::array<double, N>> damped_step(const std::array<double, N * N>& normal,
                                                 const std::array<double, N>& g, const std::array<double, N>& d,
                                                 double mu) noexcept {
  const std::array<double, N> dp = floored_scale<N>(d);
  tavik::Matrix<N> a{};
  for (std::size_t j = 0; j < N; ++j)
    for (std::size_t k = 0; k < N; ++k) {
      a[j * N + k] = normal[j * N + k] / (dp[j] * dp[k]);
      if (!std::isfinite(a[j * N + k])) return std::nullopt;
    }
  for (std::size_t k = 0; k < N; ++k) a[k * N + k] += mu;
  const std::optional<tavik::Matrix<N>> l = tavik::cholesky<N>(a);
  if (!l) return std::nullopt;
  tavik::Vector<N> b{};
  for (std::size_t k = 0; k < N; ++k) b[k] = g[k] / dp[k];
  const tavik::Vector<N> z = tavik::cholesky_solve<N>(*l, b);
  std::array<double, N> h{};
  for (std::size_t k = 0; k < N; ++k) {
    h[k] = z[k] / dp[k];
    if (!std::isfinite(h[k])) return std::nullopt;
  }
  return h;
}

// Shortens the position part of h to half the distance from the origin, and
// the velocity part to half the speed (with floors), so that one step never
// throws the orbit through the Sun; the A part is left alone. True when h was
// shortened.
template <std::size_t N>
bool limit_step(std::array<double, N>& h, const std::array<double, 6>& reference,
                const std::array<double, N>& x) noexcept {
  bool shortened = false;
  for (std::size_t part = 0; part < 2; ++part) {
    const std::size_t o = 3 * part;
    double state2 = 0.0;
    double step2 = 0.0;
    for (std::size_t k = o; k < o + 3; ++k) {
      const double s = reference[k] + x[k];
      state2 += s * s;
      step2 += h[k] * h[k];
    }
    const double floor = part == 0 ? position_limit_floor : velocity_limit_floor;
    const double limit = 0.5 * std::fmax(std::sqrt(state2), floor);
    const double length = std::sqrt(step2);
    if (length > limit) {
      const double f = limit / length;
      for (std::size_t k = o; k < o + 3; ++k) h[k] *= f;
      shortened = true;
    }
  }
  return shortened;
}

template <class Case>
OdError fail(Case&& defect) {
  return od_error_from_lm_error(LmError{std::forward<Case>(defect)});
}

}  // namespace lm_detail

// The loop: from x = 0 to the fitted correction and its covariance, or the
// fit's error. Running out of iterations, trials or damping range is a
// solution with `converged` false.
template <std::size_t N, class Problem>
std::expected<LmSolution<N>, OdError> lm_solve(Problem& problem, const LmOptions& options,
                                               const std::array<double, 6>& reference_elements,
                                               const std::optional<std::array<double, N * N>>& prior) {
  using namespace lm_detail;
  using Vec = std::array<double, N>;
  using Mat = std::array<double, N * N>;
  if (std::optional<LmOptionsError> bad = check_lm_options(options))
    return std::unexpected(fail(LmError::InvalidConfig{std::move(*bad)}));

  bool has_prior = false;
  Mat p{};
  if (prior) {
    // A NaN anywhere in a row is reported before that row's diagonal sign.
    for (std::size_t r = 0; r < N; ++r) {
      for (std::size_t c = 0; c < N; ++c)
        if (!std::isfinite((*prior)[r * N + c]))
          return std::unexpected(fail(LmError::InvalidPrior{PriorError{PriorError::NonFiniteCovarianceInv{r, c}}}));
      if ((*prior)[r * N + r] < 0.0)
        return std::unexpected(
            fail(LmError::InvalidPrior{PriorError{PriorError::NegativeDiagonal{r, (*prior)[r * N + r]}}}));
    }
    p = symmetrize<N>(*prior);
    has_prior = true;
    problem.use_prior(p);
  }
  const auto prior_term = [&](const Vec& x) { return has_prior ? quadratic<N>(p, x) : 0.0; };

  Vec x{};
  double cost = 0.0;
  Mat normal{};
  Vec g{};
  {
    auto first = problem.stage(x);
    if (!first) {
      return std::unexpected(std::visit(
          [](auto& e) -> OdError {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, OdError>) return fail(LmError::InitialEvaluationFailed{std::move(e)});
            else if constexpr (std::is_same_v<E, EvaluationError>) return fail(LmError::InvalidEvaluation{0, std::move(e)});
            else if constexpr (std::is_same_v<E, EmptyResidualVector>) return fail(LmError::EmptyResiduals{0});
            else return fail(LmError::DimensionMismatch{0, e.residuals, e.jacobian_rows});
          },
          first.error()));
    }
    cost = first->cost;
    normal = first->normal;
    g = first->rhs;
  }
  Vec d{};
  double d_max = 0.0;
  for (std::size_t k = 0; k < N; ++k) {
    const double nkk = normal[k * N + k];
    d[k] = nkk > 0.0 ? std::sqrt(nkk) : 0.0;
    d_max = std::fmax(d_max, d[k]);
  }
  if (d_max == 0.0) return std::unexpected(fail(LmError::ZeroDampingDiagonal{0}));
  problem.accept(x);

  double mu = 0.0;
  {
    const Vec dp = floored_scale<N>(d);
    for (std::size_t k = 0; k < N; ++k) {
      const double v = normal[k * N + k] / (dp[k] * dp[k]);
      if (v > mu) mu = v;
    }
    mu *= options.tau;
  }

  // The evaluation at x becomes the current one; the scaling never shrinks.
  const auto adopt = [&](const Evaluation<N>& e) {
    cost = e.cost;
    normal = e.normal;
    g = e.rhs;
    for (std::size_t k = 0; k < N; ++k) {
      const double nkk = normal[k * N + k];
      if (nkk >= 0.0) d[k] = std::fmax(d[k], std::sqrt(nkk));
    }
  };

  // Steps judged on approximate evaluations can lower the approximate cost
  // while the exact one, met when a step leaves the approximation's reach, is
  // no lower: the approximation's error exceeds the decrease still to be had
  // along the way the steps take. Such a fit would run its iterations out,
  // each one a fresh evaluation, and end not converged; it is stopped once
  // its exact cost has not fallen over several exact evaluations.
  // The decrease the Gauss-Newton step at x promises (0 without one).
  const auto promise = [&] {
    const std::optional<Vec> gn = damped_step<N>(normal, g, d, 0.0);
    return gn ? predicted_reduction<N>(normal, g, *gn) : 0.0;
  };
  double lowest_exact = std::numeric_limits<double>::infinity();
  double promised_at_lowest = 0.0;
  bool approximated = false;  // an approximate evaluation accepted since the last exact one
  std::uint64_t stalls = 0;
  const auto weigh_progress = [&] {
    // A problem whose evaluations are all exact never stalls.
    if constexpr (requires { problem.exact(x); }) {
      if (!problem.exact(x)) {
        approximated = true;
        return;
      }
      const double needed = std::fmax(progress_fraction * lowest_exact, progress_share * promised_at_lowest);
      if (!std::isfinite(lowest_exact) || lowest_exact - cost > needed) stalls = 0;
      else if (approximated) ++stalls;
      if (cost < lowest_exact) {
        lowest_exact = cost;
        promised_at_lowest = promise();
      }
      approximated = false;
    }
  };
  weigh_progress();
  // With the stalls counted, whether the Gauss-Newton step at x still
  // promises a decrease that counts.
  const auto stalled = [&] {
    return stalls >= stalls_before_stop && promise() > std::fmax(progress_floor, progress_fraction * cost);
  };

  bool converged = false;
  OdError::FitStop stop = OdError::FitStop::unnamed;
  bool any_accepted = false;
  double last_norm = 0.0;
  bool last_shortened = false;
  double last_predicted = 0.0;
  double last_actual = 0.0;
  double last_cost_before = 0.0;
  std::optional<OdError> last_source;
  std::uint64_t i = 1;
  const auto at_minimum = [&] {
    if (options.gtol > 0.0) {
      const double root_cost = std::sqrt(cost);
      if (std::isfinite(root_cost)) {
        bool small = true;
        for (std::size_t k = 0; k < N; ++k)
          if (std::fabs(g[k]) > options.gtol * std::sqrt(normal[k * N + k]) * root_cost) small = false;
        if (small) return true;
      }
    }
    if (const std::optional<Vec> gn = damped_step<N>(normal, g, d, 0.0)) {
      if (options.qtol > 0.0 && quadratic<N>(normal, *gn) <= options.qtol) return true;
      if (any_accepted && !last_shortened && options.ftol > 0.0 && last_cost_before > 0.0) {
        const double bound = options.ftol * last_cost_before;
        if (std::fabs(last_actual) <= bound && last_predicted <= bound && last_predicted > 0.0 &&
            2.0 * last_predicted >= last_actual && predicted_reduction<N>(normal, g, *gn) <= options.ftol * cost)
          return true;
      }
    }
    return false;
  };
  for (;; ++i) {
    if (at_minimum()) {
      // A minimum of an approximate cost is not that of the exact one: the
      // point is evaluated exactly, and the loop goes on from there while
      // iterations remain.
      if constexpr (requires { problem.settle(x, normal); }) {
        if (i < options.max_iterations) {
          if (std::optional<Evaluation<N>> exact = problem.settle(x, normal)) {
            adopt(*exact);
            weigh_progress();
            continue;
          }
        }
      }
      converged = true;
      break;
    }
    if (stalled()) {
      stop = OdError::FitStop::no_progress;
      break;
    }

    double nu = 2.0;
    std::uint64_t invalid = 0;
    last_source.reset();
    bool accepted = false;
    bool refreshed = false;
    for (std::uint64_t trial = 0; trial < options.max_inner_trials; ++trial) {
      if (std::optional<Vec> h = damped_step<N>(normal, g, d, mu)) {
        const bool shortened = limit_step<N>(*h, reference_elements, x);
        const double predicted = predicted_reduction<N>(normal, g, *h);
        Vec xt{};
        for (std::size_t k = 0; k < N; ++k) xt[k] = x[k] + (*h)[k];
        bool is_invalid = false;
        auto trial_cost = problem.trial(xt);
        if (!trial_cost) {
          last_source = std::move(trial_cost.error());
          is_invalid = true;
        } else if (const double ft = *trial_cost + prior_term(xt); !std::isfinite(ft)) {
          is_invalid = true;
        } else if (predicted > 0.0 && cost - ft > options.min_relative_decrease * predicted) {
          auto staged = problem.stage(xt);
          if (!staged) {
            auto& e = staged.error();
            if (std::holds_alternative<EmptyResidualVector>(e))
              return std::unexpected(fail(LmError::EmptyResiduals{i}));
            if (const auto* m = std::get_if<ResidualJacobianMismatch>(&e))
              return std::unexpected(fail(LmError::DimensionMismatch{i, m->residuals, m->jacobian_rows}));
            if (auto* od = std::get_if<OdError>(&e)) last_source = std::move(*od);
            is_invalid = true;
          } else if (!(staged->cost < cost)) {
            is_invalid = true;
          } else {
            const double rho = (cost - ft) / predicted;
            const double t = 2.0 * rho - 1.0;
            const double factor = std::max(1.0 - t * t * t, smallest_damping_reduction);
            last_source.reset();
            problem.accept(xt);
            last_norm = quadratic<N>(normal, *h);
            last_shortened = shortened;
            any_accepted = true;
            last_predicted = predicted;
            last_actual = cost - staged->cost;
            last_cost_before = cost;
            x = xt;
            adopt(*staged);
            weigh_progress();
            accepted = true;
            if (i < options.max_iterations) mu = std::min(mu * factor, options.mu_max);
            break;
          }
        } else {
          last_source.reset();
          invalid = 0;
          // A rejection is only sound when the trial's cost and the current
          // one come from the same model. The orbit's predictions near an
          // accepted point are linearised about an earlier orbit, while a
          // trial farther away is propagated afresh; the linearisation error
          // can exceed the decrease still to be had, and every step long
          // enough to leave the linearised region would then be refused until
          // the damping runs out short of the minimum. The current point is
          // then evaluated the trial's way and the iteration starts again
          // from it, with the damping it had.
          if constexpr (requires { problem.refresh(x); }) {
            if (std::optional<Evaluation<N>> fresh = problem.refresh(x)) {
              adopt(*fresh);
              weigh_progress();
              refreshed = true;
              break;
            }
          }
        }
        if (is_invalid && ++invalid >= options.max_consecutive_invalid)
          return std::unexpected(fail(LmError::PersistentInvalidTrials{
              i, invalid, std::move(last_source), std::vector<double>(x.begin(), x.end()), cost}));
      }
      problem.drop();
      mu = std::max(mu, damping_floor) * nu;
      if (mu > options.mu_max) break;
      nu *= 2.0;
    }
    if (!accepted && !refreshed) {
      // NOTE: where no step lowers the cost and the Gauss-Newton step itself
      // promises no more than `ftol` of it, and less than a unit of
      // chi-square (the minimum lies within the one-sigma region), the
      // point is a minimum to the resolution the fit asks of its cost: a
      // fit that keeps an outlier of many arcseconds has a chi-square of
      // thousands, whose evaluation moves by more than the 1e-5 that the
      // step test asks of the step (the trial costs then repeat the current
      // one to ten digits), and its rejection never began. A fit stuck far
      // from its minimum (a chi-square of 1e13 against rows of three
      // oppositions) still promises more than that unit.
      if (options.ftol > 0.0 && promise() <= std::fmin(options.ftol * cost, progress_floor)) {
        converged = true;
        break;
      }
      stop = OdError::FitStop::no_decrease;
      break;
    }
    if (i >= options.max_iterations) {
      stop = OdError::FitStop::iteration_limit;
      break;
    }
  }

  LmSolution<N> out;
  const Vec dp = floored_scale<N>(d);
  Mat s{};
  for (std::size_t j = 0; j < N; ++j)
    for (std::size_t k = 0; k < N; ++k) s[j * N + k] = normal[j * N + k] / (dp[j] * dp[k]);
  std::optional<Mat> inv;
  if constexpr (N == 6) inv = tavik::invert_6x6(s);
  else if constexpr (N == 9) inv = tavik::invert_9x9(s);
  else inv = tavik::invert<N>(s);
  if (!inv) return std::unexpected(OdError{OdError::SingularNormalMatrix{}});
  Mat c{};
  for (std::size_t j = 0; j < N; ++j)
    for (std::size_t k = 0; k < N; ++k) c[j * N + k] = (*inv)[j * N + k] / (dp[j] * dp[k]);
  out.covariance = symmetrize<N>(c);
  for (double v : out.covariance)
    if (!std::isfinite(v)) return std::unexpected(OdError{OdError::SingularNormalMatrix{}});
  out.x = x;
  out.iterations = i;
  out.converged = converged;
  out.stop = stop;
  // A solve that takes no step (one that starts at its minimum, as a
  // rejection pass that changed nothing the orbit depends on, or one whose
  // every trial failed) answers with the norm of the Gauss-Newton step it
  // judged at its start, which says how settled the answer is (0 only when
  // nothing is left to fit) or how far the step it could not take would
  // have gone.
  if (any_accepted) {
    out.last_update_norm = last_norm;
  } else {
    const std::optional<Vec> gn = damped_step<N>(normal, g, d, 0.0);
    out.last_update_norm = gn ? quadratic<N>(normal, *gn) : 0.0;
  }
  return out;
}

// Whether the answer at x, a minimum met on the evaluation the problem
// accepted there, must be evaluated afresh before it is taken: true when that
// evaluation was linearised about a cache built at another correction and
// either the cache's reach at x is too long for the linearisation to hold the
// exact cost's minimum (whatever the answer is for), or, for a final answer,
// the linearisation may have moved the covariance's generalised eigenvalues
// by more than 1 % (the reach magnified by the weakest directions of the
// information). An answer that only seeds another solve does not need the
// covariance: that solve begins with a fresh evaluation. `column_information`
// is the diagonal of J^T W J of the fitted parameters, prior included;
// `information` is that matrix, or what is left of it once other parameters
// (station offsets) are eliminated.
template <std::size_t N>
bool answer_wants_fresh_evaluation(const FitProblem<N>& problem, const std::array<double, N>& x,
                                   const std::array<double, N>& column_information,
                                   const std::array<double, N * N>& information, SolveAnswer answer);

// The result of a solve from its problem (which gives up its last accepted
// evaluation and its cache) and the solution; `NoValidObservations` when the
// problem holds no accepted evaluation.
template <std::size_t N>
std::expected<LmFitResult<N>, OdError> lm_fit_result(FitProblem<N>& problem, const StateHead& reference,
                                                     const LmSolution<N>& solution);

// The fit of an orbit to its optical astrometry (and the radar inputs) from
// the reference state; the handed-in cache leaves in the result with the
// state it was built at. The inputs hold no station nuisance blocks: a fit
// with them is `fit_step_with_nuisance`'s.
template <std::size_t N>
std::expected<LmFitResult<N>, OdError> levenberg_marquardt_fit(SolveInputs<N> inputs, const EphemerisData& data,
                                                               const OdConfig& config);

}  // namespace vornalis
