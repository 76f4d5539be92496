// Event kinds and their exported names, the epoch of every kind, and deep
// copies of records.
#include <gtest/gtest.h>

#include <string>

#include "vornalis/events/event_record.hpp"

namespace {

using namespace vornalis;
namespace er = event_records;

Epoch tdb(double t) { return Epoch{t, TimeScale::TDB}; }

// One record of every kind at epoch 60000 + index, in EventKind order.
std::vector<EventRecord> one_of_each() {
  // A possible impact takes its epoch from the record inside it, so the 60006 for its place in the
  // sequence is set here.
  ImpactRecord impact;
  impact.orbit_id = "o";
  impact.epoch = tdb(60006.0);
  // A template for the three threshold kinds; its epoch of 0 is replaced for each of them.
  er::ThresholdExceeded threshold{"o", std::nullopt, tdb(0.0), 2.0, 1.0};
  // The template is taken by value, so setting the epoch changes a copy and the next call starts
  // from the same values.
  auto with_epoch = [](er::ThresholdExceeded t, double mjd) {
    t.epoch = tdb(mjd);
    return t;
  };
  // A record's position, its kind and its epoch offset must agree, because the test below derives
  // all three from one index. A new kind goes in at its enum position, with the later epochs moved
  // up by one.
  std::vector<EventRecord> out;
  out.push_back({er::CloseApproachStart{"o", "Earth", std::nullopt, tdb(60000.0), Origin::Earth, 0.01, 0.0}});
  out.push_back({er::CloseApproachEnd{"o", "Earth", std::nullopt, tdb(60001.0), Origin::Earth, 0.01, 0.0}});
  // The empty braces fill the parts that precede the orbit id in the aggregate, leaving them at
  // their defaults.
  out.push_back({er::Periapsis{{}, {}, {}, "o", "Earth", std::nullopt, tdb(60002.0), Origin::Earth}});
  out.push_back({er::AtmosphericEntry{"o", "Earth", std::nullopt, tdb(60003.0), Origin::Earth}});
  out.push_back({er::AtmosphericExit{"o", "Earth", std::nullopt, tdb(60004.0), Origin::Earth}});
  out.push_back({er::Impact{"o", "Earth", std::nullopt, tdb(60005.0), Origin::Earth}});
  out.push_back({er::PossibleImpact{impact}});
  out.push_back({er::SensitivityExceeded{with_epoch(threshold, 60007.0)}});
  out.push_back({er::LyapunovExceeded{with_epoch(threshold, 60008.0)}});
  out.push_back({er::NonlinearityExceeded{with_epoch(threshold, 60009.0)}});
  out.push_back({er::Keyhole{"o", "Earth", std::nullopt, tdb(60010.0), Origin::Earth, 2.0, 10.0}});
  out.push_back({er::Bifurcation{"o", "Earth", "fold", std::nullopt, tdb(60011.0), Origin::Earth, 0.0, 0.0}});
  out.push_back({er::CovarianceRegimeChange{1, 2, "o", std::nullopt, tdb(60012.0), 0.5, 0.1, 1.0}});
  out.push_back({er::CaptureStart{{}, {}, {}, {}, "o", "Moon", std::nullopt, tdb(60013.0), Origin::Moon}});
  out.push_back({er::CaptureEnd{{}, {}, {}, {}, "o", "Moon", std::nullopt, tdb(60014.0), Origin::Moon}});
  out.push_back({er::ShadowEntry{"o", "Earth", std::nullopt, tdb(60015.0), Origin::Earth, 1.0, 0.0, 2}});
  out.push_back({er::ShadowExit{"o", "Earth", std::nullopt, tdb(60016.0), Origin::Earth, 0.0, 1.0, 0}});
  // The last value is a zero-based point index: 0 is L1, and the 4 below is L5. The exported name
  // is built from this index, not from the display text.
  out.push_back({er::LagrangePointEntry{{}, "o", "Sun\u2013Earth L1", std::nullopt, tdb(60017.0), Origin::Earth,
                                        Origin::Sun, Origin::Earth, 0.01, 0}});
  out.push_back({er::LagrangePointExit{{}, "o", "Sun\u2013Earth L5", std::nullopt, tdb(60018.0), Origin::Earth,
                                       Origin::Sun, Origin::Earth, 0.01, 4}});
  out.push_back({er::EphemerisOverlap{"o", "Mars", std::nullopt, tdb(60019.0), Origin::MarsBarycenter, 0.1, 0.01}});
  out.push_back({er::CentralPeriapse{"o", std::nullopt, tdb(60020.0), 0.3, 0.3 * kKmPerAu}});
  return out;
}

TEST(EventRecord, KindsNamesAndEpochs) {
  // Listed in kind order. Indices 7 to 11, the three threshold kinds, the keyhole and the
  // bifurcation, have no exported name, which is expressed as an empty optional and not as an
  // empty string.
  const std::optional<std::string> names[] = {
      "close_approach_start",
      "close_approach_end",
      "periapsis",
      "atmospheric_entry",
      "atmospheric_exit",
      "impact",
      "possible_impact",
      std::nullopt,
      std::nullopt,
      std::nullopt,
      std::nullopt,
      std::nullopt,
      "covariance_regime_change",
      "capture_start",
      "capture_end",
      "shadow_entry",
      "shadow_exit",
      "lagrange_point_l1_entry",
      "lagrange_point_l5_exit",
      "ephemeris_overlap",
      "central_periapse",
  };
  const std::vector<EventRecord> records = one_of_each();
  // Stops before the loop if a kind was added without a sample record, since the loop would
  // otherwise never reach it.
  ASSERT_EQ(records.size(), kEventKindCount);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(records[i].kind()), i);
    EXPECT_EQ(event_name(records[i]), names[i]) << i;
    EXPECT_EQ(event_epoch(records[i]), tdb(60000.0 + double(i))) << i;  // possible_impact: the ImpactRecord's
  }
}

// Indices 0 to 4 map to L1 to L5. Larger ones give "L?" instead of failing, and the event name
// carries the same mark in lower case, as index 9 shows.
TEST(EventRecord, LagrangePointTexts) {
  EXPECT_EQ(lagrange_point_text(0), "L1");
  EXPECT_EQ(lagrange_point_text(2), "L3");
  EXPECT_EQ(lagrange_point_text(4), "L5");
  EXPECT_EQ(lagrange_point_text(5), "L?");
  EXPECT_EQ(lagrange_point_text(255), "L?");
  EventRecord bad{er::LagrangePointEntry{{}, "o", "x", std::nullopt, tdb(0.0), Origin::Earth, Origin::Sun,
                                         Origin::Earth, 0.0, 9}};
  EXPECT_EQ(event_name(bad), "lagrange_point_l?_entry");
}

// A copy owns its texts and its ImpactRecord: changing or releasing the
// original leaves it as it was.
TEST(EventRecord, CloneIsDeep) {
  ImpactRecord impact;
  impact.orbit_id = "2024 YR4";
  impact.object_id = "obj";
  impact.ip_linear = 0.031;
  // Engages the optional with 36 zeros, so the final comparison also covers a matrix that the copy
  // has to carry over.
  impact.miss_distance_hessian = std::array<double, 36>{};
  // Held on the heap so that the test can destroy the original while the copy lives on.
  auto original = std::make_unique<EventRecord>(EventRecord{er::PossibleImpact{impact}});
  const EventRecord copy = clone_event_record(*original);
  // Changed only after cloning. If the two shared one record, the new id would show up in the
  // copy.
  std::get<er::PossibleImpact>(original->value).record().orbit_id = "changed";
  EXPECT_NE(&std::get<er::PossibleImpact>(copy.value).record(), &std::get<er::PossibleImpact>(original->value).record());
  original.reset();
  // The local record was never altered, so it still holds the values from the time of cloning. The
  // comparison comes after the release to show that the copy does not depend on the original's
  // storage.
  EXPECT_EQ(std::get<er::PossibleImpact>(copy.value).record(), impact);
}

}  // namespace
