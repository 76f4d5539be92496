// The least-squares loop step by step: the damping after accepted and
// rejected trials read back from the steps themselves, the cost test skipped
// after a shortened step, a nine-parameter run, and approximate evaluations
// refreshed, settled and, where they mislead, stopped.
#include "vornalis/od/levenberg_marquardt.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

namespace vornalis {
namespace {

// A linear problem f = A x - b whose first trial costs can be scripted as
// F - rho P_r, P_r being the reduction the step's linear model predicts (a
// negative rho is a rejected trial). It records where every trial started and
// ended.
template <std::size_t N>
struct StepProblem {
  using Vec = std::array<double, N>;
  using Mat = std::array<double, N * N>;
  std::vector<Vec> a;
  std::vector<double> b;
  std::vector<double> rhos;

  Vec at{};            // the last accepted correction
  double at_cost = 0;  // and its cost
  std::optional<Vec> staged;
  double staged_cost = 0.0;
  std::vector<std::pair<Vec, Vec>> trials;  // (from, to)
  std::vector<Vec> accepted;
  std::size_t stages = 0;
  std::size_t fresh_stages = 0;  // stagings that found no trial staged at their point

  Mat normal() const {
    Mat m{};
    for (const Vec& row : a)
      for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j) m[i * N + j] += row[i] * row[j];
    return m;
  }
  Vec rhs(const Vec& x) const {
    Vec g{};
    for (std::size_t r = 0; r < a.size(); ++r) {
      double f = -b[r];
      for (std::size_t k = 0; k < N; ++k) f += a[r][k] * x[k];
      for (std::size_t k = 0; k < N; ++k) g[k] -= a[r][k] * f;
    }
    return g;
  }
  double cost_at(const Vec& x) const {
    double c = 0.0;
    for (std::size_t r = 0; r < a.size(); ++r) {
      double f = -b[r];
      for (std::size_t k = 0; k < N; ++k) f += a[r][k] * x[k];
      c += f * f;
    }
    return c;
  }
  void use_prior(const Mat&) {}
  std::expected<double, OdError> trial(const Vec& x) {
    const std::size_t k = trials.size();
    trials.emplace_back(at, x);
    staged = x;
    staged_cost = cost_at(x);
    if (k < rhos.size()) {
      Vec h{};
      for (std::size_t i = 0; i < N; ++i) h[i] = x[i] - at[i];
      staged_cost = at_cost - rhos[k] * lm_detail::predicted_reduction<N>(normal(), rhs(at), h);
    }
    return staged_cost;
  }
  std::expected<Evaluation<N>, StagingFailure> stage(const Vec& x) {
    ++stages;
    if (!(staged && *staged == x)) {
      ++fresh_stages;
      staged = x;
      staged_cost = cost_at(x);
    }
    Evaluation<N> e;
    e.cost = staged_cost;
    e.normal = normal();
    e.rhs = rhs(x);
    e.residuals.assign(a.size(), 0.0);
    return e;
  }
  void accept(const Vec& x) {
    EXPECT_TRUE(staged && *staged == x);
    at = x;
    at_cost = staged_cost;
    accepted.push_back(x);
    staged.reset();
  }
  void drop() { staged.reset(); }

  // The damping of trial k, from (N + mu D^2) h = g: the least-squares mu of
  // (g - N h)_j = mu D_j^2 h_j, D_j = sqrt(N_jj) (constant here).
  double damping_of(std::size_t k) const {
    const Mat m = normal();
    const auto& [from, to] = trials.at(k);
    const Vec g = rhs(from);
    double num = 0.0, den = 0.0;
    for (std::size_t j = 0; j < N; ++j) {
      double nh = 0.0;
      for (std::size_t i = 0; i < N; ++i) nh += m[j * N + i] * (to[i] - from[i]);
      const double d2h = m[j * N + j] * (to[j] - from[j]);
      num += (g[j] - nh) * d2h;
      den += d2h * d2h;
    }
    return num / den;
  }
};

// Rows of unit scale with a dense coupling, and two rows no parameter reaches
// (residual `far` times 3 and 4).
template <std::size_t N>
StepProblem<N> linear(const std::array<double, N>& truth, double far = 1.0) {
  StepProblem<N> p;
  for (std::size_t r = 0; r < N; ++r) {
    std::array<double, N> row{};
    for (std::size_t k = 0; k < N; ++k) row[k] = r == k ? 4.0 : 1.0 / (1.0 + static_cast<double>(r + 2 * k));
    double br = 0.0;
    for (std::size_t k = 0; k < N; ++k) br += row[k] * truth[k];
    p.a.push_back(row);
    p.b.push_back(br);
  }
  p.a.push_back({});
  p.b.push_back(3.0 * far);
  p.a.push_back({});
  p.b.push_back(4.0 * far);
  return p;
}

constexpr std::array<double, 6> kFarReference{2.1, -1.3, 0.4, 0.006, 0.009, -0.001};

LmOptions without_tests(std::uint64_t max_iterations) {
  LmOptions o;
  o.gtol = o.qtol = o.ftol = 0.0;
  o.max_iterations = max_iterations;
  return o;
}

TEST(LevenbergMarquardtSteps, DampingAfterAcceptedAndRejectedTrials) {
  // mu starts at tau (1e-3: the scaled diagonal is 1); a rejection multiplies
  // it by nu = 2, 4, 8, ...; an acceptance with gain ratio rho by
  // max(1 - (2 rho - 1)^3, 1/3), which the next iteration's first trial shows.
  const struct {
    const char* name;
    std::vector<double> rhos;     // of the trials in order; negative: rejected
    std::vector<double> damping;  // of those trials and the one after
  } rows[] = {
      {"rho 0.25", {0.25}, {1e-3, 1.125e-3}},
      {"rho 0.5", {0.5}, {1e-3, 1e-3}},
      {"rho 0.9", {0.9}, {1e-3, 0.488e-3}},
      {"rho 1", {1.0}, {1e-3, 1e-3 / 3.0}},
      {"rho 1.6", {1.6}, {1e-3, 1e-3 / 3.0}},
      {"one rejection", {-1.0, 0.5}, {1e-3, 2e-3, 2e-3}},
      {"two rejections", {-1.0, -1.0, 0.9}, {1e-3, 2e-3, 8e-3, 8e-3 * 0.488}},
  };
  const std::array<double, 6> truth{1e-3, -2e-4, 3e-2, 5e-5, -7e-4, 1e-5};
  for (const auto& row : rows) {
    StepProblem<6> p = linear<6>(truth);
    p.rhos = row.rhos;
    const auto fit = lm_solve<6>(p, without_tests(3), kFarReference, std::nullopt);
    ASSERT_TRUE(fit) << row.name;
    ASSERT_GE(p.trials.size(), row.damping.size()) << row.name;
    for (std::size_t k = 0; k < row.damping.size(); ++k)
      EXPECT_NEAR(p.damping_of(k), row.damping[k], 1e-9 * row.damping[k]) << row.name << " trial " << k;
    // Every step is staged where its trial left it: an accepted step is
    // evaluated once, only the start is staged afresh.
    EXPECT_EQ(p.stages, p.accepted.size()) << row.name;
    EXPECT_EQ(p.fresh_stages, 1u) << row.name;
  }
}

TEST(LevenbergMarquardtSteps, CostTestSkippedAfterAShortenedStep) {
  // Only the cost test is on, and every reduction is below ftol F: the far
  // rows hold the cost. Near the origin the first step (1e-5 AU) is
  // shortened to half the floor distance, 5e-6 AU, and the test waits for an
  // unshortened step; far from it the test stops the fit at iteration 2.
  const std::array<double, 6> truth{1e-5, 0.0, 0.0, 0.0, 0.0, 0.0};
  const struct {
    const char* name;
    std::array<double, 6> reference;
    std::uint64_t iterations;
    double first_step;  // position length of the first accepted correction; 0: not checked
  } rows[] = {
      {"far from the origin", kFarReference, 2, 0.0},
      {"at the origin", {}, 3, 5e-6},
  };
  for (const auto& row : rows) {
    StepProblem<6> p = linear<6>(truth);
    LmOptions options;
    options.gtol = options.qtol = 0.0;
    const auto fit = lm_solve<6>(p, options, row.reference, std::nullopt);
    ASSERT_TRUE(fit) << row.name;
    EXPECT_TRUE(fit->converged) << row.name;
    EXPECT_EQ(fit->iterations, row.iterations) << row.name;
    ASSERT_GE(p.accepted.size(), 2u) << row.name;
    const auto& x1 = p.accepted[1];
    if (row.first_step > 0.0) {
      EXPECT_NEAR(std::hypot(x1[0], x1[1], x1[2]), row.first_step, 1e-20) << row.name;
    }
  }
}

TEST(LevenbergMarquardtSteps, NineParameters) {
  // A linear nine-parameter problem: converged at the solution with the
  // inverse of N; and one step far from the minimum, where the position and
  // velocity parts are shortened and the A part is not.
  const std::array<double, 9> truth{1e-3, -2e-4, 3e-2, 5e-5, -7e-4, 1e-5, 0.4, -1.5, 2.0};
  StepProblem<9> p = linear<9>(truth);
  const auto fit = lm_solve<9>(p, LmOptions{}, kFarReference, std::nullopt);
  ASSERT_TRUE(fit);
  EXPECT_TRUE(fit->converged);
  EXPECT_LE(fit->iterations, 3u);
  const auto n = p.normal();
  // The step test stops within qtol (1e-5) of the minimum in (x - t)^T N (x - t).
  std::array<double, 9> e{};
  for (std::size_t k = 0; k < 9; ++k) e[k] = fit->x[k] - truth[k];
  EXPECT_LE(lm_detail::quadratic<9>(n, e), 1e-5);
  for (std::size_t i = 0; i < 9; ++i)
    for (std::size_t j = 0; j < 9; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < 9; ++k) s += fit->covariance[i * 9 + k] * n[k * 9 + j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12) << i << "," << j;
    }

  const std::array<double, 9> far{10.0, -5.0, 2.0, 0.3, 0.1, -0.2, 400.0, -150.0, 200.0};
  StepProblem<9> q = linear<9>(far);
  const auto one = lm_solve<9>(q, without_tests(1), kFarReference, std::nullopt);
  ASSERT_TRUE(one);
  const double r = std::hypot(kFarReference[0], kFarReference[1], kFarReference[2]);
  const double v = std::hypot(kFarReference[3], kFarReference[4], kFarReference[5]);
  EXPECT_NEAR(std::hypot(one->x[0], one->x[1], one->x[2]), 0.5 * r, 1e-15 * r);
  EXPECT_NEAR(std::hypot(one->x[3], one->x[4], one->x[5]), 0.5 * v, 1e-15 * v);
  // The A part is the damped step itself: (N + mu D^2) h = g with mu = tau.
  const double mu = 1e-3;
  std::array<double, 81> damped = q.normal();
  for (std::size_t k = 0; k < 9; ++k) damped[k * 9 + k] *= 1.0 + mu;
  const auto h = tavik::solve<9>(damped, q.rhs({}));
  ASSERT_TRUE(h);
  for (std::size_t k = 6; k < 9; ++k) EXPECT_NEAR(one->x[k], (*h)[k], 1e-12 * std::fabs((*h)[k])) << k;
}

// A problem evaluated two ways, as the orbit's is: within `radius` of the
// point its linearisation was built at, cheaply, with a cost `bias` below the
// true one (the linearisation's error); farther away, afresh, which moves the
// linearisation to the new point when that evaluation is accepted. The true
// cost is 1e6 |x - x*|^2 + 9.
struct TwoWayProblem {
  using Vec = std::array<double, 6>;
  using Mat = std::array<double, 36>;
  Vec minimum{};
  Vec built{};  // where the linearisation was built
  double radius = 1e-3;
  double bias = 1.0;
  struct Staged {
    Vec x;
    bool fresh;
  };
  std::optional<Staged> staged;
  std::size_t refreshes = 0;

  bool within(const Vec& x) const {
    return std::hypot(x[0] - built[0], x[1] - built[1], x[2] - built[2]) < radius;
  }
  double true_cost(const Vec& x) const {
    double c = 9.0;
    for (std::size_t k = 0; k < 6; ++k) c += 1e6 * (x[k] - minimum[k]) * (x[k] - minimum[k]);
    return c;
  }
  double cost(const Staged& s) const { return true_cost(s.x) - (s.fresh || s.x == built ? 0.0 : bias); }
  Evaluation<6> evaluation(const Staged& s) const {
    Evaluation<6> e;
    e.cost = cost(s);
    for (std::size_t k = 0; k < 6; ++k) {
      e.normal[k * 6 + k] = 1e6;
      e.rhs[k] = -1e6 * (s.x[k] - minimum[k]);
    }
    e.residuals.assign(7, 0.0);
    return e;
  }
  void use_prior(const Mat&) {}
  std::expected<double, OdError> trial(const Vec& x) {
    staged = Staged{x, !within(x)};
    return cost(*staged);
  }
  std::expected<Evaluation<6>, StagingFailure> stage(const Vec& x) {
    if (!(staged && staged->x == x)) staged = Staged{x, !within(x)};
    return evaluation(*staged);
  }
  void accept(const Vec& x) {
    if (staged->fresh) built = x;
    staged.reset();
  }
  void drop() { staged.reset(); }
  std::optional<Evaluation<6>> refresh(const Vec& x) {
    if (!staged || !staged->fresh || x == built) return std::nullopt;
    ++refreshes;
    built = x;
    staged.reset();
    return evaluation(Staged{x, true});
  }
};

// The minimum lies beyond the linearised region, less than the linearisation's
// error below the point reached in it: measured against the linearised cost,
// every step that leaves the region looks worse than staying, so that the
// fit would creep towards the region's edge until its damping ran out,
// reported as not converged. The rejected fresh trial has the current point
// evaluated afresh, and the fit reaches the minimum.
TEST(LevenbergMarquardtSteps, TrialRejectedAgainstALinearisedCost) {
  TwoWayProblem p;
  p.built = {-0.5e-3, 0.0, 0.0, 0.0, 0.0, 0.0};
  p.minimum = {0.8e-3, 0.0, 0.0, 0.0, 0.0, 0.0};
  ASSERT_TRUE(p.within({}));
  ASSERT_FALSE(p.within(p.minimum));
  ASSERT_LT(p.true_cost({}) - p.true_cost(p.minimum), p.bias);
  const auto fit = lm_solve<6>(p, LmOptions{}, kFarReference, std::nullopt);
  ASSERT_TRUE(fit.has_value()) << fit.error().message();
  EXPECT_TRUE(fit->converged);
  EXPECT_EQ(p.refreshes, 1u);
  // Converged by the Gauss-Newton step's length, which bounds the distance
  // left to the minimum.
  EXPECT_LE(p.true_cost(fit->x) - p.true_cost(p.minimum), LmOptions{}.qtol);

  // Without the operation the loop is the plain damped iteration.
  struct Plain {
    TwoWayProblem inner;
    void use_prior(const TwoWayProblem::Mat& m) { inner.use_prior(m); }
    auto trial(const TwoWayProblem::Vec& x) { return inner.trial(x); }
    auto stage(const TwoWayProblem::Vec& x) { return inner.stage(x); }
    void accept(const TwoWayProblem::Vec& x) { inner.accept(x); }
    void drop() { inner.drop(); }
  } plain{TwoWayProblem{}};
  plain.inner.built = {-0.5e-3, 0.0, 0.0, 0.0, 0.0, 0.0};
  plain.inner.minimum = {0.8e-3, 0.0, 0.0, 0.0, 0.0, 0.0};
  const auto stalled = lm_solve<6>(plain, LmOptions{}, kFarReference, std::nullopt);
  ASSERT_TRUE(stalled.has_value());
  EXPECT_FALSE(stalled->converged);
  EXPECT_LT(stalled->x[0], 0.5e-3);
}

// Evaluations away from the point they were built at are approximate, their
// minimum a tenth of the way from the true one towards that point (an error
// that shrinks as the point nears the minimum, as a linearisation's does).
struct ApproximateProblem {
  using Vec = std::array<double, 6>;
  using Mat = std::array<double, 36>;
  Vec minimum{};
  Vec built{};
  std::size_t settles = 0;

  Vec centre(const Vec& x) const {
    if (x == built) return minimum;
    Vec c{};
    for (std::size_t k = 0; k < 6; ++k) c[k] = minimum[k] + 0.1 * (built[k] - minimum[k]);
    return c;
  }
  static double cost_about(const Vec& x, const Vec& c) {
    double f = 9.0;
    for (std::size_t k = 0; k < 6; ++k) f += 1e6 * (x[k] - c[k]) * (x[k] - c[k]);
    return f;
  }
  double true_cost(const Vec& x) const { return cost_about(x, minimum); }
  Evaluation<6> evaluation(const Vec& x, const Vec& c) const {
    Evaluation<6> e;
    e.cost = cost_about(x, c);
    for (std::size_t k = 0; k < 6; ++k) {
      e.normal[k * 6 + k] = 1e6;
      e.rhs[k] = -1e6 * (x[k] - c[k]);
    }
    e.residuals.assign(7, 0.0);
    return e;
  }
  void use_prior(const Mat&) {}
  std::expected<double, OdError> trial(const Vec& x) { return cost_about(x, centre(x)); }
  std::expected<Evaluation<6>, StagingFailure> stage(const Vec& x) { return evaluation(x, centre(x)); }
  void accept(const Vec&) {}
  void drop() {}
  std::optional<Evaluation<6>> settle(const Vec& x, const Mat&) {
    if (x == built) return std::nullopt;
    ++settles;
    built = x;
    return evaluation(x, minimum);
  }
};

// Converged on approximate evaluations, the loop has the point evaluated
// exactly and goes on until it converges on an exact one: it ends at the true
// minimum, within the Gauss-Newton tolerance. Without the operation it stops
// at the approximate minimum.
TEST(LevenbergMarquardtSteps, ConvergenceOnApproximateEvaluationsIsSettled) {
  ApproximateProblem p;
  p.minimum = {1e-3, -2e-3, 0.5e-3, 0.0, 1e-5, 0.0};
  const auto fit = lm_solve<6>(p, LmOptions{}, kFarReference, std::nullopt);
  ASSERT_TRUE(fit.has_value()) << fit.error().message();
  EXPECT_TRUE(fit->converged);
  EXPECT_GE(p.settles, 1u);
  EXPECT_LE(p.true_cost(fit->x) - p.true_cost(p.minimum), LmOptions{}.qtol);

  struct Plain {
    ApproximateProblem inner;
    void use_prior(const ApproximateProblem::Mat& m) { inner.use_prior(m); }
    auto trial(const ApproximateProblem::Vec& x) { return inner.trial(x); }
    auto stage(const ApproximateProblem::Vec& x) { return inner.stage(x); }
    void accept(const ApproximateProblem::Vec& x) { inner.accept(x); }
    void drop() { inner.drop(); }
  } plain{ApproximateProblem{}};
  plain.inner.minimum = p.minimum;
  const auto unsettled = lm_solve<6>(plain, LmOptions{}, kFarReference, std::nullopt);
  ASSERT_TRUE(unsettled.has_value());
  EXPECT_TRUE(unsettled->converged);
  EXPECT_GT(plain.inner.true_cost(unsettled->x) - plain.inner.true_cost(p.minimum), 1e3 * LmOptions{}.qtol);
}

// A problem whose partials mislead beyond a small reach, as a badly
// nonlinear fit's do: every evaluation points to a minimum `lead` ahead of the
// point the approximation was built at (a decrease of 2.25 promised), and
// evaluations within `radius` of that point are approximate, the bowl about
// that minimum; farther away they are exact and cost 3 more than the build.
// Each point evaluated exactly in its turn costs `fall` less than the build
// before it.
struct MisleadingProblem {
  using Vec = std::array<double, 6>;
  using Mat = std::array<double, 36>;
  double fall = -0.5;
  double level = 9.0;  // the exact cost at the build
  Vec built{};
  Vec lead{1.5e-3, 0.0, 0.0, 0.0, 0.0, 0.0};
  double radius = 1e-3;
  std::optional<Vec> staged;
  std::size_t refreshes = 0;

  bool within(const Vec& x) const {
    return std::hypot(x[0] - built[0], x[1] - built[1], x[2] - built[2]) < radius;
  }
  Evaluation<6> evaluation(const Vec& x) const {
    Evaluation<6> e;
    double bowl = 0.0;
    for (std::size_t k = 0; k < 6; ++k) {
      const double off = x[k] - built[k] - lead[k];
      bowl += 1e6 * (off * off - lead[k] * lead[k]);
      e.normal[k * 6 + k] = 1e6;
      e.rhs[k] = -1e6 * off;
    }
    e.cost = within(x) ? level + bowl : level + 3.0;
    e.residuals.assign(7, 0.0);
    return e;
  }
  void use_prior(const Mat&) {}
  std::expected<double, OdError> trial(const Vec& x) {
    staged = x;
    return evaluation(x).cost;
  }
  std::expected<Evaluation<6>, StagingFailure> stage(const Vec& x) {
    staged = x;
    return evaluation(x);
  }
  void accept(const Vec& x) {
    if (!within(x)) {
      built = x;
      level += 3.0;
    }
    staged.reset();
  }
  void drop() { staged.reset(); }
  std::optional<Evaluation<6>> refresh(const Vec& x) {
    if (!staged || within(*staged) || x == built) return std::nullopt;
    ++refreshes;
    built = x;
    level -= fall;
    staged.reset();
    return evaluation(x);
  }
  bool exact(const Vec& x) const { return x == built; }
};

// Steps accepted on the approximate cost lead where the exact cost is higher,
// or lower by a few hundredths of what the partials promise: the fit stops
// after four exact evaluations that make no such progress, not converged,
// long before its iteration limit. A problem that cannot say which
// evaluations are approximate runs to the limit.
TEST(LevenbergMarquardtSteps, NoProgressOfTheExactCostStopsTheFit) {
  const struct {
    const char* name;
    double fall;
  } cases[] = {{"the exact cost rises", -0.5}, {"the exact cost falls by a sliver", 0.05}};
  for (const auto& c : cases) {
    MisleadingProblem p;
    p.fall = c.fall;
    const auto fit = lm_solve<6>(p, LmOptions{}, kFarReference, std::nullopt);
    ASSERT_TRUE(fit.has_value()) << fit.error().message();
    EXPECT_FALSE(fit->converged) << c.name;
    EXPECT_EQ(fit->stop, OdError::FitStop::no_progress) << c.name;
    EXPECT_EQ(p.refreshes, lm_detail::stalls_before_stop) << c.name;
    EXPECT_LE(fit->iterations, 3 * lm_detail::stalls_before_stop) << c.name;
  }

  struct Plain {
    MisleadingProblem inner;
    void use_prior(const MisleadingProblem::Mat& m) { inner.use_prior(m); }
    auto trial(const MisleadingProblem::Vec& x) { return inner.trial(x); }
    auto stage(const MisleadingProblem::Vec& x) { return inner.stage(x); }
    void accept(const MisleadingProblem::Vec& x) { inner.accept(x); }
    void drop() { inner.drop(); }
    auto refresh(const MisleadingProblem::Vec& x) { return inner.refresh(x); }
  } plain{MisleadingProblem{}};
  const auto unstopped = lm_solve<6>(plain, LmOptions{}, kFarReference, std::nullopt);
  ASSERT_TRUE(unstopped.has_value());
  EXPECT_FALSE(unstopped->converged);
  EXPECT_EQ(unstopped->stop, OdError::FitStop::iteration_limit);
  EXPECT_EQ(unstopped->iterations, LmOptions{}.max_iterations);
}

// The same stalls beside a fit whose Gauss-Newton step promises little: less
// than a unit of chi-square (a decrease of 0.81), or less than a thousandth
// of its cost (2.25 of 10,009). Such a fit is nearly converged, and is left
// to its own tests (here it runs its iterations out): it is not stopped for
// want of progress, however often its exact cost stalls.
TEST(LevenbergMarquardtSteps, StallsDoNotStopAFitThatPromisesLittle) {
  const struct {
    const char* name;
    double lead;
    double radius;
    double level;
  } cases[] = {{"below a unit of chi-square", 0.9e-3, 0.6e-3, 9.0},
               {"below a thousandth of the cost", 1.5e-3, 1e-3, 1e4}};
  for (const auto& c : cases) {
    MisleadingProblem p;
    p.lead[0] = c.lead;
    p.radius = c.radius;
    p.level = c.level;
    const auto fit = lm_solve<6>(p, LmOptions{}, kFarReference, std::nullopt);
    ASSERT_TRUE(fit.has_value()) << fit.error().message();
    EXPECT_NE(fit->stop, OdError::FitStop::no_progress) << c.name;
    EXPECT_GT(p.refreshes, lm_detail::stalls_before_stop) << c.name;
  }
}

}  // namespace
}  // namespace vornalis
