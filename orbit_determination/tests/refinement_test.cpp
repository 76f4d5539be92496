#include "vornalis/iod/refinement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vornalis {
namespace {

using J6 = tavik::Jet1<6>;

constexpr double MU = 0.00029591220828411956;
constexpr double DEG = 0.017453292519943295;

// Angles predicted by the refinement's own arithmetic from `truth`, so that
// the residuals at the truth are exactly zero (the cross-checks against CSPICE
// live in tests/test_iod_refinement.py).
struct Scene {
  CartesianState<double> truth{Epoch{60000.0, TimeScale::TDB}, Origin::Sun, {2.5, 0.3, 0.2},
                               {-0.0013, 0.0108, 0.0021}, Frame::ICRF};
  std::vector<Vec3<double>> obs;
  std::vector<double> t, ra, dec;
  std::vector<WeightMatrix> w;

  explicit Scene(std::size_t n = 6, double days = 20.0, double epoch_offset = 0.0) {
    CartesianState<J6> seeded{truth.epoch, truth.origin, {}, {}, truth.frame};
    for (std::size_t c = 0; c < 3; ++c) {
      seeded.position[c] = J6(truth.position[c]);
      seeded.velocity[c] = J6(truth.velocity[c]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double dt = epoch_offset + days * double(i) / double(n - 1);
      const double lon = 0.1 + std::sqrt(MU) * dt;
      obs.push_back({std::cos(lon), std::sin(lon) * 0.9175, std::sin(lon) * 0.3978});
      const auto moved = propagate_two_body_jet1(seeded, J6(dt), MU);
      const double x = moved->position[0].value() - obs[i][0], y = moved->position[1].value() - obs[i][1],
                   z = moved->position[2].value() - obs[i][2];
      t.push_back(60000.0 + dt);
      ra.push_back(std::atan2(y, x));
      dec.push_back(std::atan2(z, std::sqrt(x * x + y * y)));
      const double s = 1.0 / (0.5 * 4.84813681109536e-6);
      w.push_back({s * s, 0.0, 0.0, s * s});
    }
  }

  std::expected<IodRefinement, IodError> refine(const CartesianState<double>& start, std::uint64_t max_iterations,
                                                double tolerance) const {
    return refine_iod_candidate(start, MU, obs, t, ra, dec, w, max_iterations, tolerance);
  }
};

CartesianState<double> offset(CartesianState<double> s) {
  for (std::size_t c = 0; c < 3; ++c) {
    s.position[c] += 1e-3;
    s.velocity[c] -= 1e-5;
  }
  return s;
}

TEST(IodRefinement, ConvergesToTheTruthWithACovariance) {
  const Scene s;
  const auto out = s.refine(offset(s.truth), 100, 1e-9);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->converged);
  EXPECT_GT(out->iterations, 1u);
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(out->state.position[c], s.truth.position[c], 1e-10);
  ASSERT_TRUE(out->covariance.has_value());
  for (std::size_t k = 0; k < 6; ++k) EXPECT_GT((*out->covariance)[k * 7], 0.0);
  EXPECT_EQ(out->state.epoch, s.truth.epoch);
  EXPECT_EQ(out->state.origin, s.truth.origin);
}

// Residuals exactly zero at the truth: every correction is exactly 0, which
// equals a tolerance of 0 and so never counts as converged.
TEST(IodRefinement, ConvergenceNeedsACorrectionStrictlyBelowTheTolerance) {
  const Scene s;
  const auto equal = s.refine(s.truth, 3, 0.0);
  ASSERT_TRUE(equal.has_value());
  EXPECT_FALSE(equal->converged);
  EXPECT_EQ(equal->iterations, 3u);
  EXPECT_EQ(equal->state, s.truth);
  EXPECT_TRUE(equal->covariance.has_value());
  const auto above = s.refine(s.truth, 3, 1e-300);
  ASSERT_TRUE(above.has_value());
  EXPECT_TRUE(above->converged);
  EXPECT_EQ(above->iterations, 1u);
}

TEST(IodRefinement, NoIterations) {
  const Scene s;
  const auto out = s.refine(offset(s.truth), 0, 1e-9);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->state, offset(s.truth));
  EXPECT_FALSE(out->covariance.has_value());
  EXPECT_EQ(out->iterations, 0u);
  EXPECT_FALSE(out->converged);
}

// Observed right ascensions just below 360 degrees against predictions just
// above 0 give the same step as the same angles written below 0.
TEST(IodRefinement, RightAscensionResidualsTakeTheShortWayRound) {
  Scene s;
  // Turn the scene so that the object's right ascension is near 0.1 degree.
  const double turn = 0.1 * DEG - s.ra[0];
  const double c = std::cos(turn), sn = std::sin(turn);
  const auto rotate = [&](Vec3<double> v) { return Vec3<double>{c * v[0] - sn * v[1], sn * v[0] + c * v[1], v[2]}; };
  s.truth.position = rotate(s.truth.position);
  s.truth.velocity = rotate(s.truth.velocity);
  for (auto& o : s.obs) o = rotate(o);
  for (auto& a : s.ra) a += turn;
  EXPECT_NEAR(s.ra[0], 0.1 * DEG, 1e-15);
  Scene below = s, wrapped = s;
  for (std::size_t i = 0; i < s.ra.size(); ++i) {
    below.ra[i] = s.ra[i] - 0.2 * DEG;                  // -0.1 degree at the first
    wrapped.ra[i] = below.ra[i] + 6.283185307179586;  // 359.9 degrees
  }
  const auto a = below.refine(s.truth, 1, 1e-9);
  const auto b = wrapped.refine(s.truth, 1, 1e-9);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Equal up to the rounding of 2 pi in the observed angles (about 1e-16 rad,
  // amplified by the poorly determined range of a single step).
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(a->state.position[k], b->state.position[k], 1e-10);
    EXPECT_NEAR(a->state.velocity[k], b->state.velocity[k], 1e-12);
  }
  // A step for residuals of 0.2 degree (0.04 AU); a residual of 359.8 degrees
  // would ask for 1800 times as much.
  EXPECT_LT(std::hypot(a->state.position[0] - s.truth.position[0], a->state.position[1] - s.truth.position[1]), 0.1);
}

TEST(IodRefinement, EveryEpochAtTheStatesEpochIsDegenerate) {
  Scene s(4, 0.0);
  const auto out = s.refine(offset(s.truth), 10, 1e-9);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), IodError{IodError::DegenerateGeometry{}});
}

TEST(IodRefinement, ZeroWeightsAreDegenerate) {
  Scene s;
  for (auto& m : s.w) m = {0.0, 0.0, 0.0, 0.0};
  const auto out = s.refine(s.truth, 10, 1e-9);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), IodError{IodError::DegenerateGeometry{}});
}

TEST(IodRefinement, AFailedPropagationIsReportedWithItsText) {
  Scene s;
  CartesianState<double> bad = s.truth;
  bad.velocity[0] = std::nan("");
  const auto out = s.refine(bad, 10, 1e-9);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code(), 4);
  EXPECT_EQ(out.error().message().rfind("universal anomaly solve failed: Newton-Raphson did not converge after 1000 "
                                        "iterations",
                                        0),
            0u)
      << out.error().message();
}

}  // namespace
}  // namespace vornalis
