// Surface impacts on straight-line passes against the closed-form roots:
// sphere and ellipsoid crossings, steep descents near the poles, grazing
// passes forward and backward, tangent passes, and the state rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#include "detector_steps.hpp"
#include "vornalis/events/detectors/surface_impact.hpp"

namespace {

using namespace vornalis;
using namespace vornalis::test_steps;

constexpr double kSpeed = 15.0 * 86400.0 / kAuKm;  // 15 km/s in AU/day
constexpr double kKm = 1.0 / kAuKm;
const double kA = 6378.137 * kKm;
const double kB = 6356.752314245179 * kKm;

template <class T>
std::vector<typed_events::Impact> impacts(const std::vector<DetectorOutcome<T>>& outcomes) {
  std::vector<typed_events::Impact> out;
  for (const TypedEvent<T>& e : events_of(outcomes)) out.push_back(std::get<typed_events::Impact>(e.value));
  return out;
}

// A line through `target` (relative to the body) with velocity `v`, at the
// target at epoch t_hit.
Line line_through(const Vec3d& target, const Vec3d& v, double t_hit) { return Line{target, v, t_hit}; }

Vec3d scaled(const Vec3d& u, double s) { return {u[0] * s, u[1] * s, u[2] * s}; }

Vec3d sum(const Vec3d& a, const Vec3d& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// Unit vector perpendicular to u in the plane of u and the ecliptic pole.
Vec3d perpendicular(const Vec3d& u) {
  const Vec3d z{0.0, 0.0, 1.0};
  Vec3d w = sum(z, scaled(u, -dot(z, u)));
  if (norm(w) < 1e-6) w = {1.0, 0.0, 0.0};
  return scaled(w, 1.0 / norm(w));
}

// The reported impact against the closed-form epoch; the crossing's stop rule
// |g| < R 1e-14 at 15 km/s bounds the epoch's error by 1e-16 day, far below
// the rounding of epochs near 10 (2e-15).
void expect_impact_at(const typed_events::Impact& hit, double t_exact, const Line& line, double surface) {
  EXPECT_NEAR(hit.t, t_exact, 1e-12);
  EXPECT_NEAR(hit.distance, surface, surface * 1e-13);
  // The epoch is rounded to its ulp; the position is the unrounded point's.
  const Vec3d expected = line.at(hit.t);
  const double position_tol = norm(line.v) * 2.0 * ulp(hit.t) + surface * 1e-13;
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(hit.relative_position[k], expected[k], position_tol);
    EXPECT_EQ(hit.relative_velocity[k], line.v[k]);
  }
  EXPECT_EQ(hit.body, "Earth");
  EXPECT_EQ(hit.body_origin, Origin::Earth);
  EXPECT_TRUE(hit.orbit_id.empty());
  EXPECT_FALSE(hit.object_id.has_value());
}

template <class T>
class SurfaceImpactScalars : public ::testing::Test {};
using Scalars = ::testing::Types<double, tavik::Jet1<6>, tavik::Jet2<6>>;
TYPED_TEST_SUITE(SurfaceImpactScalars, Scalars);

// Descents onto the sphere (no ellipsoid radii) and onto the ellipsoid at
// several latitudes and angles, in 0.001-day steps (1296 km at 15 km/s): one
// impact at the closed-form crossing, nothing on the steps below the surface.
TYPED_TEST(SurfaceImpactScalars, CrossingsAtClosedFormRoots) {
  using T = TypeParam;
  struct Case {
    const char* name;
    bool ellipsoid;
    double latitude_deg;
    double longitude_deg;
    double tilt_deg;  // angle of the velocity from the vertical
    double phase;     // fraction of a step between the crossing and the step end before it
  };
  const std::vector<Case> cases = {
      {"sphere, vertical, equator", false, 0.0, 0.0, 0.0, 0.3},
      {"sphere, oblique, mid-latitude", false, 35.0, 120.0, 50.0, 0.8},
      {"ellipsoid, equator", true, 0.0, 10.0, 30.0, 0.5},
      {"ellipsoid, 45 degrees", true, 45.0, -70.0, 60.0, 0.1},
      {"ellipsoid, near the south pole, vertical", true, -89.0, 200.0, 0.0, 0.6},
      {"ellipsoid, 80 degrees, steep", true, 80.0, 33.0, 10.0, 0.95},
  };
  const double h = 0.001;
  for (const Case& c : cases) {
    EventBody body = earth_body();
    if (!c.ellipsoid) {
      body.equatorial_radius.reset();
      body.polar_radius.reset();
    }
    const SurfaceImpact<T> detector(body);
    const Vec3d up =
        direction_at(c.latitude_deg * std::numbers::pi / 180.0, c.longitude_deg * std::numbers::pi / 180.0);
    const double surface = c.ellipsoid ? ellipsoid_radius_along(up, kA, kB, false) : kA;
    const double tilt = c.tilt_deg * std::numbers::pi / 180.0;
    const Vec3d v = scaled(sum(scaled(up, -std::cos(tilt)), scaled(perpendicular(up), std::sin(tilt))), kSpeed);
    const double t_hit = 10.0 + h * c.phase;
    Track<T> track{line_through(scaled(up, surface), v, t_hit)};
    const double t_exact = c.ellipsoid ? line_ellipsoid_entry(track.object, kA, kB)
                                       : line_sphere_entry(track.object, kA);
    auto state = detector.new_state();
    const auto hits = impacts(track.run(detector, *state, epochs(10.0 - 6 * h, h, 8)));
    ASSERT_EQ(hits.size(), 1u) << c.name;
    EXPECT_NEAR(t_exact, t_hit, 1e-12) << c.name;
    expect_impact_at(hits[0], t_exact, track.object, surface);
  }
}

// A steep descent near a pole whose previous step end lies between the local
// surface and the equatorial radius, and a grazing pass over the pole whose
// closest approach dips below the surface and whose end lies between the two:
// both are impacts.
TEST(SurfaceImpact, BetweenLocalSurfaceAndEquatorialRadius) {
  const SurfaceImpact<double> detector(earth_body());
  {
    const Vec3d up = direction_at(85.0 * std::numbers::pi / 180.0, 0.4);
    const double local = ellipsoid_radius_along(up, kA, kB, false);
    ASSERT_GT(kA - local, 20.0 * kKm);
    // 8 km above the local surface at t = 10, 5 km below it at the next end.
    const Track<double> track{Line{scaled(up, local + 8.0 * kKm), scaled(up, -kSpeed), 10.0}};
    const double t1 = 10.0 + 13.0 * kKm / kSpeed;
    auto state = detector.new_state();
    const auto hits = impacts(track.run(detector, *state, {9.999, 10.0, t1, t1 + 0.0001}));
    ASSERT_EQ(hits.size(), 1u);
    expect_impact_at(hits[0], line_ellipsoid_entry(track.object, kA, kB), track.object, local);
  }
  {
    // Along the equatorial x axis, 3 km below the pole's height.
    const double z0 = kB - 3.0 * kKm;
    const Vec3d p0 = to_ecliptic({-2000.0 * kKm, 0.0, z0});
    const Vec3d v = to_ecliptic({kSpeed, 0.0, 0.0});
    const Track<double> track{Line{p0, v, 10.0}};
    const double t_end = 10.0 + 2400.0 * kKm / kSpeed;
    const double d_end = norm(track.object.at(t_end));
    ASSERT_LT(d_end, kA);
    ASSERT_GT(d_end, ellipsoid_radius_along(track.object.at(t_end), kA, kB, false));
    auto state = detector.new_state();
    const auto hits = impacts(track.run(detector, *state, {9.99, 10.0, t_end, t_end + 0.001}));
    ASSERT_EQ(hits.size(), 1u);
    const double t_exact = line_ellipsoid_entry(track.object, kA, kB);
    expect_impact_at(hits[0], t_exact, track.object, norm(track.object.at(t_exact)));
  }
}

// Passes whose both step ends are above the sphere, forward and backward: the
// crossing on the way down (in the run's direction) when the closest approach
// is below the surface; nothing when it is above or exactly on it.
TEST(SurfaceImpact, GrazingPasses) {
  const double r = std::ldexp(1.0, -15);  // exact binary radius, so that a tangent pass is exactly tangent
  const EventBody body = sphere_body(Origin::Earth, r, 1.0);
  const SurfaceImpact<double> detector(body);
  struct Case {
    const char* name;
    double miss;  // closest distance in radii
    double direction;
    bool hit;
  };
  const std::vector<Case> cases = {
      {"forward, closest approach at 0.6 R", 0.6, 1.0, true},
      {"backward, closest approach at 0.6 R", 0.6, -1.0, true},
      {"forward, closest approach at 1.01 R", 1.01, 1.0, false},
      {"forward, tangent", 1.0, 1.0, false},
      {"backward, tangent", 1.0, -1.0, false},
  };
  for (const Case& c : cases) {
    // Along x at height miss R, closest at t = 10.25; one step covers the pass.
    const Track<double> track{Line{{0.0, c.miss * r, 0.0}, {0.01, 0.0, 0.0}, 10.25}};
    auto state = detector.new_state();
    const std::vector<double> forward = {9.5, 10.0, 10.5, 11.0};
    const std::vector<double> backward = {11.0, 10.5, 10.0, 9.5};
    const auto hits = impacts(track.run(detector, *state, c.direction > 0 ? forward : backward));
    ASSERT_EQ(hits.size(), c.hit ? 1u : 0u) << c.name;
    if (!c.hit) continue;
    // Forward the earlier root, backward the later one.
    const double half_chord = r * std::sqrt(1.0 - c.miss * c.miss) / 0.01;
    const double t_exact = 10.25 - c.direction * half_chord;
    EXPECT_NEAR(hits[0].t, t_exact, 1e-12) << c.name;
    EXPECT_NEAR(hits[0].distance, r, r * 1e-13) << c.name;
  }
}

// The state rules on a sphere of radius 1/2 along the x axis at 1/4 AU/day,
// with exact binary numbers.
TEST(SurfaceImpact, StepRules) {
  const EventBody body = sphere_body(Origin::Moon, 0.5, 4.0);
  const SurfaceImpact<double> detector(body);
  const Track<double> inward{Line{{1.0, 0.0, 0.0}, {-0.25, 0.0, 0.0}, 0.0}};

  // Ending exactly on the sphere after a step above it is an impact.
  auto state = detector.new_state();
  auto hits = impacts(inward.run(detector, *state, {-1.0, 0.0, 2.0}));
  ASSERT_EQ(hits.size(), 1u);
  // The stop rule |g| < R 1e-14 at 1/4 AU/day: 2e-14 day.
  EXPECT_NEAR(hits[0].t, 2.0, 2e-14);

  // The run's first step is judged from its start: from above the sphere to
  // on or below it is an impact, as is a first step that passes the whole
  // way through the sphere and ends above it again, on its first crossing.
  for (const std::vector<double>& steps :
       {std::vector<double>{1.0, 2.0, 3.0}, {1.0, 2.5, 3.0}, {1.9, 2.1}, {1.0, 7.0}}) {
    state = detector.new_state();
    hits = impacts(inward.run(detector, *state, steps));
    ASSERT_EQ(hits.size(), 1u) << steps[1];
    EXPECT_NEAR(hits[0].t, 2.0, 2e-14) << steps[1];
  }
  // A start on or below the sphere crosses nothing: heading down in the
  // direction of the run it hits at its own epoch, with its own state;
  // heading up it never hits. A backward run from a launch heads down.
  const Track<double> outward{Line{{0.5, 0.0, 0.0}, {0.25, 0.0, 0.0}, 0.0}};
  struct Start {
    const char* name;
    const Track<double>& track;
    std::vector<double> steps;
    std::optional<double> hit;
  };
  for (const Start& c : std::vector<Start>{{"on the sphere, heading down", inward, {2.0, 2.5, 3.0}, 2.0},
                                           {"below it, heading down", inward, {2.5, 3.0, 3.5}, 2.5},
                                           {"on it, heading up", outward, {0.0, 0.5, 1.0}, std::nullopt},
                                           {"on it, heading up, run backward", outward, {0.0, -0.5, -1.0}, 0.0},
                                           {"on it, heading down, run backward", inward, {2.0, 1.5}, std::nullopt}}) {
    state = detector.new_state();
    hits = impacts(c.track.run(detector, *state, c.steps));
    ASSERT_EQ(hits.size(), c.hit ? 1u : 0u) << c.name;
    if (!c.hit) continue;
    EXPECT_EQ(hits[0].t, *c.hit) << c.name;
    EXPECT_EQ(hits[0].relative_position, c.track.object.at(*c.hit)) << c.name;
    EXPECT_EQ(hits[0].relative_velocity, c.track.object.v) << c.name;
  }

  // A body without a radius never reports, but its state follows the object.
  EventBody bare = body;
  bare.has_radius = false;
  const SurfaceImpact<double> no_surface(bare);
  state = no_surface.new_state();
  EXPECT_TRUE(impacts(inward.run(no_surface, *state, {-1.0, 0.0, 2.5})).empty());
  const auto& s = dynamic_cast<const SurfaceImpactState&>(*state);
  EXPECT_TRUE(s.has_previous);
  EXPECT_EQ(s.previous_distance, 0.375);
  EXPECT_EQ(s.previous_radial_product, 0.375 * -0.25);

  // Leaving the zone resets the state; the step that enters it again is
  // judged from its start, so a step from outside the zone to below the
  // surface is an impact.
  const SurfaceImpact<double> small_zone(sphere_body(Origin::Moon, 0.5, 0.75));
  state = small_zone.new_state();
  hits = impacts(inward.run(small_zone, *state, {0.0, 0.5, 1.0, 2.5, 3.0}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NEAR(hits[0].t, 2.0, 2e-14);
  const auto& z = dynamic_cast<const SurfaceImpactState&>(*state);
  EXPECT_EQ(z.previous_distance, 0.25);

  // A step without the body's state reports nothing and keeps the state.
  Track<double> gap = inward;
  gap.available = [](double t) { return t != 2.0; };
  state = detector.new_state();
  EXPECT_TRUE(impacts(gap.run(detector, *state, {-1.0, 0.0, 2.0})).empty());
  EXPECT_EQ(dynamic_cast<const SurfaceImpactState&>(*state).previous_distance, 1.0);
  // The next step with a state compares with the last one that had it.
  hits = impacts(std::vector<DetectorOutcome<double>>{gap.step(detector, *state, 2.0, 2.5)});
  ASSERT_EQ(hits.size(), 1u);
}

}  // namespace
