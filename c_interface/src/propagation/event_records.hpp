// The events of a propagation as flat `VornalisEvent` records: the event-type
// name of each exported kind, the fields each kind fills (every other field
// unset: NaN, -1, 255) and the library-owned strings of every record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vornalis.h"
#include "vornalis/events/event_record.hpp"
#include "vornalis/events/impact_record.hpp"
#include "vornalis/propagation/sensitivity_tables.hpp"

namespace vornalis::capi {

// Orbit identifier to the object text given with it. (A map of library types
// only would be instantiated with default visibility and exported.)
using ObjectTextLookup = OrbitIdMap<std::string>;

// The record of one core event, or false for the kinds that are not exported
// (`out` is then untouched). Strings are allocated only for a record that is
// produced. A body that is an observatory is an internal stop.
bool event_to_c(const EventRecord& record, const ObjectTextLookup& object_texts, VornalisEvent& out);

// How many of `records` are exported.
std::size_t count_exported_events(std::span<const EventRecord> records);

// Releases the four strings of a record the library produced and sets them to NULL.
void release_event_strings(VornalisEvent& event) noexcept;

// An impact record's refinement status as the C records carry it (the
// VORNALIS_AGM_* codes), kNoAgmStatus where the method makes no mixture.
inline constexpr std::int32_t kNoAgmStatus = -1;
std::int32_t agm_status_to_c(const std::optional<AgmStatus>& status) noexcept;

}  // namespace vornalis::capi
