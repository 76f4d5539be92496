// Shadow entries and exits: the object crossing the Earth's shadow (partial,
// total, partial), the rules for the Sun and bodies without a radius, the
// sunward half-space, the zone, and the limiting disc configurations.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "detector_steps.hpp"
#include "vornalis/events/detectors/shadow.hpp"

namespace {

using namespace vornalis;
using namespace vornalis::test_steps;

const double kR = 6378.137 / kAuKm;

struct ShadowSeen {
  bool entry;
  double t;
  double fraction;
  std::uint8_t shadow_class;
};

template <class T>
std::vector<ShadowSeen> shadows(const std::vector<DetectorOutcome<T>>& outcomes) {
  std::vector<ShadowSeen> out;
  for (const TypedEvent<T>& e : events_of(outcomes)) {
    if (const auto* in = std::get_if<typed_events::ShadowEntry>(&e.value)) {
      out.push_back({true, in->t, in->fraction, in->shadow_class});
      EXPECT_EQ(in->body, "Earth");
      EXPECT_EQ(in->body_origin, Origin::Earth);
    } else if (const auto* ex = std::get_if<typed_events::ShadowExit>(&e.value)) {
      out.push_back({false, ex->t, ex->fraction, ex->shadow_class});
    } else {
      ADD_FAILURE() << "not a shadow event";
    }
  }
  return out;
}

// The Sun 1 AU from the Earth along -x; the object 0.002 AU behind the Earth,
// crossing the shadow along y. The Earth's disc (2.1 degrees) covers the
// Sun's (0.27 degrees): partial near the edges, total in the middle.
template <class T>
Track<T> crossing_track() {
  Track<T> track(Line{{0.002, -2.0 * kR, 0.0}, {0.0, kR, 0.0}, 0.0});
  track.bodies.push_back({Origin::Sun, Line{{-1.0, 0.0, 0.0}, {}, 0.0}});
  return track;
}

template <class T>
class ShadowScalars : public ::testing::Test {};
using Scalars = ::testing::Types<double, tavik::Jet1<6>, tavik::Jet3<9>>;
TYPED_TEST_SUITE(ShadowScalars, Scalars);

// Entry at the first step end with a fraction above 0, nothing on the way
// through total shadow, exit at the first step end back in sunlight with the
// last non-zero fraction and its class.
TYPED_TEST(ShadowScalars, CrossingTheShadow) {
  using T = TypeParam;
  const Shadow<T> detector(earth_body());
  const Track<T> track = crossing_track<T>();
  auto fraction_at = [&](double t) {
    const Vec3d r = track.object.at(t);
    return shadow_fraction({-1.0 - r[0], -r[1], -r[2]}, {-r[0], -r[1], -r[2]}, kR);
  };
  // Sample epochs around the shadow's edges: y = -1.05 R to +1.05 R.
  std::vector<double> epochs = {0.0, 0.5, 0.9, 0.95, 0.99, 1.5, 2.0, 2.5, 3.01, 3.05, 3.2, 3.5};
  auto state = detector.new_state();
  const auto got = shadows(track.run(detector, *state, epochs));
  ASSERT_EQ(got.size(), 2u);
  std::size_t first = 0;
  while (!(fraction_at(epochs[first]) > 0.0)) ++first;
  EXPECT_TRUE(got[0].entry);
  EXPECT_EQ(got[0].t, epochs[first]);
  EXPECT_EQ(got[0].fraction, fraction_at(epochs[first]));
  EXPECT_GT(got[0].fraction, 0.0);
  EXPECT_LT(got[0].fraction, 1.0);
  EXPECT_EQ(got[0].shadow_class, 1);
  EXPECT_EQ(fraction_at(2.0), 1.0);  // total in the middle: no event
  std::size_t last = epochs.size() - 1;
  while (!(fraction_at(epochs[last - 1]) > 0.0)) --last;
  EXPECT_FALSE(got[1].entry);
  EXPECT_EQ(got[1].t, epochs[last]);
  EXPECT_EQ(got[1].fraction, fraction_at(epochs[last - 1]));
  EXPECT_EQ(got[1].shadow_class, 1);
}

// A shadow left at total: the exit carries fraction 1 and class 2.
TEST(Shadow, ExitFromTotalShadow) {
  const Shadow<double> detector(earth_body());
  const Track<double> track = crossing_track<double>();
  auto state = detector.new_state();
  const auto got = shadows(track.run(detector, *state, {1.5, 2.0, 2.5, 3.5}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].entry);
  EXPECT_EQ(got[0].t, 3.5);
  EXPECT_EQ(got[0].fraction, 1.0);
  EXPECT_EQ(got[0].shadow_class, 2);
}

// Nothing for the Sun's own detector, a body without a radius, the first
// evaluation inside the zone, a missing Sun state, or an object whose
// directions to the Sun and to the body are 90 degrees or more apart (here
// below the surface, where the discs would overlap).
TEST(Shadow, SilentCases) {
  const Track<double> track = crossing_track<double>();
  EventBody no_radius = earth_body();
  no_radius.has_radius = false;
  EventBody sun = sphere_body(Origin::Sun, 695700.0 / kAuKm, 1.0);
  for (const EventBody& body : {no_radius, sun}) {
    const Shadow<double> detector(body);
    auto state = detector.new_state();
    EXPECT_TRUE(shadows(track.run(detector, *state, {0.0, 2.0, 4.0, 2.0})).empty()) << body.name;
  }
  const Shadow<double> detector(earth_body());
  auto state = detector.new_state();
  EXPECT_TRUE(shadows(track.run(detector, *state, {0.0, 2.0})).empty());  // first evaluation, in total shadow

  Track<double> no_sun = track;
  no_sun.unavailable = {Origin::Sun};
  state = detector.new_state();
  EXPECT_TRUE(shadows(no_sun.run(detector, *state, {0.0, 0.5, 2.0})).empty());
  EXPECT_FALSE(dynamic_cast<const ShadowState&>(*state).has_previous);

  // 0.3 R below the surface with the Sun 90.1 degrees from the body's centre.
  const double angle = 90.1 * std::numbers::pi / 180.0;
  Track<double> inside(Line{{0.3 * kR, 0.0, 0.0}, {}, 0.0});
  inside.bodies.push_back({Origin::Sun, Line{{0.3 * kR - std::cos(angle), std::sin(angle), 0.0}, {}, 0.0}});
  const Vec3d r = inside.object.at(0.0);
  const Vec3d s = inside.bodies[0].line.at(0.0);
  ASSERT_GT(shadow_fraction({s[0] - r[0], s[1] - r[1], s[2] - r[2]}, {-r[0], -r[1], -r[2]}, kR), 0.0);
  state = detector.new_state();
  EXPECT_TRUE(shadows(inside.run(detector, *state, {0.0, 1.0, 2.0})).empty());
  EXPECT_EQ(dynamic_cast<const ShadowState&>(*state).previous_fraction, 0.0);
}

// Outside the zone the state is kept: leaving in shadow gives no exit then,
// coming back in sunlight gives it at the first evaluation inside.
TEST(Shadow, ZoneKeepsTheState) {
  const Shadow<double> detector(earth_body(0.0025));
  Track<double> track = crossing_track<double>();
  // Along +x from 0.002 AU (in total shadow) to 0.003 AU (outside the zone)
  // and then back, ending in sunlight beside the Earth.
  track.object = Line{{0.002, 0.0, 0.0}, {0.001, 0.0, 0.0}, 0.0};
  auto state = detector.new_state();
  EXPECT_TRUE(shadows(track.run(detector, *state, {-1.0, 0.0, 1.0})).empty());
  EXPECT_EQ(dynamic_cast<const ShadowState&>(*state).previous_fraction, 1.0);
  track.object = Line{{0.0, 0.002, 0.0}, {0.001, 0.0, 0.0}, 0.0};
  const auto got = shadows(std::vector<DetectorOutcome<double>>{track.step(detector, *state, 1.0, 0.0)});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].entry);
  EXPECT_EQ(got[0].t, 0.0);
  EXPECT_EQ(got[0].fraction, 1.0);
  EXPECT_EQ(got[0].shadow_class, 2);
}

// The limiting disc configurations: separate, one inside the other, and a
// degenerate direction.
TEST(ShadowFraction, LimitingConfigurations) {
  const double a_s = std::asin(kSunRadiusAu / 1.0);
  // A body whose disc sits inside the Sun's: (a_b / a_s)^2.
  const double small = 0.001;
  const double fraction = shadow_fraction({1.0, 0.0, 0.0}, {0.5, 0.0, 0.0}, small);
  EXPECT_NEAR(fraction, std::pow(std::asin(small / 0.5) / a_s, 2), 1e-15);
  EXPECT_EQ(shadow_fraction({1.0, 0.0, 0.0}, {0.01, 1e-4, 0.0}, kR * 100.0), 1.0);
  EXPECT_EQ(shadow_fraction({1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, kR), 0.0);
  EXPECT_EQ(shadow_fraction({1.0, 0.0, 0.0}, {1e-31, 0.0, 0.0}, kR), 0.0);
  EXPECT_EQ(shadow_fraction({0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, kR), 0.0);
}

}  // namespace
