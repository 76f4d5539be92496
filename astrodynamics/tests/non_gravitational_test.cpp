#include "vornalis/integrators/non_gravitational.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "eom_fixture.hpp"
#include "vornalis/orbits/two_body.hpp"

namespace eom_test {
namespace {

using force_model_test::stop_message;

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kMps2 = 0.049900175484249056;  // 1 m/s^2 in AU/day^2

class NonGravitationalTest : public EomTest {
 protected:
  NonGravitationalTest() : ctx_(tier0_) {
    sun_ = barycentric(ctx_, Origin::Sun);
    slot_ = ctx_.cache().find_slot(kMjd);
  }

  // The thrust sum at `mjd` (only the arcs' switching and mass depend on it;
  // the perturber states are those of the fixture's epoch).
  std::array<double, 3> thrust_at(double mjd, const std::array<double, 3>& r = {1.0, 0.2, 0.1},
                                  const std::array<double, 3>& v = {-0.003, 0.016, 0.001}) {
    return thrust_acceleration<double>(ctx_, r, v, {}, {}, *slot_, mjd);
  }

  std::array<double, 3> non_grav(const NonGravModel& model, const std::array<double, 3>& r,
                                 const std::array<double, 3>& v) {
    ctx_.settings.non_grav = model;
    return non_grav_acceleration<double>(ctx_, r, v, {}, {}, *slot_);
  }

  PropagationContextBase ctx_;
  BodyState sun_;
  const PerturberStateCache::Slot* slot_ = nullptr;
};

ThrustArc fixed_arc(double start, double end) {
  ThrustArc arc;
  arc.direction = {ThrustDirection::Kind::Fixed, {}, {3.0, 0.0, 4.0}};
  arc.reference_body = Origin::SolarSystemBarycenter;
  arc.start = start;
  arc.end = end;
  arc.thrust = 0.25;
  arc.mass = 500.0;
  arc.sharpness = 50.0;
  return arc;
}

TEST_F(NonGravitationalTest, ArcsSwitchOnAndOffSmoothlyAndBurnTheirMass) {
  const double start = kMjd - 2.0, end = kMjd + 2.0;
  ThrustArc arc = fixed_arc(start, end);
  ctx_.settings.thrust = ThrustRecord{{arc}, {}, {}};
  const double full = arc.thrust / arc.mass * kMps2;
  // Full strength in the middle, half at either end, along the unit vector.
  const auto mid = thrust_at(kMjd);
  EXPECT_NEAR(mid[0], 0.6 * full, 4 * kEps * full);
  EXPECT_EQ(mid[1], 0.0);
  EXPECT_NEAR(mid[2], 0.8 * full, 4 * kEps * full);
  EXPECT_NEAR(norm(thrust_at(start)), 0.5 * full, 4 * kEps * full);
  EXPECT_NEAR(norm(thrust_at(end)), 0.5 * full, 4 * kEps * full);
  // Once the switching factor falls below 1e-15 the arc adds nothing at all:
  // 0.5 (1 - tanh(50 dt)) ~ exp(-100 dt) passes 1e-15 near dt = 0.345 days.
  EXPECT_GT(norm(thrust_at(end + 0.33)), 0.0);
  EXPECT_EQ(thrust_at(end + 0.36), (std::array<double, 3>{0.0, 0.0, 0.0}));
  EXPECT_EQ(thrust_at(start - 0.36), (std::array<double, 3>{0.0, 0.0, 0.0}));

  // With mass flow the mass falls linearly over the arc and stays constant
  // outside it.
  arc.mass_model = {true, 2000.0};
  ctx_.settings.thrust = ThrustRecord{{arc}, {}, {}};
  const double rate = arc.thrust / (2000.0 * 9.80665) * 86400.0;  // kg/day
  for (const double t : {start - 0.1, start + 0.5, kMjd, end - 0.25, end + 0.1}) {
    const double s = 0.5 * (std::tanh(50.0 * (t - start)) - std::tanh(50.0 * (t - end)));
    const double mass = arc.mass - rate * std::fmin(std::fmax(t - start, 0.0), end - start);
    EXPECT_NEAR(norm(thrust_at(t)), s * arc.thrust / mass * kMps2, 8 * kEps * full) << t;
  }
  // An arc that would burn more than its mass is dropped from the moment the
  // mass reaches zero.
  arc.mass = rate * 1.5;  // all gone 1.5 days after the start
  ctx_.settings.thrust = ThrustRecord{{arc}, {}, {}};
  EXPECT_GT(norm(thrust_at(start + 1.49)), 0.0);
  EXPECT_EQ(thrust_at(start + 1.51), (std::array<double, 3>{0.0, 0.0, 0.0}));
}

TEST_F(NonGravitationalTest, DirectionsFollowTheReferenceBody) {
  const std::array<double, 3> r{0.7, -0.4, 0.2}, v{0.01, 0.012, -0.003};
  const BodyState earth = barycentric(ctx_, Origin::Earth);
  // About the Earth: the state relative to it.
  const std::array<double, 3> rb = minus(r, earth.position), vb = minus(v, earth.velocity);
  const auto unit = [](const std::array<double, 3>& a) {
    const double n = norm(a);
    return std::array<double, 3>{a[0] / n, a[1] / n, a[2] / n};
  };
  const auto cross = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::array<double, 3>{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  };
  const std::array<double, 3> radial = unit(rb), normal = unit(cross(rb, vb)), transverse = cross(normal, radial);
  struct Row {
    ThrustDirection direction;
    std::array<double, 3> expected;
  };
  const double half_pi = std::numbers::pi / 2;
  const std::vector<Row> rows = {
      {{ThrustDirection::Kind::Rtn, {0.0, 0.0}, {}}, radial},
      {{ThrustDirection::Kind::Rtn, {half_pi, 0.0}, {}}, transverse},
      {{ThrustDirection::Kind::Rtn, {0.3, half_pi}, {}}, normal},
      {{ThrustDirection::Kind::AlongVelocity, {}, {}}, unit(vb)},
      {{ThrustDirection::Kind::Fixed, {}, {0.0, 0.0, 0.0}}, {0.0, 0.0, 0.0}},
  };
  for (const Row& row : rows) {
    ThrustArc arc = fixed_arc(kMjd - 1.0, kMjd + 1.0);
    arc.direction = row.direction;
    arc.reference_body = Origin::Earth;
    ctx_.settings.thrust = ThrustRecord{{arc}, {}, {}};
    const auto a = thrust_at(kMjd, r, v);
    const double s = 0.5 * (std::tanh(50.0) - std::tanh(-50.0));
    for (std::size_t k = 0; k < 3; ++k)
      EXPECT_NEAR(a[k], s * arc.thrust / arc.mass * kMps2 * row.expected[k], 1e-15 * arc.thrust / arc.mass * kMps2);
  }
  // A state at the reference body, or moving with it, has no direction.
  ThrustArc arc = fixed_arc(kMjd - 1.0, kMjd + 1.0);
  arc.reference_body = Origin::Earth;
  for (const auto kind : {ThrustDirection::Kind::Rtn, ThrustDirection::Kind::AlongVelocity}) {
    arc.direction.kind = kind;
    ctx_.settings.thrust = ThrustRecord{{arc}, {}, {}};
    EXPECT_EQ(thrust_at(kMjd, earth.position, earth.velocity), (std::array<double, 3>{0.0, 0.0, 0.0}));
  }
}

TEST_F(NonGravitationalTest, ACorrectionSpreadsItsVelocityChangeOverTheArc) {
  ThrustArc arc = fixed_arc(kMjd - 1.5, kMjd + 2.5);
  arc.thrust = 0.0;  // the correction alone
  arc.sharpness = 12.0;
  const std::array<double, 3> dv{3e-5, -1e-5, 2e-6};
  ctx_.settings.thrust = ThrustRecord{{arc}, {{dv, std::nullopt}}, {}};
  // The switching factor integrates to the arc's length exactly; the tails
  // beyond 3 days of either end are below 1e-15 and dropped.
  const double a = arc.start - 3.0, b = arc.end + 3.0;
  const int n = 20000;
  std::array<double, 3> sum{};
  for (int i = 0; i <= n; ++i) {
    const double t = a + (b - a) * i / n;
    const double w = (i == 0 || i == n) ? 0.5 : 1.0;
    const auto acc = thrust_at(t);
    for (std::size_t k = 0; k < 3; ++k) sum[k] += w * acc[k] * (b - a) / n;
  }
  // The trapezoid rule on this smooth, flat-tailed integrand is exact far
  // below 1e-12.
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(sum[k], dv[k], 1e-12 * norm(dv)) << k;
  // Corrections beyond the arcs, and arcs of no length, add nothing.
  const auto one = thrust_at(kMjd);
  ctx_.settings.thrust = ThrustRecord{{arc}, {{dv, std::nullopt}, {dv, std::nullopt}}, {}};
  EXPECT_EQ(thrust_at(kMjd), one);
  arc.end = arc.start;
  ctx_.settings.thrust = ThrustRecord{{arc}, {{dv, std::nullopt}}, {}};
  EXPECT_EQ(thrust_at(arc.start), (std::array<double, 3>{0.0, 0.0, 0.0}));
}

TEST_F(NonGravitationalTest, LawsDelayAndDegenerateGeometry) {
  const std::array<double, 3> r = plus(sun_.position, {1.2, -0.5, 0.3});
  const std::array<double, 3> v = plus(sun_.velocity, {0.006, 0.013, -0.002});
  const std::array<double, 3> rh = minus(r, sun_.position), vh = minus(v, sun_.velocity);

  // The radial law reads only A1 and alpha, at the current distance.
  NonGravModel radial;
  radial.kind = NonGravModel::Kind::RadialInverseSquare;
  radial.alpha = 0.8;
  radial.a1 = 0.02;
  radial.a2 = 5.0;
  radial.a3 = -7.0;
  const auto base = non_grav(radial, r, v);
  const double d = norm(rh);
  for (std::size_t k = 0; k < 3; ++k)
    EXPECT_NEAR(base[k], 0.02 * 0.8 * kRadiationPressureAt1Au * rh[k] / (d * d * d), 4 * kEps * norm(base));
  for (const double dt : {0.0, 30.0, -45.0}) {
    NonGravModel other = radial;
    other.dt = dt;
    other.r0 = 2.5;
    other.m = 3.0;
    other.n = 1.5;
    other.k = 0.7;
    EXPECT_EQ(non_grav(other, r, v), base) << dt;
  }

  // The g(r) law with a delay: the directions of the current state, the law
  // at the distance of the two-body orbit dt earlier.
  NonGravModel comet;
  comet.alpha = 0.1112620426;
  comet.r0 = 2.808;
  comet.m = 2.15;
  comet.n = 5.093;
  comet.k = 4.6142;
  comet.a1 = 1e-8;
  comet.a2 = -3e-9;
  comet.a3 = 2e-10;
  const auto now = non_grav(comet, r, v);
  const Perturber& sun = *find_perturber(*tier0_, Origin::Sun);
  for (const double dt : {25.0, -60.0}) {
    comet.dt = dt;
    const auto delayed = non_grav(comet, r, v);
    const auto moved = propagate_two_body_vectors<double>(rh, vh, -dt, total_gm(sun));
    ASSERT_TRUE(moved);
    const double d_then = norm(moved->position);
    const auto g = [&](double x) {
      return std::pow(x / comet.r0, -comet.m) * std::pow(1.0 + std::pow(x / comet.r0, comet.n), -comet.k);
    };
    EXPECT_NEAR(*delayed_heliocentric_distance<double>(rh, vh, dt, total_gm(sun)), d_then, 4 * kEps * d_then);
    for (std::size_t k = 0; k < 3; ++k)
      EXPECT_NEAR(delayed[k], now[k] * g(d_then) / g(d), 1e-13 * norm(delayed)) << dt;
    EXPECT_GT(std::fabs(d_then - d), 1e-3);
  }
  // With k = 0 the law is the power of the distance alone.
  comet.dt.reset();
  comet.k = 0.0;
  comet.n = std::numeric_limits<double>::quiet_NaN();
  const auto power = non_grav(comet, r, v);
  ASSERT_TRUE(std::isfinite(power[0]));
  comet.k = 4.6142;
  comet.n = 5.093;
  const double ratio = std::pow(1.0 + std::pow(d / comet.r0, comet.n), comet.k);
  EXPECT_NEAR(norm(power) / norm(non_grav(comet, r, v)), ratio, 1e-14 * ratio);

  // Radial motion (no orbit plane) and the Sun's centre give nothing.
  EXPECT_EQ(non_grav(comet, plus(sun_.position, {1.2, 0.0, 0.0}), plus(sun_.velocity, {0.01, 0.0, 0.0})),
            (std::array<double, 3>{0.0, 0.0, 0.0}));
  EXPECT_EQ(non_grav(comet, sun_.position, v), (std::array<double, 3>{0.0, 0.0, 0.0}));
  EXPECT_EQ(non_grav(radial, sun_.position, v), (std::array<double, 3>{0.0, 0.0, 0.0}));
  // Without a model there is no term.
  ctx_.settings.non_grav.reset();
  EXPECT_EQ(non_grav_acceleration<double>(ctx_, r, v, {}, {}, *slot_), (std::array<double, 3>{0.0, 0.0, 0.0}));
}

TEST_F(NonGravitationalTest, WithoutTheSunThereIsNoNonGravitationalTerm) {
  // A system of the Earth alone.
  auto system = std::make_shared<DynamicalSystem>(spk_, gm_, tier0_->central_gm, Frame::ICRF);
  add_perturber(*system, Perturber(Origin::Earth, gm_));
  PropagationContextBase ctx(system);
  ASSERT_TRUE(ctx.cache().fill(*system, kMjd));
  NonGravModel model;
  model.a1 = 1e-8;
  ctx.settings.non_grav = model;
  EXPECT_EQ(non_grav_acceleration<double>(ctx, {1.0, 0.0, 0.0}, {0.0, 0.017, 0.0}, {}, {},
                                          *ctx.cache().find_slot(kMjd)),
            (std::array<double, 3>{0.0, 0.0, 0.0}));
}

TEST_F(NonGravitationalTest, VariableIndicesBeyondTheJetStopTheEvaluation) {
  using J = tavik::Jet1<9>;
  const std::array<J, 3> r{J(1.0), J(0.3), J(0.1)}, v{J(-0.004), J(0.015), J(0.001)};
  NonGravModel model;
  model.a1 = 1e-8;
  ctx_.settings.non_grav = model;
  ctx_.settings.non_grav_variables = std::array<std::size_t, 3>{6, 7, 9};
  EXPECT_EQ(stop_message([&] { (void)non_grav_acceleration<J>(ctx_, r, v, {}, {}, *slot_); }),
            "Jet variable index 9 is out of range for jets of 9 variables");
  // Plain numbers ignore the indices.
  EXPECT_NO_THROW((void)non_grav_acceleration<double>(ctx_, {1.0, 0.3, 0.1}, {-0.004, 0.015, 0.001}, {}, {}, *slot_));

  ctx_.settings.non_grav.reset();
  ctx_.settings.thrust = ThrustRecord{{fixed_arc(kMjd - 1.0, kMjd + 1.0)}, {{{1e-6, 0.0, 0.0}, std::nullopt}}, {{9, 10, 11}}};
  EXPECT_EQ(stop_message([&] { (void)thrust_acceleration<J>(ctx_, r, v, {}, {}, *slot_, kMjd); }),
            "Jet variable index 9 is out of range for jets of 9 variables");
}

TEST(ThrustArcCheck, ArcsThatEndBeforeTheyStartAreRefused) {
  ThrustArc a;
  a.start = 60000.0;
  a.end = 60001.5;
  ThrustArc b = a;
  b.start = 60001.5;
  b.end = 60000.25;
  EXPECT_TRUE(check_thrust_arcs({}));
  EXPECT_TRUE(check_thrust_arcs({a, a}));
  ThrustArc point = a;
  point.end = point.start;
  EXPECT_TRUE(check_thrust_arcs({point}));
  const auto refused = check_thrust_arcs({a, point, b});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ThrustArcError{ThrustArcError::EndBeforeStart{2, 60001.5, 60000.25}}));
  EXPECT_EQ(refused.error().message(), "Thrust arc 2 ends before it starts (start MJD TDB 60001.5, end MJD TDB 60000.25)");
}

}  // namespace
}  // namespace eom_test
