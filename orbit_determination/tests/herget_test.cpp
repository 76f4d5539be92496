#include "vornalis/iod/herget.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vornalis/core/internal_stop.hpp"
#include "iod/herget_search.hpp"

namespace {

using vornalis::HergetConfig;
using vornalis::HergetPairCost;
using vornalis::HergetSolution;
using vornalis::IodError;
using vornalis::Vec3;

constexpr double MU_SUN = 0.00029591220828411956;

// A main-belt object seen from an Earth on a circular orbit, geometric, from
// the engine's own propagation (the cross-checks in tests/test_iod_herget.py
// use CSPICE and real sites).
struct Track {
  std::vector<double> ra, dec, t;
  std::vector<Vec3<double>> observers;
  Vec3<double> r0, v0;  // truth at t[0]
  std::vector<double> rho;
};

Track track(std::size_t n, double span_days) {
  Track s;
  s.r0 = {2.5, 0.3, 0.2};
  s.v0 = {-0.0013, 0.0108, 0.0021};
  for (std::size_t i = 0; i < n; ++i) {
    const double dt = span_days * double(i) / double(n - 1);
    const auto moved = vornalis::propagate_two_body_vectors<double>(s.r0, s.v0, dt, MU_SUN);
    const double lon = 0.1 + std::sqrt(MU_SUN) * dt;
    const Vec3<double> o = {std::cos(lon), std::sin(lon) * 0.9175, std::sin(lon) * 0.3978};
    const Vec3<double> d = {moved->position[0] - o[0], moved->position[1] - o[1], moved->position[2] - o[2]};
    s.t.push_back(60000.0 + dt);
    s.ra.push_back(std::fmod(std::atan2(d[1], d[0]) + 6.283185307179586, 6.283185307179586));
    s.dec.push_back(std::atan2(d[2], std::hypot(d[0], d[1])));
    s.observers.push_back(o);
    s.rho.push_back(std::hypot(d[0], d[1], d[2]));
  }
  return s;
}

std::expected<std::vector<HergetSolution>, IodError> run(const Track& s, const HergetConfig& config,
                                                          std::optional<std::pair<double, double>> seed) {
  return vornalis::herget_iod(s.ra, s.dec, s.t, MU_SUN, s.observers, config, seed);
}

TEST(HergetIod, SeededSolveRecoversTheRanges) {
  const Track s = track(6, 20.0);
  const auto out = run(s, {}, std::pair{s.rho.front() * 1.05, s.rho.back() * 0.95});
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1u);
  const HergetSolution& h = out->front();
  EXPECT_TRUE(h.converged);
  EXPECT_NEAR(h.rho1, s.rho.front(), 1e-9 * s.rho.front());
  EXPECT_NEAR(h.rho2, s.rho.back(), 1e-9 * s.rho.back());
  EXPECT_EQ(h.n_obs, 6u);
  EXPECT_EQ(h.reduced_chi2, h.chi2 / 6.0);
  EXPECT_GT(h.lambda_max, h.lambda_min);
  EXPECT_GT(h.lambda_min, 0.0);
  EXPECT_EQ(h.state.epoch, (vornalis::Epoch{60000.0, vornalis::TimeScale::TDB}));
  EXPECT_EQ(h.state.origin, vornalis::Origin::Sun);
}

TEST(HergetIod, ThreeObservationsHaveOneDegreeOfFreedom) {
  const Track s = track(3, 20.0);
  const auto out = run(s, {}, std::pair{s.rho.front() * 1.02, s.rho.back() * 1.02});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->front().reduced_chi2, out->front().chi2);
  EXPECT_NEAR(out->front().rho1, s.rho.front(), 1e-8);
}

TEST(HergetIod, Errors) {
  const Track s = track(6, 20.0);
  Track two = s;
  two.ra.resize(2);
  EXPECT_EQ(run(two, {}, std::nullopt).error(), IodError{IodError::TooFewObservations{2}});
  // A step that drives a range below 1e-6 AU is clamped there, and the final
  // evaluation refuses it.
  HergetConfig one_step;
  one_step.max_range_iterations = 1;
  const auto clamped = run(s, one_step, std::pair{0.1, 0.001});
  ASSERT_FALSE(clamped.has_value());
  EXPECT_EQ(clamped.error(), IodError{IodError::NegativeSlantRange{}});
  HergetConfig no_step;
  no_step.max_range_iterations = 0;
  EXPECT_TRUE(run(s, no_step, std::pair{0.1, 0.001}).has_value());  // the seed itself is fine
  // No iteration: the seed itself is evaluated; both eigenvalues are 0.
  HergetConfig none;
  none.max_range_iterations = 0;
  const auto as_is = run(s, none, std::pair{2.0, 2.0});
  ASSERT_TRUE(as_is.has_value());
  EXPECT_EQ(as_is->front().iterations, 0u);
  EXPECT_FALSE(as_is->front().converged);
  EXPECT_EQ(as_is->front().lambda_max, 0.0);
  EXPECT_EQ(as_is->front().rho1, 2.0);
}

TEST(HergetIod, SinglePointGridUsesTheMidpoint) {
  const Track s = track(5, 20.0);
  HergetConfig config;
  config.grid_points = 1;
  config.rho_min_au = 1.0;
  config.rho_max_au = 2.0;
  std::vector<std::pair<double, double>> evaluated;
  auto evaluate = [&](double r1, double r2) -> std::expected<HergetPairCost, IodError> {
    evaluated.emplace_back(r1, r2);
    return HergetPairCost{1.0, {}};
  };
  auto refine = [&](double r1, double r2) -> std::expected<HergetSolution, IodError> {
    HergetSolution h;
    h.rho1 = r1;
    h.rho2 = r2;
    return h;
  };
  const auto out = vornalis::iod_detail::herget_search(config, {evaluate, refine});
  EXPECT_EQ(evaluated, (std::vector<std::pair<double, double>>{{1.5, 1.5}}));
  ASSERT_EQ(out.size(), 1u);
}

// The search over injected trials: grid_points 2 gives the pairs (lo, lo),
// (lo, hi), (hi, lo), (hi, hi) in that order.
struct Scripted {
  std::vector<double> costs;               // per pair in grid order
  std::vector<HergetSolution> solutions;   // what refining that pair gives
  std::vector<bool> evaluate_stops;        // the trial raises the internal stop
  std::vector<bool> refine_stops;
};

std::vector<HergetSolution> search(const Scripted& s, HergetConfig config = {}) {
  config.grid_points = 2;
  config.rho_min_au = 1.0;
  config.rho_max_au = 2.0;
  auto index = [](double r1, double r2) { return std::size_t(r1 > 1.5) * 2 + std::size_t(r2 > 1.5); };
  auto evaluate = [&](double r1, double r2) -> std::expected<HergetPairCost, IodError> {
    const std::size_t k = index(r1, r2);
    if (s.evaluate_stops[k]) vornalis::internal_stop("test stop in a grid trial");
    if (std::isinf(s.costs[k])) return std::unexpected(IodError{IodError::NoPositiveRoot{}});
    return HergetPairCost{s.costs[k], {}};
  };
  auto refine = [&](double r1, double r2) -> std::expected<HergetSolution, IodError> {
    const std::size_t k = index(r1, r2);
    if (s.refine_stops[k]) vornalis::internal_stop("test stop in a refinement");
    return s.solutions[k];
  };
  return vornalis::iod_detail::herget_search(config, {evaluate, refine});
}

HergetSolution solution(double rho1, double rho2, double chi2, bool converged = true) {
  HergetSolution h;
  h.rho1 = rho1;
  h.rho2 = rho2;
  h.chi2 = chi2;
  h.converged = converged;
  return h;
}

TEST(HergetSearch, TrialsThatStopAreDroppedAndTheSearchGoesOn) {
  Scripted s{{3.0, 1.0, 2.0, 4.0},
             {solution(3, 3, 0.3), solution(1, 1, 0.1), solution(2, 2, 0.2), solution(9, 9, 0.4)},
             {false, true, false, false},
             {false, false, true, false}};
  // Pair 1 stops in its evaluation, pair 2 in its refinement: 0 and 3 remain.
  const auto out = search(s);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].rho1, 3.0);
  EXPECT_EQ(out[1].rho1, 9.0);
}

TEST(HergetSearch, CostsRefinementsDuplicatesAndTruncation) {
  const std::vector<bool> no(4, false);
  // Duplicates: (1.00, 2.00) and (1.05, 2.05) are, the larger chi2 goes;
  // (1.0, 2.0) and (1.2, 2.0) are not. Unconverged solutions rank by chi2.
  Scripted s{{1.0, 2.0, 3.0, 4.0},
             {solution(1.00, 2.00, 0.3), solution(1.05, 2.05, 0.1, false), solution(1.2, 2.0, 0.2),
              solution(5.0, 5.0, 0.05)},
             no,
             no};
  auto out = search(s);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].rho1, 5.0);
  EXPECT_EQ(out[1].rho1, 1.05);
  EXPECT_FALSE(out[1].converged);
  EXPECT_EQ(out[2].rho1, 1.2);
  // Only the two cheapest pairs are refined; at most one solution is kept.
  HergetConfig config;
  config.max_refinements = 2;
  out = search(s, config);
  ASSERT_EQ(out.size(), 1u);  // (1.00, 2.00) and (1.05, 2.05): duplicates
  EXPECT_EQ(out[0].rho1, 1.05);
  config.max_refinements = 10;
  config.max_solutions = 1;
  EXPECT_EQ(search(s, config).size(), 1u);
  // Costs at or above the limit, failures and NaN are not refined.
  s.costs = {1000.0, INFINITY, std::nan(""), 999.0};
  out = search(s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rho1, 5.0);
}

}  // namespace
