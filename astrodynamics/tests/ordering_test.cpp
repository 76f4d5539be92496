// Ordering and merging of what a batch gathers from its orbits: duplicate
// close approaches and impact records, the batch's event list, the events
// after an impact, and NaN keys.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/propagation/ordering.hpp"

namespace {

using namespace vornalis;
using namespace vornalis::event_records;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

EventRecord approach(const std::string& orbit, double t, double distance_au, const Origin& body = Origin::Earth,
                     std::optional<double> radius_km = std::nullopt, bool below_surface = false) {
  Periapsis p;
  p.radius_km = radius_km;
  p.below_surface = below_surface;
  p.orbit_id = orbit;
  p.body = "Earth";
  p.epoch = Epoch{t, TimeScale::TDB};
  p.body_origin = body;
  p.distance_au = distance_au;
  p.distance_km = distance_au * kKmPerAu;
  return EventRecord{p};
}

ImpactRecord impact_record(const std::string& orbit, double t, double miss_au) {
  ImpactRecord r;
  r.orbit_id = orbit;
  r.body = "Earth";
  r.body_origin = Origin::Earth;
  r.epoch = Epoch{t, TimeScale::TDB};
  r.miss_distance_au = miss_au;
  return r;
}

std::vector<double> distances(const std::vector<EventRecord>& list) {
  std::vector<double> out;
  for (const EventRecord& e : list) out.push_back(std::get<Periapsis>(e.value).distance_au);
  return out;
}

TEST(MergeDuplicates, CloseApproachesAndImpactRecords) {
  struct Case {
    const char* name;
    std::vector<EventRecord> input;
    std::vector<double> kept;  // distances, in order
    std::vector<double> epochs;
  };
  const double t = 60000.0;
  const std::vector<Case> cases = {
      {"0.5e-6 day apart", {approach("A", t, 0.010), approach("A", t + 0.5e-6, 0.009)}, {0.009}, {t + 0.5e-6}},
      {"2e-6 day apart", {approach("A", t, 0.010), approach("A", t + 2e-6, 0.009)}, {0.010, 0.009}, {t, t + 2e-6}},
      {"three within 1e-6 day",
       {approach("A", t, 0.02), approach("A", t + 0.4e-6, 0.01), approach("A", t + 0.8e-6, 0.015)},
       {0.01},
       {t + 0.4e-6}},
      {"another orbit between",
       {approach("A", t, 0.010), approach("B", t + 0.2e-6, 0.5), approach("A", t + 0.5e-6, 0.009)},
       {0.010, 0.5, 0.009},
       {t, t + 0.2e-6, t + 0.5e-6}},
      {"another body", {approach("A", t, 0.010), approach("A", t + 0.5e-6, 0.009, Origin::Moon)}, {0.010, 0.009},
       {t, t + 0.5e-6}},
      {"equal distances keep the first", {approach("A", t, 0.01), approach("A", t + 0.5e-6, 0.01)}, {0.01}, {t}},
      {"a NaN distance keeps the first", {approach("A", t, kNan), approach("A", t + 0.5e-6, 0.01)}, {kNan}, {t}},
  };
  for (const Case& c : cases) {
    std::vector<EventRecord> list = c.input;
    sort_close_approaches_by_epoch(list);
    merge_close_approach_duplicates(list);
    ASSERT_EQ(list.size(), c.kept.size()) << c.name;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Periapsis& p = std::get<Periapsis>(list[i].value);
      EXPECT_TRUE(p.distance_au == c.kept[i] || (std::isnan(p.distance_au) && std::isnan(c.kept[i]))) << c.name;
      EXPECT_EQ(p.epoch.mjd, c.epochs[i]) << c.name;
    }

    // Impact records follow the same rules.
    std::vector<ImpactRecord> records;
    for (const EventRecord& e : c.input) {
      const Periapsis& p = std::get<Periapsis>(e.value);
      ImpactRecord r = impact_record(p.orbit_id, p.epoch.mjd, p.distance_au);
      r.body_origin = p.body_origin;
      records.push_back(r);
    }
    sort_impact_records_by_epoch(records);
    merge_impact_record_duplicates(records);
    ASSERT_EQ(records.size(), c.kept.size()) << c.name;
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].epoch.mjd, c.epochs[i]) << c.name;
  }
  // The merge walks the time order: sorting first puts a later-listed duplicate next to its twin.
  std::vector<EventRecord> unsorted = {approach("A", t + 0.5e-6, 0.009), approach("B", t + 5.0, 0.3),
                                       approach("A", t, 0.010)};
  sort_close_approaches_by_epoch(unsorted);
  merge_close_approach_duplicates(unsorted);
  EXPECT_EQ(distances(unsorted), (std::vector<double>{0.009, 0.3}));
}

EventRecord capture_start(const std::string& orbit, double t) {
  CaptureStart c;
  c.orbit_id = orbit;
  c.body = "Earth";
  c.epoch = Epoch{t, TimeScale::TDB};
  c.body_origin = Origin::Earth;
  return EventRecord{c};
}

EventRecord impact_event(const std::string& orbit, double t) {
  return EventRecord{Impact{orbit, "Earth", {}, Epoch{t, TimeScale::TDB}, Origin::Earth}};
}

TEST(BatchEvents, CopiesOrderAndTheEventsAfterAnImpact) {
  // Ties keep the gathering order: an orbit's own event before the periapsis copy.
  const std::vector<EventRecord> own = {capture_start("A", 60000.5), capture_start("B", 60000.2)};
  // A passage below the surface, recorded at its crossing (on it within
  // rounding), and a pass above the polar surface, inside the equatorial radius.
  const std::vector<EventRecord> cas = {approach("A", 60000.5, 0.01),
                                        approach("A", 60001.0, 6378.2 / kKmPerAu, Origin::Earth, 6378.0, true),
                                        approach("B", 60002.0, 6370.0 / kKmPerAu, Origin::Earth, 6378.0)};
  const std::vector<ImpactRecord> impacts = {impact_record("A", 60001.0, 0.0), impact_record("B", 60003.0, 0.1)};
  const std::vector<EventRecord> events = batch_events(own, cas, impacts);
  std::vector<std::pair<EventKind, double>> got;
  for (const EventRecord& e : events) got.emplace_back(e.kind(), mjd_tdb(event_epoch(e)));
  // No periapsis copy of the passage below the surface; one possible impact per record.
  const std::vector<std::pair<EventKind, double>> want = {{EventKind::capture_start, 60000.2},
                                                          {EventKind::capture_start, 60000.5},
                                                          {EventKind::periapsis, 60000.5},
                                                          {EventKind::possible_impact, 60001.0},
                                                          {EventKind::periapsis, 60002.0},
                                                          {EventKind::possible_impact, 60003.0}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::get<CaptureStart>(events[1].value).orbit_id, "A");

  // After an impact of A at 60000.0: A's events later than that go, the rest stay.
  std::vector<EventRecord> list = {capture_start("A", 59999.0), impact_event("A", 60000.0),
                                   capture_start("A", 60000.0), capture_start("A", 60000.1),
                                   capture_start("A", kNan),    capture_start("B", 60000.1)};
  list.push_back(EventRecord{PossibleImpact(impact_record("A", 60000.1, 0.0))});
  drop_events_after_impact(list);
  std::vector<std::string> kept;
  for (const EventRecord& e : list)
    kept.push_back(std::to_string(static_cast<int>(e.kind())) + "@" + std::to_string(event_epoch(e).mjd));
  EXPECT_EQ(list.size(), 6u);
  EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](const EventRecord& e) {
    const auto* c = std::get_if<CaptureStart>(&e.value);
    return c != nullptr && c->orbit_id == "A" && c->epoch.mjd == 60000.1;
  }));
  // An impact met going back in time (a launch run backward, met at the
  // orbit's start): the orbit's events before it
  // go, those after it (the integrated part of the run) stay, and so do other
  // orbits' events.
  std::vector<EventRecord> launched = {capture_start("L", 59999.0), capture_start("L", 59999.9),
                                       capture_start("L", 60000.0), capture_start("L", 60005.0),
                                       capture_start("M", 59999.0)};
  EventRecord leaving{Impact{"L", "Earth", {}, Epoch{60000.0, TimeScale::TDB}, Origin::Earth, {4e-5, 0, 0},
                             {1e-3, 0, 0}, std::nullopt, true}};
  launched.insert(launched.begin() + 2, std::move(leaving));
  drop_events_after_impact(launched);
  std::vector<std::pair<std::string, double>> left;
  for (const EventRecord& e : launched) left.emplace_back(event_orbit_id(e), mjd_tdb(event_epoch(e)));
  EXPECT_EQ(left, (std::vector<std::pair<std::string, double>>{
                      {"L", 60000.0}, {"L", 60000.0}, {"L", 60005.0}, {"M", 59999.0}}));
  // Without an impact event nothing goes.
  std::vector<EventRecord> quiet = {capture_start("A", 1.0), capture_start("A", 2.0)};
  drop_events_after_impact(quiet);
  EXPECT_EQ(quiet.size(), 2u);
}

TEST(BatchEvents, NaNKeysStopEverySortButTheBatchEvents) {
  std::vector<EventRecord> cas = {approach("A", 1.0, 0.1), approach("A", kNan, 0.1)};
  EXPECT_THROW(sort_close_approaches_by_epoch(cas), InternalStop);
  std::vector<ImpactRecord> impacts = {impact_record("A", kNan, 0.1), impact_record("A", 1.0, 0.1)};
  EXPECT_THROW(sort_impact_records_by_epoch(impacts), InternalStop);
  std::vector<EventRecord> events = {capture_start("A", 2.0), capture_start("A", kNan)};
  EXPECT_THROW(sort_events_by_epoch(events), InternalStop);
  const std::vector<EventRecord> merged =
      batch_events({capture_start("A", 2.0), capture_start("A", kNan), capture_start("A", 1.0)}, {}, {});
  EXPECT_EQ(merged.size(), 3u);
  // One record is no order at all.
  std::vector<EventRecord> one = {approach("A", kNan, 0.1)};
  EXPECT_NO_THROW(sort_close_approaches_by_epoch(one));
}

}  // namespace
