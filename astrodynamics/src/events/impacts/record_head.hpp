// The fields every impact record takes from its close approach alone, before
// any uncertainty is mapped: shared by the linear and the component records.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/events/impact_record.hpp"
#include "vornalis/events/impacts/target_plane.hpp"

namespace vornalis::impacts_detail {

template <class CloseApproach>
ImpactRecord record_head(const CloseApproach& ca, double radius, std::string_view orbit_id,
                         const std::optional<std::string>& object_id) {
  ImpactRecord rec;
  rec.orbit_id = std::string(orbit_id);
  rec.object_id = object_id;
  rec.body = ca.body;
  rec.body_origin = ca.body_origin;
  rec.epoch = Epoch{ca.t, TimeScale::TDB};
  rec.miss_distance_au = ca.distance;
  rec.miss_distance_km = ca.distance * kKmPerAu;
  rec.relative_velocity_au_day = ca.relative_speed;
  rec.effective_radius_au = radius;
  rec.effective_radius_km = radius * kKmPerAu;
  return rec;
}

// The linear fields of a record from its target-plane point: the miss
// distance |b| with the disc's radius (focused at the excess speed of the
// states on its edge, in the first-order picture), the gradient of |b| in the
// six state variables and its sigma under the N x N covariance C (along the
// point, or at the centre along the major axis), and ip_linear, the disc
// integral of N(b, J C J^T). Returns that covariance. A second-order
// probability reads its disc at the states its own model puts on the edge.
template <int N>
std::array<double, 3> fill_linear(ImpactRecord& rec, const TargetPlaneLinear<N>& lin,
                                  std::span<const double, std::size_t(N) * N> c) {
  const std::array<double, 3> cov = target_plane_covariance<N>(lin, c);
  const std::array<double, 2> u = miss_direction(lin.b, cov);
  const double miss = std::hypot(lin.b[0], lin.b[1]);
  rec.miss_distance_au = miss;
  rec.miss_distance_km = miss * kKmPerAu;
  const double radius = target_plane_disc_radius<N>(first_order_picture(lin), c, cov);
  rec.effective_radius_au = radius;
  rec.effective_radius_km = radius * kKmPerAu;
  const double sigma = std::sqrt(std::max(u[0] * u[0] * cov[0] + 2.0 * u[0] * u[1] * cov[1] + u[1] * u[1] * cov[2], 0.0));
  rec.sigma_distance_au = sigma;
  rec.sigma_distance_km = sigma * kKmPerAu;
  rec.miss_distance_gradient = {};
  if (miss > 0.0)
    for (std::size_t j = 0; j < 6 && j < std::size_t(N); ++j)
      rec.miss_distance_gradient[j] = u[0] * lin.jacobian[0][j] + u[1] * lin.jacobian[1][j];
  rec.ip_linear = disc_probability(lin.b, cov, radius);
  return cov;
}

}  // namespace vornalis::impacts_detail
