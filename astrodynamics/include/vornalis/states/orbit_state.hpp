// One orbit in any element set, with its optional covariance.
#pragma once

#include <array>
#include <optional>

#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/coordinates/representation.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

// The widening of a state covariance to the nine fitted quantities: the six
// elements and the non-gravitational parameters A1, A2, A3.
struct NonGravCovariance {
  std::array<double, 18> cross{};   // 6x3, row-major: row = element, column = A1..A3
  std::array<double, 9> params{};   // 3x3 covariance of A1..A3, row-major

  friend bool operator==(const NonGravCovariance&, const NonGravCovariance&) = default;
};

// Inside the core, angles are radians and angular rates radians per day; the
// C boundary converts with `to_degrees` and `to_radians`.
struct OrbitState {
  Representation representation = Representation::Cartesian;
  Epoch epoch;
  Origin origin = Origin::SolarSystemBarycenter;
  std::array<double, 6> elements{};  // order and units of `representation`
  Frame frame = Frame::ICRF;
  std::optional<std::array<double, 36>> covariance;  // 6x6, row-major, element units
  std::optional<NonGravCovariance> non_grav_covariance;

  // A copy with the angle elements, and their rows and columns of both
  // covariance blocks, multiplied by 180/pi (degrees). A Cartesian state is
  // returned unchanged. The 6x3 cross block of a widened covariance is
  // converted here with the rest, so that the nine quantities stay in one set
  // of units: callers never rescale it themselves.
  OrbitState to_degrees() const;
  // The inverse, by pi/180; an ellipse's Keplerian ma from 180 degrees on
  // within half a turn of perihelion, as ma - 360 (exact in degrees), so that
  // ma next to 360 keeps its digits (`keplerian_anomaly_to_radians`).
  OrbitState to_radians() const;

  friend bool operator==(const OrbitState&, const OrbitState&) = default;
};

}  // namespace vornalis
