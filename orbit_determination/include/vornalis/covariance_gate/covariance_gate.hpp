// The reference epoch of the covariance gate of a supplied orbit: close
// approaches of the orbit (and nonlinearity alarms) cut the observed arc into
// pieces, and the epoch is the middle of the observations of the piece that
// holds the most of them, so that the gate is not judged across an encounter.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "vornalis/events/event_record.hpp"

namespace vornalis {

// `observation_epochs` are TDB dates (MJD) in any order; NaN ones are ignored.
// Events of orbit `orbit_id` (byte for byte) whose TDB date lies strictly
// inside the observed span split it; pieces are closed at both ends, and of
// pieces with equal counts the earliest wins. None when no epoch is a number.
std::optional<double> covariance_gate_epoch(std::span<const EventRecord> events, std::string_view orbit_id,
                                            std::span<const double> observation_epochs);

}  // namespace vornalis
