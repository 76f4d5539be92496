// The impact record of one close approach of a run on second- (or third-)
// order jets with a Gaussian initial state: the linear quantities and the
// second-order statistics of the miss distance d(x0 + delta) ~ d + g^T delta +
// delta^T H delta / 2, delta ~ N(0, P), with a Gram-Charlier corrected impact
// probability and a nonlinearity index. Serves the orbit's own close
// approaches, every component of the adaptive Gaussian mixture and the
// third-order path. As in the linear record, the miss distance meets the
// body's radius R (see linear.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavik/jets.hpp"
#include "vornalis/events/impact_record.hpp"
#include "vornalis/events/typed_event.hpp"

namespace vornalis {

struct SecondOrderMissStatistics {
  double ip_second_order = 0.0;
  double nonlinearity = 0.0;  // |tr(H P)| / 2 / sigma_lin: the mean's shift in linear sigmas
  double mean_second_order_au = 0.0;
  double sigma_second_order_au = 0.0;
  double skewness_second_order = 0.0;
  friend bool operator==(const SecondOrderMissStatistics&, const SecondOrderMissStatistics&) = default;
};

// The moments of d + g^T delta + delta^T H delta / 2 (6 state variables; H
// and P row-major) and the probability that it lies within [-radius, radius]
// by a Gram-Charlier correction of the normal distribution. No allocation.
SecondOrderMissStatistics second_order_miss_statistics(const std::array<double, 6>& g, const std::array<double, 36>& h,
                                                       const std::array<double, 36>& p, double d, double radius,
                                                       double sigma_lin) noexcept;

// The Hessian of |r| with respect to the six initial state elements from the
// position jets (first and second partials in the first six variables), the
// plain relative position r, the gradient g and the distance d:
// H_ij = (sum_k (d_i r_k d_j r_k + r_k d_ij r_k) - g_i g_j) / d.
template <int Order, int N>
std::array<double, 36> miss_distance_hessian_from_jets(const std::array<tavik::Jet<Order, N>, 3>& position,
                                                       const std::array<double, 3>& r,
                                                       const std::array<double, 6>& g, double d);

// The Hessian of a close approach's miss distance in the six state
// variables: for a passage below the surface the second partials of its
// conic's periapsis distance, else the Hessian of |r| from the position jets
// of the nearer step boundary.
template <int Order, int N>
std::array<double, 36> close_approach_miss_hessian(const typed_events::CloseApproach<tavik::Jet<Order, N>>& ca,
                                                   const std::array<double, 6>& g) {
  if (!ca.conic_miss) return miss_distance_hessian_from_jets(ca.nearer_state.position, ca.relative_position, g, ca.distance);
  std::array<double, 36> h{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) h[i * 6 + j] = ca.conic_miss->hessian(i, j);
  return h;
}

// The record of a close approach with a radius (none without one). C is the
// N x N initial covariance of the run's variables: the linear sigma uses all
// N, the Hessian, the statistics and the stored gradient the six state
// variables and C's upper-left 6 x 6 block.
template <int Order, int N>
std::optional<ImpactRecord> component_impact_probability(
    const typed_events::CloseApproach<tavik::Jet<Order, N>>& ca, std::span<const double, std::size_t(N) * N> c,
    std::string_view orbit_id, const std::optional<std::string>& object_id);

#define VORNALIS_COMPONENT_IP_EXTERN(O, N)                                                                        \
  extern template std::array<double, 36> miss_distance_hessian_from_jets<O, N>(                                 \
      const std::array<tavik::Jet<O, N>, 3>&, const std::array<double, 3>&, const std::array<double, 6>&, double); \
  extern template std::optional<ImpactRecord> component_impact_probability<O, N>(                               \
      const typed_events::CloseApproach<tavik::Jet<O, N>>&, std::span<const double, std::size_t(N) * N>,        \
      std::string_view, const std::optional<std::string>&);
VORNALIS_COMPONENT_IP_EXTERN(2, 6)
VORNALIS_COMPONENT_IP_EXTERN(2, 9)
VORNALIS_COMPONENT_IP_EXTERN(3, 6)
VORNALIS_COMPONENT_IP_EXTERN(3, 9)
#undef VORNALIS_COMPONENT_IP_EXTERN

}  // namespace vornalis
