// Observers: where an observation was made, as a barycentric ICRF state at an
// epoch. A ground station by its MPC code (parallax constants rotated by the
// Earth orientation, plus the Earth's barycentric state), the geocentre, or a
// space telescope by its SPK trajectory; and the date of the observing night.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vornalis/development_ephemeris/bpc.hpp"
#include "vornalis/development_ephemeris/spk.hpp"
#include "vornalis/development_ephemeris/spk_error.hpp"
#include "vornalis/observers/observer_error.hpp"
#include "vornalis/states/cartesian_state.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

class EphemerisData;

// Earth equatorial radius (km) that scales the parallax constants.
inline constexpr double kEarthEquatorialRadiusKm = 6378.137;

struct Observer {
  // YYYYMMDD of the observing night; ground stations only.
  std::optional<std::uint32_t> night;
  // The caller's epoch; SolarSystemBarycenter; AU and AU/day; ICRF.
  CartesianState<double> state;
  std::array<std::uint8_t, 3> code{};

  // The state's position and velocity. Either stops the request unless the
  // state is in ICRF (tested first) and relative to the barycentre.
  const std::array<double, 3>& position() const;
  const std::array<double, 3>& velocity() const;
};

// The observer of an MPC code at an epoch (the state at its TDB date, the
// epoch kept as given). Space telescopes 250 (HST, -48), C51 (WISE, -163), 274
// (JWST, -170) and 258 (Gaia, -123) come from their SPK trajectories about the
// barycentre, also when the registry lists them without coordinates (as the
// MPC file does).
std::expected<Observer, ObserverError> observatory_state(std::string_view code, const Epoch& epoch,
                                                         const EphemerisData& data);

// The same site's barycentric ICRF state in km and km/s, without the night
// date: what re-centring a state on an observatory origin adds.
std::expected<SpkState, ObserverError> observatory_ssb_state_km(const std::array<std::uint8_t, 3>& code,
                                                                const Epoch& epoch, const EphemerisData& data);

// The Earth relative to the barycentre (km, km/s): (399 about 3) + (3 about 0).
std::expected<SpkState, SpkError> earth_ssb_state_km(const SpkCollection& spk, double mjd_tdb);

// A body-fixed frame of the binary PCK: its frame id, the frame its angles
// are given about and whether that one is the ecliptic of J2000 (17) rather
// than the ICRF (1, J2000).
struct BpcBodyFrame {
  std::int32_t frame;
  std::int32_t reference;
  bool ecliptic_reference;
};
inline constexpr BpcBodyFrame kItrf93Frame{3000, 17, true};
// The lunar principal axes, as the lunar gravity field uses them.
inline constexpr BpcBodyFrame kMoonPrincipalAxesFrame{31008, 1, false};

// A body's orientation from the binary PCK's angles of its frame: `rotation`
// takes body-fixed vectors to ICRF (3x3 row-major), `angular_velocity` is the
// body's spin in rad/s, ICRF components.
struct BodyOrientation {
  std::array<double, 9> rotation{};
  std::array<double, 3> angular_velocity{};
};
std::expected<BodyOrientation, OrientationError> body_orientation_icrf(const BpcData& orientation,
                                                                       const BpcBodyFrame& body, double mjd_tdb);
// The Earth's: ITRF93 (3000) about ECLIPJ2000 (17).
std::expected<BodyOrientation, OrientationError> earth_orientation_itrf93(const BpcData& orientation, double mjd_tdb);

// A body-fixed point in ICRF axes about the body's centre: position R r (km)
// and velocity R v + omega x R r (km/s).
std::expected<SpkState, OrientationError> body_fixed_state_icrf(const BpcData& orientation, const BpcBodyFrame& body,
                                                                const std::array<double, 3>& position_km,
                                                                const std::array<double, 3>& velocity_km_s,
                                                                double mjd_tdb);
// The same for an ITRF93 point about the Earth's centre.
std::expected<SpkState, OrientationError> station_state_icrf(const BpcData& orientation,
                                                             const std::array<double, 3>& position_km,
                                                             const std::array<double, 3>& velocity_km_s,
                                                             double mjd_tdb);

// YYYYMMDD of the night that an epoch falls in at an east longitude: the UTC
// date, or the day before when the local solar time is before noon. The local
// time uses the longitude taken into (-180, 180], so that a station stored as
// 290 degrees east is 70 degrees west.
std::uint32_t observing_night(TimeScale scale, double mjd, double east_longitude_deg);

}  // namespace vornalis
