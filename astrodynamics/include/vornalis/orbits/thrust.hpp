// The thrust record of an orbit: powered arcs with smooth switching and the
// per-arc velocity corrections that a fit may estimate. The force model gives
// them their meaning; the `Orbits` batch only carries them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vornalis/coordinates/origin.hpp"

namespace vornalis {

struct ThrustMassModel {
  bool mass_flow = false;  // false: constant mass; true: mass decreasing with `isp_s`
  double isp_s = 0.0;      // specific impulse (s), read only with mass flow

  friend bool operator==(const ThrustMassModel&, const ThrustMassModel&) = default;
};

struct ThrustDirection {
  enum class Kind : std::uint8_t {
    Rtn,           // `angles`: in-plane angle from radial towards transverse, out-of-plane angle (rad)
    AlongVelocity, // along the velocity relative to the reference body
    Fixed,         // `vector` in the integration frame
  };
  Kind kind = Kind::AlongVelocity;
  std::array<double, 2> angles{};
  std::array<double, 3> vector{};

  friend bool operator==(const ThrustDirection&, const ThrustDirection&) = default;
};

struct ThrustArc {
  ThrustMassModel mass_model;
  ThrustDirection direction;
  Origin reference_body = Origin::Sun;  // centre of the RTN frame and of the relative velocity
  double start = 0.0;                   // MJD TDB
  double end = 0.0;                     // MJD TDB
  double thrust = 0.0;                  // N
  double mass = 0.0;                    // kg, at `start`
  double sharpness = 0.0;               // 1/day, steepness of the switching

  friend bool operator==(const ThrustArc&, const ThrustArc&) = default;
};

// A velocity correction spread over one arc, with the covariance of its three
// components when it is estimated.
struct ThrustCorrection {
  std::array<double, 3> delta_v{};                  // AU/day
  std::optional<std::array<double, 9>> covariance;  // 3x3, row-major

  friend bool operator==(const ThrustCorrection&, const ThrustCorrection&) = default;
};

struct ThrustRecord {
  std::vector<ThrustArc> arcs;
  std::vector<ThrustCorrection> corrections;
  // The jet variables of each correction's three components, one triple per entry.
  std::vector<std::array<std::size_t, 3>> correction_variables;

  friend bool operator==(const ThrustRecord&, const ThrustRecord&) = default;
};

}  // namespace vornalis
