/*
 * Checks the target-plane computation against hand-derived geometry, and the ordering of epochs
 * against a short list. The states use velocities along a coordinate axis, so S, T and R are axis
 * directions and each expected component can be read off the input. The helpers diagonal and plane
 * build the covariance and call compute_b_plane with the optional arguments mostly empty; the
 * tests that need the radii or the state-transition pair call it directly.
 */
#include "vornalis/impact/b_plane.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vornalis/core/internal_stop.hpp"

namespace {

using vornalis::BPlaneRecord;
using vornalis::compute_b_plane;
using vornalis::Epoch;
using vornalis::Matrix6View;
using vornalis::TimeScale;

constexpr double kKm = 149597870.7;
constexpr double kHalfPi = 1.5707963267948966;
const Epoch kEpoch{60000.25, TimeScale::UTC};

// A symmetric row-major 6x6 matrix; index i * 7 is the diagonal. The velocity variances are
// non-zero, yet only the position block reaches the result.
std::array<double, 36> diagonal(double xx, double yy, double zz, double xy = 0.0) {
  std::array<double, 36> m{};
  m[0] = xx;
  m[7] = yy;
  m[14] = zz;
  m[1] = m[6] = xy;
  for (int i = 3; i < 6; ++i) m[i * 7] = 1e-12;
  return m;
}

BPlaneRecord plane(const std::array<double, 3>& r, const std::array<double, 3>& v, double gm,
                   const std::string& body = "Earth", const std::array<double, 36>* cov = nullptr) {
  // The view does not own the matrix, so cov has to outlive the call.
  std::optional<Matrix6View> c;
  if (cov != nullptr) c = Matrix6View(*cov);
  return compute_b_plane(r, v, body, kEpoch, gm, std::nullopt, std::nullopt, c, std::nullopt, std::nullopt);
}

TEST(BPlane, RectilinearCases) {
  // A bound state with a positive GM: rectilinear plane, v_inf the relative speed.
  const std::array<double, 3> r{3e-5, 0.0, 0.0};
  // About 0.17 km/s at 4488 km from the centre, where the escape speed is about 13.3 km/s, so the
  // energy is negative.
  const std::array<double, 3> v{0.0, 1e-4, 0.0};  // far below the escape speed
  const BPlaneRecord bound = plane(r, v, 398600.4415);
  EXPECT_DOUBLE_EQ(bound.v_inf_km_s, 1e-4 * kKm / 86400.0);
  // r.v = 0: B is r and |B| the distance.
  EXPECT_NEAR(bound.b_mag_km, 3e-5 * kKm, 1e-9 * 3e-5 * kKm);
  // S = +z: T = (0, 1, 0) and R = (-1, 0, 0).
  const BPlaneRecord polar = plane({2e-5, 1e-5, 0.0}, {0.0, 0.0, 0.01}, 0.0);
  // S is parallel to z here, which exercises the fallback reference axis. T picks the y component
  // of r, and R the x component with its sign reversed.
  EXPECT_DOUBLE_EQ(polar.b_dot_t_km, 1e-5 * kKm);
  EXPECT_DOUBLE_EQ(polar.b_dot_r_km, -2e-5 * kKm);
  EXPECT_EQ(polar.epoch, kEpoch);
  EXPECT_EQ(polar.body, "Earth");
  EXPECT_FALSE(polar.ip_linear);
  EXPECT_FALSE(polar.covariance);
  EXPECT_FALSE(polar.semi_major_3sig_km);
}

TEST(BPlane, Radii) {
  struct Case {
    std::string name;
    double radius;
  };
  // The last three names miss the table: the comparison is of whole names and case-sensitive, and
  // Uranus has no entry.
  for (const Case& c : std::vector<Case>{{"Earth", 6371.0}, {"Sun", 695700.0}, {"Saturn", 58232.0},
                                         {"earth", 0.0}, {"Mars Barycenter", 0.0}, {"Uranus", 0.0}}) {
    const BPlaneRecord b = plane({1e-4, 0, 0}, {0, 0.01, 0}, 0.0, c.name);
    EXPECT_EQ(b.body_radius_km, c.radius) << c.name;
    // With no radius given, the effective radius follows the body radius, zero included.
    EXPECT_EQ(b.effective_radius_km, c.radius) << c.name;
  }
  // Both values differ from the table's 6371, so a lookup that overrode either one would show.
  const BPlaneRecord given = compute_b_plane({1e-4, 0, 0}, {0, 0.01, 0}, "Earth", kEpoch, 0.0, 6378.0, 8000.0,
                                             std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(given.body_radius_km, 6378.0);
  EXPECT_EQ(given.effective_radius_km, 8000.0);
}

// The ellipse of the projected covariance; S = +x here, so T = (0, -1, 0) and
// R = (0, 0, -1): the y variance lies along T and the z variance along R.
TEST(BPlane, EllipseTable) {
  // One sigma is 1e-7 AU, about 15 km, so three_sigma is about 44.9 km.
  const double s2 = 1e-14;  // AU^2
  const double three_sigma = 3.0 * std::sqrt(s2) * kKm;
  struct Case {
    const char* what;
    std::array<double, 36> cov;
    double angle;
    double major;
    double minor;
  };
  // The x variance lies along S and drops out of the projection, which is why the rank-one case
  // has both axes 0. A variance of 4 * s2 doubles sigma, hence 2 * three_sigma.
  const std::vector<Case> cases = {
      {"isotropic", diagonal(s2, s2, s2), 0.0, three_sigma, three_sigma},
      {"T variance larger, no correlation", diagonal(s2, 4 * s2, s2), 0.0, 2 * three_sigma, three_sigma},
      // NOTE: the major axis lies along R when R's variance is the larger;
      // an angle of 0 would put it along T.
      {"R variance larger, no correlation", diagonal(s2, s2, 4 * s2), kHalfPi, 2 * three_sigma, three_sigma},
      {"rank one: minor axis exactly 0", diagonal(s2, 0.0, 0.0), 0.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const BPlaneRecord b = plane({0, 1e-4, 0}, {0.01, 0, 0}, 0.0, "Earth", &c.cov);
    ASSERT_TRUE(b.covariance) << c.what;
    EXPECT_NEAR(b.covariance->cov_tr_km2, 0.0, 1e-15 * b.covariance->cov_tt_km2 + 1e-300) << c.what;
    // Exact equality holds because a zero cov_tr selects a constant angle instead of atan2.
    EXPECT_EQ(*b.ellipse_angle_rad, c.angle) << c.what;
    EXPECT_NEAR(*b.semi_major_3sig_km, c.major, 1e-14 * three_sigma) << c.what;
    EXPECT_NEAR(*b.semi_minor_3sig_km, c.minor, 1e-14 * three_sigma) << c.what;
  }
  // Rounding that leaves m - d slightly negative gives a minor axis of exactly 0.
  std::array<double, 36> degenerate = diagonal(1e-14, 1e-14 / 3.0, 0.0, std::sqrt(1e-14 * 1e-14 / 3.0));
  // S is still +x, so only the y variance is seen: tt is a third of 1e-14 AU^2, rr2 and tr are 0,
  // and m and d both come to tt / 2. A relative residue near 1e-16 in m - d grows to about 1e-8
  // under the square root, hence the 1e-6 bound.
  const BPlaneRecord b = plane({0, 0, 1e-4}, {0.01, 0, 0}, 0.0, "Earth", &degenerate);
  EXPECT_GE(*b.semi_minor_3sig_km, 0.0);
  EXPECT_LT(*b.semi_minor_3sig_km, 1e-6 * *b.semi_major_3sig_km);
}

TEST(BPlane, UncertaintySources) {
  std::array<double, 36> identity{};
  // An identity transition matrix maps p0 onto itself, so the expected variances are p0's own.
  for (int i = 0; i < 6; ++i) identity[i * 7] = 1.0;
  const std::array<double, 36> p0 = diagonal(1e-14, 2e-14, 3e-14);
  const auto with = [&](std::optional<Matrix6View> cov, std::optional<Matrix6View> stm,
                        std::optional<Matrix6View> p) {
    // The same state as in EllipseTable: T lies along -y, so cov_tt_km2 reads the y variance,
    // 2e-14 AU^2 for p0.
    return compute_b_plane({0, 1e-4, 0}, {0.01, 0, 0}, "Earth", kEpoch, 0.0, std::nullopt, std::nullopt, cov, stm, p);
  };
  EXPECT_FALSE(with(std::nullopt, Matrix6View(identity), std::nullopt).covariance);
  EXPECT_FALSE(with(std::nullopt, std::nullopt, Matrix6View(p0)).covariance);
  const BPlaneRecord mapped = with(std::nullopt, Matrix6View(identity), Matrix6View(p0));
  ASSERT_TRUE(mapped.covariance);
  EXPECT_NEAR(mapped.covariance->cov_tt_km2, 2e-14 * kKm * kKm, 1e-15 * 2e-14 * kKm * kKm);
  // A given covariance takes precedence over the map.
  const std::array<double, 36> given = diagonal(5e-14, 5e-14, 5e-14);
  // All three sources are supplied; 5e-14 instead of 2e-14 tells which one was used.
  const BPlaneRecord preferred = with(Matrix6View(given), Matrix6View(identity), Matrix6View(p0));
  EXPECT_NEAR(preferred.covariance->cov_tt_km2, 5e-14 * kKm * kKm, 1e-15 * 5e-14 * kKm * kKm);
}

TEST(BPlane, DistinctEpochOrderingAndItsStops) {
  using vornalis::distinct_close_approach_epochs;
  // Unsorted on purpose. Once sorted, 5e-10 day after 60001 merges into it, while 2e-9 day after
  // 60002 exceeds the 1e-9 limit and stays. Doubles of this size are about 7e-12 apart, so both
  // offsets survive.
  const std::vector<Epoch> epochs = {{60002.0, TimeScale::TDB}, {60001.0, TimeScale::TDB},
                                     {60001.0 + 5e-10, TimeScale::TDB}, {60002.0 + 2e-9, TimeScale::TDB}};
  EXPECT_EQ(distinct_close_approach_epochs(epochs), (std::vector<double>{60001.0, 60002.0, 60002.0 + 2e-9}));
  EXPECT_TRUE(distinct_close_approach_epochs({}).empty());
  // Gives the text of the stop, or an empty string when none was raised, so comparing with ""
  // tells whether the call stopped.
  const auto stop_of = [](std::vector<Epoch> e) {
    try {
      distinct_close_approach_epochs(e);
    } catch (const vornalis::InternalStop& stop) {
      return std::string(stop.what());
    }
    return std::string();
  };
  // mjd_tdb's own stop, whose text the time code owns.
  EXPECT_EQ(stop_of({{40000.0, TimeScale::UTC}, {60000.0, TimeScale::TDB}})
                .rfind("mjd_tdb() requires post-1972 UTC epoch; use to_tdb() for fallible conversion", 0),
            0u);
  // Checks only that a NaN date stops the call, not the wording.
  EXPECT_NE(stop_of({{std::numeric_limits<double>::quiet_NaN(), TimeScale::TDB}, {60000.0, TimeScale::TDB}}), "");
}

}  // namespace
