#include "vornalis/integrators/propagation_context.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "eom_fixture.hpp"
#include "vornalis/integrators/integration_context.hpp"
#include "vornalis/integrators/propagation_scalars.hpp"

namespace eom_test {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
const std::array<double, 3> kZero{0.0, 0.0, 0.0};

// The integrators' steps take the context of every propagation scalar.
#define VORNALIS_CHECK_CONTEXT(T) static_assert(PropagationContextFor<PropagationContext<T>, T>);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_CHECK_CONTEXT)
#undef VORNALIS_CHECK_CONTEXT

using PropagationContextTest = EomTest;

TEST_F(PropagationContextTest, KernelGapsAreErrorsOrNone) {
  PropagationContext<double> ctx(tier2_, Origin::Earth);
  const double outside = force_model_test::mjd_of_day(force_model_test::kFirstDay - 10.0);
  const auto a = ctx.acceleration({1e-3, 0.0, 0.0}, {0.0, 1e-3, 0.0}, outside);
  ASSERT_FALSE(a);
  EXPECT_TRUE(std::get_if<SpkError::EpochOutOfRange>(&a.error().value));
  EXPECT_TRUE(a.error().message().starts_with("No SPK segment covers epoch MJD TDB ")) << a.error().message();
  EXPECT_FALSE(ctx.encounter_step_limit({1e-3, 0.0, 0.0}, kZero, outside));
  EXPECT_FALSE(ctx.dominant_body({1e-3, 0.0, 0.0}, kZero, outside));
  EXPECT_FALSE(ctx.body_state_relative_to_origin(Origin::Sun, outside));
  // The context is still usable inside the kernels.
  EXPECT_TRUE(ctx.acceleration({1e-3, 0.0, 0.0}, {0.0, 1e-3, 0.0}, kMjd));
  EXPECT_EQ(ctx.name(), "PropagationContext");
}

TEST_F(PropagationContextTest, StepLimitIsTheShortestPeriodOverTheDivisor) {
  PropagationContextBase ctx(tier2_, Origin::Sun);
  const BodyState sun = barycentric(ctx, Origin::Sun);
  const BodyState earth = barycentric(ctx, Origin::Earth);
  const BodyState moon = barycentric(ctx, Origin::Moon);
  // Close to the Moon its period wins: a satellite, found through its primary.
  const std::array<double, 3> x = plus(moon.position, {1e-4, -2e-4, 5e-5});
  const auto period = [](double d, double gm) { return 2.0 * std::numbers::pi * std::sqrt(d * d * d / gm); };
  const double gm_moon = tier2_->perturbers[3].satellites[0].gm;
  const double gm_earth = tier2_->perturbers[3].gm;
  const double by_moon = period(norm(minus(x, moon.position)), gm_moon);
  const double by_earth = period(norm(minus(x, earth.position)), gm_earth);
  ASSERT_LT(by_moon, by_earth);
  const auto limit = ctx.encounter_step_limit(minus(x, sun.position), kZero, kMjd);
  ASSERT_TRUE(limit);
  EXPECT_NEAR(*limit, by_moon / 1000.0, 8 * kEps * *limit);
  // Excluding the Earth drops its satellite too.
  ctx.settings.excluded_perturbers = {Origin::Earth};
  const auto without = ctx.encounter_step_limit(minus(x, sun.position), kZero, kMjd);
  ASSERT_TRUE(without);
  EXPECT_GT(*without, by_moon / 1000.0);
  // Every body excluded, or an infinite divisor: no limit.
  for (const Perturber& p : tier2_->perturbers) ctx.settings.excluded_perturbers.push_back(p.body);
  EXPECT_FALSE(ctx.encounter_step_limit(minus(x, sun.position), kZero, kMjd));
  auto unlimited = std::make_shared<DynamicalSystem>(*tier2_);
  unlimited->encounter_divisor = -std::numeric_limits<double>::infinity();
  EXPECT_FALSE(PropagationContextBase(unlimited).encounter_step_limit(x, kZero, kMjd));
}

TEST_F(PropagationContextTest, PassageLimitIsTheShortestEncounterTimeOverTheDivisor) {
  PropagationContextBase ctx(tier2_, Origin::Sun);
  const BodyState sun = barycentric(ctx, Origin::Sun);
  const BodyState moon = barycentric(ctx, Origin::Moon);
  const double gm_moon = tier2_->perturbers[3].satellites[0].gm;
  const std::array<double, 3> x = minus(plus(moon.position, {1e-5, -2e-5, 5e-6}), sun.position);  // 3,400 km
  // Distance and speed as the context forms them, from barycentric states.
  const double d = norm(minus(plus(x, sun.position), moon.position));
  const double period = 2.0 * std::numbers::pi * std::sqrt(d * d * d / gm_moon);
  const auto relative_to_sun = [&](const std::array<double, 3>& v_moon) {
    return minus(plus(moon.velocity, v_moon), sun.velocity);
  };
  // 10 km/s past the Moon: the time to cover the distance, far below the
  // period, while the step floor keeps the period.
  const std::array<double, 3> v = relative_to_sun({0.0, 0.0, 10.0 * 86400.0 / 149597870.7});
  const double w = norm(minus(plus(v, sun.velocity), moon.velocity));
  const auto fast = ctx.encounter_passage_limit(x, v, kMjd);
  ASSERT_TRUE(fast);
  EXPECT_NEAR(*fast, d / w / 1000.0, 8 * kEps * *fast);
  const auto floor = ctx.encounter_step_limit(x, v, kMjd);
  ASSERT_TRUE(floor);
  EXPECT_NEAR(*floor, period / 1000.0, 8 * kEps * *floor);
  // At rest beside the Moon the Moon's period is the shorter time (the
  // Earth's and the Sun's crossing times are longer still).
  const auto still = ctx.encounter_passage_limit(x, relative_to_sun(kZero), kMjd);
  ASSERT_TRUE(still);
  EXPECT_NEAR(*still, period / 1000.0, 8 * kEps * *still);
}

TEST_F(PropagationContextTest, DominantBodyIsTheNearestWithinHalfItsHillRadius) {
  PropagationContextBase ctx(tier2_);
  const BodyState earth = barycentric(ctx, Origin::Earth);
  const Perturber& p = tier2_->perturbers[3];
  ASSERT_EQ(p.body, Origin::Earth);
  const auto near = ctx.dominant_body(plus(earth.position, {0.4 * p.hill_radius, 0.0, 0.0}), kZero, kMjd);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->name, "Earth");
  EXPECT_EQ(near->body, Origin::Earth);
  EXPECT_EQ(near->gm, p.gm);
  EXPECT_EQ(near->hill_radius, p.hill_radius);
  EXPECT_EQ(near->position, earth.position);
  EXPECT_EQ(near->velocity, earth.velocity);
  // Excluded bodies still count; beyond half the Hill radius, and at the
  // centre itself, nothing dominates; the Sun never does.
  ctx.settings.excluded_perturbers = {Origin::Earth};
  EXPECT_TRUE(ctx.dominant_body(plus(earth.position, {0.4 * p.hill_radius, 0.0, 0.0}), kZero, kMjd));
  EXPECT_FALSE(ctx.dominant_body(plus(earth.position, {0.0, 0.6 * p.hill_radius, 0.0}), kZero, kMjd));
  EXPECT_FALSE(ctx.dominant_body(earth.position, kZero, kMjd));
  const BodyState sun = barycentric(ctx, Origin::Sun);
  const auto at_sun = ctx.dominant_body(plus(sun.position, {1e-3, 0.0, 0.0}), kZero, kMjd);
  EXPECT_TRUE(!at_sun || at_sun->body != Origin::Sun);
  // Relative to an origin the position is offset by the origin's state.
  ctx.set_origin(Origin::Earth);
  const auto about_earth = ctx.dominant_body({0.4 * p.hill_radius, 0.0, 0.0}, kZero, kMjd);
  ASSERT_TRUE(about_earth);
  EXPECT_EQ(about_earth->body, Origin::Earth);
}

TEST_F(PropagationContextTest, LookupsOriginsAndCopies) {
  PropagationContext<double> ctx(tier2_);
  EXPECT_EQ(ctx.gm_of(Origin::Earth), tier2_->perturbers[3].gm);
  EXPECT_FALSE(ctx.gm_of(Origin::Moon));
  EXPECT_FALSE(ctx.gm_of(Origin::observatory('5', '0', '0')));
  const std::vector<EventBody> bodies = ctx.event_bodies();
  ASSERT_EQ(bodies.size(), 27u);
  EXPECT_EQ(bodies[3].body, Origin::Earth);
  EXPECT_EQ(bodies[4].body, Origin::Moon);
  EXPECT_FALSE(ctx.origin_body());
  ctx.set_origin(Origin::SolarSystemBarycenter);
  EXPECT_FALSE(ctx.origin_body());
  ctx.set_origin(Origin::JupiterBarycenter);
  ASSERT_TRUE(ctx.origin_body());
  EXPECT_EQ(ctx.origin_body()->body, Origin::JupiterBarycenter);

  // Body states relative to the origin; the origin itself is at rest at zero.
  const auto self = ctx.body_state_relative_to_origin(Origin::JupiterBarycenter, kMjd);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->position, kZero);
  EXPECT_EQ(self->velocity, kZero);

  // Changing the origin keeps the cache; a copy takes its own from there.
  const std::size_t filled = ctx.cache().count();
  ctx.set_origin(std::nullopt);
  EXPECT_EQ(ctx.cache().count(), filled);
  ctx.settings.excluded_perturbers = {Origin::Sun};
  PropagationContext<tavik::Jet1<6>> copy(ctx);
  EXPECT_EQ(copy.settings, ctx.settings);
  EXPECT_EQ(copy.origin(), ctx.origin());
  ASSERT_TRUE(copy.acceleration({}, {}, kMjd + 1.0));
  EXPECT_EQ(copy.cache().count(), filled + 1);
  EXPECT_EQ(ctx.cache().count(), filled);
  EXPECT_EQ(copy.shared_system(), ctx.shared_system());

  // Settings can be saved, dropped and put back.
  ctx.settings.thrust = ThrustRecord{{ThrustArc{}}, {}, {}};
  const PropagationSettings saved = clone_propagation_settings(ctx);
  drop_propagation_settings(ctx);
  EXPECT_EQ(ctx.settings, PropagationSettings{});
  ctx.settings = saved;
  EXPECT_EQ(ctx.settings.thrust->arcs.size(), 1u);
}

TEST_F(PropagationContextTest, DegenerateGeometryDropsTermsWithoutFailing) {
  // At the centre of the origin, of the Sun and of a satellite every term at
  // zero distance drops out and the rest stays finite.
  for (const auto& [origin, at] : std::vector<std::pair<Origin, Origin>>{
           {Origin::Earth, Origin::Earth}, {Origin::Sun, Origin::Sun}, {Origin::Earth, Origin::Moon}}) {
    PropagationContext<tavik::Jet1<6>> ctx(tier2_, origin);
    const BodyState o = barycentric(ctx, origin);
    const BodyState b = barycentric(ctx, at);
    std::array<tavik::Jet1<6>, 3> r, v;
    for (std::size_t k = 0; k < 3; ++k) {
      r[k] = tavik::Jet1<6>::variable(b.position[k] - o.position[k], k);
      v[k] = tavik::Jet1<6>::variable(b.velocity[k] - o.velocity[k], 3 + k);
    }
    const auto a = ctx.acceleration(r, v, kMjd);
    ASSERT_TRUE(a);
    for (const auto& c : *a) {
      EXPECT_TRUE(std::isfinite(c.value())) << at.debug_text();
      for (std::size_t j = 0; j < 6; ++j) EXPECT_TRUE(std::isfinite(c.gradient(j)));
    }
  }
}

TEST_F(PropagationContextTest, SmallSatellitesActFromTheirBarycentreFarAway) {
  // A system whose Moon weighs less than a hundredth of the Earth: beyond
  // three Hill radii the pair pulls as one mass at its barycentre.
  auto light = std::make_shared<DynamicalSystem>(*build(0, false));
  Perturber& earth = light->perturbers[3];
  ASSERT_EQ(earth.body, Origin::Earth);
  earth.satellites[0].gm = 0.005 * earth.gm;
  earth.attachment = tier2_->perturbers[3].attachment;
  PropagationContext<double> with(light);
  PropagationContext<double> without(light);
  without.settings.excluded_perturbers = {Origin::Earth};
  const BodyState e = barycentric(with, Origin::Earth);
  const BodyState m = barycentric(with, Origin::Moon);
  const double total = earth.gm + earth.satellites[0].gm;
  std::array<double, 3> b;
  for (std::size_t k = 0; k < 3; ++k) b[k] = (earth.gm * e.position[k] + earth.satellites[0].gm * m.position[k]) / total;
  const std::array<double, 3> x = plus(b, {4.0 * earth.hill_radius, 0.0, 0.0});
  const auto all = with.acceleration(x, kZero, kMjd);
  const auto rest = without.acceleration(x, kZero, kMjd);
  ASSERT_TRUE(all && rest);
  const std::array<double, 3> d = minus(x, b);
  const double n = norm(d);
  for (std::size_t k = 0; k < 3; ++k)
    EXPECT_NEAR((*all)[k] - (*rest)[k], -total * d[k] / (n * n * n), 16 * kEps * norm(*all)) << k;
}

}  // namespace
}  // namespace eom_test
