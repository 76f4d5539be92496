#include "vornalis/orbits/two_body.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>

#include "vornalis/core/internal_stop.hpp"

namespace {

using tavik::Jet1;
using vornalis::CartesianState;
using vornalis::Epoch;
using vornalis::KeplerError;
using vornalis::TimeScale;
using vornalis::Vec3;

constexpr double MU_SUN = 0.00029591220828411956;

double norm(const Vec3<double>& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

double distance(const Vec3<double>& a, const Vec3<double>& b) {
  return norm({a[0] - b[0], a[1] - b[1], a[2] - b[2]});
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

CartesianState<double> state_at(Epoch epoch, Vec3<double> r, Vec3<double> v) {
  CartesianState<double> s;
  s.epoch = epoch;
  s.origin = vornalis::Origin::Sun;
  s.position = r;
  s.velocity = v;
  s.frame = vornalis::Frame::EclipticJ2000;
  return s;
}

// Elliptic, near-parabolic and hyperbolic starts about the Sun.
const CartesianState<double> STARTS[] = {
    state_at({60000.0, TimeScale::TDB}, {1.1, -0.3, 0.05}, {0.004, 0.0165, 0.001}),
    state_at({60000.0, TimeScale::TDB}, {0.3, 0.2, -0.1}, {-0.021, 0.028, 0.012}),   // e close to 1
    state_at({60000.0, TimeScale::TDB}, {-0.8, 0.9, 0.3}, {-0.025, -0.02, 0.007}),  // hyperbolic
};

TEST(StumpffFunctions, ZeroAndNaNGiveTheLeadingTerms) {
  const double expected[] = {1.0, 1.0, 0.5, 1.0 / 6.0, 1.0 / 24.0, 1.0 / 120.0};
  for (const double psi : {0.0, std::numeric_limits<double>::quiet_NaN()}) {
    const auto c = vornalis::stumpff_functions(psi);
    const double got[] = {c.c0, c.c1, c.c2, c.c3, c.c4, c.c5};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(got[k], expected[k]) << "psi " << psi << " c" << k;
  }
  // On a jet at 0 the derivative of c_k is the first series coefficient -1/(k+2)!.
  const auto j = vornalis::stumpff_functions(Jet1<6>::variable(0.0, 2));
  const Jet1<6> got[] = {j.c0, j.c1, j.c2, j.c3, j.c4, j.c5};
  const double slope[] = {-1.0 / 2, -1.0 / 6, -1.0 / 24, -1.0 / 120, -1.0 / 720, -1.0 / 5040};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(got[k].value(), expected[k]);
    EXPECT_DOUBLE_EQ(got[k].gradient(2), slope[k]) << "c" << k;
    EXPECT_EQ(got[k].gradient(0), 0.0);
  }
}

TEST(StumpffFunctions, JetValuesEqualPlainValuesOnEveryBranch) {
  for (const double psi : {0.0, 0.05, -0.0999, 0.1, -0.1, 3.7, -3.7, 400.0, -400.0}) {
    const auto p = vornalis::stumpff_functions(psi);
    const auto j = vornalis::stumpff_functions(Jet1<6>::variable(psi, 0));
    EXPECT_TRUE(same_bits(j.c0.value(), p.c0) && same_bits(j.c1.value(), p.c1) && same_bits(j.c2.value(), p.c2) &&
                same_bits(j.c3.value(), p.c3) && same_bits(j.c4.value(), p.c4) && same_bits(j.c5.value(), p.c5))
        << "psi " << psi;
    // d c0 / d psi = -c1 / 2 holds for every psi.
    EXPECT_NEAR(j.c0.gradient(0), -0.5 * p.c1, 1e-12 * (1.0 + std::fabs(p.c1))) << "psi " << psi;
  }
}

TEST(TwoBody, CircularOrbitReturnsAfterOnePeriod) {
  const auto s = state_at({60000.0, TimeScale::TDB}, {1.0, 0.0, 0.0}, {0.0, std::sqrt(MU_SUN), 0.0});
  const double period = 2.0 * M_PI / std::sqrt(MU_SUN);
  const auto out = vornalis::propagate_two_body(s, period, MU_SUN);
  ASSERT_TRUE(out.has_value());
  EXPECT_LT(distance(out->position, s.position), 1e-10);
  EXPECT_LT(distance(out->velocity, s.velocity), 1e-10 * std::sqrt(MU_SUN));
  EXPECT_EQ(out->epoch, (Epoch{60000.0 + period, TimeScale::TDB}));
}

TEST(TwoBody, ZeroSpanKeepsTheStateAndTurnsTheEpochToTdb) {
  for (const auto& start : STARTS) {
    auto s = start;
    s.epoch = {60000.5, TimeScale::UTC};
    const auto out = vornalis::propagate_two_body(s, 0.0, MU_SUN);
    ASSERT_TRUE(out.has_value());
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(same_bits(out->position[k], s.position[k]));
      EXPECT_TRUE(same_bits(out->velocity[k], s.velocity[k]));
    }
    EXPECT_EQ(out->epoch, (Epoch{vornalis::mjd_tdb(s.epoch), TimeScale::TDB}));
    EXPECT_EQ(out->origin, s.origin);
    EXPECT_EQ(out->frame, s.frame);
  }
}

TEST(TwoBody, UtcEpochBecomesTdbAndPre1972UtcStops) {
  auto s = STARTS[0];
  s.epoch = {58000.25, TimeScale::UTC};
  const auto out = vornalis::propagate_two_body(s, -12.5, MU_SUN);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->epoch, (Epoch{vornalis::mjd_tdb(s.epoch) - 12.5, TimeScale::TDB}));
  s.epoch = {41000.0, TimeScale::UTC};
  EXPECT_THROW((void)vornalis::propagate_two_body(s, 1.0, MU_SUN), vornalis::InternalStop);
}

// Energy and angular momentum are constants of the motion; both are formed from
// the result alone, so they check the propagation whatever its branch.
TEST(TwoBody, ConservesEnergyAndAngularMomentumForwardAndBackward) {
  for (const auto& s : STARTS) {
    for (const double dt : {0.7, 45.0, -45.0, 2000.0, -2000.0}) {
      const auto out = vornalis::propagate_two_body(s, dt, MU_SUN);
      ASSERT_TRUE(out.has_value()) << "dt " << dt;
      const auto energy = [](const Vec3<double>& r, const Vec3<double>& v) {
        return 0.5 * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) - MU_SUN / norm(r);
      };
      const auto momentum = [](const Vec3<double>& r, const Vec3<double>& v) {
        return Vec3<double>{r[1] * v[2] - r[2] * v[1], r[2] * v[0] - r[0] * v[2], r[0] * v[1] - r[1] * v[0]};
      };
      const double e0 = energy(s.position, s.velocity);
      const Vec3<double> h0 = momentum(s.position, s.velocity);
      // Each is a short sum of products of the state: a few ulps of its terms.
      EXPECT_NEAR(energy(out->position, out->velocity), e0, 1e-13 * MU_SUN / norm(s.position)) << "dt " << dt;
      EXPECT_LT(distance(momentum(out->position, out->velocity), h0), 1e-13 * norm(h0)) << "dt " << dt;
    }
  }
}

// The absolute step test alone stalls between two neighbouring anomalies above
// 1e-14 for large orbits: with it, a quarter of these spans would be
// reported as non-converged.
TEST(TwoBody, LargeOrbitsAndManyRevolutionsConverge) {
  // a = 3000 AU, e = 0.6 (perihelion at 1200 AU), and a = 1.3 AU, e = 0.3.
  const double rp_far = 1200.0, vp_far = std::sqrt(MU_SUN * 1.6 / rp_far);
  const double rp_near = 0.91, vp_near = std::sqrt(MU_SUN * 1.3 / rp_near);
  const auto far = state_at({60000.0, TimeScale::TDB}, {rp_far, 0.0, 0.0}, {0.0, 0.8 * vp_far, 0.6 * vp_far});
  const auto near = state_at({60000.0, TimeScale::TDB}, {rp_near, 0.0, 0.0}, {0.0, vp_near, 0.0});
  const double period_far = 2.0 * M_PI * std::sqrt(3000.0 * 3000.0 * 3000.0 / MU_SUN);
  const double period_near = 2.0 * M_PI * std::sqrt(1.3 * 1.3 * 1.3 / MU_SUN);
  int failures = 0;
  for (int k = 1; k <= 200; ++k) {
    failures += !vornalis::propagate_two_body(far, period_far * (k / 201.0 - 0.5), MU_SUN).has_value();
    failures += !vornalis::propagate_two_body(near, period_near * (k * 1.37 - 137.0), MU_SUN).has_value();
  }
  EXPECT_EQ(failures, 0);
}

TEST(TwoBody, NonConvergenceCarriesTheCountAndTheLastAnomaly) {
  // Every finite conic and span converges, also a hyperbolic span of about
  // 5000 units of mean anomaly; a span that is not a number gives no F that
  // could say where the root lies.
  EXPECT_TRUE(vornalis::propagate_two_body(STARTS[2], 1e7, MU_SUN).has_value());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto out = vornalis::propagate_two_body(STARTS[2], nan, MU_SUN);
  ASSERT_FALSE(out.has_value());
  const auto& e = std::get<KeplerError::NonConvergence>(out.error().value);
  EXPECT_EQ(e.iterations, 1000u);
  EXPECT_TRUE(std::isnan(e.residual));
  const auto jet = vornalis::propagate_two_body_jet1(
      CartesianState<Jet1<6>>{STARTS[2].epoch, STARTS[2].origin, {Jet1<6>(-0.8), Jet1<6>(0.9), Jet1<6>(0.3)},
                              {Jet1<6>(-0.025), Jet1<6>(-0.02), Jet1<6>(0.007)}, STARTS[2].frame},
      Jet1<6>(nan), MU_SUN);
  ASSERT_FALSE(jet.has_value());
  EXPECT_EQ(std::get<KeplerError::NonConvergence>(jet.error().value).iterations, 1000u);
}

// Newton's work on a hyperbola does not grow with its speed or its span: the
// fast trial orbits of a range search (1 to 300 km/s about the Sun, from 0.01
// to 200 AU, spans of hours to 30 years either way) reach the root within
// eight evaluations of F, as ellipses do, and at the root F vanishes to its
// rounding.
TEST(TwoBody, HyperbolasConvergeInAFewSteps) {
  constexpr double kAuPerDayPerKmS = 86400.0 / 149597870.7;
  std::uint32_t most = 0;
  for (const double r : {0.01, 1.0, 5.0, 200.0}) {
    for (const double km_s : {1.0, 30.0, 300.0}) {
      for (const double radial : {-0.6, 0.0, 0.6}) {
        const double v = km_s * kAuPerDayPerKmS;
        const Vec3<double> r0{r, 0.0, 0.0};
        const Vec3<double> v0{radial * v, std::sqrt(1.0 - radial * radial) * v, 0.0};
        const auto k = vornalis::universal_constants(r0, v0, MU_SUN);
        if (!(k.alpha < 0.0)) continue;
        for (const double dt : {0.05, 3.0, -3.0, 30.0, -30.0, 1e4, -1e4}) {
          const auto solved = vornalis::solve_universal_anomaly(k, dt, MU_SUN);
          ASSERT_TRUE(solved.converged) << r << " AU, " << km_s << " km/s, dt " << dt;
          // F's terms, whose rounding bounds what F can come to at the root.
          const double chi = solved.chi;
          const auto c = vornalis::stumpff_functions(k.alpha * chi * chi);
          const double terms = std::fabs(k.r0 * chi) + std::fabs(k.sigma0 * chi * chi * c.c2) +
                               std::fabs((1.0 - k.alpha * k.r0) * chi * chi * chi * c.c3) +
                               std::sqrt(MU_SUN) * std::fabs(dt);
          const double f = vornalis::universal_kepler_residual(k, chi, dt, MU_SUN);
          EXPECT_LE(std::fabs(f), 1e-13 * terms) << r << " AU, " << km_s << " km/s, dt " << dt;
          most = std::max(most, solved.iterations);
        }
      }
    }
  }
  EXPECT_LE(most, 8u);
}

TEST(TwoBody, JetValuesEqualPlainValuesAndEpochFromTheValueOfTheSpan) {
  for (const auto& s : STARTS) {
    for (const double dt : {0.0, 3.25, -400.0, 5000.0}) {
      CartesianState<Jet1<6>> j{s.epoch, s.origin, {}, {}, s.frame};
      for (int k = 0; k < 3; ++k) {
        j.position[k] = Jet1<6>::variable(s.position[k], k);
        j.velocity[k] = Jet1<6>::variable(s.velocity[k], k + 3);
      }
      const auto plain = vornalis::propagate_two_body(s, dt, MU_SUN);
      const auto jet = vornalis::propagate_two_body_jet1(j, Jet1<6>(dt), MU_SUN);
      ASSERT_TRUE(plain.has_value() && jet.has_value());
      for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(same_bits(jet->position[k].value(), plain->position[k])) << "dt " << dt;
        EXPECT_TRUE(same_bits(jet->velocity[k].value(), plain->velocity[k])) << "dt " << dt;
      }
      EXPECT_EQ(jet->epoch, plain->epoch);
    }
  }
}

// A span that is itself a variable: d(state)/d(dt) is the velocity and the
// acceleration -mu r / r^3 at the end.
TEST(TwoBody, DerivativeWithRespectToTheSpanIsTheVelocityAndAcceleration) {
  for (const auto& s : STARTS) {
    CartesianState<Jet1<6>> j{s.epoch, s.origin, {}, {}, s.frame};
    for (int k = 0; k < 3; ++k) {
      j.position[k] = Jet1<6>(s.position[k]);
      j.velocity[k] = Jet1<6>(s.velocity[k]);
    }
    const auto out = vornalis::propagate_two_body_jet1(j, Jet1<6>::variable(30.0, 5), MU_SUN);
    ASSERT_TRUE(out.has_value());
    Vec3<double> r, v;
    for (int k = 0; k < 3; ++k) {
      r[k] = out->position[k].value();
      v[k] = out->velocity[k].value();
    }
    const double r3 = norm(r) * norm(r) * norm(r);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(out->position[k].gradient(5), v[k], 1e-13 * norm(v));
      EXPECT_NEAR(out->velocity[k].gradient(5), -MU_SUN * r[k] / r3, 1e-12 * MU_SUN / (norm(r) * norm(r)));
    }
  }
}

}  // namespace
