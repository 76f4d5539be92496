// Spherical-harmonic gravity of non-spherical bodies in the force model: the
// orientation of a body's fixed frame, the acceleration that one perturber
// group (the primary with its field, and its satellites as point masses)
// exerts on the small body, the blend between that and a plain point mass,
// and the built-in Earth zonal field of a context.
// The harmonic sums follow the V/W recursion of Montenbruck and Gill,
// Satellite Orbits (2000), section 3.2.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "tavik/jets.hpp"
#include "vornalis/development_ephemeris/rotation_models.hpp"
#include "vornalis/dynamics/forces/gravity/coefficients.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/integrators/perturber.hpp"

namespace vornalis {

// The Earth zonal field that a context assembled from the data directory
// carries: J2, J3, J4 of JGM-3 with its radius and GM.
inline constexpr const char* kBuiltinEarthZonalsName = "Earth zonals (J2-J4, JGM-3 / built-in)";
inline constexpr double kBuiltinEarthRadiusKm = 6378.137;
inline constexpr double kBuiltinEarthGmKm3S2 = 398600.4415;
inline constexpr double kBuiltinEarthJ2 = 0.0010826358;
inline constexpr double kBuiltinEarthJ3 = -2.532e-06;
inline constexpr double kBuiltinEarthJ4 = -1.6199e-06;

// Builds the built-in Earth zonal field and puts it into the data's gravity
// fields under `Origin::Earth`, replacing (and releasing) an Earth field
// already there.
void register_builtin_earth_zonals(EphemerisData& data);

// The rotation M from the integration frame into the body's fixed frame at an
// epoch (MJD TDB): r_body = M r_integration. A fixed pole turns the pole into
// the z axis (the integration frame is not consulted). A body model takes the
// Earth and Moon orientation data when they cover the epoch, else the
// built-in Earth model or the IAU model of the body. Errors are texts: a body
// without a model ("no body-orientation model available for Asteroid(433)"),
// an observatory, and the ITRF93 and Galactic frames.
std::expected<Rotation3, std::string> body_fixed_rotation(const HarmonicsAttachment& attachment, double epoch_mjd_tdb);

// True when `harmonic_acceleration` reads the body's rotation to sum the
// attachment's field: false without a field and for a field zonal to degree 4
// at most about a fixed pole, which is summed by that pole alone.
bool harmonics_read_rotation(const HarmonicsAttachment& attachment) noexcept;

// The acceleration (AU/day^2) of the harmonic terms of degree 2 to
// `max_degree` and order 0 to min(`max_degree`, `max_order`) of a field of
// unnormalized coefficients C, S (triangular: (n, m) at n(n+1)/2 + m), with
// reference radius R (AU) and GM mu (AU^3/day^2), at a body-fixed position
// (AU), in body-fixed axes. A degree below 2 adds nothing; degrees beyond what
// the lists hold are not summed.
template <tavik::Scalar T>
std::array<T, 3> harmonic_field_acceleration(std::span<const double> c, std::span<const double> s, double radius_au,
                                             double mu_au3_day2, std::uint64_t max_degree, std::uint64_t max_order,
                                             const std::array<T, 3>& body_fixed_position);

// The acceleration (AU/day^2, integration frame) that a perturber group
// exerts on the small body: the primary's own GM as a point mass, plus its
// attached field's harmonics, plus each satellite as a point mass.
// `positions`: barycentric positions by cache column at the epoch;
// `position`: the small body relative to the integration origin, whose
// barycentric position is `origin_position`. A term at zero distance is left
// out. A failing body rotation stops the run ("Harmonics acceleration should
// never fail: ..."), as does a primary cache column beyond the cache.
// `rotation`, when given, is the attachment's `body_fixed_rotation` at the
// epoch, already computed.
template <tavik::Scalar T>
std::array<T, 3> harmonic_acceleration(const Perturber& primary,
                                       const std::array<std::array<double, 3>, kMaxCacheColumns>& positions,
                                       const std::array<T, 3>& position, const std::array<double, 3>& origin_position,
                                       double epoch_mjd_tdb, const Rotation3* rotation = nullptr);

// `harmonic_acceleration` at a plain position with its Jacobian in that
// position (d a_i / d position_j at [3 i + j]), where the primary's field, if
// any, is zonal to degree 4 at most; false, with nothing written, for other
// fields. The acceleration takes the operations of the plain-number
// `harmonic_acceleration` in their order; the Jacobian is the closed form of
// the terms' own, summed in the same order.
bool harmonic_acceleration_with_jacobian(const Perturber& primary,
                                         const std::array<std::array<double, 3>, kMaxCacheColumns>& positions,
                                         const std::array<double, 3>& position,
                                         const std::array<double, 3>& origin_position, double epoch_mjd_tdb,
                                         const Rotation3* rotation, std::array<double, 3>& acceleration,
                                         std::array<double, 9>& jacobian);
// The blend between a perturber's harmonic and point-mass gravity at distance
// N from it, with Hill radius H: harmonic only inside H, point mass only
// beyond 3 H, between them (1 - W) harmonic + W point mass with s = (N - H) /
// (3 H - H) and W = (3 - 2 s) s^2 (a smooth step).
template <tavik::Scalar T>
std::array<T, 3> blend_harmonic_point_mass(const std::array<T, 3>& harmonic, const std::array<T, 3>& point_mass,
                                           const T& distance, double hill_radius);

#define VORNALIS_SPHERICAL_HARMONICS_EXTERN(T)                                                                    \
  extern template std::array<T, 3> harmonic_field_acceleration<T>(std::span<const double>, std::span<const double>, \
                                                                  double, double, std::uint64_t, std::uint64_t,     \
                                                                  const std::array<T, 3>&);                         \
  extern template std::array<T, 3> harmonic_acceleration<T>(                                                        \
      const Perturber&, const std::array<std::array<double, 3>, kMaxCacheColumns>&, const std::array<T, 3>&,        \
      const std::array<double, 3>&, double, const Rotation3*);                                                      \
  extern template std::array<T, 3> blend_harmonic_point_mass<T>(const std::array<T, 3>&, const std::array<T, 3>&,   \
                                                                const T&, double);
VORNALIS_SPHERICAL_HARMONICS_EXTERN(double)
// Jets in the three position components: the gravity of first-order runs.
VORNALIS_SPHERICAL_HARMONICS_EXTERN(tavik::Jet1<3>)
VORNALIS_SPHERICAL_HARMONICS_EXTERN(tavik::Jet1<6>)
VORNALIS_SPHERICAL_HARMONICS_EXTERN(tavik::Jet1<9>)
VORNALIS_SPHERICAL_HARMONICS_EXTERN(tavik::Jet1<12>)
VORNALIS_SPHERICAL_HARMONICS_EXTERN(tavik::Jet1<15>)
VORNALIS_SPHERICAL_HARMONICS_EXTERN(tavik::Jet2<6>)
VORNALIS_SPHERICAL_HARMONICS_EXTERN(tavik::Jet2<9>)
VORNALIS_SPHERICAL_HARMONICS_EXTERN(tavik::Jet3<6>)
VORNALIS_SPHERICAL_HARMONICS_EXTERN(tavik::Jet3<9>)
#undef VORNALIS_SPHERICAL_HARMONICS_EXTERN

}  // namespace vornalis
