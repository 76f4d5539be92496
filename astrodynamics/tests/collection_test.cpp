// Typed events into event records, the stable sorts by TDB epoch, the reversal
// of backward runs and encounter windows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "vornalis/events/collection.hpp"

namespace {

using namespace vornalis;
namespace te = typed_events;
namespace er = event_records;

// Shorthand for an epoch already in TDB, the scale the sorts and the encounter windows work in, so
// mjd_tdb has nothing to shift for it.
Epoch tdb(double t) { return Epoch{t, TimeScale::TDB}; }

constexpr std::array<double, 3> kRho = {4.1e-5, -1.2e-5, 0.7e-5};
constexpr std::array<double, 3> kRhoDot = {-1e-3, 3e-3, 2e-4};

// Sets just the time and the position. That is enough here, because the expected records hold no
// integrator state, so nothing from it can show up in the comparison.
template <class T>
IntegratorState<T> some_state(double t) {
  IntegratorState<T> s;
  s.t = t;
  s.position = {T(1.0), T(2.0), T(3.0)};
  return s;
}

// Every typed kind converts to the record of the same name with its fields;
// the close approach converts to nothing.
template <class T>
void check_conversion() {
  std::vector<TypedEvent<T>> events;
  // This event must stay first in the list: the last check of this function converts the first
  // element alone and expects no record from it.
  events.push_back({te::CloseApproach<T>{0.1, {}, {}, "", std::nullopt, "Earth", Origin::Earth, 8.9e-10, 60000.5,
                                         0.001, 0.01, kRho, kRhoDot, some_state<T>(60000.0),
                                         some_state<T>(60001.0)}});
  // The typed events put the object id before the body name, while the records put the body name
  // first. Both are text, so a mix-up could compile; the values "id" and "Earth" differ so that
  // the comparison would show it.
  events.push_back({te::CloseApproachStart{"o", std::nullopt, "Earth", Origin::Earth, 60000.0, 0.01}});
  events.push_back({te::CloseApproachEnd{"o", "id", "Earth", Origin::Earth, 60001.0, 0.02}});
  events.push_back({te::AtmosphericEntry{"o", "id", "Earth", Origin::Earth, 60002.0, 4.3e-5, kRho, kRhoDot}});
  events.push_back({te::AtmosphericExit{"o", "id", "Earth", Origin::Earth, 60003.0, 4.4e-5, kRho, kRhoDot}});
  // The 4.2e-5 here has no counterpart in the expected Impact record, which goes straight from the
  // origin to the two relative vectors.
  events.push_back({te::Impact{"o", "id", "Earth", Origin::Earth, 60004.0, 4.2e-5, kRho, kRhoDot}});
  // The typed capture events open with three optional values and the records with four. The first
  // stays first, the second and third move to places three and four, and the record's second place
  // is left empty. The two capture events fill different places, so a value landing in the wrong
  // one is noticed.
  events.push_back({te::CaptureStart<T>{-3.0, std::nullopt, 2.9, "o", "id", "Moon", Origin::Moon, 60005.0, 0.002,
                                        -1e-9, 1e-4, some_state<T>(60005.0)}});
  events.push_back({te::CaptureEnd<T>{std::nullopt, 3.1, std::nullopt, "o", "id", "Moon", Origin::Moon, 60006.0,
                                      0.003, -2e-9, 2e-4, some_state<T>(60006.0), 7}});
  // The record holds this fraction and also its complement: 1.0 here becomes the pair 1.0 and 0.0,
  // and the 0.25 of the exit below becomes 0.25 and 0.75.
  events.push_back({te::ShadowEntry{"o", "id", "Earth", Origin::Earth, 60007.0, 1.0, 2}});
  events.push_back({te::ShadowExit{"o", "id", "Earth", Origin::Earth, 60008.0, 0.25, 1}});
  events.push_back({te::EphemerisOverlap{"o", "id", "Mars", Origin::MarsBarycenter, 60009.0, 0.5, 0.004}});
  // The trailing number is a zero-based point index, so 0 gives the label "L1" and 1 gives "L2".
  // The body text is built from the two origins, and the second one, Earth, also fills the
  // record's leading origin field.
  events.push_back({te::LagrangePointEntry{1.5, "o", "id", Origin::Sun, Origin::Earth, 60010.0, 0.01, 0}});
  events.push_back({te::LagrangePointExit{std::nullopt, "o", "id", Origin::Sun, Origin::Earth, 60011.0, 0.01, 1}});
  events.push_back({te::CentralPeriapse{"o", "id", 60012.0, 0.3}});

  std::vector<EventRecord> out;
  out.push_back({er::CentralPeriapse{"earlier", std::nullopt, tdb(1.0), 0.0, 0.0}});  // appended to, not replaced
  convert_typed_events<T>(events, out);

  // The 14 typed events give 13 records, as the close approach yields none, and with the record
  // already in the vector the total is 14 again. Distances gain a second value in kilometres: 0.01
  // au times 149597870.7 is 1495978.707. The optional surface point of an entry or impact stays
  // empty after conversion.
  const EventRecord expected[] = {
      {er::CentralPeriapse{"earlier", std::nullopt, tdb(1.0), 0.0, 0.0}},
      {er::CloseApproachStart{"o", "Earth", std::nullopt, tdb(60000.0), Origin::Earth, 0.01, 1495978.707}},
      {er::CloseApproachEnd{"o", "Earth", "id", tdb(60001.0), Origin::Earth, 0.02, 0.02 * 149597870.7}},
      {er::AtmosphericEntry{"o", "Earth", "id", tdb(60002.0), Origin::Earth, 4.3e-5, kRho, kRhoDot, std::nullopt}},
      {er::AtmosphericExit{"o", "Earth", "id", tdb(60003.0), Origin::Earth, 4.4e-5, kRho, kRhoDot}},
      {er::Impact{"o", "Earth", "id", tdb(60004.0), Origin::Earth, kRho, kRhoDot, std::nullopt}},
      {er::CaptureStart{-3.0, std::nullopt, std::nullopt, 2.9, "o", "Moon", "id", tdb(60005.0), Origin::Moon, 0.002,
                        0.002 * 149597870.7, -1e-9, 1e-4}},
      {er::CaptureEnd{std::nullopt, std::nullopt, 3.1, std::nullopt, "o", "Moon", "id", tdb(60006.0), Origin::Moon,
                      0.003, 0.003 * 149597870.7, -2e-9, 2e-4, 7}},
      {er::ShadowEntry{"o", "Earth", "id", tdb(60007.0), Origin::Earth, 1.0, 0.0, 2}},
      {er::ShadowExit{"o", "Earth", "id", tdb(60008.0), Origin::Earth, 0.25, 0.75, 1}},
      {er::EphemerisOverlap{"o", "Mars", "id", tdb(60009.0), Origin::MarsBarycenter, 0.5, 0.004}},
      {er::LagrangePointEntry{1.5, "o", "Sun\u2013Earth L1", "id", tdb(60010.0), Origin::Earth, Origin::Sun,
                              Origin::Earth, 0.01, 0}},
      {er::LagrangePointExit{std::nullopt, "o", "Sun\u2013Earth L2", "id", tdb(60011.0), Origin::Earth, Origin::Sun,
                             Origin::Earth, 0.01, 1}},
      {er::CentralPeriapse{"o", "id", tdb(60012.0), 0.3, 0.3 * 149597870.7}},
  };
  ASSERT_EQ(out.size(), std::size(expected));
  // Compares whole records with ==, so the kind, every compared field and the position must all
  // match exactly; the index is printed to tell which kind failed.
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(out[i] == expected[i]) << i;
  // The en dash is U+2013 in UTF-8.
  EXPECT_EQ(std::get<er::LagrangePointExit>(out[12].value).body, "Sun\xE2\x80\x93" "Earth L2");

  // Only close approaches: nothing.
  std::vector<EventRecord> none;
  convert_typed_events<T>(std::span(events).first(1), none);
  EXPECT_TRUE(none.empty());
}

TEST(ConvertTypedEvents, EveryKind) {
  // The expected records do not depend on T, so the plain double and both jet types must give the
  // same result.
  check_conversion<double>();
  check_conversion<tavik::Jet1<9>>();
  check_conversion<tavik::Jet3<6>>();
}

// Records with labels that show their input position; epochs as given.
std::vector<EventRecord> at_epochs(const std::vector<Epoch>& epochs) {
  // The label sits in orbit_id, where order_of reads it back. Since it is the input index, two
  // records with equal epochs can still be told apart, which is what makes stability testable.
  std::vector<EventRecord> out;
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    out.push_back({er::CentralPeriapse{std::to_string(i), std::nullopt, epochs[i], 0.1, 0.0}});
  }
  return out;
}

std::vector<std::string> order_of(const std::vector<EventRecord>& records) {
  std::vector<std::string> out;
  // std::get throws if a record is of another kind, so this works just for lists made by
  // at_epochs.
  for (const EventRecord& r : records) out.push_back(std::get<er::CentralPeriapse>(r.value).orbit_id);
  return out;
}

// Reverse order, ties and UTC epochs, below and above the 20-record switch from
// insertion to merging: the result must be the stable order by TDB date.
TEST(SortEventRecords, StableAscendingByTdb) {
  // The sizes cover the empty and single-record lists, both sides of the switch at 20, and lengths
  // that need several merge passes; 257 is one past a power of two.
  for (const std::size_t n : {0u, 1u, 2u, 19u, 20u, 21u, 64u, 257u}) {
    std::vector<Epoch> epochs;
    for (std::size_t i = 0; i < n; ++i) {
      // Descending in groups of three equal epochs; every fourth one in UTC,
      // 69.184 s behind TDB-ish, which mjd_tdb brings back.
      const double mjd = 60000.0 + double((n - i) / 3);
      // For n = 21 the whole-number division gives day offsets 7, 6, 6, 6, 5 and so on, so the
      // input runs backward with ties. A UTC epoch is written 69.184 s early to land on the same
      // TDB date as its group; compared by raw mjd it would wrongly sort ahead of its equals.
      epochs.push_back(i % 4 == 3 ? Epoch{mjd - 69.184 / 86400.0, TimeScale::UTC} : tdb(mjd));
    }
    std::vector<EventRecord> records = at_epochs(epochs);
    std::vector<std::size_t> expected(n);
    for (std::size_t i = 0; i < n; ++i) expected[i] = i;
    // The reference order sorts indices, not records, and uses mjd_tdb itself. Should the UTC
    // round trip leave a tiny difference inside a group, the reference sees the same difference,
    // so the test does not depend on exact ties.
    std::stable_sort(expected.begin(), expected.end(),
                     [&](std::size_t a, std::size_t b) { return mjd_tdb(epochs[a]) < mjd_tdb(epochs[b]); });
    std::vector<std::string> want;
    for (std::size_t i : expected) want.push_back(std::to_string(i));

    for (auto sort : {sort_event_records, sort_event_records_by_tdb, sort_regime_change_records}) {
      // Each of the three sorts works in place, so each needs its own copy; otherwise the second
      // and third would be given sorted input.
      std::vector<EventRecord> copy = records;
      sort(copy);
      EXPECT_EQ(order_of(copy), want) << n;
    }
  }
}

// A NaN epoch compares false both ways: no crash, no loss, every record kept.
TEST(SortEventRecords, NaNEpochsStayInBounds) {
  for (const std::size_t n : {5u, 40u}) {
    std::vector<Epoch> epochs;
    // With n = 5, records 0 and 3 are NaN and the others descend. A NaN looks equal to every date
    // while the dates differ among themselves, so the comparison is no strict weak ordering and no
    // particular result order can be expected.
    for (std::size_t i = 0; i < n; ++i) epochs.push_back(tdb(i % 3 == 0 ? std::nan("") : 60000.0 - double(i)));
    std::vector<EventRecord> records = at_epochs(epochs);
    sort_event_records(records);
    std::vector<std::string> got = order_of(records);
    // Sorting the labels removes the order from the comparison. What remains is that each label
    // occurs exactly once, with none lost or doubled.
    std::sort(got.begin(), got.end());
    std::vector<std::string> all = order_of(at_epochs(epochs));
    std::sort(all.begin(), all.end());
    EXPECT_EQ(got, all);
  }
  // Checks the comparison directly, with the NaN on either side: neither record counts as earlier.
  EXPECT_FALSE(compare_event_epochs(at_epochs({tdb(std::nan(""))})[0], at_epochs({tdb(1.0)})[0]));
  EXPECT_FALSE(compare_event_epochs(at_epochs({tdb(1.0)})[0], at_epochs({tdb(std::nan(""))})[0]));
}

// The defaults match those of capture_end field by field, so that a start turned into an end
// differs from a natural one just in its count. 299195.7414 is 0.002 au in kilometres.
er::CaptureStart capture_start(const std::string& body, double t) {
  return er::CaptureStart{-3.0, 0.1, 2.9, 2.8, "o", body, "id", tdb(t), Origin::Moon, 0.002, 299195.7414, -1e-9,
                          1e-4};
}
// n is the periapsis count, which a CaptureStart has no field for; this is why turning a start
// into an end has to fetch the count from another record.
er::CaptureEnd capture_end(const std::string& body, double t, std::uint32_t n) {
  return er::CaptureEnd{-3.0, 0.1, 2.9, 2.8, "o", body, "id", tdb(t), Origin::Moon, 0.002, 299195.7414, -1e-9, 1e-4,
                        n};
}

TEST(ReverseBackwardEvents, EveryKindTurnsToItsOpposite) {
  const er::CloseApproachStart ca_start{"o", "Earth", "id", tdb(100.0), Origin::Earth, 0.01, 1495978.707};
  const er::CloseApproachEnd ca_end{"o", "Earth", "id", tdb(99.0), Origin::Earth, 0.02, 2991957.414};
  // Given to both the atmospheric entry and the impact below: the entry loses it on becoming an
  // exit, which has no place for it, while the impact must keep it.
  const BodyFixedGeometry point{{1.0, 2.0, 3.0}, {0.1, 0.2, 0.3}, "WGS84", 10.0, 20.0, 100.0};
  const er::ShadowEntry shadow_entry{"o", "Earth", "id", tdb(98.0), Origin::Earth, 0.6, 0.4, 1};
  const er::ShadowExit shadow_exit{"o", "Earth", "id", tdb(97.0), Origin::Earth, 0.2, 0.8, 2};
  const er::LagrangePointEntry lp_entry{1.0, "o", "Sun\u2013Earth L2", "id", tdb(96.0), Origin::Earth, Origin::Sun,
                                        Origin::Earth, 0.01, 1};
  const er::LagrangePointExit lp_exit{std::nullopt, "o", "Sun\u2013Earth L1", "id", tdb(95.0), Origin::Earth,
                                      Origin::Sun, Origin::Earth, 0.02, 0};
  // Impacts, periapses, central periapses and overlaps have no opposite kind, so these records
  // must come back unchanged.
  const er::Impact impact{"o", "Earth", "id", tdb(94.0), Origin::Earth, kRho, kRhoDot, point};
  const er::Periapsis periapsis{6378.0, {}, {}, "o", "Earth", "id", tdb(93.0), Origin::Earth, 0.01, 1495978.707};
  const er::CentralPeriapse central{"o", "id", tdb(92.0), 0.3, 0.3 * kKmPerAu};
  const er::EphemerisOverlap overlap{"o", "Mars", "id", tdb(91.0), Origin::MarsBarycenter, 0.1, 0.01};

  std::vector<EventRecord> run = {
      {ca_start},
      {ca_end},
      {er::AtmosphericEntry{"o", "Earth", "id", tdb(90.0), Origin::Earth, 4.3e-5, kRho, kRhoDot, point}},
      {er::AtmosphericExit{"o", "Earth", "id", tdb(89.0), Origin::Earth, 4.4e-5, kRho, kRhoDot}},
      {shadow_entry},
      {shadow_exit},
      {lp_entry},
      {lp_exit},
      {impact},
      {periapsis},
      {central},
      {overlap},
  };
  // Despite the name, the list order is not reversed: record i of the input becomes record i of
  // the output, with its epoch untouched. Ordering by time is left to the sort functions.
  reverse_backward_events(run);

  const EventRecord expected[] = {
      {er::CloseApproachEnd{"o", "Earth", "id", tdb(100.0), Origin::Earth, 0.01, 1495978.707}},
      {er::CloseApproachStart{"o", "Earth", "id", tdb(99.0), Origin::Earth, 0.02, 2991957.414}},
      // The entry's relative state goes to the exit; its surface point is dropped.
      {er::AtmosphericExit{"o", "Earth", "id", tdb(90.0), Origin::Earth, 4.3e-5, kRho, kRhoDot}},
      // The exit becomes an entry with the crossing's real relative state.
      {er::AtmosphericEntry{"o", "Earth", "id", tdb(89.0), Origin::Earth, 4.4e-5, kRho, kRhoDot, std::nullopt}},
      {er::ShadowExit{"o", "Earth", "id", tdb(98.0), Origin::Earth, 0.6, 0.4, 1}},
      {er::ShadowEntry{"o", "Earth", "id", tdb(97.0), Origin::Earth, 0.2, 0.8, 2}},
      {er::LagrangePointExit{1.0, "o", "Sun\u2013Earth L2", "id", tdb(96.0), Origin::Earth, Origin::Sun,
                             Origin::Earth, 0.01, 1}},
      {er::LagrangePointEntry{std::nullopt, "o", "Sun\u2013Earth L1", "id", tdb(95.0), Origin::Earth, Origin::Sun,
                              Origin::Earth, 0.02, 0}},
      {impact},
      {periapsis},
      {central},
      {overlap},
  };
  ASSERT_EQ(run.size(), std::size(expected));
  for (std::size_t i = 0; i < run.size(); ++i) EXPECT_TRUE(run[i] == expected[i]) << i;

  std::vector<EventRecord> empty;
  reverse_backward_events(empty);
  EXPECT_TRUE(empty.empty());
}

// The periapsis count moves from the episode's earlier boundary (in backward
// time, the end) to its later one, pairing the i-th start with the i-th end of
// the same body in the run's order.
TEST(ReverseBackwardEvents, CaptureCounts) {
  struct Case {
    std::vector<EventRecord> run;
    std::vector<std::pair<EventKind, std::uint32_t>> expected;  // kind, count of each end
  };
  // In the second case the starts at 300 and 250 face a single end with count 5. The first start
  // pairs with the first end and becomes an end with 5, the second finds no partner and gets 0,
  // and the old end becomes a start. In the last case the Earth start gets 9 and the Moon start 2,
  // although the Moon end comes first in the list.
  const Case cases[] = {
      {{{capture_start("Moon", 200.0)}, {capture_end("Moon", 150.0, 3)}},
       {{EventKind::capture_end, 3}, {EventKind::capture_start, 0}}},
      {{{capture_start("Moon", 300.0)}, {capture_start("Moon", 250.0)}, {capture_end("Moon", 200.0, 5)}},
       {{EventKind::capture_end, 5}, {EventKind::capture_end, 0}, {EventKind::capture_start, 0}}},
      // An end without a start of the same body loses its count.
      {{{capture_end("Moon", 150.0, 4)}, {capture_start("Earth", 120.0)}},
       {{EventKind::capture_start, 0}, {EventKind::capture_end, 0}}},
      // Counts pair by body.
      {{{capture_start("Earth", 400.0)},
        {capture_start("Moon", 390.0)},
        {capture_end("Moon", 380.0, 2)},
        {capture_end("Earth", 370.0, 9)}},
       {{EventKind::capture_end, 9},
        {EventKind::capture_end, 2},
        {EventKind::capture_start, 0},
        {EventKind::capture_start, 0}}},
  };
  for (const Case& c : cases) {
    // The function changes its argument, and the untouched c.run is still needed below to compare
    // each new end with the start it came from.
    std::vector<EventRecord> run = c.run;
    reverse_backward_events(run);
    ASSERT_EQ(run.size(), c.expected.size());
    for (std::size_t i = 0; i < run.size(); ++i) {
      EXPECT_EQ(run[i].kind(), c.expected[i].first) << i;
      // The 0 listed for a capture_start is a filler that is not compared, since that kind carries
      // no count.
      if (const auto* e = std::get_if<er::CaptureEnd>(&run[i].value)) {
        EXPECT_EQ(e->n_periapses, c.expected[i].second) << i;
        // Everything else of the start is kept.
        const auto& before = std::get<er::CaptureStart>(c.run[i].value);
        EXPECT_EQ(e->jacobi_constant_sigma, before.jacobi_constant_sigma);
        EXPECT_EQ(e->epoch, before.epoch);
        EXPECT_EQ(e->body, before.body);
      }
    }
  }
}

TEST(EncounterWindows, PairsStartsWithEnds) {
  // Pairing goes by origin and epoch, so the remaining fields get fixed fillers.
  auto start = [](Origin o, double t) {
    return EventRecord{er::CloseApproachStart{"o", "b", std::nullopt, tdb(t), o, 0.0, 0.0}};
  };
  auto end = [](Origin o, double t) {
    return EventRecord{er::CloseApproachEnd{"o", "b", std::nullopt, tdb(t), o, 0.0, 0.0}};
  };
  struct Case {
    std::vector<EventRecord> records;
    std::vector<EncounterWindow> expected;
  };
  // A second start for the same origin replaces the open one, so 100, 101 and then 102 give the
  // window 101 to 102. An end with no open start and a start with no end give nothing. "Order of
  // the ends" means their place in the list, not their dates: the Earth window ending at 103 comes
  // before the Moon window ending at 101. The end of asteroid 434 leaves the window of 433 open,
  // which then closes at 3.
  const Case cases[] = {
      {{start(Origin::Earth, 100.0), start(Origin::Earth, 101.0), end(Origin::Earth, 102.0)},
       {{Origin::Earth, 101.0, 102.0}}},
      {{end(Origin::Earth, 102.0)}, {}},
      {{start(Origin::Earth, 100.0)}, {}},
      // Overlapping windows of different bodies; in the order of the ends.
      {{start(Origin::Earth, 100.0), start(Origin::Moon, 100.5), end(Origin::Earth, 103.0), end(Origin::Moon, 101.0)},
       {{Origin::Earth, 100.0, 103.0}, {Origin::Moon, 100.5, 101.0}}},
      // An asteroid pairs only with the same number.
      {{start(Origin::asteroid(433), 1.0), end(Origin::asteroid(434), 2.0), end(Origin::asteroid(433), 3.0)},
       {{Origin::asteroid(433), 1.0, 3.0}}},
      // A UTC end is paired by its TDB date; other kinds are ignored.
      {{start(Origin::Sun, 60000.0),
        EventRecord{er::CentralPeriapse{"o", std::nullopt, tdb(60000.2), 0.1, 0.0}},
        EventRecord{er::CloseApproachEnd{"o", "b", std::nullopt, Epoch{60001.0, TimeScale::UTC}, Origin::Sun, 0, 0}}},
       {{Origin::Sun, 60000.0, mjd_tdb(Epoch{60001.0, TimeScale::UTC})}}},
  };
  // Comparing whole vectors checks the number and order of the windows as well as their bounds,
  // which must be equal to the last bit.
  for (const Case& c : cases) EXPECT_EQ(encounter_windows(c.records), c.expected);
}

TEST(EncounterWindows, EmptySlotList) {
  // Length zero must give an empty list rather than fail.
  EXPECT_TRUE(new_empty_slot_list(0).empty());
  // The list holds one zero byte per slot. The expected value needs braces: they list three
  // elements, each 0.
  EXPECT_EQ(new_empty_slot_list(3), (std::vector<std::uint8_t>{0, 0, 0}));
}

}  // namespace
