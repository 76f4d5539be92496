// Atmosphere entries and exits on straight-line passes against the closed-form
// roots: the Earth's boundary 100 km above its ellipsoid (in the equatorial
// plane, radially at several latitudes, steeply near the poles), spheres of
// bodies without an ellipsoid, Mars without an atmosphere, and the step rules.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <variant>
#include <vector>

#include "detector_steps.hpp"
#include "vornalis/events/detectors/atmosphere.hpp"

namespace {

using namespace vornalis;
using namespace vornalis::test_steps;

constexpr double kSpeed = 15.0 * 86400.0 / kAuKm;  // 15 km/s in AU/day
constexpr double kKm = 1.0 / kAuKm;
const double kA = 6378.137 * kKm;
const double kB = 6356.752314245179 * kKm;
const double kH = 100.0 * kKm;

struct Crossing {
  bool entry;
  double t;
  double distance;
  Vec3d relative_position;
  Vec3d relative_velocity;
  std::string body;
};

template <class T>
std::vector<Crossing> crossings(const std::vector<DetectorOutcome<T>>& outcomes) {
  std::vector<Crossing> out;
  for (const TypedEvent<T>& e : events_of(outcomes)) {
    if (const auto* in = std::get_if<typed_events::AtmosphericEntry>(&e.value))
      out.push_back({true, in->t, in->distance, in->relative_position, in->relative_velocity, in->body});
    else if (const auto* ex = std::get_if<typed_events::AtmosphericExit>(&e.value))
      out.push_back({false, ex->t, ex->distance, ex->relative_position, ex->relative_velocity, ex->body});
    else
      ADD_FAILURE() << "not an atmosphere event";
  }
  return out;
}

Vec3d scaled(const Vec3d& u, double s) { return {u[0] * s, u[1] * s, u[2] * s}; }

template <class T>
class AtmosphereScalars : public ::testing::Test {};
using Scalars = ::testing::Types<double, tavik::Jet1<6>, tavik::Jet3<6>>;
TYPED_TEST_SUITE(AtmosphereScalars, Scalars);

// The Earth's boundary, ellipsoid plus 100 km along the object's direction:
// radial descents and ascents at several latitudes, the boundary reached
// 8 km or 600 km after the previous step end (the first steep near the poles,
// with the previous end below the boundary over the equator), and an oblique
// pass in the equatorial plane, where the boundary is the sphere of radius
// a + 100 km. Entry and exit at the closed-form epochs.
TYPED_TEST(AtmosphereScalars, EarthBoundaryAtClosedFormRoots) {
  using T = TypeParam;
  const Atmosphere<T> detector(earth_body());
  struct Case {
    const char* name;
    double latitude_deg;
    double longitude_deg;
    double lead_km;  // distance from the previous step end to the boundary
    bool entry;
  };
  const std::vector<Case> cases = {
      {"entry, equator", 0.0, 15.0, 600.0, true},
      {"entry, 45 degrees south", -45.0, 100.0, 600.0, true},
      {"entry, 85 degrees north, steep", 85.0, 250.0, 8.0, true},
      {"entry, 89 degrees south, steep", -89.0, 5.0, 3.0, true},
      {"exit, 60 degrees", 60.0, 300.0, 600.0, false},
      {"exit, 88 degrees, steep", 88.0, 40.0, 8.0, false},
  };
  for (const Case& c : cases) {
    const Vec3d up =
        direction_at(c.latitude_deg * std::numbers::pi / 180.0, c.longitude_deg * std::numbers::pi / 180.0);
    const double boundary = ellipsoid_radius_along(up, kA, kB, false) + kH;
    // Radial at 15 km/s, at the boundary at t = 10.
    const Vec3d v = scaled(up, c.entry ? -kSpeed : kSpeed);
    const Track<T> track(Line{scaled(up, boundary), v, 10.0});
    const double t_prev = 10.0 - c.lead_km * kKm / kSpeed;
    auto state = detector.new_state();
    const auto found = crossings(track.run(detector, *state, {t_prev - 0.001, t_prev, t_prev + 0.001, t_prev + 0.002}));
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0].entry, c.entry) << c.name;
    // The stop rule |g| < S 1e-14 at 15 km/s: 5e-17 day, below the rounding
    // of epochs near 10.
    EXPECT_NEAR(found[0].t, 10.0, 1e-12) << c.name;
    EXPECT_NEAR(found[0].distance, boundary, boundary * 1e-13) << c.name;
    EXPECT_EQ(found[0].body, "Earth");
  }

  // In the equatorial plane: an oblique line that enters at 1.5 boundary radii
  // from its closest point, and leaves again two steps later.
  const double boundary = kA + kH;
  const Vec3d along = to_ecliptic({1.0, 0.0, 0.0});
  const Vec3d across = to_ecliptic({0.0, 1.0, 0.0});
  const Track<T> pass(Line{scaled(across, 0.5 * boundary), scaled(along, kSpeed), 10.0});
  const double chord = boundary * std::sqrt(0.75) / kSpeed;
  auto state = detector.new_state();
  const auto found = crossings(pass.run(detector, *state, epochs(10.0 - chord - 0.0015, 0.001, 12)));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(found[0].entry);
  EXPECT_NEAR(found[0].t, line_sphere_entry(pass.object, boundary), 1e-12);
  EXPECT_FALSE(found[1].entry);
  EXPECT_NEAR(found[1].t, 10.0 + chord, 1e-12);
  for (const Crossing& c : found) {
    EXPECT_NEAR(c.distance, boundary, boundary * 1e-13);
    const Vec3d at = pass.object.at(c.t);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(c.relative_position[k], at[k], kSpeed * 2.0 * ulp(c.t) + boundary * 1e-13);
      EXPECT_EQ(c.relative_velocity[k], pass.object.v[k]);
    }
  }
}

// Bodies without an ellipsoid: the Moon's boundary is its radius (no
// atmosphere radius), a body with an atmosphere radius uses it; Mars has an
// ellipsoid but no atmosphere and never reports.
TEST(Atmosphere, SpheresAndBodiesWithoutAtmosphere) {
  const double moon_radius = 1737.4 * kKm;
  const EventBody moon = sphere_body(Origin::Moon, moon_radius, 0.01);
  EventBody with_atmosphere = sphere_body(Origin::Venus, 6051.8 * kKm, 0.01);
  with_atmosphere.is_earth = true;  // the only body whose atmosphere radius counts
  with_atmosphere.atmosphere_radius = 6151.8 * kKm;
  EventBody mars = sphere_body(Origin::MarsBarycenter, 3389.5 * kKm, 0.01);
  mars.atmosphere_radius = 3489.5 * kKm;
  mars.equatorial_radius = 3396.19 * kKm;
  mars.polar_radius = 3376.2 * kKm;
  struct Case {
    const EventBody* body;
    double boundary;  // 0: none
  };
  for (const Case& c : {Case{&moon, moon_radius}, Case{&with_atmosphere, 6151.8 * kKm}, Case{&mars, 0.0}}) {
    const Atmosphere<double> detector(*c.body);
    const double r = c.boundary > 0.0 ? c.boundary : 3400.0 * kKm;
    // Straight through the centre's side: in at 10, out 2 chords later.
    const Track<double> track(Line{{-r * 0.8, -r * 0.6, 0.0}, {kSpeed, 0.0, 0.0}, 10.0});
    const double t_out = 10.0 + 1.6 * r / kSpeed;
    auto state = detector.new_state();
    const auto found = crossings(track.run(detector, *state, {9.99, 9.995, 10.0 + 0.4 * r / kSpeed, t_out + 0.001}));
    if (c.boundary == 0.0) {
      EXPECT_TRUE(found.empty()) << c.body->name;
      continue;
    }
    ASSERT_EQ(found.size(), 2u) << c.body->name;
    EXPECT_TRUE(found[0].entry);
    EXPECT_NEAR(found[0].t, 10.0, 1e-12);
    EXPECT_FALSE(found[1].entry);
    EXPECT_NEAR(found[1].t, t_out, 1e-12);
    EXPECT_EQ(found[0].body, c.body->name);
  }
}

// Step rules on a sphere of radius 1/2 along the x axis, exact binary numbers.
TEST(Atmosphere, StepRules) {
  const Atmosphere<double> detector(sphere_body(Origin::Moon, 0.5, 4.0));
  const Track<double> inward(Line{{1.0, 0.0, 0.0}, {-0.25, 0.0, 0.0}, 0.0});
  const Track<double> outward(Line{{0.5, 0.0, 0.0}, {0.25, 0.0, 0.0}, 0.0});

  // Ending exactly on the boundary after a step above it: an entry.
  auto state = detector.new_state();
  auto found = crossings(inward.run(detector, *state, {-1.0, 0.0, 2.0}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].entry);
  EXPECT_NEAR(found[0].t, 2.0, 2e-14);  // the stop rule |g| < L 1e-14 at 1/4 AU/day

  // Starting exactly on it and ending above: an exit.
  state = detector.new_state();
  found = crossings(outward.run(detector, *state, {-1.0, 0.0, 1.0}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(found[0].entry);
  EXPECT_NEAR(found[0].t, 0.0, 2e-14);

  // In and out within one step: nothing.
  const Track<double> through(Line{{-2.0, 0.25, 0.0}, {1.0, 0.0, 0.0}, 0.0});
  state = detector.new_state();
  EXPECT_TRUE(crossings(through.run(detector, *state, {-1.0, 0.0, 4.0})).empty());

  // Leaving the zone resets the state; the step that enters it again, like
  // the run's first, is judged from its own start: one that crosses the
  // boundary is an entry.
  const Atmosphere<double> small_zone(sphere_body(Origin::Moon, 0.5, 0.75));
  state = small_zone.new_state();
  found = crossings(inward.run(small_zone, *state, {0.0, 0.5, 1.0, 2.5, 3.0}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].entry);
  EXPECT_NEAR(found[0].t, 2.0, 2e-14);
  EXPECT_EQ(dynamic_cast<const AtmosphereState&>(*state).previous_distance, 0.25);

  // A start on the boundary heading down enters at its own epoch, with its
  // own state; one heading up leaves there (the crossing's root at the start).
  state = detector.new_state();
  found = crossings(inward.run(detector, *state, {2.0, 2.5}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].entry);
  EXPECT_EQ(found[0].t, 2.0);
  EXPECT_EQ(found[0].relative_position, (Vec3d{0.5, 0.0, 0.0}));
  EXPECT_EQ(found[0].relative_velocity, inward.object.v);
  state = detector.new_state();
  found = crossings(outward.run(detector, *state, {0.0, 1.0}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(found[0].entry);
  EXPECT_NEAR(found[0].t, 0.0, 2e-14);

  // A step without the body's state reports nothing and keeps the state.
  Track<double> gap = inward;
  gap.available = [](double t) { return t != 2.0; };
  state = detector.new_state();
  EXPECT_TRUE(crossings(gap.run(detector, *state, {-1.0, 0.0, 2.0})).empty());
  EXPECT_EQ(dynamic_cast<const AtmosphereState&>(*state).previous_distance, 1.0);
  found = crossings(std::vector<DetectorOutcome<double>>{gap.step(detector, *state, 2.0, 2.5)});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].entry);
}

}  // namespace
