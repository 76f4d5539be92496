// A Gaussian point in the target plane as the disc integrals read it: the
// axes of its covariance, its variance along a direction, and how many of its
// standard deviations from the disc still count.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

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

}  // namespace vornalis::impacts_detail
