#include "vornalis/events/impacts/agm.hpp"

#include "mixture_tree.hpp"
#include "plane_gaussian.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "vornalis/events/impacts/centred_offsets.hpp"
#include "vornalis/events/impacts/linear.hpp"

namespace vornalis {

namespace {

bool all_finite(std::span<const double> xs) noexcept {
  return std::all_of(xs.begin(), xs.end(), [](double x) { return std::isfinite(x); });
}

}  // namespace

Vector6 GaussianSplit::component_mean(std::size_t i) const noexcept {
  Vector6 m = mean;
  if (n < 2) return m;
  const double along = centred_offset(n, i) * spacing;
  for (std::size_t k = 0; k < 6; ++k) m[k] += along * direction[k];
  return m;
}

double GaussianSplit::component_weight(std::size_t i) const noexcept {
  const double z = centred_offset(n, i) * weight_slope;
  return std::exp(-0.5 * z * z) / weight_sum;
}

namespace {

// Beyond this many components the grid's ends carry below 1e-17 of the
// centre's weight and its ripple is below exp(-80) of the sums: they are
// their integrals to rounding, sqrt(2 pi) / z and sqrt(2 pi) / z^3.
constexpr std::size_t kSplitGridSumLimit = 36;

// The sum of the split's unnormalised weights exp(-(o_i z)^2 / 2) and of
// o_i^2 times them.
std::array<double, 2> split_grid_sums(std::size_t n, double z) noexcept {
  constexpr double kSqrtTwoPi = 2.5066282746310002;
  if (n > kSplitGridSumLimit) return {kSqrtTwoPi / z, kSqrtTwoPi / (z * z * z)};
  std::array<double, 2> sums{};
  for (std::size_t i = 0; i < n; ++i) {
    const double o = centred_offset(n, i);
    const double e = std::exp(-0.5 * (o * z) * (o * z));
    sums[0] += e;
    sums[1] += e * o * o;
  }
  return sums;
}

}  // namespace

std::optional<GaussianSplit> split_gaussian(const Vector6& mean, const Matrix6& covariance, const Vector6& v,
                                            std::size_t n) noexcept {
  if (!all_finite(mean) || !all_finite(covariance) || !all_finite(v) || n == 0) return std::nullopt;
  double q = 0.0;
  for (const double x : v) q += x * x;
  const double length = std::sqrt(q);
  if (q == 0.0 || !std::isfinite(length)) return std::nullopt;
  Vector6 w{};
  for (std::size_t k = 0; k < 6; ++k) w[k] = v[k] / length;
  GaussianSplit s;
  s.mean = mean;
  s.n = n;
  s.direction = w;
  s.covariance = covariance;
  if (n == 1) return s;
  const double sigma2 = quadratic_form_6(w, covariance);
  if (sigma2 < 0.0) return std::nullopt;
  const double nd = static_cast<double>(n);
  s.weight_slope = 3.0 / std::sqrt(nd);
  const std::array<double, 2> sums = split_grid_sums(n, s.weight_slope);
  s.weight_sum = sums[0];
  // NOTE: the split divides the scalar y = w^T x and moves the state with y
  // as the Gaussian's own regression does: means along P w, shared covariance
  // P - (1 - s^2) (P w)(P w)^T / sigma^2. Removing (1 - s^2) sigma^2 w w^T
  // instead, as if w were an eigenvector of P, keeps the mixture's moments
  // but leaves a component covariance with a negative eigenvalue whenever
  // (w^T P w)(w^T P^-1 w) > 1 / (1 - s^2); when w is an eigenvector of P the
  // two rules agree.
  Vector6 g{};
  double g2 = 0.0;
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) g[i] += covariance[i * 6 + j] * w[j];
    g2 += g[i] * g[i];
  }
  if (sigma2 == 0.0 || g2 == 0.0) return s;  // no spread along w: n copies of the parent
  const double g_norm = std::sqrt(g2);
  // s^2 = 1 / (1 + V), in y's variance: the components' own share.
  const double within = 1.0 / (1.0 + sums[1] / sums[0]);
  const double shrink = (1.0 - within) / sigma2;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) s.covariance[i * 6 + j] -= shrink * g[i] * g[j];
  for (std::size_t k = 0; k < 6; ++k) s.direction[k] = g[k] / g_norm;
  // s in y's standard deviations, carried to the state by P w / sigma^2.
  s.spacing = std::sqrt(within) * g_norm / std::sqrt(sigma2);
  return s;
}

namespace {

// The point's linear covariance under covariance p at the Jacobian j, with
// the products p j^T.
impacts_detail::PlaneProjection<6> plane_projection(const Matrix6& p, const std::array<Vector6, 2>& j) noexcept {
  return impacts_detail::plane_projection<6>(std::span<const double, 36>(p), j);
}

// The regression of the deviation on the point under covariance p at the
// Jacobian j: the columns p j^T S^-1 (S = j p j^T). False without spread in
// the plane.
bool plane_regression(const Matrix6& p, const std::array<Vector6, 2>& j, std::array<Vector6, 2>& g) noexcept {
  const impacts_detail::PlaneProjection<6> projection = plane_projection(p, j);
  return impacts_detail::plane_regression<6>(projection, plane_precision(projection.covariance), g);
}

// The deviation at the hits of N(mean, p) under the picture's start's conic
// (picture_hits); `mean` itself where the picture has no such conic or the
// Gaussian does not reach the disc.
Vector6 conic_hits(const SecondOrderPicture& parent, const Vector6& mean, const Matrix6& p) noexcept {
  const std::optional<Vector6> along = picture_hits(parent, mean, p);
  if (!along) return mean;
  Vector6 d = mean;
  for (std::size_t k = 0; k < 6; ++k) d[k] += (*along)[k];
  return d;
}

}  // namespace

namespace mixture_detail {

std::array<double, 2> point_at(const QuadraticPoint& q, const Vector6& d) noexcept {
  std::array<double, 2> b = q.b0;
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t i = 0; i < 6; ++i) {
      double hd = 0.0;
      for (std::size_t l = 0; l < 6; ++l) hd += q.hessians[k][i * 6 + l] * d[l];
      b[k] += (q.jacobian[k][i] + 0.5 * hd) * d[i];
    }
  return b;
}

std::array<Vector6, 2> jacobian_at(const QuadraticPoint& q, const Vector6& d) noexcept {
  std::array<Vector6, 2> j{};
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t i = 0; i < 6; ++i) {
      j[k][i] = q.jacobian[k][i];
      for (std::size_t l = 0; l < 6; ++l) j[k][i] += q.hessians[k][i * 6 + l] * d[l];
    }
  return j;
}

}  // namespace mixture_detail

using mixture_detail::jacobian_at;
using mixture_detail::point_at;

Vector6 component_expansion(const SecondOrderPicture& parent, const Vector6& parent_hits, const Vector6& mean,
                            const Matrix6& p) noexcept {
  const QuadraticPoint& q = parent.point;
  // The component's linear picture where the parent's model was taken (its
  // hits), and the centroid of the disc's edge under it.
  const std::array<Vector6, 2> j_hits = jacobian_at(q, parent_hits);
  const std::array<double, 2> b_hits = point_at(q, parent_hits);
  std::array<double, 2> b_mean = b_hits;
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t i = 0; i < 6; ++i) b_mean[k] += j_hits[k][i] * (mean[i] - parent_hits[i]);
  const std::array<double, 3> cov = plane_projection(p, j_hits).covariance;
  const std::optional<std::array<double, 2>> e = disc_edge_centroid(b_mean, cov, parent.radius);
  // NOTE: a picture drawn through each state's own conic at the start is
  // exact along its conditioning direction, while its quadratic point holds
  // only near where its jets were taken. A component whose edge that point
  // does not reach, but whose own line bends back to the body (its mean past
  // its own periapsis, outbound, its run finding no pass), has its hits
  // where its own conic puts them.
  if (!e) return conic_hits(parent, mean, p);
  // The most likely deviation of N(mean, p) whose point lies at e in the
  // parent's model: the linear regression at the hits' Jacobian, then
  // Gauss-Newton steps, each halved towards the last while it does not bring
  // the point nearer e (a bent point that does not pass through e: the state
  // whose point comes nearest it).
  std::array<Vector6, 2> g{};
  if (!plane_regression(p, j_hits, g)) return mean;
  Vector6 d = mean;
  for (std::size_t i = 0; i < 6; ++i) d[i] += g[0][i] * ((*e)[0] - b_mean[0]) + g[1][i] * ((*e)[1] - b_mean[1]);
  const auto miss = [&](const Vector6& x, std::array<double, 2>& y) {
    const std::array<double, 2> b = point_at(q, x);
    y = {(*e)[0] - b[0], (*e)[1] - b[1]};
    return y[0] * y[0] + y[1] * y[1];
  };
  std::array<double, 2> y{};
  double left = miss(d, y);
  const double r2 = parent.radius * parent.radius;
  for (int step = 0; step < 16 && left > 1e-12 * r2; ++step) {
    const std::array<Vector6, 2> j = jacobian_at(q, d);
    if (!plane_regression(p, j, g)) break;
    Vector6 next = mean;
    for (std::size_t k = 0; k < 2; ++k) {
      double target = y[k];
      for (std::size_t i = 0; i < 6; ++i) target += j[k][i] * (d[i] - mean[i]);
      for (std::size_t i = 0; i < 6; ++i) next[i] += g[k][i] * target;
    }
    bool nearer = false;
    for (int half = 0; half < 8 && !nearer; ++half) {
      std::array<double, 2> y_next{};
      const double left_next = miss(next, y_next);
      if (left_next < left) {
        d = next, y = y_next, left = left_next, nearer = true;
      } else {
        for (std::size_t i = 0; i < 6; ++i) next[i] = 0.5 * (next[i] + d[i]);
      }
    }
    if (!nearer) break;
  }
  for (const double x : d)
    if (!std::isfinite(x)) return mean;
  return d;
}

namespace {

// The squared length of a gap in the plane in the point's linear spread at
// the deviation d of picture q under covariance p.
double whitened_gap2(const std::array<double, 2>& gap, const QuadraticPoint& q, const Vector6& d,
                     const Matrix6& p) noexcept {
  const std::array<double, 4> w = plane_precision(plane_projection(p, jacobian_at(q, d)).covariance);
  return gap[0] * (w[0] * gap[0] + w[1] * gap[1]) + gap[1] * (w[2] * gap[0] + w[3] * gap[1]);
}

}  // namespace

bool pictures_agree(const SecondOrderPicture& parent, const Vector6& hits, const SecondOrderPicture& own,
                    const Vector6& mean, const Matrix6& p) noexcept {
  Vector6 d{};
  for (std::size_t k = 0; k < 6; ++k) d[k] = hits[k] - mean[k];
  const std::array<double, 2> b_parent = point_at(parent.point, hits);
  const std::array<double, 2> b_own = point_at(own.point, d);
  return whitened_gap2({b_parent[0] - b_own[0], b_parent[1] - b_own[1]}, own.point, d, p) <=
         kPictureAgreement * kPictureAgreement;
}

}  // namespace vornalis
