// A Gaussian point in the target plane as the disc integrals read it: the
// axes of its covariance, its variance along a direction, and how many of its
// standard deviations from the disc still count.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>

namespace vornalis::impacts_detail {

// The axes of a 2 x 2 covariance: standard deviations along the major and the
// minor axis and the major axis's angle from the first coordinate.
struct PlaneAxes {
  double sigma_major = 0.0;
  double sigma_minor = 0.0;
  double angle = 0.0;
};

inline PlaneAxes plane_axes(const std::array<double, 3>& c) noexcept {
  const double m = 0.5 * (c[0] + c[2]);
  const double r = std::hypot(0.5 * (c[0] - c[2]), c[1]);
  PlaneAxes a;
  a.sigma_major = std::sqrt(std::max(m + r, 0.0));
  a.sigma_minor = std::sqrt(std::max(m - r, 0.0));
  a.angle = 0.5 * std::atan2(2.0 * c[1], c[0] - c[2]);
  return a;
}

inline double plane_variance(const std::array<double, 3>& c, const std::array<double, 2>& u) noexcept {
  return u[0] * u[0] * c[0] + 2.0 * u[0] * u[1] * c[1] + u[1] * u[1] * c[2];
}

// Distances below kReach conditional standard deviations from the disc count
// (the disc integral's own band across the minor axis).
inline constexpr double kReach = 10.0;

// The point's linear covariance J C J^T, (tt, tr, rr), under the covariance
// C of the run's n variables, for the two rows of its Jacobian J, with the
// products C J^T it is made of (one per row).
template <std::size_t n>
struct PlaneProjection {
  std::array<std::array<double, n>, 2> cj{};
  std::array<double, 3> covariance{};
};

template <std::size_t n>
PlaneProjection<n> plane_projection(std::span<const double, n * n> c,
                                    const std::array<std::array<double, n>, 2>& j) noexcept {
  PlaneProjection<n> out;
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (std::size_t l = 0; l < n; ++l) sum += c[i * n + l] * j[k][l];
      out.cj[k][i] = sum;
    }
  for (std::size_t i = 0; i < n; ++i) {
    out.covariance[0] += j[0][i] * out.cj[0][i];
    out.covariance[1] += j[0][i] * out.cj[1][i];
    out.covariance[2] += j[1][i] * out.cj[1][i];
  }
  return out;
}

// The regression of the variables on the point: the columns C J^T S^-1, w
// the precision S^-1 (row-major; plane_precision of the projection's
// covariance). False where the plane has no spread.
template <std::size_t n>
bool plane_regression(const PlaneProjection<n>& projection, const std::array<double, 4>& w,
                      std::array<std::array<double, n>, 2>& g) noexcept {
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t i = 0; i < n; ++i) g[k][i] = projection.cj[0][i] * w[k] + projection.cj[1][i] * w[2 + k];
  return w[0] + w[3] > 0.0;
}

}  // namespace vornalis::impacts_detail
