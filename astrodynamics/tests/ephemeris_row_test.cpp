// Ephemeris rows on analytic stand-ins: the light-time solution and its
// fallback, coverage messages, time scales, the spherical values at their
// edges, and what the row refuses. Cross-checks against CSPICE and sympy are in
// tests/test_ephemeris_rows.py.
#include "vornalis/ephemeris/ephemeris_row.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "kepler_stand_in.hpp"
#include "vornalis/core/format.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis {
namespace {

constexpr double kLightSpeed = kSpeedOfLightAuPerDay;

Observer observer_at(double mjd, TimeScale scale, std::array<double, 3> p, std::array<double, 3> v = {}) {
  Observer o;
  o.state.epoch = Epoch{mjd, scale};
  o.state.position = p;
  o.state.velocity = v;
  o.code = {'F', '5', '1'};
  return o;
}

struct RowRun {
  EphemerisBlock block;
  std::expected<void, EphemerisError> outcome;
};

RowRun run_row(const PropagatedOrbit& orbit, const Observer& observer, EphemerisRowSettings settings = {},
               Frame frame = Frame::EclipticJ2000) {
  static const SpkCollection no_kernels;
  RowRun r;
  const EphemerisOrbit o{"X", std::nullopt, frame, nullptr, nullptr};
  r.outcome = compute_ephemeris_row(observer, o, orbit, 0, settings, no_kernels, r.block);
  return r;
}

// The light time of one Newton step on the target moved back linearly from
// its state at t_obs, as the fallback takes it.
double fallback_light_time(std::array<double, 3> p0, std::array<double, 3> v0, std::array<double, 3> o) {
  double rho0 = 0.0;
  for (int k = 0; k < 3; ++k) rho0 += (p0[k] - o[k]) * (p0[k] - o[k]);
  rho0 = std::sqrt(rho0);
  const double tau0 = rho0 / kLightSpeed;
  std::array<double, 3> d{};
  double dv = 0.0, rho = 0.0;
  for (int k = 0; k < 3; ++k) {
    d[k] = p0[k] - tau0 * v0[k] - o[k];
    rho += d[k] * d[k];
    dv += d[k] * v0[k];
  }
  rho = std::sqrt(rho);
  return tau0 - (tau0 - rho / kLightSpeed) / (dv / rho / kLightSpeed + 1.0);
}

TEST(EphemerisRow, LightTimeCases) {
  const double t = 60000.0;
  const std::array<double, 3> origin{0, 0, 0};
  // Motion along the x axis, which the ecliptic-to-ICRF rotation keeps.
  const test::LinearMotion at_rest({1, 0, 0}, {0, 0, 0}, t, t - 1, t + 1);
  const test::LinearMotion receding({1, 0, 0}, {0.01, 0, 0}, t, t - 1, t + 1);
  const test::LinearMotion runaway({0.001, 0, 0}, {-5000.0, 0, 0}, t, t - 1, t + 1);
  const double tau0_moving = 1.0 / kLightSpeed;

  struct Case {
    const char* name;
    const PropagatedOrbit* orbit;
    EphemerisRowSettings settings;
    double light_time;
    double emission_epoch;
  };
  const Case cases[] = {
      // The first pass converges at once: tau_new = tau = 1/c, difference 0.
      {"at rest", &at_rest, {}, 0.005775518331436996, t - 0.005775518331436996},
      {"no passes", &receding, {0, 1e-10, false}, fallback_light_time({1, 0, 0}, {0.01, 0, 0}, origin),
       t - tau0_moving},
      {"tolerance 0", &receding, {3, 0.0, false}, fallback_light_time({1, 0, 0}, {0.01, 0, 0}, origin),
       t - tau0_moving},
      {"distance past ten times", &runaway, {}, fallback_light_time({0.001, 0, 0}, {-5000.0, 0, 0}, origin),
       t - 0.001 / kLightSpeed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RowRun r = run_row(*c.orbit, observer_at(t, TimeScale::TDB, origin), c.settings);
    ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().message();
    EXPECT_EQ(r.block.light_time[0], c.light_time);
    EXPECT_EQ(r.block.retarded_state[0]->epoch, (Epoch{c.emission_epoch, TimeScale::TDB}));
  }
  // With passes, a moving target converges to the fixed point of the light
  // time, up to the spacing of MJDs near 60000 (7.3e-12 day) times v / c.
  const RowRun r = run_row(receding, observer_at(t, TimeScale::TDB, origin), {3, 1e-14, false});
  const double tau = *r.block.light_time[0];
  EXPECT_NEAR(tau, (1.0 - 0.01 * tau) / kLightSpeed, 1e-15);
  EXPECT_NE(tau, fallback_light_time({1, 0, 0}, {0.01, 0, 0}, origin));
}

TEST(EphemerisRow, UtcObserverEpochIsKeptWhileEmissionIsTdb) {
  const double t_utc = 60000.25;
  const double t_tdb = mjd_tdb(Epoch{t_utc, TimeScale::UTC});
  const test::LinearMotion at_rest({1, 0, 0}, {0, 0, 0}, t_tdb, t_tdb - 1, t_tdb + 1);
  const RowRun r = run_row(at_rest, observer_at(t_utc, TimeScale::UTC, {0, 0, 0}));
  ASSERT_TRUE(r.outcome.has_value());
  EXPECT_EQ(r.block.state[0].epoch, (Epoch{t_utc, TimeScale::UTC}));
  EXPECT_EQ(r.block.observer[0]->state.epoch, (Epoch{t_utc, TimeScale::UTC}));
  EXPECT_EQ(r.block.retarded_state[0]->epoch, (Epoch{t_tdb - 1.0 / kLightSpeed, TimeScale::TDB}));
  EXPECT_EQ(r.block.state[0].origin, Origin::observatory('F', '5', '1'));
}

TEST(EphemerisRow, CoverageMessagesAndNothingAppended) {
  const double t = 60000.5;
  const test::LinearMotion before({1, 0, 0}, {0, 0, 0}, t, t - 2, t - 1);
  const test::LinearMotion starting_at_observer({1, 0, 0}, {0, 0, 0}, t, t, t + 1);
  const std::string prefix = "aberration error: propagation failed during light-time correction: ";
  const RowRun a = run_row(before, observer_at(t, TimeScale::TDB, {0, 0, 0}));
  ASSERT_FALSE(a.outcome.has_value());
  EXPECT_EQ(a.outcome.error().message(), prefix + "ephemeris trajectory out of coverage at observer epoch MJD TDB 60000.5");
  const RowRun b = run_row(starting_at_observer, observer_at(t, TimeScale::TDB, {0, 0, 0}));
  ASSERT_FALSE(b.outcome.has_value());
  EXPECT_EQ(b.outcome.error().message(),
            prefix + "ephemeris trajectory out of coverage at MJD TDB " + format_plain(t - 1.0 / kLightSpeed));
  EXPECT_EQ(format_plain(t - 1.0 / kLightSpeed), "60000.49422448167");
  EXPECT_EQ(a.block.size(), 0u);
  EXPECT_EQ(b.block.size(), 0u);
  EXPECT_EQ(b.block.sensitivity_rows.size(), 0u);
}

TEST(EphemerisRow, SphericalValuesAtTheirEdges) {
  const double two_pi = 2.0 * std::numbers::pi;
  // Observer at the target: all six values 0.
  EXPECT_EQ(spherical_values({0, 0, 0, 0.1, 0.2, 0.3}), (std::array<double, 6>{0, 0, 0, 0, 0, 0}));
  // On the pole: ra 0, dec +-pi/2, no angular rates.
  const auto north = spherical_values({0, 0, 2, 0.1, 0.2, 0.3});
  EXPECT_EQ(north, (std::array<double, 6>{2, 0, std::numbers::pi / 2, 0.3, 0, 0}));
  EXPECT_EQ(spherical_values({0, 0, -2, 0, 0, 0})[2], -std::numbers::pi / 2);
  // An RA just below 0 is stored just below 2 pi.
  const double ra = spherical_values({1, -1e-12, 0, 0, 0, 0})[1];
  EXPECT_LT(ra, two_pi);
  EXPECT_EQ(ra, two_pi - 1e-12);
  // The jet and plain evaluations give the same values, bit for bit.
  Matrix6 jac{};
  const std::array<double, 6> c{0.3, -1.2, 0.4, 0.01, -0.002, 0.003};
  EXPECT_EQ(spherical_values_with_jacobian(c, jac), spherical_values(c));
}

TEST(EphemerisRow, ObserverOutsideIcrfOrNotBarycentricStops) {
  const double t = 60000.0;
  const test::LinearMotion at_rest({1, 0, 0}, {0, 0, 0}, t, t - 1, t + 1);
  Observer ecliptic = observer_at(t, TimeScale::TDB, {0, 0, 0});
  ecliptic.state.frame = Frame::EclipticJ2000;
  Observer earth = observer_at(t, TimeScale::TDB, {0, 0, 0});
  earth.state.origin = Origin::Earth;
  const std::string tail = "; call .transform(Frame::ICRF, Origin::SolarSystemBarycenter, &spk) first";
  const auto stop = [&](const Observer& o) {
    try {
      (void)run_row(at_rest, o);
    } catch (const InternalStop& s) {
      return std::string(s.what());
    }
    return std::string("no stop");
  };
  EXPECT_EQ(stop(ecliptic), "Observer::position requires ICRF state (got EclipticJ2000)" + tail);
  EXPECT_EQ(stop(earth), "Observer::position requires SSB-relative state (got Earth)" + tail);

  CartesianState<double> aberrated;
  aberrated.frame = Frame::EclipticJ2000;
  const Observer fine = observer_at(t, TimeScale::TDB, {0, 0, 0});
  try {
    (void)topocentric_from_aberrated(aberrated, fine);
    FAIL();
  } catch (const InternalStop& s) {
    EXPECT_STREQ(s.what(), "topocentric_from_aberrated requires an ICRF aberrated state (got EclipticJ2000)");
  }
  aberrated.frame = Frame::ICRF;
  aberrated.origin = Origin::Sun;
  try {
    (void)topocentric_from_aberrated(aberrated, fine);
    FAIL();
  } catch (const InternalStop& s) {
    EXPECT_STREQ(s.what(), "topocentric_from_aberrated requires an SSB-relative aberrated state (got Sun)");
  }
}

TEST(EphemerisRow, StateJacobianRotations) {
  // A Jacobian of ones: the rotations of the three frames apart.
  Matrix6x9 j{};
  for (std::size_t i = 0; i < 54; ++i) j[i] = static_cast<double>(i % 7) - 3.0;
  const Matrix6x9 galactic = rotate_state_jacobian(Frame::Galactic, j);
  EXPECT_EQ(galactic, j);
  const Matrix6x9 ecl = rotate_state_jacobian(Frame::EclipticJ2000, j);
  const Matrix6x9 icrf = rotate_state_jacobian(Frame::ICRF, j);
  const double c = 0.9174820620691818, s = 0.39777715593191365;
  for (std::size_t col = 0; col < 9; ++col) {
    // Rows: y' = c y - s z, z' = s y + c z, x unchanged.
    EXPECT_EQ(ecl[0 * 9 + col], j[0 * 9 + col]);
    EXPECT_NEAR(ecl[1 * 9 + col], c * j[1 * 9 + col] - s * j[2 * 9 + col], 1e-15);
    EXPECT_NEAR(ecl[2 * 9 + col], s * j[1 * 9 + col] + c * j[2 * 9 + col], 1e-15);
  }
  // The ICRF form also turns the state columns; the A1..A3 columns only see the rows.
  for (std::size_t row = 0; row < 6; ++row) {
    for (std::size_t col = 6; col < 9; ++col) EXPECT_EQ(icrf[row * 9 + col], ecl[row * 9 + col]);
    EXPECT_NEAR(icrf[row * 9 + 1], c * ecl[row * 9 + 1] - s * ecl[row * 9 + 2], 1e-14);
    EXPECT_NEAR(icrf[row * 9 + 5], s * ecl[row * 9 + 4] + c * ecl[row * 9 + 5], 1e-14);
  }
}

}  // namespace
}  // namespace vornalis
