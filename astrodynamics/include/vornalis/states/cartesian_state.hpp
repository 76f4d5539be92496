// A position and velocity over a scalar: a plain double, or a jet whose
// derivatives carry the uncertainty.
#pragma once

#include <array>

#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

template <class T>
struct CartesianState {
  Epoch epoch;
  Origin origin = Origin::SolarSystemBarycenter;
  std::array<T, 3> position{};  // AU
  std::array<T, 3> velocity{};  // AU/day
  Frame frame = Frame::ICRF;

  friend bool operator==(const CartesianState&, const CartesianState&) = default;
};

}  // namespace vornalis
