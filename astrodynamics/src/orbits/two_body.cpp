#include "vornalis/orbits/two_body.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

#include "vornalis/time/epoch.hpp"
#include "orbits/reciprocal_factorials.hpp"
#include "orbits/stumpff.hpp"

namespace vornalis {

namespace {

using tavik::Jet1;

using detail::INV_FACT;

// Four units of rounding of the sum of the terms of F: the level below which
// the computed F no longer says on which side of the root chi lies.
constexpr double ROUNDING_FLOOR = 4.0 * 2.220446049250313e-16;

// sum_{j=0..terms-1} x^j / (k + 2j)! by Horner's rule, x = -psi.
template <class T>
T stumpff_series(const T& x, std::size_t k, std::size_t terms = 7) {
  T acc = T(INV_FACT[k + 2 * (terms - 1)]);
  for (std::size_t j = terms - 1; j-- > 0;) acc = acc * x + INV_FACT[k + 2 * j];
  return acc;
}

// Below this |psi| the series give c0 to c5 (seven terms: the first left out
// is 3e-22 of each).
constexpr double SHORT_SERIES_BELOW = 0.1;
// The closed forms of c2 to c5 are differences of near equals: c3 = (1 - c1) /
// psi loses 60 ulps at |psi| = 0.1, and c4 and c5, a difference of that again,
// some hundreds. Below |psi| = 4 c4 and c5 come from eleven terms of their
// series (the first left out is under 3e-19 of either) and c2 = 1/2 - psi c4,
// c3 = 1/6 - psi c5 from them, sums of terms smaller than the first; from 4
// on the closed forms lose less than a bit to the difference for c2 and c3.
constexpr double LONG_SERIES_BELOW = 4.0;
constexpr std::size_t LONG_SERIES_TERMS = 11;

template <class T>
T dot3(const Vec3<T>& a, const Vec3<T>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

template <class T>
Vec3<T> combine(const T& a, const Vec3<T>& x, const T& b, const Vec3<T>& y) {
  return {a * x[0] + b * y[0], a * x[1] + b * y[1], a * x[2] + b * y[2]};
}

// The one rule of the Stumpff functions (see two_body.hpp), for c_k with k
// from `Lowest` up: c0 to c5 (Lowest 0), c2 and c3 (2), c3 alone (3); the
// values below `Lowest`, and c4 and c5 unless Lowest is 0, are left at zero.
// Each c_k takes the same operations whichever `Lowest` asks for it, so the
// views agree bit for bit, and a view evaluates only what its values are
// formed from (the universal-variable Kepler iteration asks for c2 and c3 at
// every step).
template <std::size_t Lowest, tavik::Scalar T>
[[gnu::always_inline]] inline StumpffValues<T> stumpff_from(const T& psi) {
  static_assert(Lowest == 0 || Lowest == 2 || Lowest == 3);
  constexpr bool kAll = Lowest == 0;
  constexpr bool kC2 = Lowest <= 2;
  StumpffValues<T> c{};
  const double p = tavik::value_of(psi);
  if (std::fabs(p) < SHORT_SERIES_BELOW) {
    const T x = -psi;
    if constexpr (kAll) {
      c.c0 = stumpff_series(x, 0);
      c.c1 = stumpff_series(x, 1);
    }
    if constexpr (kC2) c.c2 = stumpff_series(x, 2);
    c.c3 = stumpff_series(x, 3);
    if constexpr (kAll) {
      c.c4 = stumpff_series(x, 4);
      c.c5 = stumpff_series(x, 5);
    }
    return c;
  }
  // NaN: the values at psi = 0.
  if (!(p > 0.0) && !(p < 0.0)) return {T(1.0), T(1.0), T(0.5), T(1.0 / 6.0), T(1.0 / 24.0), T(1.0 / 120.0)};
  const bool long_series = std::fabs(p) < LONG_SERIES_BELOW;
  // c0 and c1 in closed form, where they are returned or c2 and c3 come from them.
  if (kAll || !long_series) {
    const T s = p > 0.0 ? tavik::sqrt(psi) : tavik::sqrt(-psi);
    if (p > 0.0) {
      if constexpr (kC2) c.c0 = tavik::cos(s);
      c.c1 = tavik::sin(s) / s;
    } else {
      if constexpr (kC2) c.c0 = tavik::cosh(s);
      c.c1 = tavik::sinh(s) / s;
    }
  }
  if (long_series) {
    const T x = -psi;
    if constexpr (kC2) {
      const T c4 = stumpff_series(x, 4, LONG_SERIES_TERMS);
      c.c2 = 0.5 - psi * c4;
      if constexpr (kAll) c.c4 = c4;
    }
    const T c5 = stumpff_series(x, 5, LONG_SERIES_TERMS);
    c.c3 = 1.0 / 6.0 - psi * c5;
    if constexpr (kAll) c.c5 = c5;
    return c;
  }
  if constexpr (kC2) c.c2 = (1.0 - c.c0) / psi;
  c.c3 = (1.0 - c.c1) / psi;
  if constexpr (kAll) {
    c.c4 = (0.5 - c.c2) / psi;
    c.c5 = (1.0 / 6.0 - c.c3) / psi;
  }
  return c;
}

}  // namespace

namespace detail {

template <tavik::Scalar T>
StumpffPair<T> stumpff_c2_c3(const T& psi) {
  const StumpffValues<T> c = stumpff_from<2>(psi);
  return {c.c2, c.c3};
}

template <tavik::Scalar T>
T stumpff_c3(const T& psi) {
  return stumpff_from<3>(psi).c3;
}

template StumpffPair<double> stumpff_c2_c3<double>(const double&);
template StumpffPair<Jet1<6>> stumpff_c2_c3<Jet1<6>>(const Jet1<6>&);
template double stumpff_c3<double>(const double&);
template Jet1<6> stumpff_c3<Jet1<6>>(const Jet1<6>&);

}  // namespace detail

template <tavik::Scalar T>
StumpffValues<T> stumpff_functions(const T& psi) {
  return stumpff_from<0>(psi);
}

template <tavik::Scalar T>
UniversalConstants<T> universal_constants(const Vec3<T>& r0, const Vec3<T>& v0, double mu) {
  const T r = tavik::sqrt(dot3(r0, r0));
  const T s = tavik::sqrt(dot3(v0, v0));
  return {r, dot3(r0, v0) / std::sqrt(mu), 2.0 / r - s * s / mu};
}

template <tavik::Scalar T>
T universal_kepler_residual(const UniversalConstants<T>& k, const T& chi, const T& dt, double mu) {
  const T chi2 = chi * chi;
  const T chi3 = chi2 * chi;
  const detail::StumpffPair<T> c = detail::stumpff_c2_c3(T(k.alpha * chi2));
  return k.r0 * chi + k.sigma0 * chi2 * c.c2 + (1.0 - k.alpha * k.r0) * chi3 * c.c3 - std::sqrt(mu) * dt;
}

namespace {

// NOTE: sqrt(mu) alpha dt is the anomaly of a circle, and Newton starts well
// from it on every ellipse. On a hyperbola its magnitude grows as |alpha|^(3/2)
// times the hyperbolic one, so on a fast orbit it overshoots the root by
// orders of magnitude, and Newton walks back down about one unit of
// hyperbolic anomaly a step (the bisection below cuts that short, still some
// forty evaluations of F on the fast trial orbits of a range search, against
// four on an ellipse). Since d(chi)/dt = sqrt(mu) / r, the anomaly of the
// straight line through the start state (exact where the pull is weak beside
// the speed, and short of the root where the path bends towards the centre)
// starts Newton a few steps from it. A guess that is not a number or lies
// on the other side of zero from the root gives way to the circle's.
double first_anomaly(const UniversalConstants<double>& k, double dt, double mu, double sqrt_mu) {
  const double circle = sqrt_mu * std::fabs(k.alpha) * dt;
  if (!(k.alpha < 0.0)) return circle;
  // Along the straight line: |R0 + V0 t| with V0^2 = mu (2/r0 - alpha).
  const double v2 = mu * (2.0 / k.r0 - k.alpha);
  const double v = std::sqrt(v2);
  const double b = k.sigma0 * sqrt_mu;  // R0.V0
  const double r = std::sqrt(std::fmax(k.r0 * k.r0 + 2.0 * b * dt + v2 * dt * dt, 0.0));
  const double chi = dt > 0.0 ? sqrt_mu / v * std::log((v * r + v2 * dt + b) / (v * k.r0 + b))
                              : -sqrt_mu / v * std::log((v * r - v2 * dt - b) / (v * k.r0 - b));
  return std::isfinite(chi) && chi * dt > 0.0 ? chi : circle;
}

}  // namespace

UniversalAnomaly solve_universal_anomaly(const UniversalConstants<double>& k, double dt, double mu) {
  const double sqrt_mu = std::sqrt(mu);
  UniversalAnomaly out;
  out.chi = first_anomaly(k, dt, mu, sqrt_mu);
  // NOTE: F rises with chi (F' = r > 0) and F(0) = -sqrt(mu) dt, so the root
  // lies between 0 and +-infinity, and every evaluated F narrows that bracket.
  // Newton alone fails near e = 1: the guess above is then far below the root,
  // the step from there overshoots into many revolutions or into an
  // overflowing cosh, and the iterates cycle, walk or turn NaN. A step that
  // would leave the bracket, or that walks, bisects it instead. Where Newton
  // converges by itself (every ordinary ellipse) it does neither, and the
  // iterates stay Newton's own.
  double below = dt > 0.0 ? 0.0 : -std::numeric_limits<double>::infinity();
  double above = dt < 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
  double last_step = std::numeric_limits<double>::infinity();
  double step_before_last = last_step;
  for (std::uint32_t it = 0; it < KEPLER_MAX_ITERATIONS; ++it) {
    out.iterations = it + 1;
    const double chi = out.chi;
    const double chi2 = chi * chi;
    const double chi3 = chi2 * chi;
    const double psi = k.alpha * chi2;
    const detail::StumpffPair<double> c = detail::stumpff_c2_c3(psi);
    const double t0 = k.r0 * chi;
    const double t1 = k.sigma0 * chi2 * c.c2;
    const double t2 = (1.0 - k.alpha * k.r0) * chi3 * c.c3;
    const double t3 = sqrt_mu * dt;
    const double f = t0 + t1 + t2 - t3;
    const double slope = (1.0 - k.alpha * k.r0) * chi2 * c.c2 + k.sigma0 * chi * (1.0 - psi * c.c3) + k.r0;
    const double delta = f / slope;
    out.chi = chi - delta;
    out.slope = slope;
    // NOTE: besides the absolute step test, the iteration also stops once F is
    // at the rounding floor of its own terms. For a large anomaly (orbits of
    // tens of AU and beyond, or many revolutions) the steps there stall between
    // two neighbouring values above 1e-14 and no further step can improve chi;
    // the absolute test alone then reports a well-posed propagation as
    // non-converged. Where that floor lies below 1e-14 the absolute test
    // decides alone.
    // NOTE: a slope that overflowed (cosh far out on a hyperbola, where the
    // bisection below may probe) makes the step 0 whatever F is: that says
    // nothing of the root, and only the bracket narrows there.
    const double scale = std::fabs(t0) + std::fabs(t1) + std::fabs(t2) + std::fabs(t3);
    if ((std::fabs(delta) < KEPLER_STEP_TOLERANCE && std::isfinite(slope)) ||
        (std::fabs(f) <= ROUNDING_FLOOR * scale && std::isfinite(scale))) {
      out.converged = true;
      break;
    }
    // A NaN F at a finite chi is cosh overflowing far out on a hyperbola:
    // beyond the root, on chi's side of it.
    if (f < 0.0 || (std::isnan(f) && chi < 0.0)) {
      below = std::fmax(below, chi);
    } else if (f > 0.0 || (std::isnan(f) && chi > 0.0)) {
      above = std::fmin(above, chi);
    }
    // F's own rounding (cosh and sinh far out on a hyperbola) can keep it
    // above the floor on both neighbours of the root: the bracket then closes
    // on them, and chi is as good as the double makes it.
    const bool finite_bracket = std::isfinite(below) && std::isfinite(above);
    if (finite_bracket && above - below <= ROUNDING_FLOOR * std::fmax(std::fabs(below), std::fabs(above))) {
      out.chi = chi;
      out.converged = true;
      break;
    }
    // Bisect where Newton leaves the bracket, or where it walks instead of
    // converging: on a hyperbola far from the root F grows like e^chi and each
    // step gains one unit of hyperbolic anomaly, so a step not below half the
    // one before the last means Newton is not yet in its own range.
    if (!(out.chi > below && out.chi < above) ||
        (finite_bracket && std::fabs(delta) > 0.5 * std::fabs(step_before_last))) {
      if (finite_bracket) {
        out.chi = below + 0.5 * (above - below);
      } else if (std::isinf(above)) {
        out.chi = below + std::fmax(1.0, std::fabs(below));
      } else {
        out.chi = above - std::fmax(1.0, std::fabs(above));
      }
    }
    step_before_last = last_step;
    last_step = out.chi - chi;
  }
  return out;
}

template <tavik::Scalar T>
PositionVelocity<T> two_body_final_step(const Vec3<T>& r0, const Vec3<T>& v0, const UniversalConstants<T>& k,
                                        const T& chi, const T& dt, double mu) {
  const double sqrt_mu = std::sqrt(mu);
  const T chi2 = chi * chi;
  const T chi3 = chi2 * chi;
  const detail::StumpffPair<T> c = detail::stumpff_c2_c3(T(k.alpha * chi2));
  const T f = 1.0 - chi2 * c.c2 / k.r0;
  const T g = dt - chi3 * c.c3 / sqrt_mu;
  PositionVelocity<T> out;
  out.position = combine(f, r0, g, v0);
  const T r = tavik::sqrt(dot3(out.position, out.position));
  const T fdot = sqrt_mu / (k.r0 * r) * (k.alpha * chi3 * c.c3 - chi);
  const T gdot = 1.0 - chi2 * c.c2 / r;
  out.velocity = combine(fdot, r0, gdot, v0);
  return out;
}

template <tavik::Scalar T>
std::expected<PositionVelocity<T>, KeplerError> propagate_two_body_vectors(const Vec3<T>& r0, const Vec3<T>& v0,
                                                                           const T& dt, double mu) {
  const UniversalConstants<T> k = universal_constants(r0, v0, mu);
  UniversalAnomaly solved;
  if constexpr (tavik::is_jet_v<T>) {
    const UniversalConstants<double> kv{k.r0.value(), k.sigma0.value(), k.alpha.value()};
    solved = solve_universal_anomaly(kv, dt.value(), mu);
  } else {
    solved = solve_universal_anomaly(k, dt, mu);
  }
  if (!solved.converged)
    return std::unexpected(KeplerError{KeplerError::NonConvergence{KEPLER_MAX_ITERATIONS, solved.chi}});
  // The one correction after convergence; on jets it is the step that gives chi
  // its derivatives, -(dF/dp) / F'.
  const T chi = T(solved.chi) - universal_kepler_residual(k, T(solved.chi), dt, mu) / solved.slope;
  return two_body_final_step(r0, v0, k, chi, dt, mu);
}

namespace {

template <class T>
std::expected<CartesianState<T>, KeplerError> propagate_state(const CartesianState<T>& state, const T& dt,
                                                              double mu) {
  const auto moved = propagate_two_body_vectors(state.position, state.velocity, dt, mu);
  if (!moved) return std::unexpected(moved.error());
  CartesianState<T> out;
  out.epoch = Epoch{mjd_tdb(state.epoch) + tavik::value_of(dt), TimeScale::TDB};
  out.origin = state.origin;
  out.position = moved->position;
  out.velocity = moved->velocity;
  out.frame = state.frame;
  return out;
}

}  // namespace

std::expected<CartesianState<double>, KeplerError> propagate_two_body(const CartesianState<double>& state, double dt,
                                                                      double mu) {
  return propagate_state(state, dt, mu);
}

std::expected<CartesianState<Jet1<6>>, KeplerError> propagate_two_body_jet1(const CartesianState<Jet1<6>>& state,
                                                                            const Jet1<6>& dt, double mu) {
  return propagate_state(state, dt, mu);
}

template StumpffValues<double> stumpff_functions<double>(const double&);
template StumpffValues<Jet1<6>> stumpff_functions<Jet1<6>>(const Jet1<6>&);
template UniversalConstants<double> universal_constants<double>(const Vec3<double>&, const Vec3<double>&, double);
template UniversalConstants<Jet1<6>> universal_constants<Jet1<6>>(const Vec3<Jet1<6>>&, const Vec3<Jet1<6>>&,
                                                                  double);
template double universal_kepler_residual<double>(const UniversalConstants<double>&, const double&, const double&,
                                                  double);
template Jet1<6> universal_kepler_residual<Jet1<6>>(const UniversalConstants<Jet1<6>>&, const Jet1<6>&,
                                                    const Jet1<6>&, double);
template PositionVelocity<double> two_body_final_step<double>(const Vec3<double>&, const Vec3<double>&,
                                                              const UniversalConstants<double>&, const double&,
                                                              const double&, double);
template PositionVelocity<Jet1<6>> two_body_final_step<Jet1<6>>(const Vec3<Jet1<6>>&, const Vec3<Jet1<6>>&,
                                                                const UniversalConstants<Jet1<6>>&,
                                                                const Jet1<6>&, const Jet1<6>&, double);
template std::expected<PositionVelocity<double>, KeplerError> propagate_two_body_vectors<double>(
    const Vec3<double>&, const Vec3<double>&, const double&, double);
template std::expected<PositionVelocity<Jet1<6>>, KeplerError> propagate_two_body_vectors<Jet1<6>>(
    const Vec3<Jet1<6>>&, const Vec3<Jet1<6>>&, const Jet1<6>&, double);

#define VORNALIS_TWO_BODY_STEP_INSTANTIATE(T)                                                                  \
  template StumpffValues<T> stumpff_functions<T>(const T&);                                                   \
  template UniversalConstants<T> universal_constants<T>(const Vec3<T>&, const Vec3<T>&, double);              \
  template T universal_kepler_residual<T>(const UniversalConstants<T>&, const T&, const T&, double);           \
  template PositionVelocity<T> two_body_final_step<T>(const Vec3<T>&, const Vec3<T>&, const UniversalConstants<T>&, \
                                                      const T&, const T&, double);
VORNALIS_TWO_BODY_STEP_INSTANTIATE(tavik::Jet1<2>)
VORNALIS_TWO_BODY_STEP_INSTANTIATE(tavik::Jet1<4>)
VORNALIS_TWO_BODY_STEP_INSTANTIATE(tavik::Jet1<9>)
VORNALIS_TWO_BODY_STEP_INSTANTIATE(tavik::Jet1<12>)
VORNALIS_TWO_BODY_STEP_INSTANTIATE(tavik::Jet1<15>)
VORNALIS_TWO_BODY_STEP_INSTANTIATE(tavik::Jet2<6>)
VORNALIS_TWO_BODY_STEP_INSTANTIATE(tavik::Jet2<9>)
VORNALIS_TWO_BODY_STEP_INSTANTIATE(tavik::Jet3<6>)
VORNALIS_TWO_BODY_STEP_INSTANTIATE(tavik::Jet3<9>)
#undef VORNALIS_TWO_BODY_STEP_INSTANTIATE

}  // namespace vornalis
