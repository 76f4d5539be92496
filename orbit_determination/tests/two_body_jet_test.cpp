/*
 * Checks two-body propagation on numbers that carry their partial derivatives, along with the
 * Stumpff functions beneath it. seeded gives the six state components the derivative slots 0 to 5,
 * and the first test puts the time interval in slot 8. Expected partials can then be read off by
 * slot.
 */
#include "vornalis/iod/two_body_jet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vornalis/time/epoch.hpp"

namespace {

using J = tavik::Jet1<9>;
using vornalis::CartesianState;
using vornalis::Epoch;
using vornalis::TimeScale;

CartesianState<J> seeded(Epoch epoch, const std::array<double, 6>& s) {
  CartesianState<J> out;
  out.epoch = epoch;
  out.origin = vornalis::Origin::Earth;
  out.frame = vornalis::Frame::EclipticJ2000;
  for (std::size_t k = 0; k < 3; ++k) {
    // Slot k belongs to position component k and slot k + 3 to velocity component k, so
    // gradient(j) of a result is its partial with respect to input component j.
    out.position[k] = J::variable(s[k], k);
    out.velocity[k] = J::variable(s[k + 3], k + 3);
  }
  return out;
}

constexpr std::array<double, 6> MAIN_BELT = {2.1, -1.4, 0.3, 0.006, 0.0085, -0.0011};

TEST(TwoBodyJet, ZeroIntervalReturnsTheStateAndItsVelocityAsTheTimePartial) {
  const auto start = seeded({60000.25, TimeScale::TDB}, MAIN_BELT);
  const auto out = vornalis::propagate_two_body_jet(start, J::variable(0.0, 8));
  ASSERT_TRUE(out.has_value());
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(out->position[k].value(), MAIN_BELT[k]);
    EXPECT_EQ(out->velocity[k].value(), MAIN_BELT[k + 3]);
    for (std::size_t j = 0; j < 6; ++j) {
      EXPECT_NEAR(out->position[k].gradient(j), j == k ? 1.0 : 0.0, 1e-15);
      EXPECT_NEAR(out->velocity[k].gradient(j), j == k + 3 ? 1.0 : 0.0, 1e-15);
    }
    // Over a zero interval the partials by the state form the identity, and the derivative of
    // position by time is the velocity.
    EXPECT_NEAR(out->position[k].gradient(8), MAIN_BELT[k + 3], 1e-18);
  }
  // The input's origin and frame, although the dynamics are the Sun's.
  EXPECT_EQ(out->origin, vornalis::Origin::Earth);
  EXPECT_EQ(out->frame, vornalis::Frame::EclipticJ2000);
  EXPECT_EQ(out->epoch, (Epoch{60000.25, TimeScale::TDB}));
}

TEST(TwoBodyJet, UtcEpochGivesTdbResult) {
  const Epoch utc{60000.0, TimeScale::UTC};
  // J(12.5) is a plain constant without partials, unlike J::variable. The result's epoch is
  // converted to TDB before the interval is added.
  const auto out = vornalis::propagate_two_body_jet(seeded(utc, MAIN_BELT), J(12.5));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->epoch.scale, TimeScale::TDB);
  EXPECT_EQ(out->epoch.mjd, vornalis::mjd_tdb(utc) + 12.5);
  EXPECT_GT(out->epoch.mjd - 60012.5, 69.0 / 86400.0);  // TT - UTC of 2023
}

// A NaN in the interval or the state must end as a non-convergence error after 1000 iterations,
// not as a NaN result.
TEST(TwoBodyJet, NaNFailsAfterTheFullIterationCount) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto bad_state = MAIN_BELT;
  bad_state[4] = nan;
  for (const auto& [state, dt] : {std::pair{MAIN_BELT, nan}, std::pair{bad_state, 10.0}}) {
    const auto out = vornalis::propagate_two_body_jet(seeded({60000.0, TimeScale::TDB}, state), J(dt));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(std::get<vornalis::KeplerError::NonConvergence>(out.error().value).iterations, 1000u);
  }
}

TEST(TwoBodyJet, StumpffBranchAtTheThresholdTakesTheClosedForms) {
  // At |z| = 0.1 exactly the closed forms apply, just inside the series; the
  // two agree to rounding, values and partials.
  for (const double edge : {0.1, -0.1}) {
    const J at = J::variable(edge, 4);
    // Stepping towards zero gives an argument just inside the series range for both signs of z.
    const J inside = J::variable(std::nextafter(edge, 0.0), 4);
    const auto c = vornalis::stumpff_functions_jet(at);
    const auto s = vornalis::stumpff_functions_jet(inside);
    const double c0_closed = edge > 0 ? std::cos(std::sqrt(edge)) : std::cosh(std::sqrt(-edge));
    // Exact equality with cos or cosh shows that the closed form was taken at the threshold.
    EXPECT_EQ(c.c0.value(), c0_closed);
    const J cs[] = {c.c0, c.c1, c.c2, c.c3, c.c4, c.c5};
    const J ss[] = {s.c0, s.c1, s.c2, s.c3, s.c4, s.c5};
    // Each closed-form level c_{k+2} = (1/k! - c_k) / z divides the absolute
    // error of the level below by |z| = 0.1.
    double amplification = 1.0;
    for (int k = 0; k < 6; ++k) {
      // The factor is 1 for c0 and c1, 10 for c2 and c3, and 100 for c4 and c5. It is squared for
      // the partials, since differentiating the quotient divides the already amplified error by z
      // once more. For c5 the bounds are thus 4e-14 and 4e-11.
      if (k == 2 || k == 4) amplification *= 10.0;
      EXPECT_NEAR(cs[k].value(), ss[k].value(), 4e-16 * amplification) << "c" << k;
      EXPECT_NEAR(cs[k].gradient(4), ss[k].gradient(4), 4e-15 * amplification * amplification) << "c" << k;
    }
  }
  const auto nan = vornalis::stumpff_functions_jet(J::variable(std::numeric_limits<double>::quiet_NaN(), 0));
  // A NaN argument yields the value at z = 0, 1/3! = 1/6, as a constant without partials.
  EXPECT_EQ(nan.c3.value(), 1.0 / 6.0);
  EXPECT_EQ(nan.c3.gradient(0), 0.0);
}

}  // namespace
