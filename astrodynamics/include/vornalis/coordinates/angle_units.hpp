// Degrees at the C boundary, radians inside: the factors and the covariance
// rescaling shared by `OrbitState::to_degrees` and `OrbitState::to_radians`.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "vornalis/states/orbit_state.hpp"

namespace vornalis {

inline constexpr double kRadiansToDegrees = 57.29577951308232;     // 180/pi
inline constexpr double kDegreesToRadians = 0.017453292519943295;  // pi/180

// A Keplerian ma in degrees in radians; an ellipse's from 180 degrees on as
// ma - 360, within half a turn of perihelion as the conversions take it.
// ma - 360 is exact there (Sterbenz), while ma pi / 180 next to 360 would
// round to the spacing of doubles next to 2 pi, 4.4e-16 rad: before
// perihelion on a comet's long approach, days over its mean motion. Other
// anomalies are scaled as they are.
inline double keplerian_anomaly_to_radians(double e, double ma_degrees) {
  if (e < 1.0 && ma_degrees > 180.0 && ma_degrees <= 360.0) return (ma_degrees - 360.0) * kDegreesToRadians;
  return ma_degrees * kDegreesToRadians;
}

// diag(s) C diag(s), with s = `factor` at the listed element positions and 1
// elsewhere: an angle's variance scales by factor^2, its covariance with a
// non-angle element by factor once. Indices of 6 or more are ignored.
std::array<double, 36> scale_covariance_angles(const std::array<double, 36>& covariance,
                                               std::span<const std::size_t> angle_indices, double factor);

// The 6x3 cross block of a widened covariance under the same change of units:
// diag(s) X, so that the nine quantities stay in one set of units. The 3x3
// block of A1..A3 has no angles and never changes.
std::array<double, 18> scale_cross_covariance_angles(const std::array<double, 18>& cross,
                                                     std::span<const std::size_t> angle_indices, double factor);

}  // namespace vornalis
