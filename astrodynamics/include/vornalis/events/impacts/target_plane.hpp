// The Gaussian impact probability of an encounter: its target-plane point
// (typed_events::TargetPlanePoint), mapped to first or second order from the
// Gaussian initial state, integrated over the target disc.
//
// NOTE: the variable is the 2-D point, not the scalar miss distance. A
// distance (the closest approach, the conic's periapsis q or |B|) is not
// Gaussian once the spread reaches across the body or the centre of the
// plane: q is quadratic in the offset near the centre line and |B| folds
// there, so a strip |d| < R would read every central pass as certain whatever
// the spread and take a spread across the limb for one along it. B itself is a
// smooth function of the state, linear over the spreads where the map is.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

#include "tavik/jets.hpp"
#include "vornalis/coordinates/frame.hpp"
#include "vornalis/events/typed_event.hpp"

namespace vornalis {

// The standard normal distribution function, erfc(-z / sqrt(2)) / 2: within a
// few rounding errors of the value, relative, in either tail; NaN gives NaN.
double normal_cdf(double z) noexcept;

// The probability that a Gaussian point of mean m and covariance
// (c_tt, c_tr, c_rr) lies within the disc of radius `radius` about the
// origin; a covariance with a zero axis is the limit of a thin one. An
// adaptive Gauss-Kronrod rule across the minor axis of the ellipse, the
// normal distribution function along the major one; no allocation.
double disc_probability(const std::array<double, 2>& mean, const std::array<double, 3>& covariance,
                        double radius) noexcept;

// The disc probability as the second-order probability takes it at each node
// of its quadrature (the point given t), to within 1e-7 of the value: sure or
// nothing where the disc's edge lies far from the spread, otherwise by the
// cheapest of a few rules that holds there (Gauss-Hermite across an axis, the
// trapezoid rule in the disc's angle, the adaptive rule); no allocation.
double conditional_disc_probability(const std::array<double, 2>& mean, const std::array<double, 3>& covariance,
                                    double radius) noexcept;

// The centroid of the edge of the disc of radius `radius` about the origin
// under the density of a Gaussian point N(b, covariance): -radius grad_b P /
// (dP/dradius), P the disc probability, whose derivatives are the integrals
// along the edge of the density times the outward normal (negated) and of the
// density; so it is the mean of the edge's points weighted by the density
// along the circle, R (cos, sin) averaged over the angle under exp(-q / 2),
// q the squared Mahalanobis distance of the edge point from b. A thin line
// that crosses the disc has it near the middle of its chord; a spread wider
// than the disc about its centre, near the centre. The trapezoid rule in the
// angle, over the whole turn or over a window about each peak of the density
// (a line a millionth of the disc thin peaks over a millionth of the turn),
// to 1e-10 of the edge's weight. None where no density reaches the edge in
// doubles (the disc's probability 0 or 1 whatever its radius) or for a NaN;
// no allocation.
std::optional<std::array<double, 2>> disc_edge_centroid(const std::array<double, 2>& b,
                                                        const std::array<double, 3>& covariance,
                                                        double radius) noexcept;

// The means of cos(m theta) and sin(m theta), m = 1 .. `harmonics` (at most
// typed_events::kLimbHarmonics; the rest zeros), over the edge of the disc
// under the same density as disc_edge_centroid's, theta the edge point's
// angle from the first axis towards the second: the density-weighted mean of
// a trigonometric series along the edge, to first order the uniform change of
// the radius that moves the disc's probability as the series' change of its
// edge does. None where disc_edge_centroid has none.
struct DiscEdgeMeans {
  std::array<double, typed_events::kLimbHarmonics> cos{};
  std::array<double, typed_events::kLimbHarmonics> sin{};
};
std::optional<DiscEdgeMeans> disc_edge_means(const std::array<double, 2>& b, const std::array<double, 3>& covariance,
                                             double radius, std::size_t harmonics) noexcept;

// The inverse of a plane covariance (c_tt, c_tr, c_rr) on its axes, row-major
// 2 x 2: an axis whose variance is below 1e-20 of the major one's (or a
// covariance without a positive axis) is left out.
std::array<double, 4> plane_precision(const std::array<double, 3>& covariance) noexcept;

// A scalar of the state to second order in the run's N variables (its
// second partials in the six state variables; zeros for first-order jets).
template <int N>
struct QuadraticScalar {
  double value = 0.0;
  std::array<double, N> gradient{};
  std::array<double, 36> hessian{};

  template <int Order>
  static QuadraticScalar of(const tavik::Jet<Order, N>& x) {
    QuadraticScalar out;
    out.value = x.value();
    const auto g = x.gradient();
    std::copy(g.begin(), g.end(), out.gradient.begin());
    if constexpr (Order >= 2)
      for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j) out.hessian[i * 6 + j] = x.hessian(i, j);
    return out;
  }

  // |x|^2 of a vector x linear in the run's variables (a state at the run's
  // start): exact from x's first partials, whatever the jets' order.
  template <int Order>
  static QuadraticScalar squared_norm(const std::array<tavik::Jet<Order, N>, 3>& x) {
    QuadraticScalar out;
    for (const auto& xk : x) {
      const double value = xk.value();
      const auto g = xk.gradient();
      out.value += value * value;
      for (std::size_t i = 0; i < std::size_t(N); ++i) out.gradient[i] += 2.0 * value * g[i];
      for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j) out.hessian[i * 6 + j] += 2.0 * g[i] * g[j];
    }
    return out;
  }

  // At the offset delta of the run's variables.
  double at(const std::array<double, N>& delta) const noexcept {
    double sum = value;
    for (std::size_t i = 0; i < std::size_t(N); ++i) sum += gradient[i] * delta[i];
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) sum += 0.5 * delta[i] * hessian[i * 6 + j] * delta[j];
    return sum;
  }
};

// The first-order picture of a close approach's point in the run's N
// variables: the point, its Jacobian and the radius of the disc it meets;
// for a focused disc what its radius follows across the spread.
template <int N>
struct TargetPlaneLinear {
  std::array<double, 2> b{};
  std::array<std::array<double, N>, 2> jacobian{};
  double radius = 0.0;       // AU: the focused radius at the nominal's v_inf for an asymptote, else the body's
  double body_radius = 0.0;  // AU
  double gm = 0.0;           // AU^3/day^2, the body's
  // The second partials of the point's coordinates in the six state
  // variables (zeros for first-order jets).
  std::array<std::array<double, 36>, 2> hessians{};
  // A focused disc's: v_inf (value 0 without focusing). For the first pass
  // of a run that starts in the body's zone, the start's squared distance
  // and speed relative to the body (polynomials of the start: the two-body
  // energy of each state at its own start is start_speed2 - 2 mu /
  // sqrt(start_distance2)), and the run's work on that energy up to the
  // conic, v_inf^2 less the start's (zero where the conic is the start's).
  QuadraticScalar<N> v_inf{};
  bool from_start = false;
  QuadraticScalar<N> start_distance2{};
  QuadraticScalar<N> start_speed2{};
  QuadraticScalar<N> energy_change{};
  // The start relative to the body (position AU, velocity AU/day) and its
  // partials in the six state variables, [component][variable]: linear in
  // them, so that each state's own two-body conic at its start is drawn
  // exactly from these.
  std::array<double, 6> start{};
  std::array<std::array<double, 6>, 6> start_partials{};
  // For a body whose field the force model sums: how the field and the
  // tides move the disc's edge within the pass (at the nominal's v_inf);
  // for the first pass of a run from within the zone, the field itself.
  std::optional<typed_events::LimbShift> limb_shift{};
  std::optional<typed_events::PassField> field{};
};

// The point of a close approach with radius R (AU): the detector's, or for an
// event made without one (d, 0), d the distance with its gradient along r / d
// from the nearer step boundary's position jets.
template <int Order, int N>
TargetPlaneLinear<N> target_plane_linear(const typed_events::CloseApproach<tavik::Jet<Order, N>>& ca, double radius) {
  TargetPlaneLinear<N> out;
  out.radius = radius;
  out.body_radius = radius;
  out.gm = ca.gm;
  if (ca.target_plane) {
    const auto& p = *ca.target_plane;
    for (std::size_t k = 0; k < 2; ++k) {
      out.b[k] = p.b[k].value();
      const auto g = p.b[k].gradient();
      std::copy(g.begin(), g.end(), out.jacobian[k].begin());
      if constexpr (Order >= 2)
        for (std::size_t i = 0; i < 6; ++i)
          for (std::size_t j = 0; j < 6; ++j) out.hessians[k][i * 6 + j] = p.b[k].hessian(i, j);
    }
    if (p.focused && radius > 0.0 && p.v_inf > 0.0) {
      out.radius = radius * std::sqrt(1.0 + 2.0 * ca.gm / (radius * p.v_inf * p.v_inf));
      out.limb_shift = p.limb_shift;
      using tavik::sqrt;
      const auto v_inf2 = p.speed2 - 2.0 * ca.gm / sqrt(p.distance2);
      out.v_inf = QuadraticScalar<N>::of(sqrt(v_inf2));
      if (p.start) {
        const auto& [rho, v] = *p.start;
        out.from_start = true;
        out.field = p.field;
        out.start_distance2 = QuadraticScalar<N>::squared_norm(rho);
        out.start_speed2 = QuadraticScalar<N>::squared_norm(v);
        const auto distance2 = rho[0] * rho[0] + rho[1] * rho[1] + rho[2] * rho[2];
        const auto speed2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        out.energy_change = QuadraticScalar<N>::of(v_inf2 - (speed2 - 2.0 * ca.gm / sqrt(distance2)));
        for (std::size_t k = 0; k < 3; ++k) {
          out.start[k] = rho[k].value();
          out.start[k + 3] = v[k].value();
          for (std::size_t j = 0; j < 6; ++j) {
            out.start_partials[k][j] = rho[k].gradient(j);
            out.start_partials[k + 3][j] = v[k].gradient(j);
          }
        }
      }
    }
    return out;
  }
  out.b[0] = ca.distance;
  if (!(ca.distance >= 1e-30)) return out;
  for (std::size_t k = 0; k < 3; ++k) {
    const double r_hat = ca.relative_position[k] / ca.distance;
    const auto partials = ca.nearer_state.position[k].gradient();
    for (std::size_t j = 0; j < std::size_t(N); ++j) out.jacobian[0][j] += r_hat * partials[j];
  }
  return out;
}

// The picture to first order alone: the point, v_inf and the run's work on
// the energy linear in the run's variables, the start's energy polynomials
// exact (they are, from first partials). The linear probability and the
// record's disc are read from it, so that they are the input's whatever the
// order of the jets that carried it.
template <int N>
TargetPlaneLinear<N> first_order_picture(TargetPlaneLinear<N> lin) {
  lin.hessians = {};
  lin.v_inf.hessian = {};
  lin.energy_change.hessian = {};
  return lin;
}

// J C J^T (c_tt, c_tr, c_rr) for the N x N covariance C.
template <int N>
std::array<double, 3> target_plane_covariance(const TargetPlaneLinear<N>& lin,
                                              std::span<const double, std::size_t(N) * N> c) {
  std::array<std::array<double, N>, 2> cj{};
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t i = 0; i < std::size_t(N); ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < std::size_t(N); ++j) s += c[i * N + j] * lin.jacobian[k][j];
      cj[k][i] = s;
    }
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < std::size_t(N); ++i) {
    out[0] += lin.jacobian[0][i] * cj[0][i];
    out[1] += lin.jacobian[0][i] * cj[1][i];
    out[2] += lin.jacobian[1][i] * cj[1][i];
  }
  return out;
}

namespace detail {

// A QuadraticScalar<N> and a TargetPlaneLinear<N> seen over spans, for the
// work that does not depend on N.
struct QuadraticScalarSpans {
  double value = 0.0;
  std::span<const double> gradient;
  std::span<const double, 36> hessian;
};

struct TargetPlaneSpans {
  std::array<double, 2> b{};
  std::array<std::span<const double>, 2> jacobian;
  std::array<std::span<const double, 36>, 2> hessians;
  double radius = 0.0;
  double body_radius = 0.0;
  double gm = 0.0;
  QuadraticScalarSpans v_inf;
  bool from_start = false;
  QuadraticScalarSpans start_distance2, start_speed2, energy_change;
  std::optional<typed_events::LimbShift> limb_shift;
};

// The solve of target_plane_disc_radius for n = jacobian[k].size() variables
// (6 or 9), c the n x n covariance, row-major.
double target_plane_disc_radius(const TargetPlaneSpans& lin, std::span<const double> c,
                                const std::array<double, 3>& covariance) noexcept;

}  // namespace detail

// The radius of the disc the point meets under the N x N covariance C, whose
// J C J^T is `covariance`. For a focused disc, R sqrt(1 + 2 mu / (R v^2)) at
// the excess speed v of the states on its edge rather than the nominal's.
// v is read at the state whose point lies at the edge's centroid
// (disc_edge_centroid), found by Gauss-Newton steps in the point's
// second-order model (see detail::target_plane_disc_radius in
// disc_edge.cpp); the nominal radius where the radius cannot move by 1e-9
// of itself over the region the hits can come from or where no density
// reaches the edge. For a body whose field the force model sums, plus the
// shift of the edge within the pass by the field and the tides
// (typed_events::LimbShift),
// averaged along the edge under the same density: to first order in the
// shift, the uniform change of the radius that moves the disc's probability
// as the shifted edge does.
template <int N>
double target_plane_disc_radius(const TargetPlaneLinear<N>& lin, std::span<const double, std::size_t(N) * N> c,
                                const std::array<double, 3>& covariance) {
  const auto spans = [](const QuadraticScalar<N>& s) {
    return detail::QuadraticScalarSpans{s.value, s.gradient, s.hessian};
  };
  return detail::target_plane_disc_radius(
      detail::TargetPlaneSpans{lin.b, {lin.jacobian[0], lin.jacobian[1]}, {lin.hessians[0], lin.hessians[1]}, lin.radius,
                               lin.body_radius, lin.gm, spans(lin.v_inf), lin.from_start, spans(lin.start_distance2),
                               spans(lin.start_speed2), spans(lin.energy_change), lin.limb_shift},
      c, covariance);
}

// The target-plane point to second order in the six state variables:
// b(delta) = b0 + J delta + (delta^T H_k delta / 2)_k (H_k row-major).
struct QuadraticPoint {
  std::array<double, 2> b0{};
  std::array<std::array<double, 6>, 2> jacobian{};
  std::array<std::array<double, 36>, 2> hessians{};
};

// The probability that the quadratic point with delta ~ N(0, P) (6 x 6,
// row-major), plus an independent Gaussian point of covariance `extra` (the
// linear part of any further variables), lies within the disc of radius
// `radius`. The point is conditioned on one scalar t = w^T delta / sigma_w,
// the direction that leaves the least curvature in the rest (the linear major
// axis or the dominant direction of `split_form` P; see
// target_plane_second_order): given t the point is Gaussian in the rest to
// second order (its linear part, exact, and the moments of the quadratic term
// left in it), which the disc integral takes; t is integrated by adaptive
// Gauss-Kronrod, its panels extended by nested 31- and 63-point rules before
// they are halved, over the spans of [-10, 10] from which the point's mean
// comes near the disc. Exact for a map that bends along t alone (H = 0 included),
// in the tails too; no allocation. `left`, when given, receives what the
// conditioning leaves.
struct ConditioningLeft {
  // The root mean square of the quadratic term left in the rest (the part
  // that enters by its moments) in linear standard deviations: the
  // nonlinearity index of what conditioning on t leaves. 0 for a map that
  // bends along t alone.
  double residual = 0.0;
  // The state's regression on t, s = P w / sigma_w as taken (zeros where
  // nothing was conditioned on): the rest's covariance is P - s s^T.
  std::array<double, 6> direction{};
};
double quadratic_disc_probability(const QuadraticPoint& point, const std::array<double, 36>& p,
                                  const std::array<double, 3>& extra, const std::array<double, 36>& split_form,
                                  double radius, ConditioningLeft* left = nullptr) noexcept;

// Each state's own two-body conic at the run's start, for the first pass of a
// run that starts near the body and keeps its two-body energy to the record's
// conic: the start relative to the body at the Gaussian's mean and its
// partials in the six state variables (the start is linear in them), the
// axes (T, R) of the record's plane, and what the run adds to the start's
// conic up to the record's, to first order at the mean (the point, in those
// axes, and v_inf^2; zero where the record's conic is the start's own).
struct StartConic {
  std::array<double, 6> start{};  // AU, AU/day
  std::array<std::array<double, 6>, 6> partials{};  // [component][state variable]
  double gm = 0.0;                // AU^3/day^2
  double body_radius = 0.0;       // AU
  std::array<std::array<double, 3>, 2> axes{};
  std::array<double, 2> b_change{};
  std::array<std::array<double, 6>, 2> b_change_gradient{};
  double energy_change = 0.0;
  std::array<double, 6> energy_change_gradient{};
  std::optional<typed_events::LimbShift> limb_shift{};
  // The body's field over the pass, where the force model sums it: a bound
  // state meets the body where the field's change of its periapsis over its
  // way in brings that below the surface (bound_periapsis).
  std::optional<typed_events::PassField> field{};
};

// The periapsis distance (AU) a state relative to the body (position AU,
// velocity AU/day) whose two-body conic is bound reaches, its conic's
// periapsis q moved by what the conic's field does to it over the way to
// the next periapsis, to first order in the field: the integral of the rate
// of the osculating q along the conic (that of the grazing passes'
// typed_events::LimbShift). The conic's q where the field could not bring
// it to the surface (its change over the way in is at most a bound of the
// field's J_n that holds from where these runs start), and without a field.
double bound_periapsis(const StartConic& conic, const std::array<double, 3>& rho, const std::array<double, 3>& velocity,
                       double periapsis) noexcept;

// The probability that a state of N(start, P) (plus an independent Gaussian
// point of covariance `extra` in the plane) meets the body, with the point of
// each state drawn exactly through its own conic: conditioned on t as
// quadratic_disc_probability conditions (the direction chosen on `point`, the
// quadratic picture at the mean), each node of the quadrature over t takes
// the conic of the state s t, its point, its own focused disc (and the
// field's shift of the edge where the point meets it), and the point's
// linear spread over the rest of the Gaussian there (with the rest's bend
// from `point`'s Hessians by its moments). A bound conic's state meets the
// body where its periapsis, moved by the field over its way there
// (bound_periapsis), lies below the body's radius. No allocation.
double start_conic_disc_probability(const StartConic& conic, const QuadraticPoint& point,
                                    const std::array<double, 36>& p, const std::array<double, 3>& extra,
                                    const std::array<double, 36>& split_form, ConditioningLeft* left = nullptr) noexcept;

// Where N(start, P) meets the body through each state's own conic: the
// deviation from the mean along the conditioning direction of
// start_conic_disc_probability at the crossing of the disc's edge nearest
// the centroid of the probability it integrates over t, on the outer side
// (a state that grazes the body). None where no state of the Gaussian
// reaches the disc or there is no spread to condition on. No allocation.
std::optional<std::array<double, 6>> start_conic_hits(const StartConic& conic, const QuadraticPoint& point,
                                                      const std::array<double, 36>& p,
                                                      const std::array<double, 3>& extra,
                                                      const std::array<double, 36>& split_form) noexcept;

// The share of n draws of N(start, P) (with the extra point's Gaussian in
// the plane) that meet the body through their own conics at the start, the
// hit test start_conic_disc_probability integrates: a Monte Carlo of the
// record's own map, with its standard error and the number of draws that
// hit. With a deviation `about` (in the range of P) the draws come from
// N(start + about, P), each weighted by the ratio of the two densities, so
// that a share far out in a tail is drawn where it lies: about the most
// likely state that hits (start_conic_nearest_hit), a tail of 1e-7 on a
// slow pass has thousands of hits in 50,000 draws and a standard error of
// 4 %, where the plain draws have none. The standard error is
// that of the weighted mean, and at least what one hit at the weight of the
// draw at `about` would carry (sqrt(1 / n) / n without a shift). The draws
// come from a fixed seed (kConicDrawSeed, or `seed` for draws to be joined
// to those), so the answer is reproducible. P, `about` and the conic are
// given in `axes` (those the run integrates in); the deviates are coloured
// in ICRF axes whatever they are, so that one orbit draws the same states
// in either frame. No allocation.
struct HitFraction {
  double p = 0.0;
  double standard_error = 0.0;
  std::uint64_t n = 0;
  std::uint64_t hits = 0;
};
inline constexpr std::uint64_t kConicDrawSeed = 0x5eed0c0a1c5ULL;
HitFraction start_conic_hit_fraction(const StartConic& conic, const std::array<double, 36>& p, Frame axes,
                                     const std::array<double, 3>& extra, std::uint64_t n,
                                     const std::array<double, 6>& about = {},
                                     std::uint64_t seed = kConicDrawSeed) noexcept;

// The most likely deviation of N(0, P) that meets the body through its own
// conic at the start (the extra point at its mean), looked for in the plane
// of the two deviations `first` and `second` (whitened; along `first` alone
// where they are parallel): on rays every degree, each marched out to
// the nearest hit found so far, that crossing refined by halving. Zero where
// the mean itself meets the body; none where no state within
// kNearestHitReach sigmas of the plane does. P and the deviations are given
// in `axes`, whitened in ICRF axes as the draws are. No allocation.
inline constexpr double kNearestHitReach = 8.0;
std::optional<std::array<double, 6>> start_conic_nearest_hit(const StartConic& conic, const std::array<double, 36>& p,
                                                            Frame axes, const std::array<double, 6>& first,
                                                            const std::array<double, 6>& second) noexcept;

// The unit direction of the record's miss distance in the plane: along the
// point, or for a point at the centre along the major axis of `covariance`.
std::array<double, 2> miss_direction(const std::array<double, 2>& b, const std::array<double, 3>& covariance) noexcept;

}  // namespace vornalis
