// The disc's edge under a Gaussian point: the centroid of the edge weighted
// by the point's density (disc_edge_centroid, the trapezoid rule in the
// disc's angle), and through it the radius of a focused disc at the excess
// speed of the states on its edge (target_plane_disc_radius).
#include "vornalis/events/impacts/target_plane.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

#include "plane_gaussian.hpp"

namespace vornalis {

namespace impacts_detail {
namespace {

// The edge's weight along the circle x = R (cos theta, sin theta), in the
// covariance's axes (sigmas sx, sy; the mean at (bx, by)): exp(-(q - q_ref)
// / 2), q the squared Mahalanobis distance of the edge point from the mean,
// a trigonometric polynomial of degree 2 in theta (two minima at most).
struct EdgeWeight {
  double radius = 0.0, bx = 0.0, by = 0.0, sx = 0.0, sy = 0.0, q_ref = 0.0;

  double q(double c, double s) const noexcept {
    const double u = (radius * c - bx) / sx, v = (radius * s - by) / sy;
    return u * u + v * v;
  }
  // dq/dtheta and d2q/dtheta2
  double slope(double theta) const noexcept {
    const double c = std::cos(theta), s = std::sin(theta);
    return 2.0 * radius * (-s * (radius * c - bx) / (sx * sx) + c * (radius * s - by) / (sy * sy));
  }
  double bend(double theta) const noexcept {
    const double c = std::cos(theta), s = std::sin(theta);
    return 2.0 * radius *
           ((radius * s * s - c * (radius * c - bx)) / (sx * sx) + (radius * c * c - s * (radius * s - by)) / (sy * sy));
  }
};

// The edge point at theta = peak + phi, written as offsets from the point at
// `peak`: by sin(phi) and the versine 1 - cos(phi), which carry phi to full
// precision. A line a millionth of the disc thin along the edge reads the
// edge's distance from it in millionths of the radius: R sin(theta) - b_y
// taken whole would lose ten digits to rounding, and the rules would not
// agree.
struct EdgeFrame {
  double c = 0.0, s = 0.0;  // cos and sin of the peak
  double u = 0.0, v = 0.0;  // the peak's offsets from the mean in sigmas

  EdgeFrame(const EdgeWeight& f, double peak) noexcept
      : c(std::cos(peak)), s(std::sin(peak)), u((f.radius * c - f.bx) / f.sx), v((f.radius * s - f.by) / f.sy) {}

  // q at sin(phi) = sn and 1 - cos(phi) = vn, and (cos, sin) of theta.
  double q(const EdgeWeight& f, double sn, double vn, double& cos_theta, double& sin_theta) const noexcept {
    const double dc = -c * vn - s * sn, ds = c * sn - s * vn;
    cos_theta = c + dc, sin_theta = s + ds;
    const double a = u + f.radius * dc / f.sx, b = v + f.radius * ds / f.sy;
    return a * a + b * b;
  }
  double q(const EdgeWeight& f, double phi) const noexcept {
    const double h = std::sin(0.5 * phi);
    double cos_theta = 0.0, sin_theta = 0.0;
    return q(f, std::sin(phi), 2.0 * h * h, cos_theta, sin_theta);
  }
};

// The sums of the weight and of the weight times cos and sin over nodes, and
// of the weight times cos(m theta) and sin(m theta) for m = 2 .. harmonics
// (at index m - 2) where more than the first are asked for.
struct EdgeSums {
  double w = 0.0, c = 0.0, s = 0.0;
  std::array<double, typed_events::kLimbHarmonics - 1> cm{}, sm{};

  void add(const EdgeSums& o) noexcept {
    w += o.w, c += o.c, s += o.s;
    for (std::size_t m = 0; m < cm.size(); ++m) cm[m] += o.cm[m], sm[m] += o.sm[m];
  }
  EdgeSums times(double k) const noexcept {
    EdgeSums out = *this;
    out.w *= k, out.c *= k, out.s *= k;
    for (std::size_t m = 0; m < cm.size(); ++m) out.cm[m] *= k, out.sm[m] *= k;
    return out;
  }
};

// exp(-kEdgeExponent) of the weight at the edge's densest point is where a
// window about a peak of the weight ends (the rest of the turn adds less than
// 1e-17 of the integral); the trapezoid rules are halved until two agree to
// kEdgeTolerance of the weight's integral.
constexpr double kEdgeExponent = 40.0;
constexpr double kEdgeTolerance = 1e-10;
constexpr std::size_t kEdgeSamples = 32;
constexpr std::size_t kEdgeMaxNodes = 4096;

// The trapezoid rule over phi in [from, from + length] about the frame's
// peak (the whole turn where `periodic`, its end then the start), from 16
// intervals, halved until two rules agree: the integrals of the weight and of
// the weight times cos and sin. The ends of a window carry exp(-kEdgeExponent)
// of the peak, so that, as over the whole turn, the rule converges
// geometrically on the smooth weight; the nodes of each rule are reused by
// the next, their sines and versines by turns of the spacing.
EdgeSums edge_trapezoid(const EdgeWeight& f, const EdgeFrame& frame, double from, double length, bool periodic,
                        std::size_t harmonics) noexcept {
  const auto versine = [](double x) {
    const double h = std::sin(0.5 * x);
    return 2.0 * h * h;
  };
  // the nodes from + first + k step, k = 0 .. count - 1, each with weight
  // `share`: sin and versine of phi by the angle-sum rules written in them
  // (sin(a + b) = sa + sb - sa vb - va sb, vers(a + b) = va + vb - va vb + sa sb)
  const auto add = [&](EdgeSums& sums, std::size_t count, double first, double step, double share) {
    double sn = std::sin(first), vn = versine(first);
    const double ts = std::sin(step), tv = versine(step);
    for (std::size_t k = 0; k < count; ++k) {
      double c = 0.0, s = 0.0;
      const double w = share * std::exp(-0.5 * (frame.q(f, sn, vn, c, s) - f.q_ref));
      sums.w += w, sums.c += w * c, sums.s += w * s;
      double cm = c, sm = s;
      for (std::size_t m = 2; m <= harmonics; ++m) {
        const double next = cm * c - sm * s;
        sm = sm * c + cm * s;
        cm = next;
        sums.cm[m - 2] += w * cm, sums.sm[m - 2] += w * sm;
      }
      const double next = sn + ts - sn * tv - vn * ts;
      vn = vn + tv - vn * tv + sn * ts;
      sn = next;
    }
  };
  std::size_t n = 16;
  double h = length / double(n);
  EdgeSums sum;
  if (periodic) {
    add(sum, n, from, h, 1.0);
  } else {
    add(sum, 1, from, h, 0.5);
    add(sum, 1, from + length, h, 0.5);
    add(sum, n - 1, from + h, h, 1.0);
  }
  EdgeSums value = sum.times(h);
  for (;;) {
    add(sum, n, from + 0.5 * h, h, 1.0);
    n *= 2;
    h *= 0.5;
    const EdgeSums previous = value;
    value = sum.times(h);
    const double allowed = kEdgeTolerance * value.w;
    bool agree = std::fabs(value.w - previous.w) <= allowed && std::fabs(value.c - previous.c) <= allowed &&
                 std::fabs(value.s - previous.s) <= allowed;
    for (std::size_t m = 2; m <= harmonics; ++m)
      agree = agree && std::fabs(value.cm[m - 2] - previous.cm[m - 2]) <= allowed &&
              std::fabs(value.sm[m - 2] - previous.sm[m - 2]) <= allowed;
    if (agree || n >= kEdgeMaxNodes) return value;
  }
}

}  // namespace
}  // namespace impacts_detail

std::optional<std::array<double, 2>> disc_edge_centroid(const std::array<double, 2>& b,
                                                        const std::array<double, 3>& covariance,
                                                        double radius) noexcept {
  const std::optional<DiscEdgeMeans> means = disc_edge_means(b, covariance, radius, 1);
  if (!means) return std::nullopt;
  std::array<double, 2> e = {radius * means->cos[0], radius * means->sin[0]};
  // A mean of edge points lies within the disc; rounding may carry it past.
  const double reach = std::hypot(e[0], e[1]);
  if (reach > radius)
    for (double& x : e) x *= radius / reach;
  return e;
}

std::optional<DiscEdgeMeans> disc_edge_means(const std::array<double, 2>& b, const std::array<double, 3>& covariance,
                                             double radius, std::size_t harmonics) noexcept {
  using namespace impacts_detail;
  harmonics = std::clamp<std::size_t>(harmonics, 1, typed_events::kLimbHarmonics);
  const double checks = b[0] + b[1] + covariance[0] + covariance[1] + covariance[2] + radius;
  if (std::isnan(checks) || !(radius > 0.0)) return std::nullopt;
  const PlaneAxes axes = plane_axes(covariance);
  const double ca = std::cos(axes.angle), sa = std::sin(axes.angle);
  // The minor variance as the determinant over the major one: the
  // difference of the two halves cancels for a thin spread (a line a
  // millionth of the disc wide along an axis loses a few percent of its
  // width). A thinner axis than 1e-9 of the radius is the limit of that width
  // (the disc integral's line, within 1e-9 of the radius).
  const double determinant = covariance[0] * covariance[2] - covariance[1] * covariance[1];
  const double minor = axes.sigma_major > 0.0 ? std::sqrt(std::max(determinant, 0.0)) / axes.sigma_major : 0.0;
  EdgeWeight f;
  f.radius = radius;
  f.bx = b[0] * ca + b[1] * sa;
  f.by = -b[0] * sa + b[1] * ca;
  f.sx = std::max(axes.sigma_major, 1e-9 * radius);
  f.sy = std::max(minor, 1e-9 * radius);
  if (!std::isfinite(f.sx)) return std::nullopt;
  // The peaks of the weight: the minima of q among kEdgeSamples angles,
  // refined by Newton's method within the samples about them; the maxima
  // between them bound the basins.
  constexpr double kTurn = 6.283185307179586;
  constexpr double spacing = kTurn / double(kEdgeSamples);
  std::array<double, kEdgeSamples> sampled{};
  {
    double c = 1.0, s = 0.0;
    const double tc = std::cos(spacing), ts = std::sin(spacing);
    for (std::size_t i = 0; i < kEdgeSamples; ++i) {
      sampled[i] = f.q(c, s);
      const double next = c * tc - s * ts;
      s = s * tc + c * ts;
      c = next;
    }
  }
  std::array<double, 2> peak{}, peak_q{}, top{}, top_q{};
  std::size_t n_peaks = 0, n_tops = 0;
  for (std::size_t i = 0; i < kEdgeSamples; ++i) {
    const double before = sampled[(i + kEdgeSamples - 1) % kEdgeSamples];
    const double after = sampled[(i + 1) % kEdgeSamples];
    if (sampled[i] <= before && sampled[i] < after && n_peaks < 2) {
      double theta = spacing * double(i);
      const double lo = theta - spacing, hi = theta + spacing;
      for (int step = 0; step < 40; ++step) {
        const double g = f.slope(theta), k = f.bend(theta);
        const double next =
            k > 0.0 ? std::clamp(theta - g / k, lo, hi) : (g > 0.0 ? 0.5 * (lo + theta) : 0.5 * (theta + hi));
        if (std::fabs(next - theta) <= 1e-15 * (1.0 + std::fabs(theta))) break;
        theta = next;
      }
      const double at = f.q(std::cos(theta), std::sin(theta));
      peak[n_peaks] = at <= sampled[i] ? theta : spacing * double(i);
      peak_q[n_peaks++] = std::min(at, sampled[i]);
    }
    if (sampled[i] >= before && sampled[i] > after && n_tops < 2) {
      top[n_tops] = spacing * double(i);
      top_q[n_tops++] = sampled[i];
    }
  }
  if (n_peaks == 0) {  // q constant over the turn: a mean at the centre of a round spread
    peak[0] = 0.0, peak_q[0] = sampled[0], n_peaks = 1;
  }
  const std::size_t densest = n_peaks > 1 && peak_q[1] < peak_q[0] ? 1 : 0;
  f.q_ref = peak_q[densest];
  // No density on the edge in doubles: the disc's probability is 0 or 1
  // there, whatever its radius.
  if (!(f.q_ref < 1400.0)) return std::nullopt;
  // Where every basin's rim rises 2 kEdgeExponent above the densest point
  // (each sampled maximum; the true one lies higher), each peak of the
  // weight is taken over its own window; otherwise the whole turn at once.
  const double level = f.q_ref + 2.0 * kEdgeExponent;
  bool apart = n_tops == n_peaks;
  for (std::size_t i = 0; i < n_tops; ++i) apart = apart && top_q[i] > level;
  EdgeSums sums;
  if (!apart) {
    sums = edge_trapezoid(f, EdgeFrame(f, peak[densest]), -0.5 * kTurn, kTurn, true, harmonics);
  } else {
    for (std::size_t i = 0; i < n_peaks; ++i) {
      if (!(peak_q[i] < level)) continue;
      const EdgeFrame frame(f, peak[i]);
      // The window's ends: where q crosses `level` between the peak and the
      // sampled maxima on either side, bracketed by halving the distance to
      // the maximum and then bisected to a 256th of the bracket (the weight
      // there within a few percent of exp(-kEdgeExponent)).
      std::array<double, 2> ends{};
      for (std::size_t side = 0; side < 2; ++side) {
        double nearest = kTurn;
        for (std::size_t j = 0; j < n_tops; ++j) {
          double d = side == 1 ? top[j] - peak[i] : peak[i] - top[j];
          d -= kTurn * std::floor(d / kTurn);
          if (d > 0.0 && d < nearest) nearest = d;
        }
        const double sign = side == 1 ? 1.0 : -1.0;
        double in = 0.0, out = nearest;
        while (out > 1e-12 && frame.q(f, sign * 0.5 * out) > level) out *= 0.5;
        if (out > 1e-12) in = 0.5 * out;
        for (int step = 0; step < 8; ++step) {
          const double mid = 0.5 * (in + out);
          (frame.q(f, sign * mid) > level ? out : in) = mid;
        }
        ends[side] = sign * out;
      }
      sums.add(edge_trapezoid(f, frame, ends[0], ends[1] - ends[0], false, harmonics));
    }
  }
  if (!(sums.w > 0.0)) return std::nullopt;
  // Back from the covariance's axes: theta = theta' + angle.
  DiscEdgeMeans out;
  double cm = sums.c / sums.w, sm = sums.s / sums.w;
  double turn_c = ca, turn_s = sa;  // cos and sin of m angle
  for (std::size_t m = 1; m <= harmonics; ++m) {
    if (m > 1) {
      cm = sums.cm[m - 2] / sums.w, sm = sums.sm[m - 2] / sums.w;
      const double next = turn_c * ca - turn_s * sa;
      turn_s = turn_s * ca + turn_c * sa;
      turn_c = next;
    }
    out.cos[m - 1] = cm * turn_c - sm * turn_s;
    out.sin[m - 1] = sm * turn_c + cm * turn_s;
  }
  return out;
}

namespace impacts_detail {
namespace {

// The focused radius at the excess speed of the states on the disc's edge.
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
// and P' the state's covariance given the point. B scaled by the ratio of
// the radii would take the same test as a map, but its linear part adds |B|
// times the focusing's gradient, which far from the disc is no picture of
// the hits. The nominal radius where the radius cannot move by 1e-9 of
// itself over the region the hits can come from (within |b| + r of the
// point, to second order: a bound that costs no disc integral) or where no
// density reaches the edge. For each of the runs' numbers of variables n (6
// or 9), so that the loops over them unroll.
template <std::size_t n>
double focused_disc_radius(const detail::TargetPlaneSpans& lin, std::span<const double, n * n> c,
                           const std::array<double, 3>& covariance) noexcept {
  const double v0 = lin.v_inf.value;
  if (!(v0 > 0.0)) return lin.radius;
  const double r0 = lin.radius;
  using Variables = std::array<double, n>;
  using Rows = std::array<Variables, 2>;
  // C J^T and the columns of the regression C J^T S^-1, for a Jacobian j.
  const auto regression = [&c](const Rows& j, Rows& cj, Rows& g) -> bool {
    const impacts_detail::PlaneProjection<n> projection = impacts_detail::plane_projection<n>(c, j);
    cj = projection.cj;
    return impacts_detail::plane_regression<n>(projection, plane_precision(projection.covariance), g);
  };
  const auto form = [](std::span<const double, 36> h, const auto& x, const auto& y) {
    double sum = 0.0;
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) sum += x[i] * h[i * 6 + j] * y[j];
    return sum;
  };
  // The point at the mean and the values of a scalar at an offset.
  Rows jacobian{};
  for (std::size_t k = 0; k < 2; ++k) std::copy(lin.jacobian[k].begin(), lin.jacobian[k].end(), jacobian[k].begin());
  const auto value_at = [](const detail::QuadraticScalarSpans& f, const Variables& delta) {
    double sum = f.value;
    for (std::size_t i = 0; i < n; ++i) sum += f.gradient[i] * delta[i];
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) sum += 0.5 * delta[i] * f.hessian[i * 6 + j] * delta[j];
    return sum;
  };
  Rows cj{}, g{};
  if (!regression(jacobian, cj, g)) return r0;
  // A scalar's change over offsets x of the point with |x| <= |b| + r, to
  // second order in the regression (|k| |x| + |Q| |x|^2 / 2), and the mean of
  // its second-order term given the point.
  const double reach = std::hypot(lin.b[0], lin.b[1]) + r0;
  const auto trace_of = [&c](std::span<const double, 36> h) {  // tr(H P)
    double sum = 0.0;
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) sum += h[i * 6 + j] * c[j * n + i];
    return sum;
  };
  const auto change = [&](const detail::QuadraticScalarSpans& f) {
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
  const bool moves = slope * change(lin.v_inf) > 1e-9 * r0;
  const std::optional<typed_events::LimbShift>& limb = lin.limb_shift;
  if (!moves && !limb) return r0;
  // The start's energy stands for the conic's where the run's work on it,
  // over the same region, is below 1e-3 of v^2: even a series of that work
  // wrong by all of it would move the radius by 5e-4 of itself at most.
  const bool energy_kept =
      lin.from_start && std::fabs(lin.energy_change.value) + change(lin.energy_change) <= 1e-3 * v0 * v0;
  const std::optional<DiscEdgeMeans> edge = disc_edge_means(lin.b, covariance, r0, limb ? typed_events::kLimbHarmonics : 1);
  if (!edge) return r0;
  // The field's shift of the edge where the states meet it: its mean along
  // the edge under the density.
  double shift = 0.0;
  if (limb) {
    shift = limb->mean;
    for (std::size_t m = 0; m < typed_events::kLimbHarmonics; ++m)
      shift += limb->cos[m] * edge->cos[m] + limb->sin[m] * edge->sin[m];
  }
  if (!moves) return r0 + shift;
  std::array<double, 2> e = {r0 * edge->cos[0], r0 * edge->sin[0]};
  // A mean of edge points lies within the disc; rounding may carry it past.
  if (const double reach_e = std::hypot(e[0], e[1]); reach_e > r0)
    for (double& x : e) x *= r0 / reach_e;
  Variables delta{};
  for (std::size_t i = 0; i < n; ++i) delta[i] = g[0][i] * (e[0] - lin.b[0]) + g[1][i] * (e[1] - lin.b[1]);
  // Gauss-Newton towards b(delta) = e in the second-order model, each step
  // halved towards the last while it does not bring the point nearer e: where
  // the bent point does not pass through e, the state whose point comes
  // nearest it.
  const auto jacobian_at = [&lin, &jacobian](const Variables& d) {
    Rows j = jacobian;
    for (std::size_t m = 0; m < 2; ++m)
      for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t l = 0; l < 6; ++l) j[m][i] += lin.hessians[m][i * 6 + l] * d[l];
    return j;
  };
  const auto miss = [&](const Variables& d, std::array<double, 2>& y) {  // y = e - b(d)
    for (std::size_t m = 0; m < 2; ++m) {
      y[m] = e[m] - lin.b[m] - 0.5 * form(lin.hessians[m], d, d);
      for (std::size_t i = 0; i < n; ++i) y[m] -= lin.jacobian[m][i] * d[i];
    }
    return y[0] * y[0] + y[1] * y[1];
  };
  std::array<double, 2> y{};
  double left = miss(delta, y);
  for (int step = 0; step < 16 && left > 1e-12 * r0 * r0; ++step) {
    const Rows j = jacobian_at(delta);
    if (!regression(j, cj, g)) break;
    Variables next{};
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
  double at = value_at(lin.v_inf, delta);
  if (energy_kept) {
    const double d2 = value_at(lin.start_distance2, delta);
    const double energy =
        value_at(lin.start_speed2, delta) - 2.0 * lin.gm / std::sqrt(d2) + value_at(lin.energy_change, delta);
    if (d2 > 0.0 && energy > 0.0) at = std::sqrt(energy);
  }
  const double v =
      at + 0.5 * (trace_of(lin.v_inf.hessian) - form(lin.v_inf.hessian, g[0], cj[0]) - form(lin.v_inf.hessian, g[1], cj[1]));
  if (!(v > 0.0)) return r0 + shift;
  return lin.body_radius * std::sqrt(1.0 + 2.0 * lin.gm / (lin.body_radius * v * v)) + shift;
}

}  // namespace
}  // namespace impacts_detail

double detail::target_plane_disc_radius(const detail::TargetPlaneSpans& lin, std::span<const double> c,
                                        const std::array<double, 3>& covariance) noexcept {
  const std::size_t n = lin.jacobian[0].size();
  if (lin.jacobian[1].size() != n || c.size() != n * n) return lin.radius;
  if (n == 6) return impacts_detail::focused_disc_radius<6>(lin, c.first<36>(), covariance);
  if (n == 9) return impacts_detail::focused_disc_radius<9>(lin, c.first<81>(), covariance);
  return lin.radius;
}

}  // namespace vornalis
