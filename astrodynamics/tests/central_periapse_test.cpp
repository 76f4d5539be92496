// Periapses about the current origin: the sign change of r.v at step ends,
// forward and backward, never on the first evaluation.
#include <gtest/gtest.h>

#include <vector>

#include "detector_scene.hpp"
#include "vornalis/events/detectors/central_periapse.hpp"

namespace {

using namespace vornalis;

template <class T>
class CentralPeriapseScalars : public ::testing::Test {};
using PeriapseScalars = ::testing::Types<double, tavik::Jet1<6>, tavik::Jet2<6>>;
TYPED_TEST_SUITE(CentralPeriapseScalars, PeriapseScalars);

// r.v at successive step ends, and the evaluations that must report.
TYPED_TEST(CentralPeriapseScalars, SignChangesOfRadialProduct) {
  using T = TypeParam;
  // One run of the detector: rv and reports are read with the same index, so both lists need equal
  // lengths.
  struct Case {
    const char* name;
    double direction;
    std::vector<double> rv;
    std::vector<bool> reports;
  };
  // Zero belongs to the non-negative side in both directions: forward, -0.5 to 0.0 reports at
  // index 2 and 0.0 to 1.0 does not report again; backward, 1.0 to 0.0 is silent and 0.0 to -1.0
  // reports.
  const std::vector<Case> cases = {
      {"forward, negative to zero", 1.0, {-1.0, -0.5, 0.0, 1.0}, {false, false, true, false}},
      {"forward, negative to positive", 1.0, {0.5, -1.0, 1.0, 2.0}, {false, false, true, false}},
      {"forward, positive to negative is no periapsis", 1.0, {1.0, -1.0}, {false, false}},
      {"the first evaluation never reports", 1.0, {1.0, 2.0}, {false, false}},
      {"backward, zero to negative", -1.0, {1.0, 0.0, -1.0, -2.0}, {false, false, true, false}},
      {"backward, negative to positive is no periapsis", -1.0, {-1.0, 1.0}, {false, false}},
      {"backward, first evaluation", -1.0, {-1.0}, {false}},
  };
  CentralPeriapse<T> detector;
  for (const Case& c : cases) {
    // Each case needs a fresh state, kept through its evaluations, because the previous r.v lives
    // there and a leftover value would make the first evaluation report.
    std::unique_ptr<DetectorState> state = detector.new_state();
    for (std::size_t i = 0; i < c.rv.size(); ++i) {
      test_scene::Scene scene;
      scene.position = {0.0, -2.0, 0.0};  // |r| = 2
      // With y = -2, r.v = -2 * (-rv / 2) = rv exactly; the 0.3 along x adds nothing since x is
      // zero.
      scene.velocity = {0.3, -c.rv[i] / 2.0, 0.0};
      scene.direction = c.direction;
      scene.t1 = 60000.0 + c.direction * static_cast<double>(i);
      const DetectorOutcome<T> out = test_scene::evaluate(detector, *state, scene);
      const auto* event = std::get_if<typename DetectorOutcome<T>::Event>(&out.value);
      ASSERT_EQ(event != nullptr, c.reports[i]) << c.name << " at " << i;
      if (event != nullptr) {
        const auto& p = std::get<typed_events::CentralPeriapse>(event->event.value);
        EXPECT_EQ(p.t, scene.t1);
        // The exact comparison holds because the position (0, -2, 0) has a norm without rounding.
        EXPECT_EQ(p.distance, 2.0);
        EXPECT_TRUE(p.orbit_id.empty());
        EXPECT_FALSE(p.object_id.has_value());
      } else {
        EXPECT_TRUE(std::holds_alternative<typename DetectorOutcome<T>::NoEvent>(out.value));
      }
    }
    const auto& s = dynamic_cast<const CentralPeriapseState&>(*state);
    EXPECT_TRUE(s.primed);
    // The stored value follows evaluations that report as well as silent ones.
    EXPECT_EQ(s.last_rv, c.rv.back()) << c.name;
  }
}

}  // namespace
