#include "vornalis/coordinates/element_conversions.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using tavik::Jet1;
using vornalis::ElementState;
using vornalis::Epoch;
using vornalis::TimeScale;

constexpr double MU = 0.00029591220828411956;
constexpr double TWO_PI = 6.283185307179586;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

ElementState<double> state(std::array<double, 6> e, Epoch epoch = {60000.0, TimeScale::TDB}) {
  return {epoch, vornalis::Origin::Sun, e, vornalis::Frame::EclipticJ2000};
}

// A point of a conic with perihelion distance q, eccentricity e, inclination i,
// node raan, argument of perihelion ap and true anomaly nu, built from the
// textbook formulas independently of the code under test.
std::array<double, 6> conic(double q, double e, double i, double raan, double ap, double nu) {
  const double p = q * (1.0 + e);
  const double r = p / (1.0 + e * std::cos(nu));
  const double s = std::sqrt(MU / p);
  const double xp = r * std::cos(nu), yp = r * std::sin(nu);
  const double vxp = -s * std::sin(nu), vyp = s * (e + std::cos(nu));
  const double co = std::cos(raan), so = std::sin(raan), ci = std::cos(i), si = std::sin(i);
  const double cw = std::cos(ap), sw = std::sin(ap);
  const double px = co * cw - so * sw * ci, py = so * cw + co * sw * ci, pz = sw * si;
  const double qx = -co * sw - so * cw * ci, qy = -so * sw + co * cw * ci, qz = cw * si;
  return {xp * px + yp * qx, xp * py + yp * qy, xp * pz + yp * qz,
          vxp * px + vyp * qx, vxp * py + vyp * qy, vxp * pz + vyp * qz};
}

double mean_anomaly(double e, double nu) {
  if (e < 1.0) {
    const double ea = 2.0 * std::atan(std::sqrt((1.0 - e) / (1.0 + e)) * std::tan(nu / 2.0));
    return ea - e * std::sin(ea);
  }
  const double h = 2.0 * std::atanh(std::sqrt((e - 1.0) / (e + 1.0)) * std::tan(nu / 2.0));
  return e * std::sinh(h) - h;
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

enum class Conversion { ToKeplerian, ToSpherical };

// The degenerate shapes and positions, with the results the conversions assign
// them. Angles to 1e-13 rad, a and r to 1e-13 relative: the inputs are built
// with a few roundings, and circular orbits keep an e of order 1e-16, which
// moves ma by as much.
TEST(ElementConversions, SingularCases) {
  const double r1 = 1.2, v1 = std::sqrt(MU / r1);
  const double c2 = std::cos(2.0), s2 = std::sin(2.0);
  const double ci = std::cos(0.5), si = std::sin(0.5);
  struct Row {
    const char* name;
    Conversion conversion;
    std::array<double, 6> input;
    std::array<double, 6> expected;  // NaN: not checked
    bool circular = false;            // e must come out at or below 1e-15
  };
  const Row rows[] = {
      // Circular equatorial: raan = ap = 0, ma = true longitude atan2(y, x) in [0, 2 pi).
      {"circular equatorial", Conversion::ToKeplerian,
       {r1 * std::cos(4.0), r1 * std::sin(4.0), 0.0, -v1 * std::sin(4.0), v1 * std::cos(4.0), 0.0},
       {r1, NaN, 0.0, 0.0, 0.0, 4.0}, true},
      // Circular inclined, node on +x: ap = 0, ma = argument of latitude u.
      {"circular inclined, z > 0", Conversion::ToKeplerian,
       {r1 * c2, r1 * s2 * ci, r1 * s2 * si, -v1 * s2, v1 * c2 * ci, v1 * c2 * si},
       {r1, NaN, 0.5, 0.0, 0.0, 2.0}, true},
      {"circular inclined, z < 0", Conversion::ToKeplerian,
       {r1 * std::cos(4.0), r1 * std::sin(4.0) * ci, r1 * std::sin(4.0) * si, -v1 * std::sin(4.0),
        v1 * std::cos(4.0) * ci, v1 * std::cos(4.0) * si},
       {r1, NaN, 0.5, 0.0, 0.0, 4.0}, true},
      // Equatorial eccentric: raan = 0, ap = longitude of perihelion.
      {"equatorial eccentric", Conversion::ToKeplerian, conic(0.9, 0.3, 0.0, 0.0, 2.5, 1.0),
       {0.9 / 0.7, 0.3, 0.0, 0.0, 2.5, mean_anomaly(0.3, 1.0)}},
      {"equatorial eccentric, perihelion below the x axis", Conversion::ToKeplerian,
       conic(0.9, 0.3, 0.0, 0.0, 5.0, 1.0), {0.9 / 0.7, 0.3, 0.0, 0.0, 5.0, mean_anomaly(0.3, 1.0)}},
      // A regular ellipse for comparison.
      {"inclined eccentric", Conversion::ToKeplerian, conic(0.9, 0.3, 0.4, 1.1, 4.0, 2.0),
       {0.9 / 0.7, 0.3, 0.4, 1.1, 4.0, mean_anomaly(0.3, 2.0)}},
      // Hyperbola: a < 0; ma < 0 approaching perihelion, > 0 leaving it.
      {"hyperbolic, approaching", Conversion::ToKeplerian, conic(1.1, 1.8, 0.7, 2.0, 1.0, -1.2),
       {-1.1 / 0.8, 1.8, 0.7, 2.0, 1.0, mean_anomaly(1.8, -1.2)}},
      {"hyperbolic, leaving", Conversion::ToKeplerian, conic(1.1, 1.8, 0.7, 2.0, 1.0, 1.2),
       {-1.1 / 0.8, 1.8, 0.7, 2.0, 1.0, mean_anomaly(1.8, 1.2)}},
      // Spherical: everything 0 at the origin; on the z axis lat = +-pi/2 and
      // the angular rates are 0.
      {"spherical at the origin", Conversion::ToSpherical, {0.0, 0.0, 0.0, 0.01, 0.02, 0.03},
       {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
      {"spherical on +z", Conversion::ToSpherical, {0.0, 0.0, 2.0, 0.01, 0.02, 0.03},
       {2.0, 0.0, M_PI / 2, 0.03, 0.0, 0.0}},
      {"spherical on -z", Conversion::ToSpherical, {0.0, 0.0, -2.0, 0.01, 0.02, 0.03},
       {2.0, 0.0, -M_PI / 2, -0.03, 0.0, 0.0}},
      {"spherical, third quadrant", Conversion::ToSpherical, {-1.0, -1.0, 0.0, 0.0, 0.0, 0.01},
       {std::sqrt(2.0), 1.25 * M_PI, 0.0, 0.0, 0.0, 0.01 / std::sqrt(2.0)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto in = state(row.input);
    const auto out = row.conversion == Conversion::ToKeplerian ? vornalis::cartesian_to_keplerian(in, MU).value()
                                                               : vornalis::cartesian_to_spherical(in);
    const auto jet = row.conversion == Conversion::ToKeplerian
                         ? vornalis::cartesian_to_keplerian_jet1(vornalis::seed_jacobian(in), MU).value()
                         : vornalis::cartesian_to_spherical_jet1(vornalis::seed_jacobian(in));
    for (int k = 0; k < 6; ++k) {
      EXPECT_TRUE(same_bits(jet.elements[k].value(), out.elements[k])) << "element " << k;
      if (std::isnan(row.expected[k])) continue;
      EXPECT_NEAR(out.elements[k], row.expected[k], 1e-13 * std::fmax(1.0, std::fabs(row.expected[k])))
          << "element " << k;
    }
    if (row.circular) {
      EXPECT_LE(out.elements[1], 1e-15);
    }
    if (row.conversion == Conversion::ToKeplerian) {
      EXPECT_GE(out.elements[3], 0.0);
      EXPECT_LT(out.elements[3], TWO_PI);
      EXPECT_GE(out.elements[4], 0.0);
      EXPECT_LE(out.elements[4], TWO_PI);
    }
    EXPECT_EQ(out.epoch, in.epoch);
    EXPECT_EQ(out.origin, in.origin);
    EXPECT_EQ(out.frame, in.frame);
  }
}

TEST(ElementConversions, TimeScalesOfEpochAndPerihelionTime) {
  const Epoch utc{59000.25, TimeScale::UTC};
  const auto kep = state({1.7, 0.4, 0.3, 1.0, 2.0, 0.75}, utc);
  const auto cart = vornalis::keplerian_to_cartesian(kep, MU);
  ASSERT_TRUE(cart.has_value());
  EXPECT_EQ(cart->epoch, utc);
  // tp is an MJD in TDB whatever the scale of the epoch.
  const auto com = vornalis::keplerian_to_cometary(kep, MU);
  const double n = std::sqrt(MU / (1.7 * 1.7 * 1.7));
  EXPECT_EQ(com.elements[5], vornalis::mjd_tdb(utc) - 0.75 / n);
  EXPECT_EQ(com.epoch, utc);
  // ... and the Cometary road back lands on the same state.
  const auto back = vornalis::cometary_to_cartesian(com, MU);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->epoch, utc);
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(back->elements[k], cart->elements[k], 1e-13);
}

// Keplerian -> Cometary -> Cartesian against Keplerian -> Cartesian, and
// Cartesian -> Keplerian -> Cartesian, for ellipses and hyperbolas. The
// Cometary road rounds tp to the ulp of the epoch (7e-12 day at MJD 60000),
// which moves the state by that time at its speed.
TEST(ElementConversions, RoundTrips) {
  const std::array<double, 6> keplerian[] = {
      {1.3, 0.2, 0.4, 1.0, 2.0, 0.5},   {2.7, 0.65, 2.9, 5.5, 0.3, 6.0}, {0.8, 0.01, 0.001, 3.0, 4.0, 3.1},
      {-1.5, 1.4, 0.6, 0.2, 5.0, -2.0}, {-0.4, 3.5, 1.2, 4.0, 1.0, 7.5},
  };
  for (const auto& el : keplerian) {
    SCOPED_TRACE(el[0]);
    const auto kep = state(el);
    const auto direct = vornalis::keplerian_to_cartesian(kep, MU);
    const auto via = vornalis::cometary_to_cartesian(vornalis::keplerian_to_cometary(kep, MU), MU);
    ASSERT_TRUE(direct.has_value() && via.has_value());
    const auto& d = direct->elements;
    const double speed = std::sqrt(d[3] * d[3] + d[4] * d[4] + d[5] * d[5]);
    const double radius = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const double dt_ulp = 7.3e-12;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(via->elements[k], d[k], 4.0 * speed * dt_ulp + 1e-15 * radius);
    for (int k = 3; k < 6; ++k)
      EXPECT_NEAR(via->elements[k], d[k], 4.0 * MU / (radius * radius) * dt_ulp + 1e-15 * speed);

    const auto again = vornalis::keplerian_to_cartesian(vornalis::cartesian_to_keplerian(*direct, MU).value(), MU);
    ASSERT_TRUE(again.has_value());
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(again->elements[k], d[k], 1e-13 * radius);
    for (int k = 3; k < 6; ++k) EXPECT_NEAR(again->elements[k], d[k], 1e-13 * speed);

    const auto sph = vornalis::spherical_to_cartesian(vornalis::cartesian_to_spherical(*direct));
    // A handful of roundings each way.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(sph.elements[k], d[k], 2e-15 * radius);
    for (int k = 3; k < 6; ++k) EXPECT_NEAR(sph.elements[k], d[k], 4e-15 * speed);
  }
}

TEST(ElementConversions, JetValuesEqualPlainValues) {
  const std::array<double, 6> cartesian[] = {
      conic(0.9, 0.3, 0.4, 1.1, 4.0, 2.0), conic(1.1, 1.8, 0.7, 2.0, 1.0, -1.2), conic(2.0, 0.9, 2.5, 5.0, 0.1, 3.0)};
  for (const auto& el : cartesian) {
    const auto c = state(el, {58000.5, TimeScale::UTC});
    const auto kep = vornalis::cartesian_to_keplerian(c, MU).value();
    const auto com = vornalis::keplerian_to_cometary(kep, MU);
    const auto sph = vornalis::cartesian_to_spherical(c);
    const auto back_k = vornalis::keplerian_to_cartesian(kep, MU);
    const auto back_c = vornalis::cometary_to_cartesian(com, MU);
    const auto back_s = vornalis::spherical_to_cartesian(sph);
    const auto jkep = vornalis::cartesian_to_keplerian(vornalis::seed_jacobian(c), MU).value();
    const auto jcom = vornalis::keplerian_to_cometary(vornalis::seed_jacobian(kep), MU);
    const auto jsph = vornalis::cartesian_to_spherical(vornalis::seed_jacobian(c));
    const auto jback_k = vornalis::keplerian_to_cartesian(vornalis::seed_jacobian(kep), MU);
    const auto jback_c = vornalis::cometary_to_cartesian(vornalis::seed_jacobian(com), MU);
    const auto jback_s = vornalis::spherical_to_cartesian(vornalis::seed_jacobian(sph));
    ASSERT_TRUE(back_k && back_c && jback_k && jback_c);
    const std::pair<const ElementState<double>*, const ElementState<Jet1<6>>*> pairs[] = {
        {&kep, &jkep}, {&com, &jcom}, {&sph, &jsph}, {&*back_k, &*jback_k}, {&*back_c, &*jback_c}, {&back_s, &jback_s}};
    for (const auto& [plain, jet] : pairs) {
      const auto values = vornalis::values_of(*jet);
      for (int k = 0; k < 6; ++k) EXPECT_TRUE(same_bits(values.elements[k], plain->elements[k])) << k;
      EXPECT_EQ(values.epoch, plain->epoch);
    }
  }
}

TEST(ElementConversions, CrossProductAndPerifocalRotationCarryDerivatives) {
  using J = Jet1<6>;
  const vornalis::Vec3<J> a{J::variable(1.0, 0), J::variable(2.0, 1), J::variable(3.0, 2)};
  const vornalis::Vec3<J> b{J::variable(-1.0, 3), J::variable(0.5, 4), J::variable(2.0, 5)};
  const auto c = vornalis::cross3(a, b);
  // c_x = a_y b_z - a_z b_y: dc_x/da_y = b_z, dc_x/db_z = a_y, ...
  EXPECT_EQ(c[0].value(), 2.0 * 2.0 - 3.0 * 0.5);
  EXPECT_EQ(c[0].gradient(1), 2.0);
  EXPECT_EQ(c[0].gradient(2), -0.5);
  EXPECT_EQ(c[0].gradient(4), -3.0);
  EXPECT_EQ(c[0].gradient(5), 2.0);
  // Perihelion direction for raan = i = ap = 0 is +x; its derivative with
  // respect to ap is +y (a rotation in the plane).
  const auto p = vornalis::rotate_perifocal_jet1({J(1.0), J(0.0), J(0.0)}, J(0.0), J(0.0), J::variable(0.0, 4));
  EXPECT_EQ(p[0].value(), 1.0);
  EXPECT_EQ(p[1].gradient(4), 1.0);
  EXPECT_EQ(p[0].gradient(4), 0.0);
}

}  // namespace
