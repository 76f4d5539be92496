// What a run's dense output gives at an epoch, as the body-state lookup reads
// it; the integrators' dense trajectory produces it.
#pragma once

#include <array>
#include <optional>

#include "vornalis/coordinates/origin.hpp"

namespace vornalis {

// The object's position (AU) and velocity (AU/day) in the run's integration
// frame, relative to the integration origin of that time, and that origin
// (none: barycentric).
struct DenseState {
  std::array<double, 3> position{};
  std::array<double, 3> velocity{};
  std::optional<Origin> origin;
};

}  // namespace vornalis
