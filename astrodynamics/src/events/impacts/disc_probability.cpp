// The probability that a Gaussian point in the target plane lies within the
// disc: the adaptive rule across the minor axis (disc_probability, and the
// fallback of the rest), and the cheaper rules that the second-order
// probability takes at each node of its quadrature where they hold: the chord
// rule across an axis, the chord rule shifted to the point's most probable
// crossing, and the trapezoid rule over the disc's whole turn
// (conditional_disc_probability).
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

namespace vornalis {

namespace impacts_detail {
namespace {

// `interior_rule`: where the minor axis's eight-sigma band lies within 0.8 R
// of the centre, the chord's half-width is smooth across it (its square-root
// end is at least 0.2 R away) and its probability along the major axis varies
// on no scale finer than the minor sigma, so the Gauss-Hermite rule takes the
// band with 20 points (within 1e-7 of the adaptive rule, relative, but for
// values below 1e-11; measured on 3,000 random ellipses against scipy's quad).
double disc_probability_within(const std::array<double, 2>& mean, const std::array<double, 3>& covariance,
                               double radius, double tolerance, bool interior_rule) noexcept {
  const double checks = mean[0] + mean[1] + covariance[0] + covariance[1] + covariance[2] + radius;
  if (std::isnan(checks)) return std::numeric_limits<double>::quiet_NaN();
  if (!(radius > 0.0)) return 0.0;
  const PlaneAxes axes = plane_axes(covariance);
  const double ca = std::cos(axes.angle), sa = std::sin(axes.angle);
  const double x = mean[0] * ca + mean[1] * sa;   // along the major axis
  const double y = -mean[0] * sa + mean[1] * ca;  // along the minor axis
  const double sx = axes.sigma_major, sy = axes.sigma_minor;
  // A thin ellipse is its major axis: the chord of the disc at y.
  if (!(sy > 1e-9 * radius)) {
    if (!(std::fabs(y) < radius)) return 0.0;
    return half_width_probability(x, sx, std::sqrt(radius * radius - y * y));
  }
  if (interior_rule && std::fabs(y) + 8.0 * sy < 0.8 * radius) {
    double sum = 0.0;
    for (std::size_t i = 0; i < kHermiteNodes.size(); ++i)
      for (const double side : {-1.0, 1.0}) {
        const double at = y + side * sy * kHermiteNodes[i];
        sum += kHermiteWeights[i] * half_width_probability(x, sx, std::sqrt(radius * radius - at * at));
      }
    return std::clamp(sum, 0.0, 1.0);
  }
  // Across the minor axis, y = R sin(theta) (the chord's half-width R cos(theta)
  // is then smooth at the disc's edge), over the ten-sigma band of y.
  const double lo = std::max(-radius, y - 10.0 * sy);
  const double hi = std::min(radius, y + 10.0 * sy);
  if (!(lo < hi)) return 0.0;
  const double t_lo = std::asin(std::clamp(lo / radius, -1.0, 1.0));
  const double t_hi = std::asin(std::clamp(hi / radius, -1.0, 1.0));
  const double norm = 1.0 / (sy * 2.5066282746310002);
  const auto integrand = [&](double theta) {
    const double c = radius * std::cos(theta);
    const double z = (radius * std::sin(theta) - y) / sy;
    return c * norm * std::exp(-0.5 * z * z) * half_width_probability(x, sx, c);
  };
  // For the quadrature of a quadratic point, the Gaussian's core and its two
  // tails are the first panels (fewer panels in all at its tolerances).
  std::array<std::array<double, 2>, 3> spans{};
  std::size_t n = 0;
  double from = t_lo;
  if (interior_rule)
    for (const double k : {-3.0, 3.0}) {
      const double at = y + k * sy;
      if (!(at > lo && at < hi)) continue;
      const double t_at = std::asin(std::clamp(at / radius, -1.0, 1.0));
      spans[n++] = {from, t_at};
      from = t_at;
    }
  spans[n++] = {from, t_hi};
  return std::clamp(adaptive_kronrod(integrand, std::span<const std::array<double, 2>>(spans.data(), n), tolerance),
                    0.0, 1.0);
}

// The disc probability given t is taken to kInnerTolerance of its value, a
// tenth of the tolerance of the quadrature over t.
constexpr double kInnerTolerance = 1e-7;
// exp(-kSureExponent) bounds the probability left outside a disc whose edge
// lies far from a point's mean (1.4e-11 of it).
constexpr double kSureExponent = 25.0;
// The chord rule's reach: the chord's square-root end at least
// kChordEndSigmas sigmas from the mean of the coordinate integrated, and a
// steepness (ChordRule) within kCoarseChordSteepness for the 10-point rule,
// kFineChordSteepness for the 20-point one, taken kChordSlopeSigmas sigmas
// toward the chord's end: within 1e-8 of the probability (relative, down to
// 1e-13) on some 130,000 random ellipses about the disc against the adaptive
// rule at 1e-12 (taken at the mean, 1.2e-4 where the chord shortens steeply
// within the Gaussian's tail).
constexpr double kChordEndSigmas = 6.0;
constexpr double kChordSlopeSigmas = 3.0;
constexpr double kCoarseChordSteepness = 0.5;
constexpr double kFineChordSteepness = 1.5;

// The disc probability of N(mean, covariance) as an integral across the
// unit direction q, closed-form along the other: given a = q . x, the other
// coordinate b is Gaussian (its regression on a) and the disc holds
// |b| < sqrt(R^2 - a^2). `steepness` is how fast the chord probability
// changes per sigma of a, in sigmas of b: the chord's and the regression's
// slopes and the chord's bend, each times how far the chord's end lies beyond
// b's mean (a tail steepens the probability's logarithm by as much); infinite
// where the chord's square-root end lies within kChordEndSigmas sigmas of a.
struct ChordRule {
  double mq = 0.0, mp = 0.0, sq = 0.0, sp = 0.0, beta = 0.0;
  double steepness = std::numeric_limits<double>::infinity();
};

ChordRule chord_rule(const std::array<double, 2>& mean, const std::array<double, 3>& covariance, double radius,
                     const std::array<double, 2>& q) noexcept {
  ChordRule r;
  r.mq = q[0] * mean[0] + q[1] * mean[1];
  r.mp = -q[1] * mean[0] + q[0] * mean[1];
  const double cqq = q[0] * q[0] * covariance[0] + 2.0 * q[0] * q[1] * covariance[1] + q[1] * q[1] * covariance[2];
  const double cpp = q[1] * q[1] * covariance[0] - 2.0 * q[0] * q[1] * covariance[1] + q[0] * q[0] * covariance[2];
  const double cpq = -q[0] * q[1] * (covariance[0] - covariance[2]) + (q[0] * q[0] - q[1] * q[1]) * covariance[1];
  if (!(cqq > 0.0)) return r;
  r.sq = std::sqrt(cqq);
  if (!(std::fabs(r.mq) + kChordEndSigmas * r.sq <= radius)) return r;
  r.beta = cpq / cqq;
  const double sp2 = cpp - cpq * r.beta;
  if (!(sp2 > 0.0)) return r;
  r.sp = std::sqrt(sp2);
  // The chord's slope and bend grow toward its end, and the rule must follow
  // them through the Gaussian's tail: they are taken kChordSlopeSigmas
  // sigmas from the mean toward the end.
  const double a = std::fabs(r.mq) + kChordSlopeSigmas * r.sq;
  const double chord = std::sqrt((radius - a) * (radius + a));
  const double out = std::max(1.0, (std::fabs(r.mp) - chord) / r.sp);
  const double slope = (a / chord + std::fabs(r.beta)) * r.sq / r.sp;
  const double bend = cqq * radius * radius / (chord * chord * chord * r.sp);
  r.steepness = std::max(slope, bend) * out;
  return r;
}

template <std::size_t N>
double chord_rule_probability(const ChordRule& r, double radius, const std::array<double, N>& nodes,
                              const std::array<double, N>& weights) noexcept {
  // p's standard deviation is the same at every node: its reciprocal, taken
  // once, spares two divisions a node.
  const double scale = 1.0 / r.sp;
  double sum = 0.0;
  for (std::size_t i = 0; i < N; ++i)
    for (const double side : {-1.0, 1.0}) {
      const double dz = side * r.sq * nodes[i];
      const double a = r.mq + dz;
      const double chord = std::sqrt(std::max((radius - a) * (radius + a), 0.0));
      const double m = std::fabs(r.mp + r.beta * dz);
      sum += weights[i] * band_probability((chord - m) * scale, (chord + m) * scale);
    }
  return std::clamp(sum, 0.0, 1.0);
}

// The chord rule about the point's most probable crossing where the chord's
// near end lies beyond the mean of p (the tail): given a = q . x, the disc
// holds p within u(a) sigmas of p's tail, so that the integrand is about the
// Gaussian N(a) phi(u(a)), peaked where the line of a meets the disc nearest
// the mean, far from a's own mean in a tail. Its peak and width (three Newton
// steps on the logarithm) place the Gauss-Hermite nodes, and the ratio of the
// integrand to that Gaussian, smooth where the peak is well placed, is
// integrated by the 10- and the 20-point rules; the 20-point value where they
// agree to `tolerance`, nothing otherwise.
std::optional<double> shifted_chord_probability(const ChordRule& r, double radius, double tolerance) noexcept {
  if (!(r.sp > 0.0 && r.sq > 0.0)) return std::nullopt;
  const double side = r.mp < 0.0 ? -1.0 : 1.0;
  // u and its first two derivatives in x = a - mq.
  const auto tail = [&](double x, double& d1, double& d2) {
    const double a = r.mq + x;
    const double c = std::sqrt(std::max((radius - a) * (radius + a), 0.0));
    d1 = (side * r.beta + a / c) / r.sp;
    d2 = radius * radius / (c * c * c * r.sp);
    return (side * (r.mp + r.beta * x) - c) / r.sp;
  };
  double d1 = 0.0, d2 = 0.0;
  if (!(tail(0.0, d1, d2) >= 1.0)) return std::nullopt;
  double x = 0.0, step = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double u = tail(x, d1, d2);
    step = (-x / (r.sq * r.sq) - u * d1) / (1.0 / (r.sq * r.sq) + d1 * d1 + u * d2);
    x += step;
  }
  // The peak must be found and lie in the tail (where the line of a reaches
  // the disc, the integrand is no peak but a step).
  const double u = tail(x, d1, d2);
  const double width = 1.0 / std::sqrt(1.0 / (r.sq * r.sq) + d1 * d1 + u * d2);
  if (!(u >= 1.0 && std::fabs(step) <= 1e-3 * width)) return std::nullopt;
  if (!(std::fabs(r.mq + x) + kHermiteNodes.back() * width < radius)) return std::nullopt;
  const auto rule = [&](const auto& nodes, const auto& weights) {
    double sum = 0.0;
    for (std::size_t i = 0; i < nodes.size(); ++i)
      for (const double sign : {-1.0, 1.0}) {
        const double h = sign * nodes[i];
        const double at = x + width * h;
        const double a = r.mq + at;
        const double chord = std::sqrt(std::max((radius - a) * (radius + a), 0.0));
        const double ratio = std::exp(0.5 * h * h - 0.5 * at * at / (r.sq * r.sq));
        sum += weights[i] * ratio * half_width_probability(r.mp + r.beta * at, r.sp, chord);
      }
    return sum * width / r.sq;
  };
  const double coarse = rule(kNarrowHermiteNodes, kNarrowHermiteWeights);
  const double fine = rule(kHermiteNodes, kHermiteWeights);
  if (!(fine > 0.0 && std::fabs(fine - coarse) <= tolerance * fine)) return std::nullopt;
  return std::clamp(fine, 0.0, 1.0);
}

// The turn rule's first spacing: at most kTurnSpacing minor sigmas of the
// disc's angle (coarser rules can miss the Gaussian between their nodes and
// agree by chance), halved down to 2 pi / kTurnMaxNodes at the finest. Rules
// that agree to the inner tolerance held 1e-10 of the probability (relative,
// down to 1e-13) on some 130,000 random ellipses about the disc against the
// adaptive rule at 1e-12, the spreads it takes 0.01 R to 100 R wide.
constexpr double kTurnSpacing = 2.0;
constexpr std::size_t kTurnMaxNodes = 256;

// Whether the turn rule's finest spacing resolves the point's Gaussian by
// kTurnSpacing nodes a sigma: across the minor axis where the disc's angle
// changes least with y (sy / (R cos(theta)) radians a sigma), over the band
// of y that holds all but exp(-kSureExponent) of it, and along the major axis
// (sx / (R sin(theta)), at least sx / R). Where it does not, the rules seldom
// agree before the finest and the adaptive rule is cheaper.
bool turn_rule_reaches(double y, double sx, double sy, double radius) noexcept {
  const double reach = std::sqrt(2.0 * kSureExponent) * sy;
  const double lo = std::max(-radius, y - reach), hi = std::min(radius, y + reach);
  if (!(lo < hi)) return false;
  const double inner = lo < 0.0 && hi > 0.0 ? 0.0 : std::min(std::fabs(lo), std::fabs(hi));
  const double finest = std::min(sy / std::sqrt((radius - inner) * (radius + inner)), sx / radius);
  return kTurnSpacing * 6.283185307179586 <= finest * double(kTurnMaxNodes);
}

// The disc probability across the minor axis in the disc's angle theta,
// y = R sin(theta), x along the major axis: the integrand N(y) R cos(theta)
// P(|x| <= R cos(theta)) is unchanged by theta -> pi - theta (the chord's
// probability is odd in its half-width), so over the whole turn it is smooth
// and periodic, and the trapezoid rule converges on it geometrically, faster
// than any power of the spacing, wherever the disc's edge falls. The spacing
// is halved until two rules agree to `tolerance` of the value and the finer
// is kept (its error falls far below their difference at that rate); each
// rule reuses the nodes of the one before, half of them in
// (-pi/2, pi/2), the mirror image of the rest. Nothing where the finest
// spacing allowed does not reach that.
std::optional<double> turn_rule_probability(double x, double y, double sx, double sy, double radius,
                                            double tolerance) noexcept {
  const double norm = radius / (sy * 2.5066282746310002);
  // A node adds at most exp(-q / 2), q the squared Mahalanobis distance from
  // the mean to its chord; where q exceeds that of the disc's point nearest
  // the mean by 2 kSureExponent, it adds below exp(-kSureExponent) of the
  // density there, and it is left out (most of the turn, for a spread small
  // against the disc).
  const double distance = std::hypot(x, y);
  double limit = 2.0 * kSureExponent;
  if (distance > radius) {
    const double ex = x * (1.0 - radius / distance) / sx, ey = y * (1.0 - radius / distance) / sy;
    limit += ex * ex + ey * ey;
  }
  // The node's coordinates in sigmas, by products with reciprocals taken
  // once: divisions at each node would take a tenth of the rule's time.
  const double rx = radius / sx, ry = radius / sy, x_s = std::fabs(x) / sx, y_s = y / sy;
  // The nodes at theta and -theta share their chord along x, and with it the
  // chord's probability: the pair is taken together, that probability once.
  const auto pair = [&](double c, double s) {
    const double beyond = std::max(x_s - rx * c, 0.0);
    const double above = ry * s - y_s, below = -ry * s - y_s;
    double density = 0.0;
    if (above * above + beyond * beyond <= limit) density += std::exp(-0.5 * above * above);
    if (below * below + beyond * beyond <= limit) density += std::exp(-0.5 * below * below);
    return density > 0.0 ? c * density * band_probability(rx * c - x_s, rx * c + x_s) : 0.0;
  };
  // n nodes over the turn, spacing 2 pi / n: (cos, sin) of the spacing, from
  // n = 4 by halving the angle.
  std::size_t n = 4;
  double cos_step = 0.0, sin_step = 1.0;
  double sum = 0.5 * pair(1.0, 0.0);
  double value = 1.5707963267948966 * sum * norm;
  for (;;) {
    if (n == kTurnMaxNodes) return std::nullopt;
    // The new nodes: odd multiples of the new spacing, by turns of twice it.
    const double turn_c = cos_step, turn_s = sin_step;
    cos_step = std::sqrt(0.5 * (1.0 + cos_step));
    sin_step = 0.5 * sin_step / cos_step;
    n *= 2;
    double c = cos_step, s = sin_step, added = 0.0;
    for (std::size_t k = 1; 4 * k < n; k += 2) {
      added += pair(c, s);
      const double next_c = c * turn_c - s * turn_s;
      s = s * turn_c + c * turn_s;
      c = next_c;
    }
    sum += added;
    const double previous = value;
    value = 6.283185307179586 / double(n) * sum * norm;
    const bool resolved = 6.283185307179586 / double(n) <= kTurnSpacing * sy / radius;
    if (resolved && std::fabs(value - previous) <= tolerance * std::fabs(value)) return std::clamp(value, 0.0, 1.0);
  }
}

}  // namespace
}  // namespace impacts_detail

double disc_probability(const std::array<double, 2>& mean, const std::array<double, 3>& covariance,
                        double radius) noexcept {
  return impacts_detail::disc_probability_within(mean, covariance, radius, 1e-9, false);
}

// The disc probability of the point given t, N(mean, covariance): sure or
// nothing where the disc's edge lies far from the spread; otherwise by the
// chord rule across the minor axis or across the miss direction (along the
// disc's edge nearest the mean), whichever changes more slowly, where it is
// smooth enough for the 10- or 20-point Gauss-Hermite rule; by the turn rule
// where its spacing comes down to the minor sigma; and the adaptive rule
// where none of them holds.
double conditional_disc_probability(const std::array<double, 2>& mean, const std::array<double, 3>& covariance,
                                    double radius) noexcept {
  using namespace impacts_detail;
  const double mid = 0.5 * (covariance[0] + covariance[2]);
  const double half = std::hypot(0.5 * (covariance[0] - covariance[2]), covariance[1]);
  const double major = mid + half;
  const double distance = std::hypot(mean[0], mean[1]);
  const double inside = radius - distance;
  // |e|^2 <= major chi^2_2, so P(|e| >= d) <= exp(-d^2 / (2 major)).
  if (inside > 0.0 && inside * inside > 2.0 * kSureExponent * major) return 1.0;
  if (distance > 0.0) {
    const std::array<double, 2> u = {mean[0] / distance, mean[1] / distance};
    // The disc lies in x . u <= R: its probability is below
    // Phi((R - |mean|) / sigma_u), what span_reaches leaves out.
    if (inside < 0.0 && inside * inside > kReach * kReach * plane_variance(covariance, u)) return 0.0;
  }
  if (std::isfinite(major) && half < major) {
    // The minor axis: across (major - c_rr, c_tr) or (c_tr, major - c_tt),
    // whichever is the longer (neither cancels there).
    std::array<double, 2> axis = covariance[0] >= covariance[2]
                                     ? std::array<double, 2>{major - covariance[2], covariance[1]}
                                     : std::array<double, 2>{covariance[1], major - covariance[0]};
    const double length = std::hypot(axis[0], axis[1]);
    axis = length > 0.0 ? std::array<double, 2>{-axis[1] / length, axis[0] / length} : std::array<double, 2>{0.0, 1.0};
    ChordRule rule = chord_rule(mean, covariance, radius, axis);
    ChordRule along_edge;
    if (rule.steepness > kCoarseChordSteepness && distance > 0.0) {
      along_edge = chord_rule(mean, covariance, radius, {-mean[1] / distance, mean[0] / distance});
      if (along_edge.steepness < rule.steepness) rule = along_edge;
    }
    if (rule.steepness <= kCoarseChordSteepness)
      return chord_rule_probability(rule, radius, kNarrowHermiteNodes, kNarrowHermiteWeights);
    if (rule.steepness <= kFineChordSteepness)
      return chord_rule_probability(rule, radius, kHermiteNodes, kHermiteWeights);
    if (const std::optional<double> p = shifted_chord_probability(along_edge, radius, kInnerTolerance)) return *p;
    const double sx = std::sqrt(major), sy = std::sqrt(mid - half);
    const double y = axis[0] * mean[0] + axis[1] * mean[1];
    const double x = axis[0] * mean[1] - axis[1] * mean[0];
    if (turn_rule_reaches(y, sx, sy, radius))
      if (const std::optional<double> p = turn_rule_probability(x, y, sx, sy, radius, kInnerTolerance)) return *p;
  }
  return disc_probability_within(mean, covariance, radius, kInnerTolerance, true);
}

}  // namespace vornalis
