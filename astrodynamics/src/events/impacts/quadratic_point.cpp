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
#include <numbers>
#include <optional>
#include <span>

#include "events/detectors/relative_motion.hpp"
#include "draw_axes.hpp"
#include "normal_quadrature.hpp"
#include "plane_gaussian.hpp"
#include "tavik/linalg/eigen.hpp"
#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/core/random.hpp"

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

// The series' value at the angle theta of the edge.
double limb_series_at(const typed_events::LimbSeries& limb, double theta) noexcept {
  double out = limb.mean;
  for (std::size_t m = 0; m < typed_events::kLimbHarmonics; ++m) {
    const double a = double(m + 1) * theta;
    out += limb.cos[m] * std::cos(a) + limb.sin[m] * std::sin(a);
  }
  return out;
}

// The largest shift the series gives at any angle: the sum of its terms'
// amplitudes.
double limb_series_reach(const typed_events::LimbSeries& limb) noexcept {
  double out = std::fabs(limb.mean);
  for (std::size_t m = 0; m < typed_events::kLimbHarmonics; ++m) out += std::fabs(limb.cos[m]) + std::fabs(limb.sin[m]);
  return out;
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

// The conditioning quadratic_disc_probability takes: of the two candidates
// (the covector of the linear major axis, and the direction along which the
// point bends most in whitened variables), the one that leaves the least
// bend in the rest; `conditioned` false where there is no spread to condition
// on (the point's moments are then all there is).
struct Conditioning {
  ConditionedPoint point;
  ConditioningLeft left;
  bool conditioned = false;
  Column6 regression{};  // P w / sigma_w, before the share left out of t
  double bend2 = 0.0;    // the square of the bend along it, in linear standard deviations
};

// The share of w's variance left out of t, so that its own bend (bend2 its
// square per unit share) stays at `blur` linear standard deviations; at most
// half.
double blur_share(double bend2, double blur) noexcept {
  return bend2 > 0.0 ? std::min(0.5, blur / std::sqrt(bend2)) : 0.5;
}

Conditioning choose_conditioning(const QuadraticPoint& point, const Square6& p, const std::array<double, 3>& extra,
                                 const Square6& split_form) noexcept {
  std::array<double, 3> linear{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) {
      linear[0] += point.jacobian[0][i] * p[i * 6 + j] * point.jacobian[0][j];
      linear[1] += point.jacobian[0][i] * p[i * 6 + j] * point.jacobian[1][j];
      linear[2] += point.jacobian[1][i] * p[i * 6 + j] * point.jacobian[1][j];
    }
  const std::array<double, 4> precision = plane_precision(linear);
  const double angle = 0.5 * std::atan2(2.0 * linear[1], linear[0] - linear[2]);
  const double ca = std::cos(angle), sa = std::sin(angle);
  std::array<Column6, 2> candidates{};
  for (std::size_t i = 0; i < 6; ++i) candidates[0][i] = ca * point.jacobian[0][i] + sa * point.jacobian[1][i];
  candidates[1] = tavik::power_iteration_6x6(mul_6x6(split_form, p), 200, 1e-12).vector;
  Conditioning out;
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
    const double left = blur_share(bend2, kBlurNonlinearity);
    const Column6 regression = *s;
    for (double& x : *s) x *= std::sqrt(1.0 - left);
    const ConditionedPoint c = conditioned_point(point, p, *s, precision, extra);
    if (!out.conditioned || c.residual < out.point.residual) {
      out.point = c;
      out.left = ConditioningLeft{std::sqrt(std::max(c.residual, 0.0)), *s};
      out.conditioned = true;
      out.regression = regression;
      out.bend2 = bend2;
    }
  }
  if (!out.conditioned) {
    out.point = conditioned_point(point, p, Column6{}, precision, extra);
    out.left = ConditioningLeft{std::sqrt(std::max(out.point.residual, 0.0)), Column6{}};
  }
  return out;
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
  const Conditioning chosen = choose_conditioning(point, p, extra, split_form);
  if (conditioning != nullptr) *conditioning = chosen.left;
  const ConditionedPoint& c = chosen.point;
  if (!chosen.conditioned) return disc_probability(c.mean0, c.covariance(0.0), radius);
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

namespace impacts_detail {
namespace {

using Vec3 = std::array<double, 3>;

// The point of the state s t given t, drawn through that state's own conic
// at the start, and its picture over the rest of the Gaussian: the mean, the
// covariance (the point's linear spread over the rest, scaled so that the
// node's own disc stands for each state's, plus the rest's bend by its
// moments and the extra point) and the disc's radius. A bound conic's node is
// read on its periapsis q against the body's radius: mean (q, 0), spread
// along the first axis.
struct ConicNode {
  std::array<double, 2> mean{};
  std::array<double, 3> covariance{};
  double radius = 0.0;
  double excess = 0.0;  // |mean| - radius
  double speed = 0.0;   // |d mean / dt|
  double sigma = 0.0;   // the spread along the mean's direction
};

// The rest's bend, read from the quadratic picture at the mean in the
// record's axes: the mean shift tr(H_k P_r) / 2 and the covariance
// tr(H_j P_r H_l P_r) / 2, P_r = P - s s^T.
struct RestBend {
  std::array<double, 2> shift{};
  std::array<double, 3> covariance{};
};

RestBend rest_bend(const QuadraticPoint& q, const Square6& rest) noexcept {
  const std::array<Square6, 2> m = {mul_6x6(q.hessians[0], rest), mul_6x6(q.hessians[1], rest)};
  RestBend out;
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t i = 0; i < 6; ++i) out.shift[k] += 0.5 * m[k][i * 7];
  out.covariance = {0.5 * trace_of_product(m[0], m[0]), 0.5 * trace_of_product(m[0], m[1]),
                    0.5 * trace_of_product(m[1], m[1])};
  return out;
}

struct ConicModel {
  const StartConic& conic;
  Column6 s{};       // the state's regression on t
  Square6 rest{};    // P - s s^T
  RestBend bend{};
  std::array<double, 3> extra{};

  ConicNode at(double t) const noexcept {
    using J = tavik::Jet1<6>;
    Column6 delta{};
    for (std::size_t i = 0; i < 6; ++i) delta[i] = s[i] * t;
    std::array<J, 3> rho, vel;
    for (std::size_t k = 0; k < 6; ++k) {
      double x = conic.start[k];
      for (std::size_t j = 0; j < 6; ++j) x += conic.partials[k][j] * delta[j];
      (k < 3 ? rho[k] : vel[k - 3]) = J::variable(x, k);
    }
    const detectors_detail::Conic<J> own = detectors_detail::conic_through(rho, vel, conic.gm);
    // Partials of a scalar of the start in the six state variables.
    const auto in_state = [this](const J& f) {
      Column6 g{};
      for (std::size_t k = 0; k < 6; ++k)
        for (std::size_t j = 0; j < 6; ++j) g[j] += f.gradient(k) * conic.partials[k][j];
      return g;
    };
    ConicNode node;
    std::array<Column6, 2> jacobian{};
    if (!own.hyperbolic) {
      // The field's change of the node's periapsis moves the surface its
      // spread is read against.
      const double q = own.periapsis.value();
      node.mean = {q, 0.0};
      jacobian[0] = in_state(own.periapsis);
      node.radius = conic.body_radius - (bound_periapsis(conic, detectors_detail::value_of(rho),
                                                         detectors_detail::value_of(vel), q) - q);
    } else {
      // B and its partials, with what the run adds, in the record's axes
      // lifted to space; then in the axes of the node's own plane.
      Vec3 b{};
      std::array<Column6, 3> db{};
      std::array<double, 2> added = conic.b_change;
      for (std::size_t m = 0; m < 2; ++m)
        for (std::size_t j = 0; j < 6; ++j) added[m] += conic.b_change_gradient[m][j] * delta[j];
      for (std::size_t k = 0; k < 3; ++k) {
        b[k] = own.b[k].value() + added[0] * conic.axes[0][k] + added[1] * conic.axes[1][k];
        db[k] = in_state(own.b[k]);
        for (std::size_t j = 0; j < 6; ++j)
          db[k][j] += conic.b_change_gradient[0][j] * conic.axes[0][k] + conic.b_change_gradient[1][j] * conic.axes[1][k];
      }
      const std::array<Vec3, 2> axes = detectors_detail::target_plane_axes(detectors_detail::value_of(own.s));
      for (std::size_t m = 0; m < 2; ++m) {
        node.mean[m] = detectors_detail::dot(b, axes[m]);
        for (std::size_t j = 0; j < 6; ++j)
          jacobian[m][j] = axes[m][0] * db[0][j] + axes[m][1] * db[1][j] + axes[m][2] * db[2][j];
      }
      // The node's own focused disc, at its v_inf: R_f^2 = R^2 + 2 mu R / v^2.
      const J v2 = own.v_inf * own.v_inf;
      Column6 dv2 = in_state(v2);
      double energy = v2.value() + conic.energy_change;
      for (std::size_t j = 0; j < 6; ++j) {
        energy += conic.energy_change_gradient[j] * delta[j];
        dv2[j] += conic.energy_change_gradient[j];
      }
      if (!(energy > 0.0)) energy = v2.value();
      const double r = conic.body_radius;
      const double focused = r * std::sqrt(1.0 + 2.0 * conic.gm / (r * energy));
      // d R_f / d v^2 = -mu R / (R_f v^4)
      const double slope = -conic.gm * r / (focused * energy * energy);
      node.radius = focused;
      if (conic.limb_shift) {
        // The shift of the grazing passes that come in along the node's own
        // asymptote: the record's series, turned by that asymptote's tilt
        // towards the record's axes.
        const double theta = std::atan2(detectors_detail::dot(b, conic.axes[1]), detectors_detail::dot(b, conic.axes[0]));
        const typed_events::LimbShift& limb = *conic.limb_shift;
        const Vec3 s_own = detectors_detail::value_of(own.s);
        const double s_norm = std::sqrt(detectors_detail::dot(s_own, s_own));
        node.radius += limb_series_at(limb, theta);
        for (std::size_t m = 0; m < 2; ++m)
          node.radius += detectors_detail::dot(s_own, conic.axes[m]) / s_norm * limb_series_at(limb.per_turn[m], theta);
      }
      // The hit test |B| < R_f(state) as |B R_f(node) / R_f(state)| <
      // R_f(node): its partials take the disc's change across the rest.
      for (std::size_t m = 0; m < 2; ++m)
        for (std::size_t j = 0; j < 6; ++j) jacobian[m][j] -= node.mean[m] * slope * dv2[j] / node.radius;
      // The rest's bend, from the record's axes to the node's.
      std::array<double, 2> shift{};
      std::array<std::array<double, 2>, 2> turn{};  // node axis m on the record's axis l
      for (std::size_t m = 0; m < 2; ++m)
        for (std::size_t l = 0; l < 2; ++l) turn[m][l] = detectors_detail::dot(axes[m], conic.axes[l]);
      for (std::size_t m = 0; m < 2; ++m) shift[m] = turn[m][0] * bend.shift[0] + turn[m][1] * bend.shift[1];
      node.mean[0] += shift[0], node.mean[1] += shift[1];
      const std::array<double, 4> c = {bend.covariance[0], bend.covariance[1], bend.covariance[1], bend.covariance[2]};
      constexpr std::array<std::array<std::size_t, 2>, 3> kPairs = {{{0, 0}, {0, 1}, {1, 1}}};
      for (std::size_t e = 0; e < 3; ++e) {
        const auto [i, k] = kPairs[e];
        double sum = 0.0;
        for (std::size_t l = 0; l < 2; ++l)
          for (std::size_t n = 0; n < 2; ++n) sum += turn[i][l] * c[l * 2 + n] * turn[k][n];
        node.covariance[e] += sum;
      }
      for (std::size_t k = 0; k < 3; ++k) node.covariance[k] += extra[k];
    }
    std::array<Column6, 2> rj{};
    for (std::size_t m = 0; m < 2; ++m) rj[m] = tavik::mat_vec_6x6(rest, jacobian[m]);
    node.covariance[0] += dot6(jacobian[0], rj[0]);
    node.covariance[1] += dot6(jacobian[0], rj[1]);
    node.covariance[2] += dot6(jacobian[1], rj[1]);
    const std::array<double, 2> velocity = {dot6(jacobian[0], s), dot6(jacobian[1], s)};
    const double length = std::hypot(node.mean[0], node.mean[1]);
    node.excess = length - node.radius;
    node.speed = std::hypot(velocity[0], velocity[1]);
    const std::array<double, 2> u = length > 0.0 ? std::array<double, 2>{node.mean[0] / length, node.mean[1] / length}
                                                 : std::array<double, 2>{1.0, 0.0};
    node.sigma = std::sqrt(std::max(plane_variance(node.covariance, u), 0.0));
    return node;
  }
};

// The sampling of t for the start's conic: kConicGrid intervals over
// [-kSpanEnd, kSpanEnd], each halved (within kConicNodes evaluations in all)
// until the mean moves across it by no more than twice the disc's radius
// plus the spread along its motion, or until it plainly stays clear of the
// disc; the intervals from which the point may come within kReach of its
// standard deviations of the disc are the quadrature's.
constexpr std::size_t kConicGrid = 64;
constexpr double kConicBlurNonlinearity = 1e-3;
constexpr std::size_t kConicNodes = 1024;

struct ConicInterval {
  double lo = 0.0, hi = 0.0;
  ConicNode at_lo, at_hi;
};

// How far the point may move over the interval: the chord, or the speed at
// either end over the interval's length, whichever is more.
double travel(const ConicInterval& i) noexcept {
  const double chord = std::hypot(i.at_hi.mean[0] - i.at_lo.mean[0], i.at_hi.mean[1] - i.at_lo.mean[1]);
  return std::max(chord, std::max(i.at_lo.speed, i.at_hi.speed) * (i.hi - i.lo));
}

// The clearance of the disc over the interval in the point's standard
// deviations (0 where it may come nearer than the edge).
double conic_clearance(const ConicInterval& i) noexcept {
  const double nearest = std::min(i.at_lo.excess, i.at_hi.excess) - 0.5 * travel(i);
  if (!(nearest > 0.0)) return 0.0;
  const double widest = std::max(i.at_lo.sigma, i.at_hi.sigma);
  return widest > 0.0 ? nearest / widest : std::numeric_limits<double>::infinity();
}

bool conic_resolved(const ConicInterval& i) noexcept {
  const double radius = std::min(i.at_lo.radius, i.at_hi.radius);
  const double blur = std::min(i.at_lo.sigma, i.at_hi.sigma);
  return travel(i) <= 2.0 * (radius + blur) || !(i.hi - i.lo > 1e-9) ||
         conic_clearance(i) > 2.0 * kReach;
}

// start_conic_disc_probability, and with `hits` the deviation s t_e at the
// crossing t_e of the disc's edge nearest the centroid of the hits along t
// (the probability-weighted mean of t); `hits` is left as it is where
// nothing hits or nothing was conditioned on.
double conic_quadrature(const StartConic& conic, const QuadraticPoint& point, const Square6& p,
                        const std::array<double, 3>& extra, const Square6& split_form,
                        ConditioningLeft* conditioning, std::optional<Column6>* hits) noexcept {
  double checks = conic.gm + conic.body_radius + extra[0] + extra[1] + extra[2] + conic.energy_change;
  for (const double x : conic.start) checks += x;
  for (const double x : p) checks += x;
  for (const auto& row : conic.partials)
    for (const double x : row) checks += x;
  if (std::isnan(checks)) return std::numeric_limits<double>::quiet_NaN();
  if (!(conic.body_radius > 0.0) || !(conic.gm > 0.0)) return 0.0;
  const Conditioning chosen = choose_conditioning(point, p, extra, split_form);
  if (conditioning != nullptr) *conditioning = chosen.left;
  ConicModel model{conic};
  // NOTE: the share of w's variance left out of t enters each node by the
  // point's linear spread there, which does not follow the path's bend: at
  // a crossing of the edge that grazes it (a tail) even a bend of 0.01 of a
  // standard deviation moves the answer by percents. The nodes take the bend
  // along t exactly, so only the integrand's smoothness asks for a share:
  // a tenth of the quadratic picture's.
  const double blurred = blur_share(chosen.bend2, kConicBlurNonlinearity);
  for (std::size_t i = 0; i < 6; ++i) model.s[i] = chosen.regression[i] * std::sqrt(1.0 - blurred);
  model.rest = p;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) model.rest[i * 6 + j] -= model.s[i] * model.s[j];
  model.bend = rest_bend(point, model.rest);
  model.extra = extra;
  if (!chosen.conditioned) {
    const ConicNode node = model.at(0.0);
    return conditional_disc_probability(node.mean, node.covariance, node.radius);
  }
  // The intervals of t from the lowest, halved where unresolved (a stack of
  // the halves left to look at, the lower on top), so that they come in
  // rising order; those that reach the disc, runs of neighbours made one
  // panel, each with its share's bound (its t mass times the disc's bound
  // over it).
  std::array<std::array<double, 2>, kMaxPanels> panels{};
  std::array<double, kMaxPanels> shares{};
  std::size_t n = 0;
  double all = 0.0;
  const auto take = [&](const ConicInterval& i) {
    const double clearance = conic_clearance(i);
    if (clearance > kReach) return;
    const double share = normal_mass(i.lo, i.hi) * (clearance > 0.0 ? normal_cdf(-clearance) : 1.0);
    all += share;
    if (n > 0 && panels[n - 1][1] == i.lo) {
      panels[n - 1][1] = i.hi;
      shares[n - 1] += share;
    } else if (n < kMaxPanels / 2) {
      panels[n] = {i.lo, i.hi};
      shares[n++] = share;
    } else {
      panels[n - 1][1] = i.hi;
      shares[n - 1] += share;
    }
  };
  std::array<ConicInterval, 64> stack{};
  std::size_t depth = 0, evaluations = 0;
  ConicNode last = model.at(-kSpanEnd);
  ++evaluations;
  for (std::size_t g = 0; g < kConicGrid; ++g) {
    const double lo = -kSpanEnd + 2.0 * kSpanEnd * double(g) / double(kConicGrid);
    const double hi = -kSpanEnd + 2.0 * kSpanEnd * double(g + 1) / double(kConicGrid);
    const ConicNode at_hi = model.at(hi);
    ++evaluations;
    stack[depth++] = ConicInterval{lo, hi, last, at_hi};
    last = at_hi;
    while (depth > 0) {
      const ConicInterval i = stack[--depth];
      if (conic_resolved(i) || evaluations >= kConicNodes || depth + 2 > stack.size()) {
        take(i);
        continue;
      }
      const double mid = 0.5 * (i.lo + i.hi);
      const ConicNode at_mid = model.at(mid);
      ++evaluations;
      stack[depth++] = ConicInterval{mid, i.hi, at_mid, i.at_hi};
      stack[depth++] = ConicInterval{i.lo, mid, i.at_lo, at_mid};
    }
  }
  if (n == 0) return 0.0;
  double largest = 0.0;
  const auto integrand = [&](double t) {
    const ConicNode node = model.at(t);
    const double weight = std::exp(-0.5 * t * t) * 0.39894228040143267794;
    if (node.excess > 0.0 && node.sigma > 0.0 &&
        weight * normal_cdf(-node.excess / node.sigma) <= kNegligibleNode * largest)
      return 0.0;
    const double value = weight * conditional_disc_probability(node.mean, node.covariance, node.radius);
    largest = std::max(largest, value);
    return value;
  };
  std::array<std::array<double, 2>, kMaxPanels> kept_panels{};
  std::size_t kept = 0;
  double left_out = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (shares[i] > kNegligibleShare * all)
      kept_panels[kept++] = panels[i];
    else
      left_out += shares[i];
  }
  std::span<const std::array<double, 2>> spans(kept_panels.data(), kept);
  double value = adaptive_nested(integrand, spans, kOuterTolerance);
  if (kept < n && !(left_out <= 0.1 * kOuterTolerance * value)) {
    spans = std::span<const std::array<double, 2>>(panels.data(), n);
    value = adaptive_nested(integrand, spans, kOuterTolerance);
  }
  if (hits != nullptr && value > 0.0) {
    // The first moment of t, taken about -kSpanEnd - 1 so that no part of
    // it cancels and the relative tolerance holds.
    constexpr double kBelow = kSpanEnd + 1.0;
    const double moment =
        adaptive_nested([&](double t) { return (t + kBelow) * integrand(t); }, spans, kOuterTolerance);
    const double centroid = std::clamp(moment / value - kBelow, -kSpanEnd, kSpanEnd);
    // The edge's crossing along t nearest the centroid, its outer side: a
    // state there grazes the body, so that its run passes periapsis with
    // its start's conic; a run from deep in the hits stops at the surface,
    // its record without the start's conic.
    double edge = centroid;
    const bool inside = model.at(centroid).excess <= 0.0;
    constexpr double kEdgeStep = 1.0 / 64.0;
    for (double reach = kEdgeStep; reach <= 2.0 * kSpanEnd; reach += kEdgeStep) {
      bool found = false;
      for (const double side : {-1.0, 1.0}) {
        double lo = centroid + side * (reach - kEdgeStep), hi = centroid + side * reach;
        if (std::fabs(hi) > kSpanEnd || (model.at(hi).excess <= 0.0) == inside) continue;
        for (int halving = 0; halving < 40; ++halving) {
          const double mid = 0.5 * (lo + hi);
          ((model.at(mid).excess <= 0.0) == inside ? lo : hi) = mid;
        }
        edge = inside ? hi : lo;
        found = true;
        break;
      }
      if (found) break;
    }
    Column6 d{};
    for (std::size_t i = 0; i < 6; ++i) d[i] = model.s[i] * edge;
    *hits = d;
  }
  return std::clamp(value, 0.0, 1.0);
}

// Whether the state of deviation delta (and the extra point `extra_b` in the
// record's plane) meets the body through its own conic at the start: the
// hit test each node of conic_quadrature reads over its rest, taken at one
// state, for a state on its way in. A bound conic meets the body where its
// periapsis, with the field's change of it over the way there, lies below
// the body's radius (it comes back within hours); a hyperbolic one already
// past its periapsis does not.
bool conic_meets(const StartConic& conic, const Column6& delta, const std::array<double, 2>& extra_b) noexcept {
  Vec3 rho{}, vel{};
  for (std::size_t k = 0; k < 6; ++k) {
    double x = conic.start[k];
    for (std::size_t j = 0; j < 6; ++j) x += conic.partials[k][j] * delta[j];
    (k < 3 ? rho[k] : vel[k - 3]) = x;
  }
  const detectors_detail::Conic<double> own = detectors_detail::conic_through(rho, vel, conic.gm);
  if (!own.hyperbolic) return bound_periapsis(conic, rho, vel, own.periapsis) < conic.body_radius;
  // A hyperbolic state already past its periapsis never comes back.
  if (detectors_detail::dot(rho, vel) > 0.0) return false;
  std::array<double, 2> added = {conic.b_change[0] + extra_b[0], conic.b_change[1] + extra_b[1]};
  double energy = own.v_inf * own.v_inf + conic.energy_change;
  for (std::size_t j = 0; j < 6; ++j) {
    for (std::size_t m = 0; m < 2; ++m) added[m] += conic.b_change_gradient[m][j] * delta[j];
    energy += conic.energy_change_gradient[j] * delta[j];
  }
  if (!(energy > 0.0)) energy = own.v_inf * own.v_inf;
  Vec3 b{};
  for (std::size_t k = 0; k < 3; ++k) b[k] = own.b[k] + added[0] * conic.axes[0][k] + added[1] * conic.axes[1][k];
  const double r = conic.body_radius;
  double radius = r * std::sqrt(1.0 + 2.0 * conic.gm / (r * energy));
  if (conic.limb_shift) {
    const typed_events::LimbShift& limb = *conic.limb_shift;
    // The shift at any angle and turn (|turn| <= 1) is at most the series'
    // reach: a point further than that from the unshifted edge keeps its
    // verdict, and most draws, far from the edge, need no series (48 sines
    // and cosines a draw). The slack covers the sums' rounding.
    const double reach =
        (limb_series_reach(limb) + limb_series_reach(limb.per_turn[0]) + limb_series_reach(limb.per_turn[1])) *
        (1.0 + 1e-9);
    const double length2 = detectors_detail::dot(b, b);
    if (radius > reach && length2 < (radius - reach) * (radius - reach)) return true;
    if (length2 > (radius + reach) * (radius + reach)) return false;
    const double theta = std::atan2(detectors_detail::dot(b, conic.axes[1]), detectors_detail::dot(b, conic.axes[0]));
    const double s_norm = std::sqrt(detectors_detail::dot(own.s, own.s));
    radius += limb_series_at(limb, theta);
    for (std::size_t m = 0; m < 2; ++m)
      radius += detectors_detail::dot(own.s, conic.axes[m]) / s_norm * limb_series_at(limb.per_turn[m], theta);
  }
  return detectors_detail::dot(b, b) < radius * radius;
}

// A factor L with L L^T = a for a positive semidefinite a: Cholesky's, with
// the columns whose pivot falls below 1e-14 of the largest diagonal element
// (directions without spread of their own, such as a thin spread's velocity
// or its third position axis) left zero; the rows keep what the earlier
// columns carry of them.
template <std::size_t N>
std::array<double, N * N> semidefinite_factor(const std::array<double, N * N>& a) noexcept {
  double largest = 0.0;
  for (std::size_t i = 0; i < N; ++i) largest = std::max(largest, a[i * N + i]);
  std::array<double, N * N> l{};
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (l[j * N + j] == 0.0) continue;
      double s = a[i * N + j];
      for (std::size_t k = 0; k < j; ++k) s -= l[i * N + k] * l[j * N + k];
      l[i * N + j] = s / l[j * N + j];
    }
    double d = a[i * N + i];
    for (std::size_t k = 0; k < i; ++k) d -= l[i * N + k] * l[i * N + k];
    if (d > 1e-14 * largest) l[i * N + i] = std::sqrt(d);
  }
  return l;
}

// z with L z = x for a deviation x in the range of the factor L
// (semidefinite_factor): forward substitution, the columns without spread
// left at zero.
std::array<double, 6> whitened(const std::array<double, 36>& l, const std::array<double, 6>& x) noexcept {
  std::array<double, 6> z{};
  for (std::size_t i = 0; i < 6; ++i) {
    if (l[i * 6 + i] == 0.0) continue;
    double s = x[i];
    for (std::size_t k = 0; k < i; ++k) s -= l[i * 6 + k] * z[k];
    z[i] = s / l[i * 6 + i];
  }
  return z;
}

std::array<double, 6> coloured(const std::array<double, 36>& l, const std::array<double, 6>& z) noexcept {
  std::array<double, 6> x{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t k = 0; k <= i; ++k) x[i] += l[i * 6 + k] * z[k];
  return x;
}

}  // namespace
}  // namespace impacts_detail

std::optional<std::array<double, 6>> start_conic_nearest_hit(const StartConic& conic, const std::array<double, 36>& p,
                                                            Frame axes, const std::array<double, 6>& first,
                                                            const std::array<double, 6>& second) noexcept {
  using impacts_detail::from_draw_axes, impacts_detail::to_draw_axes;
  const std::array<double, 36> l =
      impacts_detail::semidefinite_factor<6>(impacts_detail::covariance_in_draw_axes(p, axes));
  std::array<double, 6> u = impacts_detail::whitened(l, to_draw_axes(first, axes)),
                        v = impacts_detail::whitened(l, to_draw_axes(second, axes));
  const auto dot = [](const std::array<double, 6>& a, const std::array<double, 6>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < 6; ++i) s += a[i] * b[i];
    return s;
  };
  const double nu = std::sqrt(dot(u, u));
  if (!(nu > 0.0) || !std::isfinite(nu)) return std::nullopt;
  for (double& x : u) x /= nu;
  const double along = dot(u, v);
  for (std::size_t i = 0; i < 6; ++i) v[i] -= along * u[i];
  const double nv = std::sqrt(dot(v, v));
  const bool plane = nv > 1e-9 * std::sqrt(dot(v, v) + along * along) && std::isfinite(nv);
  for (double& x : v) x = plane ? x / nv : 0.0;
  const auto meets = [&](double c, double s, double r) {
    std::array<double, 6> z{};
    for (std::size_t i = 0; i < 6; ++i) z[i] = r * (c * u[i] + s * v[i]);
    return impacts_detail::conic_meets(conic, from_draw_axes(impacts_detail::coloured(l, z), axes), {0.0, 0.0});
  };
  if (meets(1.0, 0.0, 0.0)) return std::array<double, 6>{};
  // Rays every degree (two along u without a plane), marched out in
  // steps of 1/8 sigma no further than the nearest hit found so far, that
  // crossing refined by halving.
  constexpr double kStep = 1.0 / 8.0;
  const int rays = plane ? 360 : 2;
  double best = kNearestHitReach + kStep, best_c = 0.0, best_s = 0.0;
  for (int k = 0; k < rays; ++k) {
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(rays);
    const double c = std::cos(angle), s = std::sin(angle);
    for (double r = kStep; r < best; r += kStep) {
      if (!meets(c, s, r)) continue;
      double lo = r - kStep, hi = r;
      for (int halving = 0; halving < 30; ++halving) {
        const double mid = 0.5 * (lo + hi);
        (meets(c, s, mid) ? hi : lo) = mid;
      }
      best = hi;
      best_c = c;
      best_s = s;
      break;
    }
  }
  if (!(best <= kNearestHitReach)) return std::nullopt;
  std::array<double, 6> z{};
  for (std::size_t i = 0; i < 6; ++i) z[i] = best * (best_c * u[i] + best_s * v[i]);
  return from_draw_axes(impacts_detail::coloured(l, z), axes);
}

HitFraction start_conic_hit_fraction(const StartConic& conic, const std::array<double, 36>& p, Frame axes,
                                     const std::array<double, 3>& extra, std::uint64_t n,
                                     const std::array<double, 6>& about, std::uint64_t seed) noexcept {
  const std::array<double, 36> l =
      impacts_detail::semidefinite_factor<6>(impacts_detail::covariance_in_draw_axes(p, axes));
  const std::array<double, 4> e = impacts_detail::semidefinite_factor<2>({extra[0], extra[1], extra[1], extra[2]});
  // The shift in the draws' own variables.
  const std::array<double, 6> shift = impacts_detail::whitened(l, impacts_detail::to_draw_axes(about, axes));
  double shift2 = 0.0;
  for (const double x : shift) shift2 += x * x;
  ChaChaRng rng(pcg32_key(seed));
  std::uint64_t hits = 0;
  double sum = 0.0, sum2 = 0.0;
  for (std::uint64_t draw = 0; draw < n; ++draw) {
    std::array<double, 6> z{};
    for (double& x : z) x = standard_normal(rng);
    std::array<double, 6> moved{};
    double lean = 0.0;  // shift . z
    for (std::size_t i = 0; i < 6; ++i) {
      moved[i] = z[i] + shift[i];
      lean += shift[i] * z[i];
    }
    const std::array<double, 6> delta = impacts_detail::from_draw_axes(impacts_detail::coloured(l, moved), axes);
    const double u = standard_normal(rng), w = standard_normal(rng);
    const std::array<double, 2> extra_b = {e[0] * u, e[2] * u + e[3] * w};
    if (!impacts_detail::conic_meets(conic, delta, extra_b)) continue;
    // N(0, I) over N(shift, I) at z + shift; exactly 1 without a shift.
    const double weight = shift2 == 0.0 ? 1.0 : std::exp(-lean - 0.5 * shift2);
    ++hits;
    sum += weight;
    sum2 += weight * weight;
  }
  HitFraction out;
  out.n = n;
  out.hits = hits;
  if (n == 0) return out;
  const double nd = static_cast<double>(n);
  const double one_hit = std::exp(-0.5 * shift2);
  out.p = sum / nd;
  out.standard_error = std::sqrt(std::max(sum2 / nd - out.p * out.p, one_hit * one_hit / nd) / nd);
  return out;
}

double start_conic_disc_probability(const StartConic& conic, const QuadraticPoint& point,
                                    const std::array<double, 36>& p, const std::array<double, 3>& extra,
                                    const std::array<double, 36>& split_form, ConditioningLeft* conditioning) noexcept {
  return impacts_detail::conic_quadrature(conic, point, p, extra, split_form, conditioning, nullptr);
}

std::optional<std::array<double, 6>> start_conic_hits(const StartConic& conic, const QuadraticPoint& point,
                                                      const std::array<double, 36>& p,
                                                      const std::array<double, 3>& extra,
                                                      const std::array<double, 36>& split_form) noexcept {
  std::optional<std::array<double, 6>> hits;
  impacts_detail::conic_quadrature(conic, point, p, extra, split_form, nullptr, &hits);
  return hits;
}

}  // namespace vornalis
