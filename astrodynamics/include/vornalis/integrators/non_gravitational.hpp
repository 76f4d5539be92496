// The two terms of the equations of motion that belong to the orbit rather
// than to the solar system: the non-gravitational acceleration of a comet or
// asteroid (outgassing or radiation pressure, with an optional time delay) and
// the thrust of a spacecraft along arcs with smooth switching, optional mass
// flow and per-arc velocity corrections.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "tavik/jets.hpp"
#include "vornalis/integrators/perturber_state_cache.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/orbits/sun_gm.hpp"
#include "vornalis/integrators/propagation_scalars.hpp"
#include "vornalis/integrators/propagation_context.hpp"

namespace vornalis {

// Radiation-pressure acceleration at 1 AU for a unit coefficient product (AU/day^2).
inline constexpr double kRadiationPressureAt1Au = 2.2754480020817572e-7;
inline constexpr double kStandardGravity = 9.80665;  // m/s^2
// 1 m/s^2 in AU/day^2.
inline constexpr double kMetresPerSecondSquaredInAuPerDaySquared = 0.049900175484249056;

// The strongest non-gravitational acceleration (AU/day^2) a model may give
// anywhere an orbit can be taken: a thousand times the Sun's gravity at its
// surface (GM over the square of its 695,700 km radius: 13.68 AU/day^2, 274
// m/s^2), the strongest gravity the Sun exerts.
// Radiation pressure on the lightest dust and sails reaches a few times the
// Sun's pull; a comet's outgassing stays a hundredth of it even at the Sun's
// surface (the water-ice law with A1..A3 of 1e-6 AU/day^2 gives 0.18 there),
// and far less wherever a comet survives. A model above it describes no body.
inline constexpr double kNonGravAccelerationCeiling = 1000.0 * GM_SUN_GAUSSIAN / (kSunRadiusAu * kSunRadiusAu);

// The largest time delay (days, either sign) of the law g(r): the law then
// reads the distance the body had that many days earlier on its two-body
// orbit. A comet's outgassing lags or leads its insolation by weeks to months,
// the time its surface and seasons take to respond; a delay beyond its
// revolution would read the distance of another apparition, which no lag
// does. 10,000 days (27 years) exceeds the period of every Jupiter-family
// comet, and keeps the earlier position's two-body solve within 5e5 radians
// of anomaly even on an orbit grazing the Sun's surface, where its
// derivatives (the state-transition matrix) stay finite; a delay of 1e6 days
// would make them NaN there, and one of 1e10 days on an orbit at 1 AU.
inline constexpr double kMaxNonGravDelayDays = 1e4;

// Why a non-gravitational model cannot be propagated, with the parameters at
// fault named as in the orbit records and files (a1 .. a3, ng_alpha ..
// ng_k, non_grav_dt): a delay of the law g(r) beyond kMaxNonGravDelayDays in
// size (the radiation-pressure law reads none); a parameter that is not
// finite; a law scaled by a distance r0 that
// is not positive; an acceleration, or one of its first three derivatives
// with the distance from the Sun, above the ceiling above (for a derivative
// of order j, the matching derivative (j+1)! GM/R^(j+2) of the Sun's gravity
// at its surface R, a thousandfold) anywhere between the Sun's surface and
// 1e10 AU; or a factor of the law that the force model cannot form there in
// doubles. None for a model the force model can run. Every entry that takes
// orbits with such a model in calls it.
std::optional<std::string> non_grav_model_problem(const NonGravModel& model);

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
