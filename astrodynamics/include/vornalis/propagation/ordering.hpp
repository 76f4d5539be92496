// The orders of the lists that a propagation gathers from its orbits and the
// clean-up of what two orbits or two steps found twice: close approaches and
// impact records at one place, and events an orbit would meet after it hit a
// body. Every order compares the TDB date of an epoch and is stable.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vornalis/events/event_record.hpp"
#include "vornalis/events/impact_record.hpp"
#include "vornalis/propagation/sensitivity_tables.hpp"

namespace vornalis {

// Ascending by TDB epoch, stable; a NaN epoch in a list of two or more is an
// internal stop.
void sort_close_approaches_by_epoch(std::vector<EventRecord>& close_approaches);
void sort_impact_records_by_epoch(std::vector<ImpactRecord>& impacts);
// The events of one encounter orbit: the same rule.
void sort_events_by_epoch(std::vector<EventRecord>& events);

// Merges neighbours in time order of the same orbit and body less than 1e-6
// day apart into the one of smaller distance (the earlier on a tie or a NaN),
// at the earlier place. The lists are sorted by epoch.
void merge_close_approach_duplicates(std::vector<EventRecord>& close_approaches);
void merge_impact_record_duplicates(std::vector<ImpactRecord>& impacts);

// An impact of an orbit, met forward in time or, on a backward leg, going
// back in time (an object that left the body there), as its event says.
struct ImpactEpoch {
  std::string orbit_id;
  double epoch = 0.0;  // TDB MJD
  bool backward = false;
  // A TDB epoch beyond the impact in the direction it was met (a NaN epoch
  // never is).
  bool beyond(double t) const { return backward ? t < epoch : epoch < t; }
};

// Every impact event, in list order.
std::vector<ImpactEpoch> impact_epochs(std::span<const EventRecord> events);

// Removes the events of an orbit beyond one of its impacts in the direction
// it was met (the `possible_impact` events and events with a NaN epoch stay).
void drop_events_after_impact(std::vector<EventRecord>& events);

// The batch's event list: the orbits' own events, a periapsis copy of every
// close approach that does not lie inside its body, one `possible_impact` per
// impact record; then ordered by epoch (a NaN epoch is neither earlier nor
// later) and cleaned of the events after an impact.
std::vector<EventRecord> batch_events(std::vector<EventRecord> events, std::span<const EventRecord> close_approaches,
                                      std::span<const ImpactRecord> impacts);

}  // namespace vornalis
