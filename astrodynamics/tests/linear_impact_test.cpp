/*
 * Checks the linear impact probability on hand-built close approaches whose results can be worked
 * out on paper. A helper builds each approach with chosen position partials, and a second one
 * wraps them as typed events, adds diagonal covariances and returns the filled output. The tests
 * then compare the impact records, close-approach records and keyhole diagnostics in that output
 * with closed forms. The last test breaks the agreement between distance and relative position and
 * expects an internal stop instead of an output.
 */
#include "vornalis/events/impacts/linear.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vornalis/core/internal_stop.hpp"

namespace {

using namespace vornalis;
using J9 = tavik::Jet1<9>;
using CA9 = typed_events::CloseApproach<J9>;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// A close approach at distance d along x whose position jets have the given
// first partials (row k: d r_k / d x0).
CA9 approach(double d, std::optional<double> radius, const std::array<std::array<double, 9>, 3>& partials,
             Origin body = Origin::Earth, double gm = 8.887692445125634e-10, double speed = 0.01063014581273465) {
  CA9 ca;
  ca.radius = radius;
  ca.body = "Earth";
  ca.body_origin = body;
  ca.gm = gm;
  ca.t = 60100.5;
  ca.distance = d;
  ca.relative_speed = speed;
  // Position along x and velocity along y are perpendicular, as at a periapsis, and the position's
  // norm equals the distance. InvariantStops overwrites these fields to break that agreement.
  ca.relative_position = {d, 0.0, 0.0};
  ca.relative_velocity = {0.0, speed, 0.0};
  for (std::size_t k = 0; k < 3; ++k) {
    // Building the jet from a plain number sets its value; the partials are then written straight
    // into its gradient, so they need not follow from any real propagation.
    ca.nearer_state.position[k] = J9(ca.relative_position[k]);
    for (std::size_t j = 0; j < 9; ++j) ca.nearer_state.position[k].gradient_data()[j] = partials[k][j];
  }
  return ca;
}

std::array<double, 81> diagonal9(double s2) {
  std::array<double, 81> c{};
  // Row-major 9 by 9: element (i, i) sits at 9i + i, so i = 2 gives index 20.
  for (std::size_t i = 0; i < 9; ++i) c[i * 10] = s2;
  return c;
}
std::array<double, 36> diagonal6(double s2) {
  std::array<double, 36> c{};
  // The same for 6 by 6, where the diagonal step is 7.
  for (std::size_t i = 0; i < 6; ++i) c[i * 7] = s2;
  return c;
}

// With the unit vector along x, the gradient of the distance is the first row alone. Its last
// entry makes the variance s2 (1 + 0.25) = 1.25 s2 under a diagonal covariance.
const std::array<std::array<double, 9>, 3> kAlongX = {{{1.0, 0, 0, 0, 0, 0, 0, 0, 0.5}, {0, 1.0, 0, 0, 0, 0, 0, 0, 0},
                                                       {0, 0, 1.0, 0, 0, 0, 0, 0, 0}}};

LinearImpactOutput run(const std::vector<CA9>& approaches, const std::optional<std::vector<Origin>>& selection,
                       const std::array<double, 81>& c, bool keyholes, bool impacts = true) {
  std::vector<TypedEvent<J9>> events;
  for (const CA9& ca : approaches) events.push_back(TypedEvent<J9>{ca});
  // The keyhole covariance takes its variance from the first element of the 9 by 9 one, so a
  // single s2 sets both.
  const std::array<double, 36> p6 = diagonal6(c[0]);
  LinearImpactOutput out;
  linear_impact_probability<9>(std::span<const TypedEvent<J9>>(events), selection, "orbit", std::string("obj"),
                               impacts, std::span<const double, 81>(c), keyholes, std::span<const double, 36>(p6), out);
  return out;
}

TEST(LinearImpact, RecordCompareTheMissDistanceWithTheRadius) {
  const double d = 2.29128784747792e-4;
  const double s2 = 1e-8;
  const LinearImpactOutput out = run({approach(d, 4.26e-5, kAlongX)}, std::nullopt, diagonal9(s2), false);
  ASSERT_EQ(out.impacts.size(), 1u);
  const ImpactRecord& r = out.impacts[0];
  // g = (1, 0, 0, 0, 0, 0, 0, 0, 0.5): the non-gravitational partial enters
  // sigma, only the six state partials are stored.
  const double sigma = std::sqrt(s2 * 1.25);
  EXPECT_DOUBLE_EQ(r.sigma_distance_au, sigma);
  EXPECT_EQ(r.miss_distance_gradient, (std::array<double, 6>{1.0, 0, 0, 0, 0, 0}));
  // The plain radius is expected, without gravitational focusing: here 2 GM / (R v^2) is about
  // 0.37, which would enlarge it by some 17 percent.
  EXPECT_EQ(r.effective_radius_au, 4.26e-5);
  // An event without its target-plane point is read as the point (d, 0):
  // a line along the first axis, whose disc integral is the strip of the
  // disc's diameter, Phi((R - d) / sigma) - Phi((-R - d) / sigma).
  const auto phi = [](double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); };
  // In numbers, sigma is about 1.118e-4, so the bounds are -1.67 and -2.43 sigma and the strip
  // holds about 0.040.
  const double strip = phi((4.26e-5 - d) / sigma) - phi((-4.26e-5 - d) / sigma);
  EXPECT_NEAR(r.ip_linear, strip, 1e-14);
  EXPECT_EQ(r.orbit_id, "orbit");
  EXPECT_EQ(r.object_id, std::optional<std::string>("obj"));
  EXPECT_EQ(r.epoch, (Epoch{60100.5, TimeScale::TDB}));
  // The linear pass fills only its own probability; the fields of the other methods must stay
  // empty.
  EXPECT_FALSE(r.miss_distance_hessian || r.ip_second_order || r.ip_agm || r.ip_mc);
  ASSERT_EQ(out.close_approaches.size(), 1u);
  const auto& p = std::get<event_records::Periapsis>(out.close_approaches[0].value);
  EXPECT_EQ(p.radius_km, 4.26e-5 * kKmPerAu);
  EXPECT_EQ(p.distance_km, d * kKmPerAu);
  EXPECT_TRUE(out.keyhole_diagnostics.empty());
}

TEST(LinearImpact, EdgeCases) {
  struct Case {
    const char* what;
    CA9 ca;
    double s2;
    double ip;
    double sigma;
    double r_eff;
  };
  // With zero covariance the probability becomes a step: 1 for 3e-5 inside the radius 4e-5, 0 for
  // 5e-5 outside. In the +8 sigma row the disc's edge lies (1e-3 - 4e-5) / 1.118e-6, about 860
  // sigma, away. Zero GM or zero speed must leave the radius unchanged.
  const std::vector<Case> cases = {
      {"d below 1e-30", approach(1e-31, 4e-5, kAlongX), 1e-8, 1.0, 0.0, 4e-5},
      {"zero covariance, inside", approach(3e-5, 4e-5, kAlongX), 0.0, 1.0, 0.0, 4e-5},
      {"zero covariance, outside", approach(5e-5, 4e-5, kAlongX), 0.0, 0.0, 0.0, 4e-5},
      {"radius 0", approach(5e-5, 0.0, kAlongX), 1e-10, 0.0, std::sqrt(1.25e-10), 0.0},
      {"beyond +8 sigma", approach(1e-3, 4e-5, kAlongX), 1e-12, 0.0, std::sqrt(1.25e-12), 4e-5},
      {"GM 0", approach(5e-5, 4e-5, kAlongX, Origin::Earth, 0.0), 0.0, 0.0, 0.0, 4e-5},
      {"speed 0", approach(5e-5, 4e-5, kAlongX, Origin::Earth, 1e-9, 0.0), 0.0, 0.0, 0.0, 4e-5},
  };
  for (const Case& c : cases) {
    const LinearImpactOutput out = run({c.ca}, std::nullopt, diagonal9(c.s2), true);
    ASSERT_EQ(out.impacts.size(), 1u) << c.what;
    // Exact equality: these cases must give 0 or 1 itself, not a value close to it.
    EXPECT_EQ(out.impacts[0].ip_linear, c.ip) << c.what;
    EXPECT_DOUBLE_EQ(out.impacts[0].sigma_distance_au, c.sigma) << c.what;
    EXPECT_EQ(out.impacts[0].effective_radius_au, c.r_eff) << c.what;
  }
  // d below 1e-30: zero gradient and no keyhole entry.
  const LinearImpactOutput tiny = run({cases[0].ca}, std::nullopt, diagonal9(1e-8), true);
  EXPECT_EQ(tiny.impacts[0].miss_distance_gradient, (std::array<double, 6>{}));
  EXPECT_TRUE(tiny.keyhole_diagnostics.empty());
  // No radius: the close-approach record only; the keyhole diagnostic still, with L = 0.
  const LinearImpactOutput bare = run({approach(1e-4, std::nullopt, kAlongX)}, std::nullopt, diagonal9(1e-8), true);
  EXPECT_TRUE(bare.impacts.empty());
  EXPECT_EQ(bare.close_approaches.size(), 1u);
  ASSERT_EQ(bare.keyhole_diagnostics.size(), 1u);
  EXPECT_EQ(bare.keyhole_diagnostics[0].keyhole_length_au, 0.0);
  // Without the flag no impact record.
  EXPECT_TRUE(run({approach(1e-4, 4e-5, kAlongX)}, std::nullopt, diagonal9(1e-8), false, false).impacts.empty());
}

TEST(LinearImpact, Selection) {
  // Both approaches share the body name set by the helper, so the selection has to go by the
  // origin.
  const std::vector<CA9> both = {approach(1e-4, 4e-5, kAlongX), approach(1e-4, 1e-5, kAlongX, Origin::Moon)};
  EXPECT_EQ(run(both, std::nullopt, diagonal9(1e-8), false).impacts.size(), 2u);
  const LinearImpactOutput moon = run(both, std::vector<Origin>{Origin::Moon}, diagonal9(1e-8), false);
  ASSERT_EQ(moon.impacts.size(), 1u);
  EXPECT_EQ(moon.impacts[0].body_origin, Origin::Moon);
  const LinearImpactOutput none = run(both, std::vector<Origin>{Origin::Venus}, diagonal9(1e-8), true);
  EXPECT_TRUE(none.close_approaches.empty() && none.impacts.empty() && none.keyhole_diagnostics.empty());
  // An empty list selects no body, unlike an absent one, which selects them all.
  const LinearImpactOutput empty = run(both, std::vector<Origin>{}, diagonal9(1e-8), true);
  EXPECT_TRUE(empty.close_approaches.empty() && empty.impacts.empty() && empty.keyhole_diagnostics.empty());
}

// kappa = |g6| sqrt(g6^T P6 g6) / d with g6 = (1, 0, ...): sqrt(s2) / d.
TEST(LinearImpact, KeyholeRatioAndLength) {
  const double d = 1e-4;
  for (const double kappa : {0.5, 1.0, 2.0}) {
    // The variance is chosen backwards from the ratio: kappa = 0.5 gives s2 = 2.5e-9, whose root
    // 5e-5 over d is 0.5 again.
    const LinearImpactOutput out = run({approach(d, 4e-5, kAlongX)}, std::nullopt, diagonal9(kappa * kappa * d * d), true);
    ASSERT_EQ(out.keyhole_diagnostics.size(), 1u);
    const KeyholeDiagnostic& k = out.keyhole_diagnostics[0];
    EXPECT_DOUBLE_EQ(k.keyhole_ratio, kappa);
    EXPECT_DOUBLE_EQ(k.keyhole_length_au, 4e-5 * 4e-5 / d);
    // The threshold is strict, so a ratio of 1 is still a diagnostic but no event.
    EXPECT_EQ(k.keyhole_event, kappa > 1.0);
    EXPECT_EQ(out.keyhole_events.size(), kappa > 1.0 ? 1u : 0u) << kappa;
  }
}

TEST(LinearImpact, InvariantStops) {
  // Returns the stop's message, or an empty string when the run finishes. The approach is taken by
  // value, so the caller's copy stays as it was.
  const auto stop_of = [](CA9 ca) {
    try {
      run({ca}, std::nullopt, diagonal9(1e-8), false);
    } catch (const InternalStop& stop) {
      return std::string(stop.what());
    }
    return std::string();
  };
  CA9 inconsistent = approach(1e-4, 4e-5, kAlongX);
  inconsistent.distance = 2e-4;
  // Searching backwards from position 0 tests for a prefix, which leaves the numbers after it
  // free.
  EXPECT_EQ(stop_of(inconsistent).rfind("DetectedCloseApproach<Jet1<9>> field-consistency invariant violated: "
                                        "‖relative_position‖ · KM_PER_AU = ",
                                        0),
            0u);
  CA9 nan = approach(1e-4, 4e-5, kAlongX);
  // Comparisons with NaN are false, so a check that only asks whether the error is too large would
  // let this through.
  nan.distance = kNan;
  EXPECT_NE(stop_of(nan), "");
  // |r_hat|^2 off by 1.6e-10 while the kilometre test (1e-10 of D) still holds.
  CA9 skew = approach(1e-4, 4e-5, kAlongX);
  // The ratio of norm to distance is about 1 + 8e-11, inside the first test's tolerance, and
  // squaring it doubles the excess, so the second check is the one that stops.
  skew.relative_position = {1e-4 * (1.0 + 4e-11), 0.0, 0.0};
  skew.distance = 1e-4 * (1.0 - 4e-11);
  EXPECT_EQ(stop_of(skew).rfind("compute_ip_jet1: r_hat is not unit-norm (‖r_hat‖² = ", 0), 0u);
}

}  // namespace
