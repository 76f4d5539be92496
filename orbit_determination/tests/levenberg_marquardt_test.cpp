#include "vornalis/od/levenberg_marquardt.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vornalis {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t N = 6;
using Vec = std::array<double, N>;
using Mat = std::array<double, N * N>;

// A linear least-squares problem f = A x - b seen through the loop's four
// operations, whose trial evaluations can be scripted and whose calls are
// counted.
struct FakeProblem {
  struct Scripted {
    std::optional<OdError> error;  // the trial fails with it
    double cost = kNaN;            // else the trial's cost (NaN: not finite)
  };
  std::vector<Vec> a;
  std::vector<double> b;
  std::optional<Mat> normal_override;
  std::vector<Scripted> script;  // trial calls in order; past it the cost is computed
  std::optional<StagingFailure> first_stage_failure;

  bool has_prior = false;
  Mat prior{};
  std::optional<Vec> staged;
  double staged_cost = 0.0;
  std::size_t trials = 0;
  std::size_t stages = 0;
  std::size_t drops = 0;
  std::vector<Vec> accepted;

  double cost_at(const Vec& x) const {
    double c = 0.0;
    for (std::size_t r = 0; r < a.size(); ++r) {
      double f = -b[r];
      for (std::size_t k = 0; k < N; ++k) f += a[r][k] * x[k];
      c += f * f;
    }
    return c;
  }
  void use_prior(const Mat& p) {
    has_prior = true;
    prior = p;
  }
  std::expected<double, OdError> trial(const Vec& x) {
    const std::size_t k = trials++;
    staged.reset();
    if (k < script.size()) {
      if (script[k].error) return std::unexpected(*script[k].error);
      staged = x;
      staged_cost = script[k].cost;
      return staged_cost;
    }
    staged = x;
    staged_cost = cost_at(x);
    return staged_cost;
  }
  std::expected<Evaluation<N>, StagingFailure> stage(const Vec& x) {
    if (stages++ == 0 && first_stage_failure) return std::unexpected(*first_stage_failure);
    if (!(staged && *staged == x)) {
      staged = x;
      staged_cost = cost_at(x);
    }
    Evaluation<N> e;
    e.cost = staged_cost;
    for (std::size_t r = 0; r < a.size(); ++r) {
      double f = -b[r];
      for (std::size_t k = 0; k < N; ++k) f += a[r][k] * x[k];
      for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = 0; j < N; ++j) e.normal[i * N + j] += a[r][i] * a[r][j];
        e.rhs[i] -= a[r][i] * f;
      }
    }
    if (normal_override) e.normal = *normal_override;
    if (has_prior) {
      for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j) {
          e.normal[i * N + j] += prior[i * N + j];
          e.rhs[i] -= prior[i * N + j] * x[j];
          e.cost += x[i] * prior[i * N + j] * x[j];
        }
    }
    return e;
  }
  void accept(const Vec& x) {
    EXPECT_TRUE(staged && *staged == x);
    accepted.push_back(x);
    staged.reset();
  }
  void drop() {
    ++drops;
    staged.reset();
  }
};

// Columns of very different scales (1e3 to 1e-3) over six dense rows, and two
// rows that no parameter reaches: their residuals are orthogonal to every
// column, so x_true is the least-squares solution exactly and the minimum
// cost is 3^2 + 4^2.
FakeProblem linear_problem(const Vec& x_true, double far_residual = 1.0) {
  FakeProblem p;
  const Vec scale{1e3, 1.0, 1e-3, 10.0, 0.1, 1.0};
  for (std::size_t r = 0; r < N; ++r) {
    Vec row{};
    for (std::size_t k = 0; k < N; ++k)
      row[k] = scale[k] * (r == k ? 4.0 : 1.0 / (1.0 + static_cast<double>(r) + 2.0 * static_cast<double>(k)));
    p.a.push_back(row);
    double br = 0.0;
    for (std::size_t k = 0; k < N; ++k) br += row[k] * x_true[k];
    p.b.push_back(br);
  }
  p.a.push_back(Vec{});
  p.b.push_back(3.0 * far_residual);
  p.a.push_back(Vec{});
  p.b.push_back(4.0 * far_residual);
  return p;
}

Mat normal_of(const FakeProblem& p) {
  Mat m{};
  for (const Vec& row : p.a)
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t j = 0; j < N; ++j) m[i * N + j] += row[i] * row[j];
  return m;
}

// The largest |(C M - I)_ij|.
double inverse_defect(const Mat& c, const Mat& m) {
  double worst = 0.0;
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = 0; j < N; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < N; ++k) s += c[i * N + k] * m[k * N + j];
      worst = std::fmax(worst, std::fabs(s - (i == j ? 1.0 : 0.0)));
    }
  return worst;
}

// A heliocentric main-belt state for the step limits.
constexpr std::array<double, 6> kReference{2.1, -1.3, 0.4, 0.006, 0.009, -0.001};
const Vec kTruth{1e-3, -2e-4, 3e-2, 5e-5, -7e-4, 1e-5};

OdError out_of_coverage(double epoch) { return OdError{OdError::PropagationOutOfCoverage{epoch, "past the kernel"}}; }

TEST(LevenbergMarquardt, ConfigurationChecksInOrderWithTheirTexts) {
  const struct {
    const char* name;
    void (*set)(OdConfig&);
    std::string message;  // empty: accepted
  } rows[] = {
      {"defaults", [](OdConfig&) {}, ""},
      {"tau 0", [](OdConfig& c) { c.tau = 0.0; }, "invalid solver configuration: tau must be finite and > 0 (got 0)"},
      {"tau NaN before gtol", [](OdConfig& c) { c.tau = kNaN, c.gtol = -1.0; },
       "invalid solver configuration: tau must be finite and > 0 (got NaN)"},
      {"gtol -1", [](OdConfig& c) { c.gtol = -1.0; }, "invalid solver configuration: gtol must be finite and >= 0 (got -1)"},
      {"ftol inf before convergence_tol", [](OdConfig& c) { c.ftol = kInf, c.convergence_tol = -1.0; },
       "invalid solver configuration: ftol must be finite and >= 0 (got inf)"},
      {"convergence_tol -0.5", [](OdConfig& c) { c.convergence_tol = -0.5; },
       "invalid solver configuration: convergence_tol must be finite and >= 0 (got -0.5)"},
      {"gate NaN", [](OdConfig& c) { c.outward_chi2_entrance_gate = kNaN; },
       "invalid solver configuration: outward_chi2_entrance_gate must be >= 0 or INFINITY (got NaN)"},
      {"gate +inf", [](OdConfig& c) { c.outward_chi2_entrance_gate = kInf; }, ""},
      {"growth 0.5", [](OdConfig& c) { c.outward_post_fit_chi2_growth = 0.5; },
       "invalid solver configuration: outward_post_fit_chi2_growth must be finite and >= 1 (got 0.5)"},
      {"negative zeros", [](OdConfig& c) { c.gtol = -0.0, c.ftol = -0.0, c.convergence_tol = -0.0, c.outward_chi2_entrance_gate = -0.0; }, ""},
      {"tau above mu_max passes here", [](OdConfig& c) { c.tau = 2e32; }, ""},
  };
  for (const auto& row : rows) {
    OdConfig config;
    row.set(config);
    const auto valid = validate_lm_options(config);
    EXPECT_EQ(valid ? std::string() : valid.error().message(), row.message) << row.name;
  }
}

TEST(LevenbergMarquardt, RefusalsOfTheLoopAndThePrior) {
  const struct {
    const char* name;
    void (*set)(LmOptions&);
    std::optional<std::pair<std::size_t, double>> prior_entry;  // (index, value) into an identity prior
    std::optional<std::pair<std::size_t, double>> second_entry;
    std::string message;
  } rows[] = {
      {"no iterations", [](LmOptions& o) { o.max_iterations = 0; }, {}, {},
       "invalid solver configuration: MaxIterationsZero"},
      {"tau above mu_max", [](LmOptions& o) { o.tau = 2e32; }, {}, {},
       "invalid solver configuration: TauExceedsMuMax { tau: 2e32, mu_max: 1e32 }"},
      {"options before the prior", [](LmOptions& o) { o.qtol = -1.0; }, std::pair{std::size_t{14}, -1.0}, {},
       "invalid solver configuration: QtolNegative { value: -1.0 }"},
      {"negative diagonal", [](LmOptions&) {}, std::pair{std::size_t{14}, -1.0}, {},
       "prior construction failed: NegativeDiagonal { index: 2, value: -1.0 }"},
      // Row 0's NaN wins over its own negative diagonal.
      {"NaN beside a negative diagonal", [](LmOptions&) {}, std::pair{std::size_t{0}, -1.0},
       std::pair{std::size_t{1}, kNaN}, "prior construction failed: NonFiniteCovarianceInv { row: 0, col: 1 }"},
  };
  for (const auto& row : rows) {
    FakeProblem p = linear_problem(kTruth);
    LmOptions options;
    row.set(options);
    std::optional<Mat> prior;
    if (row.prior_entry) {
      Mat m{};
      for (std::size_t k = 0; k < N; ++k) m[k * N + k] = 1.0;
      m[row.prior_entry->first] = row.prior_entry->second;
      if (row.second_entry) m[row.second_entry->first] = row.second_entry->second;
      prior = m;
    }
    const auto fit = lm_solve<N>(p, options, kReference, prior);
    ASSERT_FALSE(fit) << row.name;
    EXPECT_EQ(fit.error().message(), row.message) << row.name;
    EXPECT_EQ(p.stages, 0U) << row.name;
  }
}

TEST(LevenbergMarquardt, FailuresOfTheInitialEvaluation) {
  const struct {
    StagingFailure failure;
    std::string message;
  } rows[] = {
      {OdError{OdError::SingularNormalMatrix{}}, "normal matrix is singular"},
      {EvaluationError{EvaluationError::Residual{12}},
       OdError{OdError::NonFiniteEvaluation{"iteration 0: Residual { index: 12 }"}}.message()},
      {EmptyResidualVector{}, OdError{OdError::NoValidObservations{}}.message()},
      {ResidualJacobianMismatch{4, 3}, OdError{OdError::SolverContractViolation{
                                           "DimensionMismatch { iteration: 0, residuals: 4, jacobian: 3 }"}}
                                           .message()},
  };
  for (const auto& row : rows) {
    FakeProblem p = linear_problem(kTruth);
    p.first_stage_failure = row.failure;
    const auto fit = lm_solve<N>(p, LmOptions{}, kReference, std::nullopt);
    ASSERT_FALSE(fit);
    EXPECT_EQ(fit.error().message(), row.message);
  }
  // A zero normal matrix leaves no scale to damp by.
  FakeProblem p = linear_problem(kTruth);
  p.normal_override = Mat{};
  const auto fit = lm_solve<N>(p, LmOptions{}, kReference, std::nullopt);
  ASSERT_FALSE(fit);
  EXPECT_EQ(fit.error(), OdError{OdError::NoValidObservations{}});
}

TEST(LevenbergMarquardt, InvalidTrialsCountUntilARejectionOrAFailedFactorisation) {
  using S = FakeProblem::Scripted;
  const S bad1{out_of_coverage(1.0)}, bad2{out_of_coverage(2.0)}, bad3{out_of_coverage(3.0)},
      bad4{out_of_coverage(4.0)}, bad5{out_of_coverage(5.0)}, nan_cost{};
  const S rejected{std::nullopt, 1e300};
  {
    // Five errors in a row: the fifth is the fit's error.
    FakeProblem p = linear_problem(kTruth);
    p.script = {bad1, bad2, bad3, bad4, bad5};
    const auto fit = lm_solve<N>(p, LmOptions{}, kReference, std::nullopt);
    ASSERT_FALSE(fit);
    EXPECT_EQ(fit.error(), *bad5.error);
    EXPECT_EQ(p.trials, 5U);
  }
  {
    // A NaN cost is invalid but keeps the last error as the source.
    FakeProblem p = linear_problem(kTruth);
    p.script = {bad1, nan_cost, nan_cost, bad4, nan_cost};
    const auto fit = lm_solve<N>(p, LmOptions{}, kReference, std::nullopt);
    ASSERT_FALSE(fit);
    EXPECT_EQ(fit.error(), *bad4.error);
  }
  {
    FakeProblem p = linear_problem(kTruth);
    p.script = {nan_cost, nan_cost, nan_cost, nan_cost, nan_cost};
    const auto fit = lm_solve<N>(p, LmOptions{}, kReference, std::nullopt);
    ASSERT_FALSE(fit);
    EXPECT_EQ(fit.error(), OdError{OdError::NonFiniteTrialCosts{5}});
  }
  {
    // 4 invalid, 1 rejected, 4 invalid: the rejection restarts the count and
    // the fit goes on to converge.
    FakeProblem p = linear_problem(kTruth);
    p.script = {bad1, bad2, bad3, bad4, rejected, bad1, bad2, bad3, bad4};
    LmOptions options;
    options.mu_max = 1e300;
    const auto fit = lm_solve<N>(p, options, kReference, std::nullopt);
    ASSERT_TRUE(fit) << fit.error().message();
    EXPECT_TRUE(fit->converged);
    EXPECT_GT(p.trials, 9U);
  }
  {
    // An indefinite normal matrix: the damped factorisation fails for the
    // first four damping values (mu 1e-3 .. 6.4e-2 < 0.5) with no trial
    // evaluated; had those failures counted, the fit would end at the first
    // error instead of the fifth.
    FakeProblem p = linear_problem(kTruth);
    Mat m{};
    for (std::size_t k = 0; k < N; ++k) m[k * N + k] = 1.0;
    m[1] = m[N] = 1.5;
    p.normal_override = m;
    p.script = {bad1, bad2, bad3, bad4, bad5};
    const auto fit = lm_solve<N>(p, LmOptions{}, kReference, std::nullopt);
    ASSERT_FALSE(fit);
    EXPECT_EQ(fit.error(), *bad5.error);
    EXPECT_EQ(p.trials, 5U);
    EXPECT_EQ(p.drops, 4U + 4U);  // four failed factorisations, four invalid trials before the fifth
  }
}

TEST(LevenbergMarquardt, EndingsWithoutAnAcceptedStep) {
  using S = FakeProblem::Scripted;
  const S rejected{std::nullopt, 1e300};
  const struct {
    const char* name;
    double mu_max;
    std::size_t trials;
  } rows[] = {
      // mu after trial k is 1e-3 2^(k(k+1)/2): above 1e32 after the 15th.
      {"damping range", 1e32, 15},
      {"trials of one iteration", 1e300, 30},
  };
  for (const auto& row : rows) {
    FakeProblem p = linear_problem(kTruth);
    p.script.assign(40, rejected);
    LmOptions options;
    options.mu_max = row.mu_max;
    const auto fit = lm_solve<N>(p, options, kReference, std::nullopt);
    ASSERT_TRUE(fit) << row.name;
    EXPECT_EQ(p.trials, row.trials) << row.name;
    EXPECT_FALSE(fit->converged) << row.name;
    EXPECT_EQ(fit->stop, OdError::FitStop::no_decrease) << row.name;
    EXPECT_EQ(fit->iterations, 1U) << row.name;
    // The norm of the Gauss-Newton step it could not take, |A x|^2 of this
    // linear problem.
    double step = 0.0;
    for (std::size_t r = 0; r < N; ++r) step += p.b[r] * p.b[r];
    EXPECT_NEAR(fit->last_update_norm, step, 1e-6 * step) << row.name;
    EXPECT_EQ(fit->x, Vec{}) << row.name;
    EXPECT_EQ(p.accepted.size(), 1U) << row.name;  // the initial evaluation only
    EXPECT_LT(inverse_defect(fit->covariance, normal_of(p)), 1e-9) << row.name;
  }
}

// No trial lowers the cost. A Gauss-Newton step that promises 2e-3 (above the
// step test's 1e-5) is a decrease still to be had at a cost of 25, and the
// fit stops short; at a cost of 2.5e5 (an outlier of many arcseconds among
// the rows) it lies below `ftol` of the cost, which the cost's evaluation no
// longer resolves, and the point is the minimum. A step that promises 20 is
// one the fit stopped short of even at a cost of 2.5e11: the minimum lies
// beyond the one-sigma region.
TEST(LevenbergMarquardt, NoStepLowersACostItsStepCannotResolve) {
  using S = FakeProblem::Scripted;
  const struct {
    double offset, far;
    bool converged;
  } rows[] = {{1e-2, 1.0, false}, {1e-2, 100.0, true}, {1.0, 1e5, false}};
  for (const auto& row : rows) {
    FakeProblem p = linear_problem(Vec{0.0, 0.0, 0.0, 0.0, 0.0, row.offset}, row.far);
    p.script.assign(40, S{std::nullopt, 1e300});
    const auto fit = lm_solve<N>(p, LmOptions{}, kReference, std::nullopt);
    ASSERT_TRUE(fit) << row.far;
    double promise = 0.0;
    for (std::size_t r = 0; r < N; ++r) promise += p.b[r] * p.b[r];
    ASSERT_GT(promise, LmOptions{}.qtol);
    const double cost = 25.0 * row.far * row.far;
    ASSERT_EQ(promise <= LmOptions{}.ftol * cost && promise <= 1.0, row.converged) << promise;
    EXPECT_EQ(fit->converged, row.converged) << row.far;
    EXPECT_EQ(fit->stop, row.converged ? OdError::FitStop::unnamed : OdError::FitStop::no_decrease) << row.far;
    EXPECT_EQ(fit->x, Vec{}) << row.far;
  }
}

TEST(LevenbergMarquardt, AnAnswerWithoutAStepCarriesTheNormOfTheStepItJudged) {
  // The minimum a few 1e-7 away: the gradient test ends the fit before any
  // trial, and the norm is that of the Gauss-Newton step to the minimum,
  // |A x|^2 of this linear problem, not zero.
  const Vec near{1e-9, 0.0, 0.0, -2e-7, 0.0, 0.0};
  FakeProblem p = linear_problem(near);
  const auto fit = lm_solve<N>(p, LmOptions{}, kReference, std::nullopt);
  ASSERT_TRUE(fit);
  EXPECT_TRUE(fit->converged);
  EXPECT_EQ(p.trials, 0U);
  EXPECT_EQ(fit->x, Vec{});
  double expected = 0.0;
  for (std::size_t r = 0; r < N; ++r) expected += p.b[r] * p.b[r];
  EXPECT_GT(expected, 0.0);
  EXPECT_NEAR(fit->last_update_norm, expected, 1e-6 * expected);
}

TEST(LevenbergMarquardt, ZeroResidualsConvergeAtOnceAndASingularSystemFails) {
  FakeProblem p = linear_problem(Vec{}, 0.0);
  const auto fit = lm_solve<N>(p, LmOptions{}, kReference, std::nullopt);
  ASSERT_TRUE(fit);
  EXPECT_TRUE(fit->converged);
  EXPECT_EQ(fit->iterations, 1U);
  EXPECT_EQ(fit->last_update_norm, 0.0);
  EXPECT_EQ(fit->x, Vec{});
  EXPECT_EQ(p.trials, 0U);
  // Columns of 1e3 to 1e-3: the inverse holds to the condition number times
  // the rounding of the scaled system.
  EXPECT_LT(inverse_defect(fit->covariance, normal_of(p)), 1e-9);

  // Two equal columns: converged at once, but no covariance.
  FakeProblem q = linear_problem(Vec{}, 0.0);
  for (Vec& row : q.a) row[5] = row[4];
  const auto singular = lm_solve<N>(q, LmOptions{}, kReference, std::nullopt);
  ASSERT_FALSE(singular);
  EXPECT_EQ(singular.error(), OdError{OdError::SingularNormalMatrix{}});
}

// (x - t)^T N (x - t): for a linear problem, the cost above its minimum.
double excess(const FakeProblem& p, const Vec& x, const Vec& truth) {
  Vec d{};
  for (std::size_t k = 0; k < N; ++k) d[k] = x[k] - truth[k];
  return lm_detail::quadratic<N>(normal_of(p), d);
}

TEST(LevenbergMarquardt, LinearProblemSolvedWithEachConvergenceTest) {
  // Each test bounds the distance to the minimum it stops at: the step test
  // by qtol (the Gauss-Newton step of a linear problem ends at the minimum),
  // the cost test by ftol F (the reduction that step predicts), the gradient
  // test by n gtol^2 F times the largest eigenvalue of the scaled inverse.
  const struct {
    const char* name;
    double gtol, qtol, ftol;
    bool converged;
    std::uint64_t max_iterations;
    double bound;  // on (x - t)^T N (x - t); NaN: the gradient test's
  } rows[] = {
      {"defaults", 1e-8, 1e-5, 1.49e-8, true, 3, 1e-5},
      {"gradient test alone", 1e-8, 0.0, 0.0, true, 5, kNaN},
      {"step test alone", 0.0, 1e-5, 0.0, true, 3, 1e-5},
      {"cost test alone", 0.0, 0.0, 1.49e-8, true, 5, 1.49e-8 * 25.0},
      // With every test off the loop runs out of damping range, at the
      // minimum to the rounding of the cost (25 ulp-sized steps).
      {"no test", 0.0, 0.0, 0.0, false, 100, 25.0 * std::numeric_limits<double>::epsilon()},
  };
  for (const auto& row : rows) {
    FakeProblem p = linear_problem(kTruth);
    LmOptions options;
    options.gtol = row.gtol;
    options.qtol = row.qtol;
    options.ftol = row.ftol;
    const auto fit = lm_solve<N>(p, options, kReference, std::nullopt);
    ASSERT_TRUE(fit) << row.name;
    EXPECT_EQ(fit->converged, row.converged) << row.name;
    EXPECT_LE(fit->iterations, row.max_iterations) << row.name;
    double bound = row.bound;
    if (std::isnan(bound)) {
      const Mat m = normal_of(p);
      double frobenius = 0.0;  // of the scaled inverse, above its largest eigenvalue
      for (std::size_t j = 0; j < N; ++j)
        for (std::size_t k = 0; k < N; ++k) {
          const double s = fit->covariance[j * N + k] * std::sqrt(m[j * N + j] * m[k * N + k]);
          frobenius += s * s;
        }
      bound = N * row.gtol * row.gtol * p.cost_at(fit->x) * std::sqrt(frobenius);
    }
    EXPECT_LE(excess(p, fit->x, kTruth), bound) << row.name;
    EXPECT_LT(inverse_defect(fit->covariance, normal_of(p)), 1e-9) << row.name;
  }
}

TEST(LevenbergMarquardt, StepLimitsShortenPositionAndVelocityButNotTheRest) {
  // One accepted step of a problem whose minimum is far away: with
  // max_iterations 1 the fit stops after it, and its position part is half
  // the distance from the origin, its velocity part half the speed.
  const Vec far{10.0, -5.0, 2.0, 0.3, 0.1, -0.2};
  FakeProblem p = linear_problem(far);
  LmOptions options;
  options.max_iterations = 1;
  const auto fit = lm_solve<N>(p, options, kReference, std::nullopt);
  ASSERT_TRUE(fit);
  EXPECT_FALSE(fit->converged);
  EXPECT_EQ(fit->stop, OdError::FitStop::iteration_limit);
  EXPECT_EQ(fit->iterations, 1U);
  const double r = std::hypot(kReference[0], kReference[1], kReference[2]);
  const double v = std::hypot(kReference[3], kReference[4], kReference[5]);
  EXPECT_NEAR(std::hypot(fit->x[0], fit->x[1], fit->x[2]), 0.5 * r, 1e-15 * r);
  EXPECT_NEAR(std::hypot(fit->x[3], fit->x[4], fit->x[5]), 0.5 * v, 1e-15 * v);
}

TEST(LevenbergMarquardt, DampedStepSolvesTheScaledSystem) {
  // Against Gauss-Jordan elimination of N + mu diag(D'^2) (no Cholesky), D'
  // being D with zeros raised to 1e-12 max D. A well-scaled system, one with
  // columns 1e6 apart, and one with a zero scale whose floor the damping
  // reaches.
  Mat spd{};
  for (std::size_t j = 0; j < N; ++j)
    for (std::size_t k = 0; k < N; ++k) spd[j * N + k] = (j == k ? 6.0 : 0.0) + 1.0 / (1.0 + static_cast<double>(j + k));
  Mat wide = spd;
  const Vec s{1e3, 1.0, 1e-3, 10.0, 0.1, 1.0};
  for (std::size_t j = 0; j < N; ++j)
    for (std::size_t k = 0; k < N; ++k) wide[j * N + k] *= s[j] * s[k];
  const Vec g{0.3, -1.0, 2.0, 0.01, -0.5, 7.0};
  const struct {
    const char* name;
    Mat normal;
    Vec d;
    double mu;
  } rows[] = {
      {"plain", spd, {2.0, 2.0, 2.5, 2.5, 3.0, 3.0}, 1e-3},
      {"wide", wide, {2.6e3, 2.6, 2.6e-3, 26.0, 0.26, 2.6}, 0.7},
      {"zero scale", spd, {2.0, 0.0, 2.5, 2.5, 3.0, 3.0}, 5.0},
  };
  for (const auto& row : rows) {
    const auto h = lm_detail::damped_step<N>(row.normal, g, row.d, row.mu);
    ASSERT_TRUE(h) << row.name;
    double largest = 0.0;
    for (double v : row.d) largest = std::fmax(largest, v);
    Mat damped = row.normal;
    for (std::size_t k = 0; k < N; ++k) {
      const double dp = row.d[k] > 0.0 ? row.d[k] : 1e-12 * largest;
      damped[k * N + k] += row.mu * dp * dp;
    }
    const auto reference = tavik::solve<N>(damped, g);
    ASSERT_TRUE(reference) << row.name;
    for (std::size_t k = 0; k < N; ++k)
      EXPECT_NEAR((*h)[k], (*reference)[k], 1e-12 * std::fabs((*reference)[k])) << row.name << " k=" << k;
  }
  // Not positive definite, and not finite: no step.
  Mat indefinite = spd;
  indefinite[1] = indefinite[N] = 10.0;
  EXPECT_FALSE((lm_detail::damped_step<N>(indefinite, g, Vec{2, 2, 2, 2, 2, 2}, 1e-3)));
  Mat nan = spd;
  nan[7] = kNaN;
  EXPECT_FALSE((lm_detail::damped_step<N>(nan, g, Vec{2, 2, 2, 2, 2, 2}, 1e-3)));
}

}  // namespace
}  // namespace vornalis
