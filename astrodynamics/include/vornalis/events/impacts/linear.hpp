// The impact records of a first-order run: for each selected close approach
// its close-approach record, its linear impact probability (the chance that
// the encounter's target-plane point, Gaussian to first order in the run's
// variables, lies within the target disc) and, on request, its keyhole
// diagnostic. Also the close-approach record every uncertainty method shares.
//
// The probability is that of the encounter's target-plane point
// (target_plane.hpp): the record's miss distance is |b| of that point, its
// effective radius the radius of the disc b meets (focused for an asymptote),
// its gradient and sigma those of |b| to first order.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/jets.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/events/event_record.hpp"
#include "vornalis/events/impact_record.hpp"
#include "vornalis/events/impacts/target_plane.hpp"
#include "vornalis/events/typed_event.hpp"

namespace vornalis {

// The keyhole measure of one close approach examined on request.
struct KeyholeDiagnostic {
  std::string orbit_id;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double t_ca = 0.0;  // MJD TDB
  double miss_distance_au = 0.0;
  std::array<double, 6> miss_distance_gradient{};
  double keyhole_ratio = 0.0;
  double keyhole_length_au = 0.0;
  double keyhole_length_km = 0.0;
  bool keyhole_event = false;
  friend bool operator==(const KeyholeDiagnostic&, const KeyholeDiagnostic&) = default;
};

// What linear_impact_probability appends to, in the order of the close
// approaches.
struct LinearImpactOutput {
  std::vector<EventRecord> close_approaches;  // periapsis records
  std::vector<ImpactRecord> impacts;
  std::vector<EventRecord> keyhole_events;
  std::vector<KeyholeDiagnostic> keyhole_diagnostics;
};

// Whether a body passes the selection: none selects every body, a list only
// its own (an empty list nothing).
bool body_selected(const Origin& body, const std::optional<std::vector<Origin>>& selection) noexcept;

// The periapsis record of a close approach, for any scalar (reads only plain fields).
template <class T>
EventRecord close_approach_record(const typed_events::CloseApproach<T>& ca, std::string_view orbit_id,
                                  const std::optional<std::string>& object_id) {
  event_records::Periapsis p;
  if (ca.radius) p.radius_km = *ca.radius * kKmPerAu;
  p.orbit_id = std::string(orbit_id);
  p.body = ca.body;
  p.object_id = object_id;
  p.epoch = Epoch{ca.t, TimeScale::TDB};
  p.body_origin = ca.body_origin;
  p.distance_au = ca.distance;
  p.distance_km = ca.distance * kKmPerAu;
  p.relative_speed = ca.relative_speed;
  p.relative_position = ca.relative_position;
  p.relative_velocity = ca.relative_velocity;
  p.below_surface = ca.below_surface;
  return EventRecord{std::move(p)};
}

// The gradient of the record's miss distance |b| with respect to the run's N
// variables (zeros for a point at the centre of the plane).
template <int Order, int N>
std::array<double, N> miss_distance_gradient(const typed_events::CloseApproach<tavik::Jet<Order, N>>& ca) {
  const TargetPlaneLinear<N> lin = target_plane_linear(ca, 0.0);
  std::array<double, N> g{};
  const double miss = std::hypot(lin.b[0], lin.b[1]);
  if (!(miss > 0.0)) return g;
  for (std::size_t j = 0; j < std::size_t(N); ++j)
    g[j] = (lin.b[0] * lin.jacobian[0][j] + lin.b[1] * lin.jacobian[1][j]) / miss;
  return g;
}

// The linear impact record of one close approach with a radius (none without
// one), C being the N x N initial covariance of the run's variables.
template <int N>
std::optional<ImpactRecord> compute_ip_jet1(const typed_events::CloseApproach<tavik::Jet1<N>>& ca,
                                            std::span<const double, std::size_t(N) * N> covariance,
                                            std::string_view orbit_id, const std::optional<std::string>& object_id);

// The records of a first-order run. `keyholes` asks for keyhole diagnostics,
// p6 is the initial 6 x 6 Cartesian covariance (row-major). An empty selection
// appends nothing at all.
template <int N>
void linear_impact_probability(std::span<const TypedEvent<tavik::Jet1<N>>> close_approaches,
                               const std::optional<std::vector<Origin>>& selection, std::string_view orbit_id,
                               const std::optional<std::string>& object_id, bool impact_probabilities,
                               std::span<const double, std::size_t(N) * N> covariance, bool keyholes,
                               std::span<const double, 36> p6, LinearImpactOutput& out);

#define VORNALIS_LINEAR_IP_EXTERN(N)                                                                              \
  extern template std::optional<ImpactRecord> compute_ip_jet1<N>(                                                \
      const typed_events::CloseApproach<tavik::Jet1<N>>&, std::span<const double, std::size_t(N) * N>,            \
      std::string_view, const std::optional<std::string>&);                                                       \
  extern template void linear_impact_probability<N>(                                                              \
      std::span<const TypedEvent<tavik::Jet1<N>>>, const std::optional<std::vector<Origin>>&, std::string_view,   \
      const std::optional<std::string>&, bool, std::span<const double, std::size_t(N) * N>, bool,                \
      std::span<const double, 36>, LinearImpactOutput&);
VORNALIS_LINEAR_IP_EXTERN(6)
VORNALIS_LINEAR_IP_EXTERN(9)
VORNALIS_LINEAR_IP_EXTERN(12)
VORNALIS_LINEAR_IP_EXTERN(15)
#undef VORNALIS_LINEAR_IP_EXTERN

}  // namespace vornalis
