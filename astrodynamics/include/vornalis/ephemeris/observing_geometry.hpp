// The observing geometry of an ephemeris row: phase angle, solar and lunar
// elongation, heliocentric distance, apparent magnitude and its sigma, zenith
// angle, azimuth and hour angle, position angle and rate of the apparent
// motion. Plain vector geometry in ICRF with the Sun, the Earth and the Moon
// from the kernels at the observer's epoch and the target at its light-time
// corrected position.
//
// Conventions kept as they are (callers rely on them):
// - the vertical is the geocentric direction of the observer (no geodetic
//   latitude, no refraction);
// - the azimuth grows from north towards west: a target due west on the
//   horizon is at pi/2, one due east at 3 pi/2;
// - the hour angle is the right ascension of that vertical minus the row's
//   right ascension, in (-pi, pi], with the ICRF pole as the pole; a
//   vertical on that pole has neither an hour angle nor an azimuth;
// - angles use the row's astrometric right ascension and declination.
#pragma once

#include <array>
#include <expected>
#include <optional>

#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/development_ephemeris/spk.hpp"
#include "vornalis/ephemeris_generation/ephemeris_error.hpp"
#include "vornalis/orbits/orbits.hpp"

namespace vornalis {

struct ObservingGeometryInputs {
  double t_obs = 0.0;                // MJD TDB
  std::array<double, 3> observer{};  // barycentric ICRF, AU
  std::array<double, 3> target{};    // light-time corrected, barycentric ICRF, AU
  double ra = 0.0;                   // rad
  double dec = 0.0;                  // rad
  double vra = 0.0;                  // rad/day
  double vdec = 0.0;                 // rad/day
  const PhotometricModel* photometry = nullptr;
  const Matrix6* state_covariance = nullptr;  // the orbit's, in its own frame
  // The map of the orbit's initial state onto the target's ICRF state at the
  // row's epoch (the row's R Phi R^T or R Phi); none without a covariance.
  const Matrix6* state_map = nullptr;
};

// Each value absent when its condition fails (see the columns of the rows).
struct ObservingGeometry {
  std::optional<double> phase_angle;
  std::optional<double> elongation;
  std::optional<double> heliocentric_distance;
  std::optional<double> mag;
  std::optional<double> mag_sigma;
  std::optional<double> zenith_angle;
  std::optional<double> azimuth;
  std::optional<double> hour_angle;
  std::optional<double> lunar_elongation;
  std::optional<double> position_angle;
  std::optional<double> sky_rate;
};

// Looks up the Sun (10 about 0), the Earth (399 about 3, 3 about 0) and the
// Moon (301 about 3) in that order; the first failing lookup is the error.
std::expected<ObservingGeometry, EphemerisError> observing_geometry(const ObservingGeometryInputs& in,
                                                                    const SpkCollection& spk);

}  // namespace vornalis
