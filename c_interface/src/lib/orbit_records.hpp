// Conversions between the C state and orbit records and the core's
// `OrbitState` and `Orbits`. The numbers cross unchanged: the records carry
// degrees, and the orbit conversions turn them into the core's radians.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "vornalis.h"
#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/representation.hpp"
#include "vornalis/core/core_error.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/states/orbit_state.hpp"

namespace vornalis {
class EphemerisData;
}  // namespace vornalis

namespace vornalis::capi {

// The frame of a boundary code: 0 ICRF, 1 EclipticJ2000, 2 ITRF93 (Galactic
// does not cross). Negative codes are refused like large ones.
std::optional<Frame> frame_from_code(std::int32_t code) noexcept;
// 0 Cartesian, 1 Keplerian, 2 Cometary, 3 Spherical.
std::optional<Representation> representation_from_code(std::int32_t code) noexcept;

// Checks the frame, then the origin, then the representation code, and builds
// the state in TDB with the numbers as they stand. Failure is
// `CoreError::InvalidArgument` ("unknown frame code: 3", "unknown NAIF ID: 3",
// "unknown representation code: 4").
std::expected<OrbitState, CoreError> state_from_c(const VornalisCoordinateState& record);

// The reverse: the epoch in TDB, the origin's NAIF id, the numbers as they
// stand (the covariance zeroed when absent). An observatory-centred state has
// no NAIF id: an internal stop, reported by the calling export's guard.
VornalisCoordinateState state_to_c(const OrbitState& state);

// The non-gravitational model of a record, or none when A1, A2 and A3 are all
// zero (a NaN counts as not zero), with its time offset when finite; the
// parameter covariance (when flagged) only on request.
std::optional<NonGravModel> non_grav_from_c(const VornalisOrbit& record, bool with_covariance);

// One orbit record into a one-orbit batch under `id`, in radians, with its
// non-gravitational model, time offset and parameter covariance, judged by
// `orbit_values_problem` with the GM of its origin in `data` (an export's
// context; none: the bounds that need a GM are not judged). Failure is the
// message "orbit conversion: ..." or "orbit push: ...".
std::expected<Orbits, std::string> single_orbit_from_c(const VornalisOrbit& record, std::string id,
                                                      const EphemerisData* data);

// An array of orbit records into one batch with identifiers "orbit_0",
// "orbit_1", ...; the non-gravitational models carry their time offset but no
// covariance. Judged as above. Failure is "orbit <i>: ..." for the first
// record at fault.
std::expected<Orbits, std::string> orbits_from_c_batch(std::span<const VornalisOrbit> records,
                                                      const EphemerisData* data);

}  // namespace vornalis::capi
