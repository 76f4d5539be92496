// The state an integration carries from step to step.
#pragma once

#include <array>

namespace vornalis {

// The integrated state: epoch, and position, velocity and acceleration relative
// to the current integration origin in the integration frame. The acceleration
// is always the force model's at (t, position, velocity).
template <class T>
struct IntegratorState {
  double t = 0.0;                    // MJD TDB
  std::array<T, 3> position{};      // AU
  std::array<T, 3> velocity{};      // AU/day
  std::array<T, 3> acceleration{};  // AU/day^2
};

}  // namespace vornalis
