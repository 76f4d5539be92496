// The two terms of the equations of motion that belong to the orbit rather
// than to the solar system: the non-gravitational acceleration of a comet or
// asteroid (outgassing or radiation pressure, with an optional time delay) and
// the thrust of a spacecraft along arcs with smooth switching, optional mass
// flow and per-arc velocity corrections.
#pragma once

#include <array>
#include <optional>

#include "tavik/jets.hpp"
#include "vornalis/integrators/perturber_state_cache.hpp"
#include "vornalis/integrators/propagation_scalars.hpp"
#include "vornalis/integrators/propagation_context.hpp"

namespace vornalis {

// Radiation-pressure acceleration at 1 AU for a unit coefficient product (AU/day^2).
inline constexpr double kRadiationPressureAt1Au = 2.2754480020817572e-7;
inline constexpr double kStandardGravity = 9.80665;  // m/s^2
// 1 m/s^2 in AU/day^2.
inline constexpr double kMetresPerSecondSquaredInAuPerDaySquared = 0.049900175484249056;

// The distance from the Sun (AU) of the body `dt_days` earlier on the
// two-body orbit about the Sun (GM `mu`) through the heliocentric state
// (r_h, v_h), by universal variables; none when the Kepler iteration does not
// converge. The iteration stops like the two-body propagation's; one more
// Newton step at the converged anomaly carries the derivatives of a jet state
// into the anomaly.
template <tavik::Scalar T>
std::optional<T> delayed_heliocentric_distance(const std::array<T, 3>& r_h, const std::array<T, 3>& v_h,
                                               double dt_days, double mu);

// The non-gravitational term of the orbit for the small body at position r and
// velocity v relative to the origin, whose barycentric state is (o, w) (zero
// without one), with the perturber states of `slot`. Zero without a model or
// without the Sun among the top-level perturbers. A jet variable index of A1,
// A2 or A3 beyond the jet's variables stops the evaluation.
template <tavik::Scalar T>
std::array<T, 3> non_grav_acceleration(const PropagationContextBase& context, const std::array<T, 3>& r,
                                       const std::array<T, 3>& v, const std::array<double, 3>& o,
                                       const std::array<double, 3>& w, const PerturberStateCache::Slot& slot);

// The sum of the thrust of every arc at `epoch_mjd_tdb` and of the arcs'
// velocity corrections; zero without thrust arcs. A jet variable index of a
// correction beyond the jet's variables stops the evaluation.
template <tavik::Scalar T>
std::array<T, 3> thrust_acceleration(const PropagationContextBase& context, const std::array<T, 3>& r,
                                     const std::array<T, 3>& v, const std::array<double, 3>& o,
                                     const std::array<double, 3>& w, const PerturberStateCache::Slot& slot,
                                     double epoch_mjd_tdb);

#define VORNALIS_NON_GRAVITATIONAL_EXTERN(T)                                                                 \
  extern template std::optional<T> delayed_heliocentric_distance<T>(const std::array<T, 3>&,                 \
                                                                    const std::array<T, 3>&, double, double); \
  extern template std::array<T, 3> non_grav_acceleration<T>(                                                 \
      const PropagationContextBase&, const std::array<T, 3>&, const std::array<T, 3>&,                       \
      const std::array<double, 3>&, const std::array<double, 3>&, const PerturberStateCache::Slot&);         \
  extern template std::array<T, 3> thrust_acceleration<T>(                                                   \
      const PropagationContextBase&, const std::array<T, 3>&, const std::array<T, 3>&,                       \
      const std::array<double, 3>&, const std::array<double, 3>&, const PerturberStateCache::Slot&, double);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_NON_GRAVITATIONAL_EXTERN)
#undef VORNALIS_NON_GRAVITATIONAL_EXTERN

}  // namespace vornalis
