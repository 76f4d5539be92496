// What one evaluation of the force model reads besides the small body's
// state, and the small vector helpers its terms share: the equations of
// motion (equations_of_motion.cpp), the relativistic correction
// (relativistic_correction.cpp) and the point masses in vector lanes
// (point_mass_lanes.cpp).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "tavik/jets.hpp"
#include "vornalis/integrators/perturber_state_cache.hpp"
#include "vornalis/integrators/point_masses.hpp"
#include "vornalis/integrators/propagation_context.hpp"
#include "vornalis/integrators/system.hpp"

namespace vornalis::force_evaluation {

// Distances below this count as zero and drop their term; in the relativistic
// term the squared distances are held against it.
inline constexpr double kTiny = 1e-30;

template <tavik::Scalar T>
using V3 = std::array<T, 3>;

template <tavik::Scalar T>
constexpr V3<T> zero3() {
  return {T(0.0), T(0.0), T(0.0)};
}

template <tavik::Scalar T, tavik::Scalar U>
[[gnu::always_inline]] inline auto dot(const V3<T>& a, const V3<U>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

template <tavik::Scalar T>
[[gnu::always_inline]] inline void add_to(V3<T>& acc, const V3<T>& term) {
  for (std::size_t k = 0; k < 3; ++k) acc[k] += term[k];
}

// A perturber with neither an attached field nor satellites acts as one point
// mass everywhere.
[[gnu::always_inline]] inline bool is_lone_point_mass(const Perturber& p) noexcept {
  return p.satellites.empty() && !p.attachment;
}

// A perturber group whose harmonic form holds at every distance: one without a
// Hill radius, or one with a satellite above a hundredth of its mass, whose
// pull no single point mass stands for.
[[gnu::always_inline]] inline bool is_harmonic_everywhere(const Perturber& p) {
  return std::isinf(p.hill_radius) ||
         std::any_of(p.satellites.begin(), p.satellites.end(), [&](const Perturber& s) { return s.gm > 0.01 * p.gm; });
}

// One evaluation at one epoch: the system and the orbit's settings, the
// cache's slot at the epoch with what that epoch's evaluations share (`memo`),
// the point-mass lanes of the system, and the origin, a top-level perturber or
// none (about the barycentre, or about a body that is none), with its
// barycentric position `o` and velocity `w` (zero without it).
struct Evaluation {
  const DynamicalSystem& system;
  const PropagationSettings& settings;
  const PerturberStateCache& cache;
  const PerturberStateCache::Slot& slot;
  PerturberStateCache::Derived& memo;
  const PointMassLanes& lanes;
  const Perturber* origin;
  std::array<double, 3> o;
  std::array<double, 3> w;
  double epoch_mjd_tdb;
};

}  // namespace vornalis::force_evaluation
