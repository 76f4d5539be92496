// After a run: typed events become event records, the records of a backward
// run are turned into forward time, lists are ordered by TDB epoch, and close-
// approach zone entries and exits are paired into encounter windows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vornalis/coordinates/origin.hpp"
#include "vornalis/events/event_record.hpp"
#include "vornalis/events/typed_event.hpp"
#include "vornalis/integrators/propagation_scalars.hpp"

namespace vornalis {

// Appends one record per typed event but the close approaches (which become
// periapsis records elsewhere), in input order. Reads no scalar-typed field.
template <class T>
void convert_typed_events(std::span<const TypedEvent<T>> events, std::vector<EventRecord>& output);

// mjd_tdb(a) < mjd_tdb(b), strictly; false when either is NaN.
bool compare_event_epochs(const EventRecord& a, const EventRecord& b);

// Stable and ascending by compare_event_epochs: insertion for 2 to 20 records,
// a merge sort with scratch space above.
void sort_event_records(std::vector<EventRecord>& records);
// The same sort for the merged events of a batch and for the covariance
// regime changes of an orbit.
void sort_event_records_by_tdb(std::vector<EventRecord>& records);
void sort_regime_change_records(std::vector<EventRecord>& records);

// Rewrites in place the records that one backward integration added: each
// crossing becomes its opposite (start/end, entry/exit), and capture counts
// move from the episode's earlier boundary to its later one. Order unchanged.
void reverse_backward_events(std::span<EventRecord> run);

struct EncounterWindow {
  Origin body_origin = Origin::SolarSystemBarycenter;
  double entry = 0.0;  // MJD TDB of the close_approach_start
  double exit = 0.0;   // MJD TDB of the matching close_approach_end
  friend bool operator==(const EncounterWindow&, const EncounterWindow&) = default;
};

// Pairs every close_approach_end with the latest open start of the same body,
// in the order of the ends; unmatched starts and ends give nothing.
std::vector<EncounterWindow> encounter_windows(std::span<const EventRecord> records);

// n slots, each 0: one per output state.
std::vector<std::uint8_t> new_empty_slot_list(std::size_t n);

#define VORNALIS_CONVERT_EXTERN(T) \
  extern template void convert_typed_events<T>(std::span<const TypedEvent<T>>, std::vector<EventRecord>&);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_CONVERT_EXTERN)
#undef VORNALIS_CONVERT_EXTERN

}  // namespace vornalis
