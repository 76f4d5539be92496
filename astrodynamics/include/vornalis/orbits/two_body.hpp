// Keplerian motion about one attracting body in universal variables: one road
// for ellipses, parabolas and hyperbolas (Bate, Mueller & White, ch. 4;
// Vallado, Algorithm 8). Generic over the scalar: plain numbers give the state,
// first-order jets in six variables also its derivatives.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "tavik/jets.hpp"
#include "vornalis/orbits/kepler_error.hpp"
#include "vornalis/states/cartesian_state.hpp"

namespace vornalis {

template <tavik::Scalar T>
using Vec3 = std::array<T, 3>;

// c_k(psi) = sum_{j >= 0} (-psi)^j / (k + 2j)!.
template <tavik::Scalar T>
struct StumpffValues {
  T c0, c1, c2, c3, c4, c5;
};

// Seven-term series for |psi| < 0.1. Elsewhere c0 and c1 from their closed
// forms (circular or hyperbolic), and c2 to c5 from eleven-term series of c4
// and c5 up to |psi| = 4 (c2 = 1/2 - psi c4, c3 = 1/6 - psi c5), where the
// closed forms would lose up to thousands of ulps to differences of near
// equals, and from the closed forms beyond. A NaN argument gives the values at
// psi = 0. On jets the branch is chosen by the value of psi.
template <tavik::Scalar T>
StumpffValues<T> stumpff_functions(const T& psi);

template <tavik::Scalar T>
struct PositionVelocity {
  Vec3<T> position;  // AU
  Vec3<T> velocity;  // AU/day
};

// The orbit constants of the universal-variable Kepler equation for a start
// state: r0 = |R0|, sigma0 = R0.V0 / sqrt(mu), alpha = 2/r0 - |V0|^2/mu (the
// reciprocal semi-major axis, negative for a hyperbola).
template <tavik::Scalar T>
struct UniversalConstants {
  T r0;
  T sigma0;
  T alpha;
};

template <tavik::Scalar T>
UniversalConstants<T> universal_constants(const Vec3<T>& r0, const Vec3<T>& v0, double mu);

// F(chi) = r0 chi + sigma0 chi^2 c2 + (1 - alpha r0) chi^3 c3 - sqrt(mu) dt,
// with c2, c3 at psi = alpha chi^2: the universal Kepler equation, zero at the
// anomaly reached after dt days.
template <tavik::Scalar T>
T universal_kepler_residual(const UniversalConstants<T>& k, const T& chi, const T& dt, double mu);

// Outcome of the Newton iteration on plain numbers: the last anomaly, the
// slope F'(chi) of the last step (which the final correction reuses) and the
// evaluations of F it took.
struct UniversalAnomaly {
  double chi = 0.0;
  double slope = 0.0;
  bool converged = false;
  std::uint32_t iterations = 0;
};

inline constexpr std::uint32_t KEPLER_MAX_ITERATIONS = 1000;
inline constexpr double KEPLER_STEP_TOLERANCE = 1e-14;

// Newton iteration from chi = sqrt(mu) alpha dt on an ellipse, and on a
// hyperbola from the anomaly of the straight line through the start state,
// sqrt(mu) times the integral of dt / |R0 + V0 t| (sqrt(mu) |alpha| dt where
// that is not a number or has the wrong sign), until a step is below 1e-14
// or F is at the rounding floor of its own terms, at most 1000 steps, kept in
// the bracket of the root that the signs of F give (bisection where a step
// leaves it or gains less than half of the step before the last; converged
// when it closes to neighbouring doubles). Every finite conic and span
// converges; without convergence (a span or state that is not a number), chi
// is the last iterate.
UniversalAnomaly solve_universal_anomaly(const UniversalConstants<double>& k, double dt, double mu);

// The final step, for a given anomaly chi: Stumpff functions at alpha chi^2 and
// the Lagrange coefficients f, g, fdot, gdot, applied to the start state. On
// jets this carries the derivatives of chi and of the start state into the
// result; the force model's time-delay propagation shares it.
template <tavik::Scalar T>
PositionVelocity<T> two_body_final_step(const Vec3<T>& r0, const Vec3<T>& v0, const UniversalConstants<T>& k,
                                        const T& chi, const T& dt, double mu);

// Two-body propagation of position and velocity by dt days under mu (AU^3/day^2).
// Plain numbers: Newton iteration, one more correction with the last slope, final
// step. Jets: the iteration runs on the values only; the correction is evaluated
// in jet arithmetic at the converged anomaly (divided by the plain slope), which
// carries the derivatives of the inputs into chi, and the final step follows on
// jets. Fails with `NonConvergence` {1000, last chi}.
template <tavik::Scalar T>
std::expected<PositionVelocity<T>, KeplerError> propagate_two_body_vectors(const Vec3<T>& r0, const Vec3<T>& v0,
                                                                           const T& dt, double mu);

// The state moved by dt days; the result's epoch is mjd_tdb(epoch) + dt in TDB
// (a UTC epoch before 1972 is the internal stop of `mjd_tdb`), with the input's
// origin and frame.
std::expected<CartesianState<double>, KeplerError> propagate_two_body(const CartesianState<double>& state, double dt,
                                                                      double mu);

// The same on first-order jets in six variables; the result carries the
// derivatives of the propagated state with respect to the seeded variables. The
// epoch is formed from the value of dt.
std::expected<CartesianState<tavik::Jet1<6>>, KeplerError> propagate_two_body_jet1(
    const CartesianState<tavik::Jet1<6>>& state, const tavik::Jet1<6>& dt, double mu);

extern template StumpffValues<double> stumpff_functions<double>(const double&);
extern template StumpffValues<tavik::Jet1<6>> stumpff_functions<tavik::Jet1<6>>(const tavik::Jet1<6>&);
extern template UniversalConstants<double> universal_constants<double>(const Vec3<double>&, const Vec3<double>&,
                                                                       double);
extern template UniversalConstants<tavik::Jet1<6>> universal_constants<tavik::Jet1<6>>(
    const Vec3<tavik::Jet1<6>>&, const Vec3<tavik::Jet1<6>>&, double);
extern template double universal_kepler_residual<double>(const UniversalConstants<double>&, const double&,
                                                         const double&, double);
extern template tavik::Jet1<6> universal_kepler_residual<tavik::Jet1<6>>(const UniversalConstants<tavik::Jet1<6>>&,
                                                                         const tavik::Jet1<6>&,
                                                                         const tavik::Jet1<6>&, double);
extern template PositionVelocity<double> two_body_final_step<double>(const Vec3<double>&, const Vec3<double>&,
                                                                     const UniversalConstants<double>&,
                                                                     const double&, const double&, double);
extern template PositionVelocity<tavik::Jet1<6>> two_body_final_step<tavik::Jet1<6>>(
    const Vec3<tavik::Jet1<6>>&, const Vec3<tavik::Jet1<6>>&, const UniversalConstants<tavik::Jet1<6>>&,
    const tavik::Jet1<6>&, const tavik::Jet1<6>&, double);
extern template std::expected<PositionVelocity<double>, KeplerError> propagate_two_body_vectors<double>(
    const Vec3<double>&, const Vec3<double>&, const double&, double);
extern template std::expected<PositionVelocity<tavik::Jet1<6>>, KeplerError> propagate_two_body_vectors<tavik::Jet1<6>>(
    const Vec3<tavik::Jet1<6>>&, const Vec3<tavik::Jet1<6>>&, const tavik::Jet1<6>&, double);

// The force model's time-delay step runs the final step on every propagation
// scalar, and initial orbit determination on two- (Herget) and four-variable
// (systematic ranging) jets; the other kernels above stay on plain numbers and
// six-variable jets.
#define VORNALIS_TWO_BODY_STEP_EXTERN(T)                                                                      \
  extern template StumpffValues<T> stumpff_functions<T>(const T&);                                            \
  extern template UniversalConstants<T> universal_constants<T>(const Vec3<T>&, const Vec3<T>&, double);       \
  extern template T universal_kepler_residual<T>(const UniversalConstants<T>&, const T&, const T&, double);    \
  extern template PositionVelocity<T> two_body_final_step<T>(const Vec3<T>&, const Vec3<T>&,                  \
                                                             const UniversalConstants<T>&, const T&, const T&, \
                                                             double);
VORNALIS_TWO_BODY_STEP_EXTERN(tavik::Jet1<2>)
VORNALIS_TWO_BODY_STEP_EXTERN(tavik::Jet1<4>)
VORNALIS_TWO_BODY_STEP_EXTERN(tavik::Jet1<9>)
VORNALIS_TWO_BODY_STEP_EXTERN(tavik::Jet1<12>)
VORNALIS_TWO_BODY_STEP_EXTERN(tavik::Jet1<15>)
VORNALIS_TWO_BODY_STEP_EXTERN(tavik::Jet2<6>)
VORNALIS_TWO_BODY_STEP_EXTERN(tavik::Jet2<9>)
VORNALIS_TWO_BODY_STEP_EXTERN(tavik::Jet3<6>)
VORNALIS_TWO_BODY_STEP_EXTERN(tavik::Jet3<9>)
#undef VORNALIS_TWO_BODY_STEP_EXTERN

}  // namespace vornalis
