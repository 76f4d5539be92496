// The second-order impact probability: the quadratic point conditioned on
// one scalar t of the state (ConditionedPoint), the spans of t from which the
// point may reach the disc, and the nested quadrature over t of the disc
// probability given t (quadratic_disc_probability).
#include "vornalis/events/impacts/target_plane.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>

#include "normal_quadrature.hpp"
#include "plane_gaussian.hpp"
#include "tavik/linalg/eigen.hpp"
#include "vornalis/coordinates/covariance_map.hpp"

namespace vornalis {

namespace impacts_detail {
namespace {

using Square6 = std::array<double, 36>;
using Column6 = std::array<double, 6>;

double dot6(const Column6& a, const Column6& b) noexcept {
  double s = 0.0;
  for (std::size_t i = 0; i < 6; ++i) s += a[i] * b[i];
  return s;
}

// tr(A B) for 6 x 6 row-major A and B.
double trace_of_product(const Square6& a, const Square6& b) noexcept {
  double t = 0.0;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) t += a[i * 6 + j] * b[j * 6 + i];
  return t;
}

// The point given t = w^T delta / sigma_w, sigma_w^2 = w^T P w: with
// s = P w / sigma_w, delta = s t + rho and rho ~ N(0, P - s s^T) independent
// of t (the Gaussian's regression on t), so
//   b = b0 + J s t + (s^T H_k s)_k t^2 / 2 + (J + t (H_k s)^T) rho + rho^T H_k rho / 2,
// exact in t and linear in rho but for the last term, which enters by its mean
// and covariance: mean(t) = mean0 + slope t + curve t^2 / 2, covariance(t) =
// cov0 + cov1 t + cov2 t^2 + extra (c_tt, c_tr, c_rr), `extra` the covariance
// of an independent Gaussian point added to it (the linear part of any
// further variables). `residual` is the squared root mean square of that
// last term in linear standard deviations (the nonlinearity index of what
// conditioning leaves).
struct ConditionedPoint {
  std::array<double, 2> mean0{}, slope{}, curve{};
  std::array<double, 3> cov0{}, cov1{}, cov2{}, extra{};
  double residual = 0.0;

  std::array<double, 2> mean(double t) const noexcept {
    return {mean0[0] + t * (slope[0] + 0.5 * t * curve[0]), mean0[1] + t * (slope[1] + 0.5 * t * curve[1])};
  }
  std::array<double, 2> velocity(double t) const noexcept {
    return {slope[0] + t * curve[0], slope[1] + t * curve[1]};
  }
  std::array<double, 3> covariance(double t) const noexcept {
    return {cov0[0] + t * (cov1[0] + t * cov2[0]) + extra[0], cov0[1] + t * (cov1[1] + t * cov2[1]) + extra[1],
            cov0[2] + t * (cov1[2] + t * cov2[2]) + extra[2]};
  }
};

// s = 0 conditions on nothing: the moments of the whole quadratic point.
ConditionedPoint conditioned_point(const QuadraticPoint& q, const Square6& p, const Column6& s,
                                   const std::array<double, 4>& precision, const std::array<double, 3>& extra) noexcept {
  Square6 rest = p;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) rest[i * 6 + j] -= s[i] * s[j];
  const std::array<Square6, 2> m = {mul_6x6(q.hessians[0], rest), mul_6x6(q.hessians[1], rest)};
  std::array<Column6, 2> c{}, rest_j{}, rest_c{};
  std::array<double, 2> shift{};
  for (std::size_t k = 0; k < 2; ++k) {
    c[k] = tavik::mat_vec_6x6(q.hessians[k], s);
    rest_j[k] = tavik::mat_vec_6x6(rest, q.jacobian[k]);
    rest_c[k] = tavik::mat_vec_6x6(rest, c[k]);
    for (std::size_t i = 0; i < 6; ++i) shift[k] += 0.5 * m[k][i * 7];
  }
  std::array<double, 4> t2{};  // tr(M_j M_l)
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t l = j; l < 2; ++l) t2[j * 2 + l] = t2[l * 2 + j] = trace_of_product(m[j], m[l]);
  ConditionedPoint out;
  out.extra = extra;
  for (std::size_t k = 0; k < 2; ++k) {
    out.mean0[k] = q.b0[k] + shift[k];
    out.slope[k] = dot6(q.jacobian[k], s);
    out.curve[k] = dot6(c[k], s);
  }
  // (j, l) = (0, 0), (0, 1), (1, 1)
  constexpr std::array<std::array<std::size_t, 2>, 3> kPairs = {{{0, 0}, {0, 1}, {1, 1}}};
  for (std::size_t e = 0; e < 3; ++e) {
    const auto [j, l] = kPairs[e];
    out.cov0[e] = dot6(q.jacobian[j], rest_j[l]) + 0.5 * t2[j * 2 + l];
    out.cov1[e] = dot6(q.jacobian[j], rest_c[l]) + dot6(q.jacobian[l], rest_c[j]);
    out.cov2[e] = dot6(c[j], rest_c[l]);
  }
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t l = 0; l < 2; ++l) out.residual += precision[j * 2 + l] * (shift[j] * shift[l] + 0.5 * t2[j * 2 + l]);
  return out;
}

// The conditioning direction for the covector w, s = P w / sigma_w (none
// without spread along w).
std::optional<Column6> regression_direction(const Square6& p, const Column6& w) noexcept {
  const Column6 pw = tavik::mat_vec_6x6(p, w);
  const double sigma2 = dot6(w, pw);
  if (!(sigma2 > 0.0) || !std::isfinite(sigma2)) return std::nullopt;
  Column6 s{};
  const double scale = 1.0 / std::sqrt(sigma2);
  for (std::size_t i = 0; i < 6; ++i) s[i] = pw[i] * scale;
  return s;
}

// The minimum over |x| <= h of a + b x + g x^2 / 2 (x = t - mid for a span
// [mid - h, mid + h]).
double quadratic_minimum(double a, double b, double g, double h) noexcept {
  double low = std::min(a - b * h + 0.5 * g * h * h, a + b * h + 0.5 * g * h * h);
  if (g > 0.0 && std::fabs(b) < g * h) low = std::min(low, a - 0.5 * b * b / g);
  return low;
}

// The maximum over [lo, hi] of a quadratic through its values at the ends and
// the middle.
double quadratic_maximum(double at_lo, double at_mid, double at_hi) noexcept {
  double high = std::max(at_lo, at_hi);
  const double g = at_lo - 2.0 * at_mid + at_hi;  // (second derivative) h^2
  const double b = 0.5 * (at_hi - at_lo);          // (first derivative) h
  if (g < 0.0 && std::fabs(b) < -g) high = std::max(high, at_mid - 0.5 * b * b / g);
  return std::max(high, at_mid);
}

// The bend of the share of the conditioning direction's variance left out of
// t, in linear standard deviations.
constexpr double kBlurNonlinearity = 0.01;
// The quadrature over t stops at kOuterTolerance of the integral (the disc
// probability given t is taken to a tenth of it, conditional_disc_probability).
constexpr double kOuterTolerance = 1e-6;
// t beyond kSpanEnd carries less than 2e-23 of the probability.
constexpr double kSpanEnd = 10.0;
// Spans whose bounded share is below kNegligibleShare of all the spans'
// bounds are candidates for leaving out.
constexpr double kNegligibleShare = 1e-9;
constexpr double kNegligibleNode = 1e-13;

struct TSpan {
  double lo = 0.0, hi = 0.0;
  bool resolved = false;
};

// How far the disc lies beyond the point given any t in [lo, hi], in its
// standard deviations (0 where it may come nearer than the disc's edge): the
// disc lies in the half-plane x . u <= R for the mean's direction u at the
// middle, so the disc's probability is below Phi((R - min x . u) / max
// sigma_u) over the span.
double span_clearance(const ConditionedPoint& c, double lo, double hi, double radius) noexcept {
  const double mid = 0.5 * (lo + hi), h = 0.5 * (hi - lo);
  const std::array<double, 2> m = c.mean(mid);
  const double length = std::hypot(m[0], m[1]);
  if (!(length > radius)) return 0.0;
  const std::array<double, 2> u = {m[0] / length, m[1] / length};
  const std::array<double, 2> v = c.velocity(mid);
  const double nearest = quadratic_minimum(length, v[0] * u[0] + v[1] * u[1], c.curve[0] * u[0] + c.curve[1] * u[1], h);
  const auto variance = [&](double t) {
    return plane_variance(c.covariance(t), u);
  };
  const double widest = quadratic_maximum(variance(lo), variance(mid), variance(hi));
  if (!(nearest > radius)) return 0.0;
  return (nearest - radius) / std::sqrt(std::max(widest, 0.0));
}

// Whether the point given some t in [lo, hi] may come within kReach standard
// deviations of the disc.
bool span_reaches(const ConditionedPoint& c, double lo, double hi, double radius) noexcept {
  return !(span_clearance(c, lo, hi, radius) > kReach);
}

// The normal measure of [lo, hi], from the nearer tail (no cancellation far out).
double normal_mass(double lo, double hi) noexcept {
  if (lo >= 0.0) return normal_cdf(-lo) - normal_cdf(-hi);
  if (hi <= 0.0) return normal_cdf(hi) - normal_cdf(lo);
  return 1.0 - normal_cdf(lo) - normal_cdf(-hi);
}

// A span is resolved once the mean moves across it by no more than twice the
// disc's radius plus the spread along its motion: the probability given t then
// changes on the scale of the span, which the quadrature's first panel sees.
bool span_resolved(const ConditionedPoint& c, double lo, double hi, double radius) noexcept {
  const double mid = 0.5 * (lo + hi), h = 0.5 * (hi - lo);
  if (!(h > 1e-13)) return true;
  const std::array<double, 2> v = c.velocity(mid);
  const double speed = std::hypot(v[0], v[1]);
  const double travel = speed * h + 0.5 * std::hypot(c.curve[0], c.curve[1]) * h * h;
  double blur = 0.0;
  if (speed > 0.0) {
    blur = std::sqrt(std::max(plane_variance(c.covariance(mid), {v[0] / speed, v[1] / speed}), 0.0));
  }
  return travel <= 2.0 * (radius + blur);
}

}  // namespace
}  // namespace impacts_detail

double quadratic_disc_probability(const QuadraticPoint& point, const std::array<double, 36>& p,
                                  const std::array<double, 3>& extra, const std::array<double, 36>& split_form,
                                  double radius, ConditioningLeft* conditioning) noexcept {
  using namespace impacts_detail;
  double checks = point.b0[0] + point.b0[1] + radius + extra[0] + extra[1] + extra[2];
  for (const double x : p) checks += x;
  for (std::size_t k = 0; k < 2; ++k) {
    for (const double x : point.jacobian[k]) checks += x;
    for (const double x : point.hessians[k]) checks += x;
  }
  if (std::isnan(checks)) return std::numeric_limits<double>::quiet_NaN();
  if (!(radius > 0.0)) return 0.0;
  std::array<double, 3> linear{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) {
      linear[0] += point.jacobian[0][i] * p[i * 6 + j] * point.jacobian[0][j];
      linear[1] += point.jacobian[0][i] * p[i * 6 + j] * point.jacobian[1][j];
      linear[2] += point.jacobian[1][i] * p[i * 6 + j] * point.jacobian[1][j];
    }
  const std::array<double, 4> precision = plane_precision(linear);
  // Candidates: the covector of the linear major axis (a line of variations
  // bends along itself) and the direction along which the point bends most in
  // whitened variables (curvature in a direction that moves the point little).
  const double angle = 0.5 * std::atan2(2.0 * linear[1], linear[0] - linear[2]);
  const double ca = std::cos(angle), sa = std::sin(angle);
  std::array<Column6, 2> candidates{};
  for (std::size_t i = 0; i < 6; ++i) candidates[0][i] = ca * point.jacobian[0][i] + sa * point.jacobian[1][i];
  candidates[1] = tavik::power_iteration_6x6(mul_6x6(split_form, p), 200, 1e-12).vector;
  std::optional<ConditionedPoint> best;
  for (const Column6& w : candidates) {
    std::optional<Column6> s = regression_direction(p, w);
    if (!s) continue;
    // NOTE: t takes all of w's variance but a share that leaves the point
    // given t spread along its motion, so that the probability given t is
    // smooth where the mean crosses the disc's edge (with none, a thin line's
    // chord ends as a square root there, which the quadrature resolves only
    // by hundreds of panels). The share is kept so small that its own bend,
    // which enters by its moments, stays at kBlurNonlinearity linear
    // standard deviations: the bend along t stays exact to that.
    double bend2 = 0.0;
    std::array<double, 2> kappa{};
    for (std::size_t k = 0; k < 2; ++k) kappa[k] = dot6(*s, tavik::mat_vec_6x6(point.hessians[k], *s));
    for (std::size_t j = 0; j < 2; ++j)
      for (std::size_t l = 0; l < 2; ++l) bend2 += 0.75 * precision[j * 2 + l] * kappa[j] * kappa[l];
    const double left = bend2 > 0.0 ? std::min(0.5, kBlurNonlinearity / std::sqrt(bend2)) : 0.5;
    for (double& x : *s) x *= std::sqrt(1.0 - left);
    const ConditionedPoint c = conditioned_point(point, p, *s, precision, extra);
    if (!best || c.residual < best->residual) {
      best = c;
      if (conditioning != nullptr) *conditioning = ConditioningLeft{std::sqrt(std::max(c.residual, 0.0)), *s};
    }
  }
  if (!best) {
    // No spread to condition on: the moments of the point are all there is.
    const ConditionedPoint c = conditioned_point(point, p, Column6{}, precision, extra);
    if (conditioning != nullptr) *conditioning = ConditioningLeft{std::sqrt(std::max(c.residual, 0.0)), Column6{}};
    return disc_probability(c.mean0, {c.cov0[0] + c.extra[0], c.cov0[1] + c.extra[1], c.cov0[2] + c.extra[2]}, radius);
  }
  const ConditionedPoint& c = *best;
  // The spans of t from which the point may reach the disc, bisected until
  // each is resolved; a span that would overflow the table stays whole.
  constexpr std::size_t kMaxSpans = 16;
  std::array<TSpan, kMaxSpans> spans{};
  std::size_t n = 0;
  if (span_reaches(c, -kSpanEnd, kSpanEnd, radius))
    spans[n++] = TSpan{-kSpanEnd, kSpanEnd, span_resolved(c, -kSpanEnd, kSpanEnd, radius)};
  for (bool refined = true; refined;) {
    refined = false;
    std::array<TSpan, kMaxSpans> next{};
    std::size_t m = 0;
    bool full = false;
    for (std::size_t i = 0; i < n && !full; ++i) {
      const TSpan& s = spans[i];
      if (s.resolved) {
        if (m == kMaxSpans) {
          full = true;
          break;
        }
        next[m++] = s;
        continue;
      }
      const double mid = 0.5 * (s.lo + s.hi);
      for (const auto& [lo, hi] : {std::array<double, 2>{s.lo, mid}, std::array<double, 2>{mid, s.hi}}) {
        if (!span_reaches(c, lo, hi, radius)) continue;
        if (m == kMaxSpans) {
          full = true;
          break;
        }
        next[m++] = TSpan{lo, hi, span_resolved(c, lo, hi, radius)};
      }
      refined = true;
    }
    if (full) break;
    spans = next;
    n = m;
  }
  if (n == 0) return 0.0;
  // A node whose half-plane bound (the disc lies in x . u <= R, u along the
  // mean) is below kNegligibleNode of the largest value met so far is left
  // out: the quadrature's weights add up to the length of the spans, 20 at
  // most, so all such nodes together leave out less than 2e-12 of that value,
  // and the integral is that value times the width of its peak in t. Deep
  // tails of a point given t that passes far from the disc cost the disc
  // integral most and matter least.
  double largest = 0.0;
  const auto integrand = [&](double t) {
    const std::array<double, 2> m = c.mean(t);
    const std::array<double, 3> total = c.covariance(t);
    const double weight = std::exp(-0.5 * t * t) * 0.39894228040143267794;
    const double distance = std::hypot(m[0], m[1]);
    if (distance > radius) {
      const double sigma_u = std::sqrt(plane_variance(total, {m[0] / distance, m[1] / distance}));
      if (weight * normal_cdf((radius - distance) / sigma_u) <= kNegligibleNode * largest) return 0.0;
    }
    const double value = weight * conditional_disc_probability(m, total, radius);
    largest = std::max(largest, value);
    return value;
  };
  // A span's share is below its t mass times the disc's bound over it. The
  // spans whose bounds are below kNegligibleShare of all of them are left
  // out where, after the others, their bounds add up to less than a tenth
  // of the tolerance of the integral (the tails of a spread that lies
  // across the disc); otherwise all are taken.
  std::array<double, kMaxSpans> shares{};
  double all = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double clearance = span_clearance(c, spans[i].lo, spans[i].hi, radius);
    shares[i] = normal_mass(spans[i].lo, spans[i].hi) * (clearance > 0.0 ? normal_cdf(-clearance) : 1.0);
    all += shares[i];
  }
  std::array<std::array<double, 2>, kMaxSpans> panels{};
  std::size_t kept = 0;
  double left_out = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (shares[i] > kNegligibleShare * all)
      panels[kept++] = {spans[i].lo, spans[i].hi};
    else
      left_out += shares[i];
  }
  double value =
      adaptive_nested(integrand, std::span<const std::array<double, 2>>(panels.data(), kept), kOuterTolerance);
  if (kept < n && !(left_out <= 0.1 * kOuterTolerance * value)) {
    for (std::size_t i = 0; i < n; ++i) panels[i] = {spans[i].lo, spans[i].hi};
    value = adaptive_nested(integrand, std::span<const std::array<double, 2>>(panels.data(), n), kOuterTolerance);
  }
  return std::clamp(value, 0.0, 1.0);
}

}  // namespace vornalis
