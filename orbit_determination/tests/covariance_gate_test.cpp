/*
 * Checks which epoch covariance_gate_epoch picks for an orbit from event records and observation
 * epochs. Events of the splitting kinds cut the arc at their epochs, the piece with the most
 * observations wins, and the answer lies halfway between that piece's first and last observation.
 * One table drives the test: a small helper builds the events, and the optional epoch returned is
 * compared with the expected one.
 */
#include "vornalis/covariance_gate/covariance_gate.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vornalis {
namespace {

template <class Record>
EventRecord event(double mjd, std::string orbit_id = "A", TimeScale scale = TimeScale::TDB) {
  // Value-initialised, so the fields that are not set below hold zeros or their defaults rather
  // than indeterminate values.
  Record record{};
  record.orbit_id = std::move(orbit_id);
  record.epoch = {mjd, scale};
  return EventRecord{std::move(record)};
}

using namespace event_records;

TEST(CovarianceGateEpoch, PiecesBetweenSplittingEvents) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Three early epochs and two late ones: a split at 105 gives (100 + 102) / 2 = 101, no split
  // gives (100 + 111) / 2 = 105.5, so the answer shows whether the event cut the arc.
  const std::vector<double> arc = {100, 101, 102, 110, 111};
  // 30 s before MJD 60001 in UTC is about 39 s after it in TDB: the event
  // falls after the observation at 60001, which then counts in the first piece.
  const double utc_event = 60001.0 - 30.0 / 86400.0;
  struct Case {
    const char* what;
    std::vector<double> epochs;
    std::vector<EventRecord> events;
    std::optional<double> expected;
  };
  // In the UTC case the later piece runs from 60002 to 60011, hence 60006.5. Read as TDB, the
  // event would come before 60001 and the answer would be 60005.5.
  const std::vector<Case> cases = {
      {"close_approach_start splits", arc, {event<CloseApproachStart>(105)}, 101.0},
      {"close_approach_end splits", arc, {event<CloseApproachEnd>(105)}, 101.0},
      {"periapsis splits", arc, {event<Periapsis>(105)}, 101.0},
      {"the kind at position 9 splits", arc, {event<NonlinearityExceeded>(105)}, 101.0},
      {"the epochs in any order", {111, 100, 110, 101, 102}, {event<CloseApproachStart>(105)}, 101.0},
      {"NaN epochs are ignored", {nan, 100, 101, nan, 102, 110, 111}, {event<CloseApproachStart>(105)}, 101.0},
      {"no event", arc, {}, 105.5},
      {"outside the span", arc, {event<CloseApproachStart>(120)}, 105.5},
      {"another orbit", arc, {event<CloseApproachStart>(105, "B")}, 105.5},
      {"an orbit whose id extends ours", arc, {event<CloseApproachStart>(105, "AB")}, 105.5},
      {"impact does not split", arc, {event<Impact>(105)}, 105.5},
      {"position 8 does not split", arc, {event<LyapunovExceeded>(105)}, 105.5},
      {"position 10 does not split", arc, {event<Keyhole>(105)}, 105.5},
      {"an event at t_min", arc, {event<CloseApproachStart>(100)}, 105.5},
      {"an event at t_max", arc, {event<CloseApproachEnd>(111)}, 105.5},
      {"equal counts: the earlier piece", {100, 101, 110, 111}, {event<CloseApproachStart>(105)}, 100.5},
      {"an observation on the breakpoint counts twice", {100, 105, 110}, {event<Periapsis>(105)}, 102.5},
      // The piece between them holds only the observations at that date, so
      // it never outnumbers the piece before it, which holds them too.
      {"two events at one date", {100, 104, 105, 105, 106, 110},
       {event<CloseApproachStart>(105), event<CloseApproachEnd>(108), event<CloseApproachEnd>(105)}, 102.5},
      {"breakpoints sorted", {100, 101, 102, 104, 105, 106, 107.5, 109, 110, 112},
       {event<CloseApproachEnd>(108), event<CloseApproachStart>(103)}, 105.75},
      {"an event epoch in UTC", {60000, 60001, 60002, 60010, 60011},
       {event<CloseApproachStart>(utc_event, "A", TimeScale::UTC)}, 60006.5},
      {"one observation", {42.25}, {event<CloseApproachStart>(42.25)}, 42.25},
      {"no observation", {}, {event<CloseApproachStart>(105)}, std::nullopt},
      {"only NaN", {nan, nan}, {}, std::nullopt},
  };
  // Exact equality works here because the expected midpoints are whole numbers, halves or
  // quarters, which a double holds exactly.
  for (const Case& c : cases) EXPECT_EQ(covariance_gate_epoch(c.events, "A", c.epochs), c.expected) << c.what;
}

}  // namespace
}  // namespace vornalis
