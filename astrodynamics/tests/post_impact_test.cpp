// The states after an impact on a synthetic planetary kernel: the object at
// rest on the body it hit, carried with the body's centre, turned with the
// Earth or the Moon where orientation data exist; the first impact met each way; the
// kernel's end.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "constant_orientation.hpp"
#include "force_model_fixture.hpp"
#include "vornalis/body_states/body_states.hpp"
#include "vornalis/events/impact_rest.hpp"

namespace {

using namespace vornalis;

const double kT0 = force_model_test::mjd_of_day(force_model_test::kFirstDay + 30.0);
const std::array<double, 3> kRelativeKm = {6000.0, 2000.0, -1500.0};

event_records::Impact impact_on(Origin body, double t, bool backward = false) {
  event_records::Impact impact;
  impact.orbit_id = "hit";
  impact.body = "body";
  impact.epoch = Epoch{t, TimeScale::TDB};
  impact.body_origin = body;
  for (std::size_t k = 0; k < 3; ++k) {
    impact.relative_position[k] = kRelativeKm[k] / kKmPerAu;
    impact.relative_velocity[k] = 0.01 * static_cast<double>(k + 1);
  }
  impact.backward = backward;
  return impact;
}

// Constant Euler angles over the kernel's span: a point at rest on the Earth
// keeps its offset from the Earth's centre in inertial axes.
std::shared_ptr<const BpcData> constant_orientation() {
  return std::make_shared<const BpcData>(vornalis::testing::constant_orientation(
      force_model_test::kFirstDay * 86400.0, force_model_test::kSpanDays * 86400.0));
}

// The body's barycentric state at t in the frame, the impact's offset from
// its centre added to the position: a point at rest on the body whose offset
// keeps its inertial axes.
std::array<double, 6> carried_state(const SpkCollection& spk, std::int32_t body, Frame frame, double t) {
  const auto b = body_state_au(spk, body, 0, frame, t);
  std::array<double, 6> out{};
  for (std::size_t k = 0; k < 3; ++k) {
    // The impact's offset is given in the run's frame.
    out[k] = b.position[k] + kRelativeKm[k] / kKmPerAu;
    out[k + 3] = b.velocity[k];
  }
  return out;
}

void expect_state_near(const PositionVelocity<double>& got, const std::array<double, 6>& expected, double tol_au) {
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(got.position[k], expected[k], tol_au) << k;
    EXPECT_NEAR(got.velocity[k], expected[k + 3], tol_au) << k;
  }
}

struct PostImpactTest : ::testing::Test {
  SpkCollection spk_ = force_model_test::full_kernel();
};

TEST_F(PostImpactTest, TheObjectRestsOnTheBodyItHitCarriedWithItsCentre) {
  // Without orientation data the offset from the centre at impact is kept in
  // inertial axes, the velocity is the body's.
  struct Case {
    Origin body;
    std::int32_t naif;
  };
  for (const Frame frame : {Frame::ICRF, Frame::EclipticJ2000})
    for (const Case& c : {Case{Origin::Earth, 399}, Case{Origin::Moon, 301}}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(frame) << " " << c.naif);
      const RestingPoint point = RestingPoint::of(impact_on(c.body, kT0), frame, nullptr);
      for (const double dt : {0.0, 0.5, 2.0}) {
        const auto got = point.state_at(spk_, kT0 + dt);
        ASSERT_TRUE(got) << got.error().message();
        // Summed in km before the division and the rotation: a few ulps of 1 AU.
        expect_state_near(*got, carried_state(spk_, c.naif, frame, kT0 + dt), 1e-15);
      }
    }
}

TEST_F(PostImpactTest, WithOrientationDataThePointTurnsWithItsBody) {
  const auto orientation = constant_orientation();
  for (const Frame frame : {Frame::ICRF, Frame::EclipticJ2000})
    for (const auto& [body, naif] : {std::pair{Origin::Earth, 399}, std::pair{Origin::Moon, 301}}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(frame) << " " << naif);
      const RestingPoint point = RestingPoint::of(impact_on(body, kT0), frame, orientation.get());
      // The angles do not change, so the point keeps its inertial offset from
      // the body's centre and moves with the body's velocity: the body-fixed
      // round trip holds it to rounding.
      const auto got = point.state_at(spk_, kT0 + 2.0);
      ASSERT_TRUE(got) << got.error().message();
      expect_state_near(*got, carried_state(spk_, naif, frame, kT0 + 2.0), 1e-15);
    }
}

TEST_F(PostImpactTest, BeyondLiesInTheDirectionTheImpactWasMet) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<EventRecord> events = {
      EventRecord{impact_on(Origin::Earth, kT0 + 3.0)}, EventRecord{impact_on(Origin::Moon, kT0 + 2.0)},
      EventRecord{impact_on(Origin::Earth, kT0 - 2.0, true)}, EventRecord{impact_on(Origin::Moon, kT0 - 1.0, true)},
      EventRecord{impact_on(Origin::Earth, nan)}};
  const ImpactRest rest = ImpactRest::of(events, Frame::ICRF, nullptr);
  // The first met each way: forward the earliest, backward the latest.
  struct Case {
    double t;
    std::optional<double> impact;
  };
  for (const Case& c : {Case{kT0 + 2.0, std::nullopt}, Case{kT0 + 2.5, kT0 + 2.0}, Case{kT0 + 9.0, kT0 + 2.0},
                        Case{kT0, std::nullopt}, Case{kT0 - 1.0, std::nullopt}, Case{kT0 - 1.5, kT0 - 1.0},
                        Case{nan, std::nullopt}}) {
    SCOPED_TRACE(c.t - kT0);
    const RestingPoint* point = rest.beyond(c.t);
    ASSERT_EQ(point != nullptr, c.impact.has_value());
    if (point != nullptr) {
      EXPECT_EQ(point->epoch(), *c.impact);
    }
  }
}

TEST_F(PostImpactTest, AnEpochPastTheKernelIsTheKernelsError) {
  const RestingPoint point = RestingPoint::of(impact_on(Origin::Earth, kT0), Frame::ICRF, nullptr);
  const auto got = point.state_at(spk_, kT0 + 500.0);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().message().empty());
}

}  // namespace
