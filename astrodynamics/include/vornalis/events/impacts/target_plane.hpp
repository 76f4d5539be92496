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
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

#include "tavik/jets.hpp"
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
      using tavik::sqrt;
      const auto v_inf2 = p.speed2 - 2.0 * ca.gm / sqrt(p.distance2);
      out.v_inf = QuadraticScalar<N>::of(sqrt(v_inf2));
      if (p.start) {
        const auto& [distance2, speed2] = *p.start;
        out.from_start = true;
        out.start_distance2 = QuadraticScalar<N>::of(distance2);
        out.start_speed2 = QuadraticScalar<N>::of(speed2);
        out.energy_change = QuadraticScalar<N>::of(v_inf2 - (speed2 - 2.0 * ca.gm / sqrt(distance2)));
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

// The radius of the disc the point meets under the N x N covariance C, whose
// J C J^T is `covariance`. For a focused disc, R sqrt(1 + 2 mu / (R v^2)) at
// the excess speed v of the states on its edge rather than the nominal's.
//
// NOTE: the focused radius is the hit test of each state at its own v, and v
// moves with the state. Read at the nominal's v, the disc is that of states
// that do not reach it wherever the hits lie far from the mean, or the
// spread spans the potential of a start inside the body's well (a start 10
// Earth radii across from one 8.2 radii out has v_inf 11 % higher and a disc
// 9 % smaller). So v is read at the state whose point lies at the edge's
// centroid e (disc_edge_centroid): the most likely deviation delta with
// b(delta) = e in the point's second-order model, by Gauss-Newton steps
// delta = C J'^T (J' C J'^T)^-1 (e - b(delta) + J' delta), J' the point's
// Jacobian at delta, from the linear regression C J^T S^-1 (e - b), which
// is the answer for first-order jets (a bent point that does not pass
// through e: the state whose point comes nearest it). Where the map bends,
// the linear regression reads the state far past the hits. v is that
// state's: for the first pass of a run that starts in the body's zone and
// keeps its two-body energy to the conic (the run's work on it below 1e-3 of
// v^2 over the region), from the state's own energy at its start,
// start_speed2 - 2 mu / sqrt(start_distance2) (polynomials of the start,
// exact, whereas v itself runs through a minimum where the spread passes the
// body nearest: its Taylor series from a mean 10 Earth radii off misses the
// hits' v by 0.4 km/s), plus that work's series; elsewhere v's own series;
// plus tr(H P') / 2 for the states given the point, H v's second partials
// and P' the state's covariance given the point. B scaled by the ratio of the radii would take
// the same test as a map, but its linear part adds |B| times the focusing's
// gradient, which far from the disc is no picture of the hits. The nominal
// radius where the radius cannot move by 1e-9 of itself over the region the
// hits can come from (within |b| + r of the point, to second order: a bound
// that costs no disc integral) or where no density reaches the edge.
template <int N>
double target_plane_disc_radius(const TargetPlaneLinear<N>& lin, std::span<const double, std::size_t(N) * N> c,
                                const std::array<double, 3>& covariance) {
  const double v0 = lin.v_inf.value;
  if (!(v0 > 0.0)) return lin.radius;
  const double r0 = lin.radius;
  constexpr std::size_t n = std::size_t(N);
  using Rows = std::array<std::array<double, N>, 2>;
  // C J^T and the columns of the regression C J^T S^-1, for a Jacobian j.
  const auto regression = [&c](const Rows& j, Rows& cj, Rows& g) -> bool {
    cj = {};
    for (std::size_t k = 0; k < 2; ++k)
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t l = 0; l < n; ++l) cj[k][i] += c[i * n + l] * j[k][l];
    std::array<double, 3> s{};
    for (std::size_t i = 0; i < n; ++i) {
      s[0] += j[0][i] * cj[0][i];
      s[1] += j[0][i] * cj[1][i];
      s[2] += j[1][i] * cj[1][i];
    }
    const std::array<double, 4> w = plane_precision(s);
    for (std::size_t k = 0; k < 2; ++k)
      for (std::size_t i = 0; i < n; ++i) g[k][i] = cj[0][i] * w[k] + cj[1][i] * w[2 + k];
    return w[0] + w[3] > 0.0;
  };
  const auto form = [](const std::array<double, 36>& h, const auto& x, const auto& y) {
    double sum = 0.0;
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) sum += x[i] * h[i * 6 + j] * y[j];
    return sum;
  };
  Rows cj{}, g{};
  if (!regression(lin.jacobian, cj, g)) return r0;
  // A scalar's change over offsets x of the point with |x| <= |b| + r, to
  // second order in the regression (|k| |x| + |Q| |x|^2 / 2), and the mean of
  // its second-order term given the point.
  const double reach = std::hypot(lin.b[0], lin.b[1]) + r0;
  const auto trace_of = [&c](const std::array<double, 36>& h) {  // tr(H P)
    double sum = 0.0;
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) sum += h[i * 6 + j] * c[j * n + i];
    return sum;
  };
  const auto change = [&](const QuadraticScalar<N>& f) {
    std::array<double, 2> k{};
    std::array<double, 4> q{};
    for (std::size_t l = 0; l < 2; ++l) {
      for (std::size_t i = 0; i < n; ++i) k[l] += f.gradient[i] * g[l][i];
      for (std::size_t m = 0; m < 2; ++m) q[l * 2 + m] = form(f.hessian, g[l], g[m]);
    }
    const double given = trace_of(f.hessian) - form(f.hessian, g[0], cj[0]) - form(f.hessian, g[1], cj[1]);
    return std::hypot(k[0], k[1]) * reach +
           0.5 * std::hypot(std::hypot(q[0], q[1]), std::hypot(q[2], q[3])) * reach * reach + 0.5 * std::fabs(given);
  };
  // |dr/dv| = 2 mu R / (r v^3)
  const double slope = 2.0 * lin.gm * lin.body_radius / (r0 * v0 * v0 * v0);
  if (!(slope * change(lin.v_inf) > 1e-9 * r0)) return r0;
  // The start's energy stands for the conic's where the run's work on it,
  // over the same region, is below 1e-3 of v^2: even a series of that work
  // wrong by all of it would move the radius by 5e-4 of itself at most.
  const bool energy_kept =
      lin.from_start && std::fabs(lin.energy_change.value) + change(lin.energy_change) <= 1e-3 * v0 * v0;
  const std::optional<std::array<double, 2>> e = disc_edge_centroid(lin.b, covariance, r0);
  if (!e) return r0;
  std::array<double, N> delta{};
  for (std::size_t i = 0; i < n; ++i) delta[i] = g[0][i] * ((*e)[0] - lin.b[0]) + g[1][i] * ((*e)[1] - lin.b[1]);
  // Gauss-Newton towards b(delta) = e in the second-order model, each step
  // halved towards the last while it does not bring the point nearer e: where
  // the bent point does not pass through e, the state whose point comes
  // nearest it.
  const auto jacobian_at = [&lin](const std::array<double, N>& d) {
    Rows j = lin.jacobian;
    for (std::size_t m = 0; m < 2; ++m)
      for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t l = 0; l < 6; ++l) j[m][i] += lin.hessians[m][i * 6 + l] * d[l];
    return j;
  };
  const auto miss = [&](const std::array<double, N>& d, std::array<double, 2>& y) {  // y = e - b(d)
    for (std::size_t m = 0; m < 2; ++m) {
      y[m] = (*e)[m] - lin.b[m] - 0.5 * form(lin.hessians[m], d, d);
      for (std::size_t i = 0; i < n; ++i) y[m] -= lin.jacobian[m][i] * d[i];
    }
    return y[0] * y[0] + y[1] * y[1];
  };
  std::array<double, 2> y{};
  double left = miss(delta, y);
  for (int step = 0; step < 16 && left > 1e-12 * r0 * r0; ++step) {
    const Rows j = jacobian_at(delta);
    if (!regression(j, cj, g)) break;
    std::array<double, N> next{};
    for (std::size_t m = 0; m < 2; ++m) {
      double target = y[m];
      for (std::size_t i = 0; i < n; ++i) target += j[m][i] * delta[i];
      for (std::size_t i = 0; i < n; ++i) next[i] += g[m][i] * target;
    }
    bool nearer = false;
    for (int half = 0; half < 8 && !nearer; ++half) {
      std::array<double, 2> y_next{};
      const double left_next = miss(next, y_next);
      if (left_next < left) {
        delta = next, y = y_next, left = left_next, nearer = true;
      } else {
        for (std::size_t i = 0; i < n; ++i) next[i] = 0.5 * (next[i] + delta[i]);
      }
    }
    if (!nearer) break;
  }
  regression(jacobian_at(delta), cj, g);
  // v of the state at delta, and the mean of its second-order term over the
  // states given the point. Where the run keeps the start's energy to the
  // conic, v comes from the state's own energy at its start, exact in the
  // start, plus the run's small work on it; elsewhere (and where that gives
  // no positive energy) from v's own series. The conic's state itself moves
  // with the start by the run's flow, and where that flow is long its series
  // puts a state that reaches the body where the nominal is, without the
  // body's pull on its way (a fitted arc's conic 4e5 km out: its energy goes
  // negative).
  double at = lin.v_inf.at(delta);
  if (energy_kept) {
    const double d2 = lin.start_distance2.at(delta);
    const double energy =
        lin.start_speed2.at(delta) - 2.0 * lin.gm / std::sqrt(d2) + lin.energy_change.at(delta);
    if (d2 > 0.0 && energy > 0.0) at = std::sqrt(energy);
  }
  const double v =
      at + 0.5 * (trace_of(lin.v_inf.hessian) - form(lin.v_inf.hessian, g[0], cj[0]) - form(lin.v_inf.hessian, g[1], cj[1]));
  if (!(v > 0.0)) return r0;
  return lin.body_radius * std::sqrt(1.0 + 2.0 * lin.gm / (lin.body_radius * v * v));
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
// in the tails too; no allocation.
double quadratic_disc_probability(const QuadraticPoint& point, const std::array<double, 36>& p,
                                  const std::array<double, 3>& extra, const std::array<double, 36>& split_form,
                                  double radius) noexcept;

// The unit direction of the record's miss distance in the plane: along the
// point, or for a point at the centre along the major axis of `covariance`.
std::array<double, 2> miss_direction(const std::array<double, 2>& b, const std::array<double, 3>& covariance) noexcept;

}  // namespace vornalis
