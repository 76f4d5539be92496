// Body-fixed geometry of the events at the Earth and the Moon: where the
// object is relative to the rotating body (body-fixed state, geodetic
// latitude, longitude and altitude on the body's reference ellipsoid, and
// their rates), and the note that reports target epochs outside the Earth
// orientation's coverage.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/development_ephemeris/bpc.hpp"
#include "vornalis/events/body_fixed_geometry.hpp"
#include "vornalis/events/event_record.hpp"
#include "vornalis/propagation/propagation_config.hpp"
#include "vornalis/propagation/propagation_result.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

// A body's reference ellipsoid and the orientation data that turn it.
struct ReferenceModel {
  const char* name;
  double a;    // equatorial radius, km; also the unit of the distance limit
  double f;    // flattening
  double b;    // polar radius, km
  double e2;   // first eccentricity squared
  double ep2;  // second eccentricity squared
  std::int32_t body_frame;
  std::int32_t reference_frame;  // 17: ecliptic of J2000; 1: J2000 equator
};

inline constexpr ReferenceModel kWgs84 = {"WGS84", 6378.137, 0.0033528106647474805, 6356.752314245179,
                                          0.0066943799901413165, 0.006739496742276434, 3000, 17};
inline constexpr ReferenceModel kIau2015Moon = {"IAU2015", 1737.4, 0.0, 1737.4, 0.0, 0.0, 31008, 1};

// The Earth's and the Moon's models; none for every other body.
std::optional<ReferenceModel> reference_model(const Origin& body) noexcept;

// Geodetic latitude, longitude and altitude (Bowring's iteration) with their
// rates, of a body-fixed state in km and km/s.
BodyFixedGeometry geodetic_geometry(const std::array<double, 3>& position_km,
                                    const std::array<double, 3>& velocity_km_s, const ReferenceModel& model);

// The geometry of a state relative to the body (AU, AU/day, in the axes of
// `frame`, ICRF or EclipticJ2000) at a TDB date; the orientation's error when
// its data do not cover the date.
std::expected<BodyFixedGeometry, OrientationError> body_fixed_geometry(const std::array<double, 3>& position_au,
                                                                       const std::array<double, 3>& velocity_au_day,
                                                                       double mjd_tdb, const ReferenceModel& model,
                                                                       Frame frame, const BpcData& orientation);

// Stores the geometry in the close approaches, atmospheric entries and
// impacts that the settings select, copies a close approach's geometry into
// the possible impact of the same encounter, and returns the notes of what it
// left without geometry, in the order written. The events' relative states
// are in the axes of the settings' frame.
std::vector<PropagationNote> event_geometry(std::vector<EventRecord>& events, const BpcData& orientation,
                                            const PropagationConfig& config);

// The target epochs, and the first output state's epoch, outside the span of
// the Earth orientation segments (ITRF93 about the ecliptic of J2000); none
// when every one is covered or there are no such segments.
std::optional<PropagationNote> orientation_coverage_note(const BpcData& orientation, std::span<const Epoch> epochs,
                                                         const CartesianStateBatch& states);

}  // namespace vornalis
