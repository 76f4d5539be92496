// Conversions of one orbital state between the element sets Cartesian,
// Keplerian, Cometary and Spherical. Written once over the scalar: plain numbers
// give the elements, first-order jets in six variables also the 6x6 Jacobian
// (row = output element, column = seeded input element). Both instances take the
// same branches, chosen on the values, so their values agree.
//
// Element order (angles in radians, times in days):
//   Cartesian  x y z (AU)  vx vy vz (AU/day)
//   Keplerian  a (AU, negative for a hyperbola)  e  i  raan  ap  ma
//   Cometary   q (AU)  e  i  raan  ap  tp (MJD TDB)
//   Spherical  r (AU)  lon  lat  vr (AU/day)  vlon vlat (rad/day)
#pragma once

#include <array>
#include <cmath>
#include <expected>
#include <optional>
#include <string>

#include "tavik/jets.hpp"
#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/orbits/kepler_error.hpp"
#include "vornalis/orbits/two_body.hpp"
#include "vornalis/states/cartesian_state.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

// One state as the conversions see it: each conversion knows the element set of
// its input and of its output. Epoch, origin and frame pass through unchanged.
template <tavik::Scalar T>
struct ElementState {
  Epoch epoch;
  Origin origin = Origin::SolarSystemBarycenter;
  std::array<T, 6> elements{};
  Frame frame = Frame::ICRF;
};

// The same head with position then velocity as the six elements, and back.
template <tavik::Scalar T>
ElementState<T> to_element_state(const CartesianState<T>& s) {
  return {s.epoch, s.origin, {s.position[0], s.position[1], s.position[2], s.velocity[0], s.velocity[1], s.velocity[2]},
          s.frame};
}
template <tavik::Scalar T>
CartesianState<T> to_cartesian_state(const ElementState<T>& s) {
  const auto& e = s.elements;
  return {s.epoch, s.origin, {e[0], e[1], e[2]}, {e[3], e[4], e[5]}, s.frame};
}

// a x b.
template <tavik::Scalar T>
Vec3<T> cross3(const Vec3<T>& a, const Vec3<T>& b);

// x less the nearest whole number of turns, std::remainder(x, turn) to the
// bit (ties to an even number of turns), for anomalies taken within half a
// turn of perihelion. Within half a turn x is its own remainder, and from
// there out to a whole turn x - turn is exact (Sterbenz: x and turn lie
// within a factor 2 of each other), so that the anomalies conversions meet,
// in [0, 2 pi) or [0, 360), need no library call (some 120 instructions).
inline double remainder_by_turn(double x, double turn) {
  const double half = 0.5 * turn;
  if (std::fabs(x) <= half) return x;
  if (x > half && x <= turn) return x - turn;
  if (x < -half && x >= -turn) return x + turn;
  return std::remainder(x, turn);
}

// A vector given in the perifocal frame (x' to perihelion, z' along the angular
// momentum) in the reference frame: x' P + y' Q + z' W, the columns of
// R3(-raan) R1(-i) R3(-ap).
template <tavik::Scalar T>
Vec3<T> rotate_perifocal(const Vec3<T>& v, const T& raan, const T& i, const T& ap);

// Cartesian -> Keplerian. Degenerate input (zero position or angular
// momentum, mu = 0) gives non-finite elements. The branch is the sign of
// 1 / a (e may round across 1), and an ellipse's ma comes from r and r.v as
// a hyperbola's does, which near e = 1 keeps the state's conditioning. Circular orbits (e <= 1e-15)
// get ap = 0 and the argument of latitude, or for an equatorial one the true
// longitude, in place of the true anomaly; equatorial orbits (|n| <= 1e-30) get
// raan = 0 and the longitude of perihelion as ap. Angles along the orbit are
// measured in the direction of motion, so a retrograde equatorial orbit
// (i = pi) has them clockwise from x. Every angle lies in [0, 2 pi) (ma too for
// an ellipse). Fails with `Parabolic` for a state whose energy is within 2e-9
// of the sum of its two terms, where a is not known to a part in a million
// (infinite within rounding of e = 1): such an orbit needs Cometary elements;
// and with `KeplerianRounding` where half a unit in the last place of each
// element together moves the state the elements give by more than a part in
// a billion of its size: e next to 1 (a conic close to a line through the
// origin, or at perihelion within 1e-7 of e = 1), or ma next to 2 pi before
// perihelion on a long-period orbit. h = r x v comes from error-free
// products where r and v are within 1e-3 rad of parallel, so that the plane
// and ap keep the state's own digits there.
template <tavik::Scalar T>
std::expected<ElementState<T>, KeplerError> cartesian_to_keplerian(const ElementState<T>& state, double mu);

// Cartesian -> Cometary, straight from the state: q = h^2 / (mu (1 + e)) and
// tp from the universal anomaly, both continuous through e = 1 (a route
// through Keplerian elements divides by a semi-major axis that is infinite
// there). tp is the previous perihelion for an ellipse with e < 0.9 before
// perihelion, as from a mean anomaly in [0, 2 pi); otherwise the nearest one.
// Fails with `NearlyRadial` where half a unit of e moves 1 / a = (1 - e) / q,
// and with it the state, by more than a part in a billion of its size (a
// conic close to a line through the origin: q below 5e-9 AU 1 AU out).
template <tavik::Scalar T>
std::expected<ElementState<T>, KeplerError> cartesian_to_cometary(const ElementState<T>& state, double mu);

// Keplerian <-> Cometary, one set straight to the other: e, i, raan and ap
// are the same numbers in both (and their Jacobian rows unit rows), and
// q = a (1 - e) (|a| (e - 1) unless a > 0), a = q / (1 - e),
// tp = mjd_tdb(epoch) - ma / n, ma = n (mjd_tdb(epoch) - tp) with
// n = sqrt(mu / |a|^3); through Cartesian, a state at i = 0 or pi, or at e
// near 0, would lose or smear raan and ap. tp names the perihelion
// `cartesian_to_cometary` names for the same state: an ellipse's ma is taken
// modulo a turn, in [0, 2 pi) below e = 0.9 and in [-pi, pi] from it on; ma
// comes back in [0, 2 pi) for an ellipse. Cometary e = 1 fails with
// `Parabolic`; any other e gives the a its q and e say, however large, but
// Keplerian elements that cannot hold the state the Cometary ones give are
// refused with `KeplerianRounding`, by the rule of `cartesian_to_keplerian`
// (an ellipse before perihelion, whose ma lies next to 2 pi, or e next to 1
// at perihelion): within 0.01 of e = 1 a bound from e and ma alone clears
// most sets, and the state is formed only for the others.
template <tavik::Scalar T>
ElementState<T> keplerian_to_cometary(const ElementState<T>& state, double mu);
template <tavik::Scalar T>
std::expected<ElementState<T>, KeplerError> cometary_to_keplerian(const ElementState<T>& state, double mu);

// Cartesian -> Spherical; at the origin every element is 0, on the z axis the
// angular rates are 0.
template <tavik::Scalar T>
ElementState<T> cartesian_to_spherical(const ElementState<T>& state);

// Keplerian or Cometary -> Cartesian: the state at the time since perihelion
// on the conic of q, e and 1 / a (1 / a itself, or (1 - e) / q), from the
// universal anomaly, in the perifocal frame, rotated out of it (ellipses,
// parabolas and hyperbolas alike). 1 / a comes from the elements, not from
// the energy of a perihelion state, which near e = 1 would cancel: Keplerian
// elements give the state within a few roundings of what they can carry at
// every e and anomaly. Cometary elements near e = 1 far from perihelion carry
// less: the rounding of e moves 1 / a, and with it the phase, by 1 / (1 - e)
// times its own size. Fails when the anomaly does not converge, and for
// Keplerian elements with e exactly 1 (`Parabolic`: a parabola has no
// semi-major axis).
template <tavik::Scalar T>
std::expected<ElementState<T>, KeplerError> keplerian_to_cartesian(const ElementState<T>& state, double mu);
template <tavik::Scalar T>
std::expected<ElementState<T>, KeplerError> cometary_to_cartesian(const ElementState<T>& state, double mu);

// Spherical -> Cartesian.
template <tavik::Scalar T>
ElementState<T> spherical_to_cartesian(const ElementState<T>& state);

// The jet instances under the names their callers use.
inline std::expected<ElementState<tavik::Jet1<6>>, KeplerError> cartesian_to_keplerian_jet1(
    const ElementState<tavik::Jet1<6>>& s, double mu) {
  return cartesian_to_keplerian(s, mu);
}
inline std::expected<ElementState<tavik::Jet1<6>>, KeplerError> cartesian_to_cometary_jet1(
    const ElementState<tavik::Jet1<6>>& s, double mu) {
  return cartesian_to_cometary(s, mu);
}
inline ElementState<tavik::Jet1<6>> keplerian_to_cometary_jet1(const ElementState<tavik::Jet1<6>>& s, double mu) {
  return keplerian_to_cometary(s, mu);
}
inline ElementState<tavik::Jet1<6>> cartesian_to_spherical_jet1(const ElementState<tavik::Jet1<6>>& s) {
  return cartesian_to_spherical(s);
}
inline Vec3<tavik::Jet1<6>> rotate_perifocal_jet1(const Vec3<tavik::Jet1<6>>& v, const tavik::Jet1<6>& raan,
                                                  const tavik::Jet1<6>& i, const tavik::Jet1<6>& ap) {
  return rotate_perifocal(v, raan, i, ap);
}

// Why the Jacobian of Cartesian -> Keplerian or Cometary does not exist at a
// Cartesian state: none, or the element whose partials do not exist and why.
// Exactly in the reference plane (the node vector within 1e-30 of zero) i is
// |angle| of the plane's tilt, with a kink at 0, and raan and ap have no
// value to vary; exactly circular (e within 1e-15 of 0), e = |e_vec| has the
// kink and ap none. Anywhere else the partials exist and come out finite.
std::optional<std::string> conic_partials_problem(const ElementState<double>& cartesian, double mu);

// Why a Cartesian state has no Spherical elements: on the pole axis (x^2 +
// y^2 = 0 as doubles), lon does not exist, and a motion across the axis has
// no vlon or vlat (the conversion would give them 0 and lose it); at the
// origin lat does not exist either, and any motion has no direction the
// elements can say. None where the elements hold the state: off the axis,
// moving along it, or at rest at the origin.
std::optional<std::string> spherical_problem(const ElementState<double>& cartesian);

// Why the Jacobian of Cartesian -> Spherical does not exist at a Cartesian
// state: on the pole axis lon, and at the origin lat too, has no partials.
std::optional<std::string> spherical_partials_problem(const ElementState<double>& cartesian);

// Seeding and reading of the Jacobian: each element becomes a jet whose
// derivative is the unit vector of its own slot; the derivatives of six output
// jets are the rows of the Jacobian (row-major, 36 values).
ElementState<tavik::Jet1<6>> seed_jacobian(const ElementState<double>& state);
ElementState<double> values_of(const ElementState<tavik::Jet1<6>>& state);
std::array<double, 36> jacobian_of(const ElementState<tavik::Jet1<6>>& state);

#define VORNALIS_ELEMENT_CONVERSIONS_EXTERN(T)                                                            \
  extern template Vec3<T> cross3<T>(const Vec3<T>&, const Vec3<T>&);                                     \
  extern template Vec3<T> rotate_perifocal<T>(const Vec3<T>&, const T&, const T&, const T&);             \
  extern template std::expected<ElementState<T>, KeplerError> cartesian_to_keplerian<T>(const ElementState<T>&, \
                                                                                        double);          \
  extern template std::expected<ElementState<T>, KeplerError> cartesian_to_cometary<T>(const ElementState<T>&,  \
                                                                                       double);           \
  extern template ElementState<T> keplerian_to_cometary<T>(const ElementState<T>&, double);              \
  extern template std::expected<ElementState<T>, KeplerError> cometary_to_keplerian<T>(const ElementState<T>&,  \
                                                                                       double);           \
  extern template ElementState<T> cartesian_to_spherical<T>(const ElementState<T>&);                     \
  extern template std::expected<ElementState<T>, KeplerError> keplerian_to_cartesian<T>(const ElementState<T>&, \
                                                                                        double);          \
  extern template std::expected<ElementState<T>, KeplerError> cometary_to_cartesian<T>(const ElementState<T>&,  \
                                                                                       double);           \
  extern template ElementState<T> spherical_to_cartesian<T>(const ElementState<T>&);
VORNALIS_ELEMENT_CONVERSIONS_EXTERN(double)
VORNALIS_ELEMENT_CONVERSIONS_EXTERN(tavik::Jet1<6>)
#undef VORNALIS_ELEMENT_CONVERSIONS_EXTERN

}  // namespace vornalis
