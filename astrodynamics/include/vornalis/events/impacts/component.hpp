// The impact record of one close approach of a run on second- (or third-)
// order jets with a Gaussian initial state: the linear quantities and the
// second-order picture of the encounter's target-plane point
// b(x0 + delta) ~ b + J delta + (delta^T H_k delta / 2)_k, delta ~ N(0, P):
// the probability that this quadratic point lies in the disc
// (quadratic_disc_probability), a nonlinearity index and the split form of
// the mixture. Serves the orbit's own close approaches, every component of the
// adaptive Gaussian mixture and the third-order path (see target_plane.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavik/jets.hpp"
#include "vornalis/events/impact_record.hpp"
#include "vornalis/events/impacts/target_plane.hpp"
#include "vornalis/events/typed_event.hpp"

namespace vornalis {

struct SecondOrderMissStatistics {
  double mean_second_order_au = 0.0;
  double sigma_second_order_au = 0.0;
  double skewness_second_order = 0.0;
  friend bool operator==(const SecondOrderMissStatistics&, const SecondOrderMissStatistics&) = default;
};

// The mean, standard deviation and skewness of d + g^T delta + delta^T H
// delta / 2 (6 state variables; H and P row-major): the record's moments of
// its miss distance along the point's direction. No allocation.
SecondOrderMissStatistics second_order_miss_statistics(const std::array<double, 6>& g, const std::array<double, 36>& h,
                                                       const std::array<double, 36>& p, double d) noexcept;

// The Hessian of |r| with respect to the six initial state elements from the
// position jets (first and second partials in the first six variables), the
// plain relative position r, the gradient g and the distance d:
// H_ij = (sum_k (d_i r_k d_j r_k + r_k d_ij r_k) - g_i g_j) / d.
template <int Order, int N>
std::array<double, 36> miss_distance_hessian_from_jets(const std::array<tavik::Jet<Order, N>, 3>& position,
                                                       const std::array<double, 3>& r,
                                                       const std::array<double, 6>& g, double d);

// The Hessians of the two coordinates of a close approach's target-plane
// point in the six state variables (for an event without its point, that of
// its distance and zeros).
template <int Order, int N>
std::array<std::array<double, 36>, 2> target_plane_hessians(const typed_events::CloseApproach<tavik::Jet<Order, N>>& ca) {
  std::array<std::array<double, 36>, 2> h{};
  if (ca.target_plane) {
    for (std::size_t k = 0; k < 2; ++k)
      for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j) h[k][i * 6 + j] = ca.target_plane->b[k].hessian(i, j);
    return h;
  }
  if (!(ca.distance >= 1e-30)) return h;
  std::array<double, 6> g{};
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t j = 0; j < 6; ++j) g[j] += ca.relative_position[k] / ca.distance * ca.nearer_state.position[k].gradient(j);
  h[0] = miss_distance_hessian_from_jets(ca.nearer_state.position, ca.relative_position, g, ca.distance);
  return h;
}

// The Hessian of the record's miss distance along its direction u in the
// plane (miss_direction: the point's, or at the centre the major axis of the
// point's covariance under C, the N x N initial covariance): sum_k u_k H_k.
template <int Order, int N>
std::array<double, 36> close_approach_miss_hessian(const typed_events::CloseApproach<tavik::Jet<Order, N>>& ca,
                                                   std::span<const double, std::size_t(N) * N> c) {
  const TargetPlaneLinear<N> lin = target_plane_linear(ca, 0.0);
  const std::array<double, 2> u = miss_direction(lin.b, target_plane_covariance<N>(lin, c));
  const auto h = target_plane_hessians(ca);
  std::array<double, 36> out{};
  for (std::size_t i = 0; i < 36; ++i) out[i] = u[0] * h[0][i] + u[1] * h[1][i];
  return out;
}

// The second-order picture of a target-plane point with linear covariance
// `linear` (J P J^T) and Hessians H_k under P (6 x 6, row-major).
struct TargetPlaneSecondOrder {
  // The root mean square of the second-order term in linear standard
  // deviations: sqrt(E[q^T S^-1 q]), q_k = delta^T H_k delta / 2, S the
  // linear covariance (its axes below 1e-10 of the major one left out).
  double nonlinearity = 0.0;
  // sum_jl (S^-1)_jl H_j P H_l: its dominant direction, with P, is where the
  // point bends most in whitened variables (the mixture splits there).
  std::array<double, 36> split_form{};
};

TargetPlaneSecondOrder target_plane_second_order(const std::array<double, 3>& linear,
                                                 const std::array<std::array<double, 36>, 2>& h,
                                                 const std::array<double, 36>& p) noexcept;

// What the mixture reads of a record besides its fields: the point to second
// order about the Gaussian's mean in the six state variables, its linear
// covariance under the state block, the disc's radius, the split form and
// the linear covariance the further variables add to the point.
struct SecondOrderPicture {
  QuadraticPoint point;
  std::array<double, 3> linear{};
  double radius = 0.0;
  std::array<double, 36> split_form{};
  std::array<double, 6> conditioned{};  // ConditioningLeft::direction
  std::array<double, 3> extra{};
  // The start's conic at the Gaussian's mean where each node of the
  // probability's quadrature is drawn through its state's own conic
  // (start_conic_disc_probability): exact along the conditioning direction,
  // to every order.
  std::optional<StartConic> start_conic;
};

// The second-order probability of the picture's own model for the Gaussian
// N(offset, p) of deviations from the picture's mean: the point moved to
// `offset` exactly (its Hessians unchanged), read as the record reads it
// (its disc, its extra point, the start's conic moved to first order in the
// state), conditioned as the record of that Gaussian would be. At offset 0
// under the record's own covariance it is the record's `ip_second_order`. No
// allocation.
double picture_probability(const SecondOrderPicture& picture, const std::array<double, 6>& offset,
                           const std::array<double, 36>& p) noexcept;

// Where the picture's start's conic puts the hits of N(offset, p)
// (start_conic_hits): the deviation from `offset`. None for a picture
// without a start's conic or a Gaussian that does not reach the disc. No
// allocation.
std::optional<std::array<double, 6>> picture_hits(const SecondOrderPicture& picture,
                                                  const std::array<double, 6>& offset,
                                                  const std::array<double, 36>& p) noexcept;

// The nonlinearity index (TargetPlaneSecondOrder::nonlinearity) of a pass
// that each state's own two-body conic at the run's start maps exactly (a
// run that starts near the body and keeps its two-body energy to the
// record's conic), under the N x N covariance C's state block: the conic's
// second partials in closed form, so that a first-order run knows how far
// its linear picture bends. None for any other pass.
template <int N>
std::optional<double> start_conic_nonlinearity(const TargetPlaneLinear<N>& lin,
                                               std::span<const double, std::size_t(N) * N> c);

// The record of a close approach with a radius (none without one). C is the
// N x N initial covariance of the run's variables: the linear quantities and
// the linear part of the second-order covariance use all N; the Hessians, the
// nonlinearity, the split form, the miss distance's moments and the stored
// gradient the six state variables and C's upper-left 6 x 6 block.
// `mean_offset`, when given, is the Gaussian's mean less the state the run's
// jets were seeded at (the six state variables): every quantity of the record
// is read from the jets' second-order polynomial moved to the mean, exactly
// (a mixture component run from where its Gaussian meets the body), but the
// second-order probability's disc, read where the jets were taken (the states
// on its edge are there). `picture`, when given, receives the record's
// second-order picture.
template <int Order, int N>
std::optional<ImpactRecord> component_impact_probability(
    const typed_events::CloseApproach<tavik::Jet<Order, N>>& ca, std::span<const double, std::size_t(N) * N> c,
    std::string_view orbit_id, const std::optional<std::string>& object_id,
    SecondOrderPicture* picture = nullptr, const std::array<double, 6>* mean_offset = nullptr);

extern template std::optional<double> start_conic_nonlinearity<6>(const TargetPlaneLinear<6>&, std::span<const double, 36>);
extern template std::optional<double> start_conic_nonlinearity<9>(const TargetPlaneLinear<9>&, std::span<const double, 81>);
extern template std::optional<double> start_conic_nonlinearity<12>(const TargetPlaneLinear<12>&,
                                                                   std::span<const double, 144>);
extern template std::optional<double> start_conic_nonlinearity<15>(const TargetPlaneLinear<15>&,
                                                                   std::span<const double, 225>);

#define VORNALIS_COMPONENT_IP_EXTERN(O, N)                                                                        \
  extern template std::array<double, 36> miss_distance_hessian_from_jets<O, N>(                                 \
      const std::array<tavik::Jet<O, N>, 3>&, const std::array<double, 3>&, const std::array<double, 6>&, double); \
  extern template std::optional<ImpactRecord> component_impact_probability<O, N>(                               \
      const typed_events::CloseApproach<tavik::Jet<O, N>>&, std::span<const double, std::size_t(N) * N>,        \
      std::string_view, const std::optional<std::string>&, SecondOrderPicture*, const std::array<double, 6>*);
VORNALIS_COMPONENT_IP_EXTERN(2, 6)
VORNALIS_COMPONENT_IP_EXTERN(2, 9)
VORNALIS_COMPONENT_IP_EXTERN(3, 6)
VORNALIS_COMPONENT_IP_EXTERN(3, 9)
#undef VORNALIS_COMPONENT_IP_EXTERN

}  // namespace vornalis
