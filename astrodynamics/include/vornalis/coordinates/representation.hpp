// The element set of a state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vornalis {

// Elements in order, in the core's units:
//   Cartesian  x, y, z (AU), vx, vy, vz (AU/day)
//   Keplerian  a (AU), e, i, raan, ap, ma (rad)
//   Cometary   q (AU), e, i, raan, ap (rad), tp (MJD TDB)
//   Spherical  r (AU), lon, lat (rad), vr (AU/day), vlon, vlat (rad/day)
enum class Representation : std::uint8_t {
  Cartesian = 0,
  Keplerian = 1,
  Cometary = 2,
  Spherical = 3,
};

// "Cartesian", "Keplerian", "Cometary", "Spherical".
constexpr std::string_view debug_text(Representation representation) noexcept {
  switch (representation) {
    case Representation::Cartesian: return "Cartesian";
    case Representation::Keplerian: return "Keplerian";
    case Representation::Cometary: return "Cometary";
    case Representation::Spherical: return "Spherical";
  }
  return "Representation(?)";
}

// Positions among the six elements of the angles and angular rates of a
// representation: none for Cartesian, i, raan, ap, ma for Keplerian, i, raan,
// ap for Cometary (tp is a time), lon, lat, vlon, vlat for Spherical.
std::span<const std::size_t> angle_indices(Representation representation) noexcept;

}  // namespace vornalis
