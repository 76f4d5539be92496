#include "vornalis/iod/gauss.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

using vornalis::IodError;
using vornalis::IodTriplet;
using vornalis::Vec3;

constexpr double MU = 0.00029591220828411956;
constexpr double PI = 3.141592653589793;

std::vector<IodTriplet> triplets(const std::vector<double>& epochs, double span, std::uint64_t attempts,
                                 std::vector<double> ra = {}, std::vector<double> dec = {}) {
  // By default lines of sight along a gently curving track.
  if (ra.empty())
    for (std::size_t i = 0; i < epochs.size(); ++i) ra.push_back(0.1 * double(i));
  if (dec.empty())
    for (std::size_t i = 0; i < epochs.size(); ++i) dec.push_back(0.02 * double(i * i));
  return vornalis::select_iod_triplets(ra, dec, epochs, span, attempts);
}

TEST(SelectIodTriplets, WindowsDuplicatesSpanAndTruncation) {
  EXPECT_TRUE(triplets({}, 30.0, 10).empty());
  EXPECT_TRUE(triplets({0.0, 1.0}, 30.0, 10).empty());
  // Three observations: exactly (0, 1, 2) whatever its score.
  EXPECT_EQ(triplets({0.0, 1.0, 2.0}, 30.0, 10, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}),
            (std::vector<IodTriplet>{{0, 1, 2}}));
  // Five within the span: the six triplets, ordered by score below.
  auto five = triplets({0.0, 1.0, 2.0, 3.0, 4.0}, 30.0, 10);
  std::sort(five.begin(), five.end());
  EXPECT_EQ(five, (std::vector<IodTriplet>{{0, 1, 4}, {0, 2, 4}, {0, 3, 4}, {1, 2, 3}, {1, 3, 4}, {2, 3, 4}}));
  EXPECT_EQ(triplets({0.0, 1.0, 2.0, 3.0, 4.0}, 30.0, 2).size(), 2u);
  EXPECT_TRUE(triplets({0.0, 1.0, 2.0, 3.0, 4.0}, 30.0, 0).empty());
  // Observations 0 and 1 are more than the span from every later one: only (2, 3, 4).
  EXPECT_EQ(triplets({0.0, 20.0, 100.0, 101.0, 102.0}, 30.0, 10), (std::vector<IodTriplet>{{2, 3, 4}}));
  // The span is inclusive.
  EXPECT_EQ(triplets({0.0, 15.0, 30.0}, 30.0, 10), (std::vector<IodTriplet>{{0, 1, 2}}));
  EXPECT_TRUE(triplets({0.0, 15.0, 30.0}, std::nextafter(30.0, 0.0), 10).empty());
  // A NaN epoch stops the scans that reach it (start 0 keeps the window 0..2,
  // start 1 is left with two) and its own scan; a scan that starts past it
  // can still pick it as an inner observation.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto with_nan = triplets({0.0, 1.0, 2.0, nan, 4.0, 5.0, 6.0}, 30.0, 10);
  std::sort(with_nan.begin(), with_nan.end());
  EXPECT_EQ(with_nan, (std::vector<IodTriplet>{{0, 1, 2}, {2, 3, 6}, {2, 4, 6}, {2, 5, 6}, {3, 4, 5}, {4, 5, 6}}));
}

TEST(SelectIodTriplets, OrderedByTripleProductWithTiesInLexicographicOrder) {
  // All lines of sight on one great circle: every score is 0, so the order is
  // the lexicographic one of the duplicate removal.
  const std::vector<double> epochs = {0.0, 1.0, 2.0, 3.0, 4.0};
  const std::vector<double> ra = {0.0, 0.1, 0.2, 0.3, 0.4};
  const std::vector<double> dec(5, 0.0);
  EXPECT_EQ(triplets(epochs, 30.0, 10, ra, dec),
            (std::vector<IodTriplet>{{0, 1, 4}, {0, 2, 4}, {0, 3, 4}, {1, 2, 3}, {1, 3, 4}, {2, 3, 4}}));
  // Off the circle, highest volume first.
  const std::vector<double> dec2 = {0.0, 0.3, 0.0, -0.3, 0.0};
  const auto got = triplets(epochs, 30.0, 10, ra, dec2);
  double previous = INFINITY;
  for (const auto& t : got) {
    auto u = [&](std::uint64_t i) {
      return Vec3<double>{std::cos(dec2[i]) * std::cos(ra[i]), std::cos(dec2[i]) * std::sin(ra[i]),
                          std::sin(dec2[i])};
    };
    const auto a = u(t[0]), b = u(t[1]), c = u(t[2]);
    const double score = std::fabs(a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                                   a[2] * (b[0] * c[1] - b[1] * c[0]));
    EXPECT_LE(score, previous);
    previous = score;
  }
}

TEST(LagrangeCoefficients, ParallelAndNearlyParallelVectors) {
  // Exactly parallel: no usable pair of equations.
  EXPECT_EQ(vornalis::lagrange_coefficients({1.0, 2.0, 3.0}, {2.0, 4.0, 6.0}, {5.0, 1.0, 2.0}),
            (std::pair{1.0, 0.0}));
  // Nearly parallel (|r x v|^2 below 1e-14 |r|^2 |v|^2): solved on the two
  // axes with the largest |r_c| + |v_c|; only those two equations are met.
  // The weights are exact in binary: d = 2^-23.
  const double d = 1.0 / 8388608.0;
  const struct {
    Vec3<double> r, v;
    std::size_t a, b;  // the axes expected
  } cases[] = {
      {{3.0, 1.0, 1.0}, {6.0, 2.0 + d, 2.0}, 0, 1},          // weights (9, 3 + d, 3)
      {{1.0, 3.0, 1.0}, {2.0, 6.0, 2.0 + d}, 1, 2},          // (3, 9, 3 + d)
      {{3.0, 1.0 - d, 1.0 + d}, {6.0, 2.0 + d, 2.0 - d}, 0, 1},  // (9, 3, 3): the tie goes to axis 1
      {{1.0 + d, 1.0 - d, 3.0}, {2.0 - d, 2.0 + d, 6.0}, 0, 2},  // (3, 3, 9): axis 0 over axis 1
  };
  const Vec3<double> p = {0.7, 0.3, 0.5};
  for (const auto& c : cases) {
    const double rr = c.r[0] * c.r[0] + c.r[1] * c.r[1] + c.r[2] * c.r[2];
    const double vv = c.v[0] * c.v[0] + c.v[1] * c.v[1] + c.v[2] * c.v[2];
    const double rv = c.r[0] * c.v[0] + c.r[1] * c.v[1] + c.r[2] * c.v[2];
    ASSERT_LT(std::fabs(rr * vv - rv * rv), 1e-14 * rr * vv);
    const auto [f, g] = vornalis::lagrange_coefficients(c.r, c.v, p);
    const std::size_t other = 3 - c.a - c.b;
    EXPECT_NEAR(f * c.r[c.a] + g * c.v[c.a], p[c.a], 1e-6) << c.a << c.b;
    EXPECT_NEAR(f * c.r[c.b] + g * c.v[c.b], p[c.b], 1e-6) << c.a << c.b;
    EXPECT_GT(std::fabs(f * c.r[other] + g * c.v[other] - p[other]), 0.1) << c.a << c.b;
  }
}

// A main-belt object about the Sun seen from an Earth on a circular orbit:
// three observations `gap` days apart, geometric, from the engine's own
// propagation (the cross-checks in tests/test_iod_gauss.py use CSPICE).
struct Scene {
  std::array<double, 3> ra, dec, t;
  std::array<Vec3<double>, 3> observers;
  Vec3<double> r2, v2;  // truth at the middle epoch
};

Scene main_belt(double gap) {
  Scene s;
  const Vec3<double> r0 = {2.5, 0.3, 0.2};
  const Vec3<double> v0 = {-0.0013, 0.0108, 0.0021};
  const double n_earth = std::sqrt(MU);
  for (std::size_t i = 0; i < 3; ++i) {
    s.t[i] = 60000.0 + gap * (double(i) - 1.0);
    const double dt = s.t[i] - 60000.0;
    const auto moved = vornalis::propagate_two_body_vectors<double>(r0, v0, dt, MU);
    const double lon = 0.1 + n_earth * dt;
    s.observers[i] = {std::cos(lon), std::sin(lon) * 0.9175, std::sin(lon) * 0.3978};
    const Vec3<double> d = {moved->position[0] - s.observers[i][0], moved->position[1] - s.observers[i][1],
                            moved->position[2] - s.observers[i][2]};
    s.ra[i] = std::atan2(d[1], d[0]);
    s.dec[i] = std::atan2(d[2], std::hypot(d[0], d[1]));
  }
  s.r2 = r0;
  s.v2 = v0;
  return s;
}

double distance(const Vec3<double>& a, const Vec3<double>& b) {
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

TEST(GaussIod, RecoversAnOrbitAndLabelsItsState) {
  const Scene s = main_belt(5.0);
  vornalis::GaussConfig config;
  config.origin = vornalis::Origin::Earth;  // a label only
  const auto out = vornalis::gauss_iod(s.ra, s.dec, s.t, s.observers, config, MU);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->converged);
  EXPECT_LT(distance(out->state.position, s.r2), 1e-9);
  EXPECT_LT(distance(out->state.velocity, s.v2), 1e-9 * 0.011);
  EXPECT_EQ(out->state.origin, vornalis::Origin::Earth);
  EXPECT_EQ(out->state.frame, vornalis::Frame::ICRF);
  EXPECT_EQ(out->state.epoch, (vornalis::Epoch{60000.0, vornalis::TimeScale::TDB}));
}

TEST(GaussIod, IterationCountsOfTheRefinement) {
  const Scene s = main_belt(5.0);
  // No refinement: the velocity comes from the three first-estimate positions.
  vornalis::GaussConfig none;
  none.max_iterations = 0;
  const auto first = vornalis::gauss_iod(s.ra, s.dec, s.t, s.observers, none, MU);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->iterations, 0u);
  EXPECT_FALSE(first->converged);
  EXPECT_LT(distance(first->state.velocity, s.v2), 0.1 * 0.011);
  EXPECT_GT(distance(first->state.velocity, s.v2), 0.0);
  // A tolerance that the first step meets.
  vornalis::GaussConfig loose;
  loose.tolerance = 1.0;
  const auto one = vornalis::gauss_iod(s.ra, s.dec, s.t, s.observers, loose, MU);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->iterations, 1u);
  EXPECT_TRUE(one->converged);
  // A limit reached without convergence.
  vornalis::GaussConfig short_run;
  short_run.max_iterations = 2;
  const auto two = vornalis::gauss_iod(s.ra, s.dec, s.t, s.observers, short_run, MU);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->iterations, 2u);
  EXPECT_FALSE(two->converged);
}

TEST(GaussIod, GeometryErrors) {
  const vornalis::GaussConfig config;
  Scene s = main_belt(5.0);
  // One great circle (the equator): coplanar lines of sight.
  const std::array<double, 3> equator = {0.0, 0.0, 0.0};
  const auto flat = vornalis::gauss_iod(s.ra, equator, s.t, s.observers, config, MU);
  ASSERT_FALSE(flat.has_value());
  EXPECT_EQ(flat.error(), IodError{IodError::DegenerateGeometry{}});
  // Lines of sight reversed: the object would sit behind the observers.
  std::array<double, 3> ra, dec;
  for (std::size_t i = 0; i < 3; ++i) {
    ra[i] = s.ra[i] + PI;
    dec[i] = -s.dec[i];
  }
  const auto behind = vornalis::gauss_iod(ra, dec, s.t, s.observers, config, MU);
  ASSERT_FALSE(behind.has_value());
  EXPECT_EQ(behind.error(), IodError{IodError::NegativeSlantRange{}});
}

}  // namespace
