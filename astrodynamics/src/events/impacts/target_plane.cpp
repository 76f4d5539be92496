// The target plane's own geometry: the direction of a record's miss
// distance and the precision of a plane covariance. The disc integrals are
// in disc_probability.cpp, the disc's edge and focused radius in
// disc_edge.cpp, the second-order probability in quadratic_point.cpp, their
// shared quadrature in normal_quadrature.hpp.
#include "vornalis/events/impacts/target_plane.hpp"

#include <array>
#include <cmath>
#include <cstddef>

#include "plane_gaussian.hpp"

namespace vornalis {

std::array<double, 2> miss_direction(const std::array<double, 2>& b, const std::array<double, 3>& covariance) noexcept {
  const double length = std::hypot(b[0], b[1]);
  if (length > 0.0) return {b[0] / length, b[1] / length};
  const double angle = impacts_detail::plane_axes(covariance).angle;
  return {std::cos(angle), std::sin(angle)};
}

std::array<double, 4> plane_precision(const std::array<double, 3>& covariance) noexcept {
  const double mid = 0.5 * (covariance[0] + covariance[2]);
  const double half = std::hypot(0.5 * (covariance[0] - covariance[2]), covariance[1]);
  const double angle = 0.5 * std::atan2(2.0 * covariance[1], covariance[0] - covariance[2]);
  const std::array<double, 2> lambda = {mid + half, mid - half};
  const std::array<std::array<double, 2>, 2> axis = {std::array<double, 2>{std::cos(angle), std::sin(angle)},
                                                     std::array<double, 2>{-std::sin(angle), std::cos(angle)}};
  std::array<double, 4> w{};
  for (std::size_t i = 0; i < 2; ++i) {
    if (!(lambda[0] > 0.0) || !(lambda[i] > 1e-20 * lambda[0])) continue;
    for (std::size_t j = 0; j < 2; ++j)
      for (std::size_t l = 0; l < 2; ++l) w[j * 2 + l] += axis[i][j] * axis[i][l] / lambda[i];
  }
  return w;
}

}  // namespace vornalis
