// The event registry: its order, the bodies that get an origin-switch
// detector, the refinement of a sign change inside a step, and the ellipsoid
// radius along a direction.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "mock_solar_system.hpp"
#include "vornalis/events/detectors/capture.hpp"
#include "vornalis/events/detectors/central_periapse.hpp"
#include "vornalis/events/detectors/origin_switch_zone.hpp"
#include "vornalis/events/system.hpp"
#include "vornalis/integrators/driver.hpp"

namespace {

using namespace vornalis;

EventBody body_of(const Origin& o, double gm) {
  EventBody b;
  b.body = o;
  b.name = o.display_text();
  b.gm = gm;
  return b;
}

std::vector<Origin> origins_of(const std::vector<EventBody>& bodies) {
  std::vector<Origin> out;
  for (const EventBody& b : bodies) out.push_back(b.body);
  return out;
}

TEST(OriginSwitchEligibility, FilterExclusionsSunAndGm) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<EventBody> bodies = {
      body_of(Origin::Sun, 2.9e-4),          body_of(Origin::Earth, 8.9e-10),
      body_of(Origin::Moon, 1.1e-11),        body_of(Origin::MarsBarycenter, 9.5e-11),
      body_of(Origin::asteroid(1), 0.0),     body_of(Origin::asteroid(2), -1e-13),
      body_of(Origin::asteroid(4), inf),     body_of(Origin::asteroid(10), nan),
      body_of(Origin::asteroid(704), 5e-15),
  };
  using Filter = std::optional<std::vector<Origin>>;
  struct Case {
    const char* name;
    Filter filter;
    std::vector<Origin> excluded;
    std::vector<Origin> expected;
  };
  const std::vector<Case> cases = {
      {"no filter, no exclusions: every non-Sun body with a positive finite GM",
       std::nullopt,
       {},
       {Origin::Earth, Origin::Moon, Origin::MarsBarycenter, Origin::asteroid(704)}},
      {"filter less exclusions", Filter({Origin::Earth, Origin::Moon}), {Origin::Moon}, {Origin::Earth}},
      {"empty filter allows nothing", Filter(std::vector<Origin>{}), {}, {}},
      {"no filter, exclusions", std::nullopt, {Origin::Earth, Origin::asteroid(704)},
       {Origin::Moon, Origin::MarsBarycenter}},
      {"the filter keeps the body list's order", Filter({Origin::MarsBarycenter, Origin::Sun, Origin::Earth}), {},
       {Origin::Earth, Origin::MarsBarycenter}},
      {"asteroids compared by number", Filter({Origin::asteroid(705), Origin::asteroid(704)}), {},
       {Origin::asteroid(704)}},
      {"a filtered body without a positive finite GM", Filter({Origin::asteroid(1), Origin::asteroid(10)}), {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(origins_of(origin_switch_bodies(bodies, c.filter, c.excluded)), c.expected) << c.name;
  }
}

std::vector<std::string> names_of(const EventRegistry<double>& registry) {
  std::vector<std::string> out;
  for (const auto& e : registry.entries) out.emplace_back(e.detector->name());
  return out;
}

constexpr const char* kPeriapse = "dravenholt::events::detectors::central_periapse::CentralPeriapse";
constexpr const char* kSwitch = "dravenholt::events::detectors::origin_switch_zone::OriginSwitchZone";

constexpr const char* kCapture = "dravenholt::events::detectors::capture::Capture";
constexpr const char* kZone = "dravenholt::events::detectors::close_approach_zone::CloseApproachZone";
constexpr const char* kAtmosphere = "dravenholt::events::detectors::atmosphere::Atmosphere";
constexpr const char* kImpact = "dravenholt::events::detectors::surface_impact::SurfaceImpact";
constexpr const char* kShadow = "dravenholt::events::detectors::shadow::Shadow";

// The registry holds the central periapse first, then one detector set per
// event body in body order (Sun, Earth, Moon, Jupiter of the mock), the Sun's
// without a capture detector, then the origin-switch detectors in body order;
// each detector is paired with a state of its own type. A second event
// initialisation adds nothing.
TEST(EventRegistry, OrderAndOneSetPerIntegrator) {
  mock::SolarSystem<double> system;
  IntegratorConfig config;
  config.dt_initial = 1.0;
  config.epsilon = 1e-9;
  config.max_steps = 10;
  Integrator<double> integrator = *Integrator<double>::create(config, {1.0, 0.0, 0.0}, {0.0, 0.017, 0.0});
  EventConfig events;
  events.origin_switching = true;
  events.hysteresis = 0.2;
  events.capture_radius_mode = 1;
  init_events(integrator, system, events);
  init_events(integrator, system, events);
  std::vector<std::string> expected = {kPeriapse, kZone, kAtmosphere, kImpact, kShadow};
  for (int body = 0; body < 3; ++body)
    for (const char* name : {kCapture, kZone, kAtmosphere, kImpact, kShadow}) expected.emplace_back(name);
  for (int body = 0; body < 3; ++body) expected.emplace_back(kSwitch);
  EXPECT_EQ(names_of(integrator.registry), expected);

  std::vector<Origin> targets;
  std::vector<Origin> occulting;
  for (const auto& e : integrator.registry.entries) {
    const DetectorState& state = *e.state;
    EXPECT_EQ(e.detector->state_type_id(), std::type_index(typeid(state)));
    const EventTarget target = e.detector->target();
    if (const auto* body = std::get_if<EventTarget::Body>(&target.value)) targets.push_back(body->origin);
    if (const auto* pair = std::get_if<EventTarget::BodyPair>(&target.value)) {
      EXPECT_EQ(pair->first, Origin::Sun);
      occulting.push_back(pair->second);
    }
  }
  EXPECT_TRUE(std::holds_alternative<EventTarget::CurrentOrigin>(integrator.registry.entries[0].detector->target().value));
  const Origin sun = Origin::Sun, earth = Origin::Earth, moon = Origin::Moon, jupiter = Origin::JupiterBarycenter;
  EXPECT_EQ(targets, (std::vector<Origin>{sun, sun, sun, earth, earth, earth, earth, moon, moon, moon, moon, jupiter,
                                          jupiter, jupiter, jupiter, earth, moon, jupiter}));
  EXPECT_EQ(occulting, (std::vector<Origin>{sun, earth, moon, jupiter}));
  const auto& capture = dynamic_cast<const Capture<double>&>(*integrator.registry.entries[5].detector);
  EXPECT_EQ(capture.capture_radius_mode(), 1);
  EXPECT_EQ(capture.body().name, "Earth");
  const auto& zone = dynamic_cast<const OriginSwitchZone<double>&>(*integrator.registry.entries[20].detector);
  EXPECT_EQ(zone.parent(), Origin::SolarSystemBarycenter);
  EXPECT_EQ(zone.hysteresis(), 0.2);

  // Without switching only the base set.
  Integrator<double> plain = *Integrator<double>::create(config, {1.0, 0.0, 0.0}, {0.0, 0.017, 0.0});
  events.origin_switching = false;
  init_events(plain, system, events);
  EXPECT_EQ(plain.registry.size(), 20u);
}

TEST(EventRegistry, WrongStateTypeIsAnInternalStop) {
  CentralPeriapse<double> detector;
  OriginSwitchZoneState wrong;
  const IntegratorState<double> s{};
  const DenseSegment<double> segment{Gr15Series<double>{}};
  auto body_state = [](const Origin&, double) -> std::optional<BodyState> { return std::nullopt; };
  auto gm = [](const Origin&) -> std::optional<double> { return std::nullopt; };
  const StepContext<double> step{std::nullopt, s, s, segment, BodyStateFn(body_state), GmFn(gm), {}, 0.0, 1.0, 1.0,
                                 0.0};
  try {
    detector.evaluate(step, wrong);
    FAIL() << "no stop";
  } catch (const InternalStop& e) {
    EXPECT_STREQ(e.what(), "state type matches event type by registry construction");
  }
}

// Straight-line motion past a body at rest at the origin: x(s) = x0 + v dt s.
DenseSegment<double> straight_segment(std::array<double, 3> p0, std::array<double, 3> v0, double start, double step) {
  Gr15Series<double> g;
  g.start = start;
  g.step = step;
  g.p0 = p0;
  g.v0 = v0;
  return DenseSegment<double>{g};
}

struct Probe {
  std::vector<double> fractions;  // of the epochs evaluated
};

TEST(RefineStepRoot, SphereCrossingAndDistanceMinimum) {
  // From (-3, 1, 0) at 1 AU/day along +x over a 6-day step: the distance to
  // the origin is sqrt((t - 3)^2 + 1); it crosses 2 at t = 3 - sqrt(3) and is
  // least at t = 3.
  const DenseSegment<double> seg = straight_segment({-3.0, 1.0, 0.0}, {1.0, 0.0, 0.0}, 100.0, 6.0);
  auto at_rest = [](const Origin&, double) -> std::optional<BodyState> { return BodyState{}; };
  const double radius = 2.0;
  auto surface = [&](const StepRoot& p) { return p.distance - radius; };
  auto surface_tol = [&](const StepRoot&) { return radius * 1e-14; };
  const double f0 = std::sqrt(10.0) - radius;
  const double f_half = 1.0 - radius;
  auto in = refine_step_root(seg, Origin::Earth, BodyStateFn(at_rest), surface, surface_tol, 0.0, 0.5, f0, f_half);
  ASSERT_TRUE(in.has_value());
  // The stop rule |g| < 2e-14 with |dg/dt| = sqrt(3)/2 bounds the epoch's error
  // by 2.3e-14 days, plus the rounding of epochs near 100.
  EXPECT_NEAR(in->epoch, 100.0 + 3.0 - std::sqrt(3.0), 1e-13);
  EXPECT_NEAR(in->distance, radius, 2e-14);
  EXPECT_NEAR(in->relative_position[0], -std::sqrt(3.0), 1e-13);
  EXPECT_EQ(in->relative_velocity[0], 1.0);

  auto radial = [](const StepRoot& p) {
    return p.relative_position[0] * p.relative_velocity[0] + p.relative_position[1] * p.relative_velocity[1] +
           p.relative_position[2] * p.relative_velocity[2];
  };
  auto radial_tol = [](const StepRoot& p) {
    const auto& v = p.relative_velocity;
    return p.distance * std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) * 1e-14;
  };
  auto least = refine_step_root(seg, Origin::Earth, BodyStateFn(at_rest), radial, radial_tol, 0.0, 1.0, -3.0, 3.0);
  ASSERT_TRUE(least.has_value());
  EXPECT_NEAR(least->epoch, 103.0, 1e-13);
  EXPECT_NEAR(least->distance, 1.0, 1e-15);
}

TEST(RefineStepRoot, BracketCases) {
  const DenseSegment<double> seg = straight_segment({-3.0, 1.0, 0.0}, {1.0, 0.0, 0.0}, 0.0, 6.0);
  auto at_rest = [](const Origin&, double) -> std::optional<BodyState> { return BodyState{}; };
  std::vector<double> epochs;
  auto g = [&](const StepRoot& p) {
    epochs.push_back(p.epoch);
    return p.relative_position[0];
  };
  auto tol = [](const StepRoot&) { return 1e-14; };

  // Zero counts as not positive: 0 and a negative value bracket nothing, nor do
  // two positive values.
  EXPECT_FALSE(refine_step_root(seg, Origin::Sun, BodyStateFn(at_rest), g, tol, 0.0, 1.0, 0.0, -1.0));
  EXPECT_FALSE(refine_step_root(seg, Origin::Sun, BodyStateFn(at_rest), g, tol, 0.0, 1.0, 2.0, 1.0));
  EXPECT_TRUE(epochs.empty());

  // End values within 1e-30 of each other: the first trial is the midpoint.
  auto mid = refine_step_root(seg, Origin::Sun, BodyStateFn(at_rest), g, tol, 0.0, 1.0, -1e-31, 1e-31);
  ASSERT_TRUE(mid.has_value());
  EXPECT_EQ(epochs.front(), 3.0);

  // A body without a state: the object's own state stands in.
  auto unavailable = [](const Origin&, double) -> std::optional<BodyState> { return std::nullopt; };
  auto own = refine_step_root(seg, Origin::Sun, BodyStateFn(unavailable), g, tol, 0.0, 1.0, -3.0, 3.0);
  ASSERT_TRUE(own.has_value());
  EXPECT_NEAR(own->epoch, 3.0, 1e-13);

  // Regula falsi keeps the trial 1% of the bracket inside its ends; with an
  // unreachable tolerance and a sign change that g never shows, the bracket
  // shrinks by 1% per evaluation and the search ends after 50, reporting the
  // last point.
  epochs.clear();
  auto never = [&](const StepRoot& p) {
    epochs.push_back(p.epoch);
    return -1.0;
  };
  auto zero_tol = [](const StepRoot&) { return 0.0; };
  auto last = refine_step_root(seg, Origin::Sun, BodyStateFn(at_rest), never, zero_tol, 0.0, 1.0, -1.0, 1e6);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(epochs.size(), 50u);
  EXPECT_EQ(epochs.front(), 6.0 * 0.01);
  EXPECT_EQ(last->epoch, epochs.back());
}

TEST(EllipsoidRadiusAlong, EquatorPoleAndDegenerate) {
  const double a = 6378.137 / 149597870.7;
  const double b = 6356.752314245179 / 149597870.7;
  const double eps = std::numeric_limits<double>::epsilon();
  EXPECT_NEAR(ellipsoid_radius_along({1.0, 0.0, 0.0}, a, b, false), a, 4 * eps * a);
  // The equatorial plane seen from the ecliptic: y along the equinox's normal
  // within the equator.
  EXPECT_NEAR(ellipsoid_radius_along({0.0, 0.9174820620691818, -0.39777715593191365}, a, b, false), a, 4 * eps * a);
  EXPECT_NEAR(ellipsoid_radius_along({0.0, 0.39777715593191365, 0.9174820620691818}, a, b, false), b, 4 * eps * b);
  EXPECT_NEAR(ellipsoid_radius_along({0.0, -0.39777715593191365e-3, -0.9174820620691818e-3}, a, b, false), b, 4 * eps * b);
  EXPECT_EQ(ellipsoid_radius_along({1e-31, 0.0, 0.0}, a, b, false), a);
  // Halfway between equator and pole: 1/r^2 = (1/a^2 + 1/b^2)/2.
  const double s = std::sqrt(0.5);
  const double expected = 1.0 / std::sqrt(0.5 / (a * a) + 0.5 / (b * b));
  EXPECT_NEAR(ellipsoid_radius_along({s, s * 0.39777715593191365, s * 0.9174820620691818}, a, b, false), expected,
              4 * eps * a);
  // In ICRF axes the pole is z itself: the ecliptic pole is 23.4 degrees off it.
  EXPECT_NEAR(ellipsoid_radius_along({0.0, 0.0, -2.0}, a, b, true), b, 4 * eps * b);
  EXPECT_NEAR(ellipsoid_radius_along({0.0, 1.0, 0.0}, a, b, true), a, 4 * eps * a);
  EXPECT_NEAR(ellipsoid_radius_along({s, 0.0, s}, a, b, true), expected, 4 * eps * a);
  EXPECT_GT(ellipsoid_radius_along({0.0, 0.39777715593191365, 0.9174820620691818}, a, b, true), b + 1e-3 * (a - b));
}

}  // namespace
