// The origin-switch decision: pulls compared with the body at the centre (or
// the Sun), hysteresis both ways, the 1e8 guard, and no decision without the
// states and GMs it needs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "detector_scene.hpp"
#include "vornalis/events/detectors/origin_switch_zone.hpp"

namespace {

using namespace vornalis;
using Outcome = DetectorOutcome<double>;

EventBody earth_body() {
  EventBody b;
  b.body = Origin::Earth;
  b.name = "Earth";
  b.gm = 1.0;
  return b;
}

// The object at the origin of a barycentric integration; the Sun 1 AU away
// with GM 1, the Earth at the distance that makes its pull `ratio` times the
// Sun's (GM 1).
test_scene::Scene barycentric_scene(double ratio) {
  test_scene::Scene s;
  s.bodies = {{Origin::Sun, {-1.0, 0.0, 0.0}}, {Origin::Earth, {1.0 / std::sqrt(ratio), 0.0, 0.0}}};
  s.gms = {{Origin::Sun, 1.0}, {Origin::Earth, 1.0}};
  return s;
}

std::optional<Origin> requested(const Outcome& out) {
  if (const auto* sw = std::get_if<Outcome::SwitchOrigin>(&out.value)) return sw->origin;
  EXPECT_TRUE(std::holds_alternative<Outcome::NoEvent>(out.value));
  return std::nullopt;
}

TEST(OriginSwitchZone, HysteresisGuardAndReturnThreshold) {
  struct Step {
    double ratio;  // the Earth's pull over the Sun's
    std::optional<Origin> request;
  };
  struct Case {
    const char* name;
    double hysteresis;
    std::vector<Step> steps;
  };
  const std::optional<Origin> none;
  const std::optional<Origin> earth = Origin::Earth;
  const std::optional<Origin> ssb = Origin::SolarSystemBarycenter;
  const std::vector<Case> cases = {
      {"h = 0.1: in above 1.1, out below 0.9, to the barycentre",
       0.1,
       {{1.05, none}, {1.11, earth}, {1.2, none}, {1.05, none}, {0.95, none}, {0.89, ssb}, {0.5, none}, {1.11, earth}}},
      {"no priming: the first step already asks", 0.1, {{1.5, earth}}},
      {"h >= 1: the way back opens below 1e-6", 1.5, {{2.6, earth}, {2e-6, none}, {0.5e-6, ssb}}},
      {"no decision above 1e8, either way", 0.1, {{2e8, none}, {1.5, earth}, {2e8, none}}},
  };
  for (const Case& c : cases) {
    const OriginSwitchZone<double> detector(earth_body(), c.hysteresis);
    std::unique_ptr<DetectorState> state = detector.new_state();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const test_scene::Scene scene = barycentric_scene(c.steps[i].ratio);
      EXPECT_EQ(requested(test_scene::evaluate(detector, *state, scene)), c.steps[i].request) << c.name << " " << i;
      // The flag follows the requests and nothing else.
      bool expect_switched = false;
      for (std::size_t j = 0; j <= i; ++j) {
        if (c.steps[j].request == earth) expect_switched = true;
        if (c.steps[j].request == ssb) expect_switched = false;
      }
      EXPECT_EQ(dynamic_cast<const OriginSwitchZoneState&>(*state).switched, expect_switched) << c.name << " " << i;
    }
  }
}

// Whom the body is compared with: the origin in force when it is another body,
// the Sun while barycentric or about the body itself.
TEST(OriginSwitchZone, ComparisonBody) {
  const OriginSwitchZone<double> detector(earth_body(), 0.1);
  // About Jupiter: the object 1 AU from Jupiter (GM 1), the Earth pulling 0.5
  // times as hard, the Sun far weaker. A switched detector returns to the
  // barycentre because of Jupiter; measured against the Sun it would stay.
  test_scene::Scene about_jupiter;
  about_jupiter.origin = Origin::JupiterBarycenter;
  about_jupiter.position = {1.0, 0.0, 0.0};
  about_jupiter.bodies = {{Origin::JupiterBarycenter, {0.0, 0.0, 0.0}},
                          {Origin::Earth, {1.0 + std::sqrt(2.0), 0.0, 0.0}},
                          {Origin::Sun, {1.0, 100.0, 0.0}}};
  about_jupiter.gms = {{Origin::JupiterBarycenter, 1.0}, {Origin::Earth, 1.0}, {Origin::Sun, 1.0}};
  std::unique_ptr<DetectorState> state = detector.new_state();
  dynamic_cast<OriginSwitchZoneState&>(*state).switched = true;
  EXPECT_EQ(requested(test_scene::evaluate(detector, *state, about_jupiter)), Origin::SolarSystemBarycenter);

  // About the Earth itself: compared with the Sun (from the Earth's frame).
  test_scene::Scene about_earth;
  about_earth.origin = Origin::Earth;
  about_earth.position = {0.5, 0.0, 0.0};
  about_earth.bodies = {{Origin::Earth, {0.0, 0.0, 0.0}}, {Origin::Sun, {-0.5, 0.0, 0.0}}};
  about_earth.gms = {{Origin::Earth, 1.0}, {Origin::Sun, 2.0}};  // pulls 4 and 2
  state = detector.new_state();
  EXPECT_EQ(requested(test_scene::evaluate(detector, *state, about_earth)), Origin::Earth);
  about_earth.gms = {{Origin::Earth, 1.0}, {Origin::Sun, 10.0}};  // pulls 4 and 10
  EXPECT_EQ(requested(test_scene::evaluate(detector, *state, about_earth)), Origin::SolarSystemBarycenter);
}

// Every missing piece gives no event and leaves the flag as it was.
TEST(OriginSwitchZone, NothingWithoutStatesGmsOrDistances) {
  static constexpr double inf = std::numeric_limits<double>::infinity();
  static constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    test_scene::Scene scene;
  };
  auto with = [](auto edit) {
    test_scene::Scene s = barycentric_scene(0.01);  // far below the way back
    edit(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"no body state", with([](test_scene::Scene& s) { s.bodies.erase(s.bodies.begin() + 1); })},
      {"no body GM", with([](test_scene::Scene& s) { s.gms.erase(s.gms.begin() + 1); })},
      {"no state of the Sun", with([](test_scene::Scene& s) { s.bodies.erase(s.bodies.begin()); })},
      {"no GM of the Sun", with([](test_scene::Scene& s) { s.gms.erase(s.gms.begin()); })},
      {"object at the body", with([](test_scene::Scene& s) { s.bodies[1].second = {0.0, 0.0, 0.0}; })},
      {"body distance not finite", with([](test_scene::Scene& s) { s.bodies[1].second = {nan, 0.0, 0.0}; })},
      {"object at the Sun", with([](test_scene::Scene& s) { s.bodies[0].second = {0.0, 0.0, 0.0}; })},
      {"Sun infinitely far", with([](test_scene::Scene& s) { s.bodies[0].second = {inf, 0.0, 0.0}; })},
      {"Sun distance not a number", with([](test_scene::Scene& s) { s.bodies[0].second = {nan, 0.0, 0.0}; })},
  };
  const OriginSwitchZone<double> detector(earth_body(), 0.1);
  for (const Case& c : cases) {
    std::unique_ptr<DetectorState> state = detector.new_state();
    dynamic_cast<OriginSwitchZoneState&>(*state).switched = true;
    EXPECT_EQ(requested(test_scene::evaluate(detector, *state, c.scene)), std::nullopt) << c.name;
    EXPECT_TRUE(dynamic_cast<const OriginSwitchZoneState&>(*state).switched) << c.name;
  }
  // Without either GM no decision can follow, whatever the states: the
  // detector reads none (the Moon, a satellite, has no top-level GM and is
  // asked on every step of every propagation).
  for (const std::size_t missing : {0u, 1u}) {
    test_scene::Scene scene = barycentric_scene(0.01);
    scene.gms.erase(scene.gms.begin() + static_cast<std::ptrdiff_t>(missing));
    int reads = 0;
    scene.state_reads = &reads;
    std::unique_ptr<DetectorState> state = detector.new_state();
    EXPECT_EQ(requested(test_scene::evaluate(detector, *state, scene)), std::nullopt) << missing;
    EXPECT_EQ(reads, 0) << "GM " << missing << " missing";
  }
  // The same scene with everything present does return.
  std::unique_ptr<DetectorState> state = detector.new_state();
  dynamic_cast<OriginSwitchZoneState&>(*state).switched = true;
  EXPECT_EQ(requested(test_scene::evaluate(detector, *state, barycentric_scene(0.01))), Origin::SolarSystemBarycenter);
}

// Below both thresholds of the pulls, an object bound to the body inside its
// Hill sphere goes to the body and stays there; unbound, or beyond the Hill
// radius, or for a body without one, the pulls decide alone.
TEST(OriginSwitchZone, BoundOrbitIsIntegratedAboutTheBody) {
  // The Earth (GM 1) at sqrt(2) from the object, pulling half as hard as the
  // Sun: escape speed 2^(1/4) = 1.19.
  struct Case {
    const char* name;
    double speed;
    std::optional<double> hill_radius;
    bool switched;
    std::optional<Origin> request;
  };
  const std::vector<Case> cases = {
      {"bound inside the Hill sphere", 1.15, 2.0, true, std::nullopt},
      {"unbound inside the Hill sphere", 1.25, 2.0, true, Origin::SolarSystemBarycenter},
      {"bound beyond the Hill radius", 0.5, 1.4, true, Origin::SolarSystemBarycenter},
      {"bound, no Hill radius", 0.5, std::nullopt, true, Origin::SolarSystemBarycenter},
      {"bound inside the Hill sphere, not switched", 1.15, 2.0, false, Origin::Earth},
      {"unbound inside the Hill sphere, not switched", 1.25, 2.0, false, std::nullopt},
      {"bound beyond the Hill radius, not switched", 0.5, 1.4, false, std::nullopt},
  };
  for (const Case& c : cases) {
    EventBody body = earth_body();
    body.has_hill_radius = c.hill_radius.has_value();
    body.hill_radius = c.hill_radius.value_or(0.0);
    const OriginSwitchZone<tavik::Jet1<6>> detector(body, 0.1);
    std::unique_ptr<DetectorState> state = detector.new_state();
    dynamic_cast<OriginSwitchZoneState&>(*state).switched = c.switched;
    test_scene::Scene scene = barycentric_scene(0.5);
    scene.velocity = {0.0, c.speed, 0.0};
    const DetectorOutcome<tavik::Jet1<6>> out = test_scene::evaluate(detector, *state, scene);
    const auto* sw = std::get_if<DetectorOutcome<tavik::Jet1<6>>::SwitchOrigin>(&out.value);
    EXPECT_EQ(sw ? std::optional<Origin>(sw->origin) : std::nullopt, c.request) << c.name;
    const bool switched = c.request ? c.request == Origin::Earth : c.switched;
    EXPECT_EQ(dynamic_cast<const OriginSwitchZoneState&>(*state).switched, switched) << c.name;
  }
}

TEST(OriginSwitchZone, JetsDecideOnValueParts) {
  const OriginSwitchZone<tavik::Jet1<6>> detector(earth_body(), 0.1);
  std::unique_ptr<DetectorState> state = detector.new_state();
  const DetectorOutcome<tavik::Jet1<6>> out = test_scene::evaluate(detector, *state, barycentric_scene(1.5));
  const auto* sw = std::get_if<DetectorOutcome<tavik::Jet1<6>>::SwitchOrigin>(&out.value);
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(sw->origin, Origin::Earth);
}

}  // namespace
