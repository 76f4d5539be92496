/*
 * Turns jets, numbers that carry their own partial derivatives, into the plain tensors,
 * diagnostics and records of the impact analysis. One routine flattens an order-three state into
 * derivative tensors and a mapped covariance. Another tests a 3x3 block of second derivatives for
 * near singularity, and the encounter loop feeds it one accepted close approach at a time. The
 * probability step delegates to the mixture routine and passes its records on. Diagnostics and
 * records are appended to the caller's vectors, so entries already there stay in place.
 */
#include "vornalis/events/impacts/third_order.hpp"

#include <cmath>
#include <limits>

#include "tavik/linalg/eigen.hpp"
#include "vornalis/events/impacts/component.hpp"
#include "vornalis/events/impacts/linear.hpp"

namespace vornalis {

// Flattens the jets row by row with the output component as the slowest index. Components 0 to 2
// are position and 3 to 5 velocity, so for i = 4, j = 1, k = 2 the second partial of velocity[1]
// lands at stt2[4 * 36 + 1 * 6 + 2], index 152.
ThirdOrderStateTensors extract_third_order_tensors(const CartesianState<tavik::Jet3<6>>& state, const Matrix6& p0) {
  ThirdOrderStateTensors out;
  out.state.epoch = state.epoch;
  out.state.origin = state.origin;
  out.state.frame = state.frame;
  for (std::size_t k = 0; k < 3; ++k) {
    out.state.position[k] = state.position[k].value();
    out.state.velocity[k] = state.velocity[k].value();
  }
  for (std::size_t i = 0; i < 6; ++i) {
    const tavik::Jet3<6>& x = i < 3 ? state.position[i] : state.velocity[i - 3];
    for (std::size_t j = 0; j < 6; ++j) {
      out.stm[i * 6 + j] = x.gradient(j);
      for (std::size_t k = 0; k < 6; ++k) {
        // The partials are stored just as the jet returns them; no Taylor factor of 1/2 or 1/6 is
        // applied here, so a consumer that sums the series has to account for it.
        out.stt2[i * 36 + j * 6 + k] = x.hessian(j, k);
        for (std::size_t l = 0; l < 6; ++l) out.stt3[i * 216 + j * 36 + k * 6 + l] = x.third(j, k, l);
      }
    }
  }
  // Has to follow the loop, since it reads the finished stm. The second and third order tensors do
  // not enter, so this covariance is the linear mapping of p0.
  out.covariance = congruence_6x6(out.stm, p0);
  return out;
}

// Reads only the upper left 3x3 block of the 6x6 input, the part belonging to the first three
// variables. The strides differ, so m[4] comes from hessian[7].
BifurcationDiagnostic bifurcation_of(const std::array<double, 36>& hessian, std::string_view orbit_id,
                                     const Origin& body, double t_ca) {
  tavik::Matrix<3> m{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) m[i * 3 + j] = hessian[i * 6 + j];
  BifurcationDiagnostic d;
  d.orbit_id = std::string(orbit_id);
  d.body_origin = body;
  d.t_ca = t_ca;
  d.eigenvalues = tavik::symmetric_eigenvalues_3x3(m);
  d.hessian_determinant = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                          m[2] * (m[3] * m[7] - m[4] * m[6]);
  const double l0 = std::fabs(d.eigenvalues[0]);
  const double l2 = std::fabs(d.eigenvalues[2]);
  // The floor on the divisor avoids dividing by zero. The infinity it yields passes the cusp test
  // below, so an all-zero block counts as a cusp although its ratio would be 0 / 0.
  d.condition_ratio = l2 > 1e-30 ? l0 / l2 : std::numeric_limits<double>::infinity();
  // A 3x3 determinant scales with the cube of the eigenvalues, so the limit does too, which makes
  // the test independent of units: l0 = 2 gives a limit of 8e-10. The inner floor keeps the limit
  // at 1e-40 or more, without which a zero block would fail the strict comparison.
  d.fold = std::fabs(d.hessian_determinant) < 1e-10 * std::max(l0 * l0 * l0, 1e-30);
  d.cusp = d.condition_ratio > 1e6;
  return d;
}

namespace {

// The fold and cusp test reads only the jets' second partials, so every jet
// of order two or more serves.
template <int Order, int N>
void encounter_diagnostics(std::span<const TypedEvent<tavik::Jet<Order, N>>> close_approaches,
                           const std::optional<std::vector<Origin>>& selection, std::string_view orbit_id,
                           const std::optional<std::string>& object_id, std::span<const double, std::size_t(N) * N> c,
                           bool bifurcations,
                           std::vector<BifurcationDiagnostic>& diagnostics, std::vector<EventRecord>& events) {
  // With the flag off both output vectors stay untouched.
  if (!bifurcations) return;
  for (const TypedEvent<tavik::Jet<Order, N>>& event : close_approaches) {
    const auto* ca = std::get_if<typed_events::CloseApproach<tavik::Jet<Order, N>>>(&event.value);
    // The pointer test must come first, as the later terms dereference it. The negated comparison
    // also drops a distance that is not a number, and the floor protects the divisions by distance
    // below.
    if (ca == nullptr || !body_selected(ca->body_origin, selection) || !(ca->distance >= 1e-30)) continue;
    // The curvature of the closest distance as integrated; a passage into the
    // body has none, and its record's miss distance stands for it.
    std::array<double, 36> h;
    if (ca->below_surface) {
      h = close_approach_miss_hessian(*ca, c);
    } else {
      // Gradient of the distance by the chain rule: the unit vector along the relative position
      // times the position partials. For a relative position of (3, 4, 0) the weights are 0.6, 0.8
      // and 0. Only the first six variables are used, also when the jet carries nine.
      std::array<double, 6> g{};
      for (std::size_t k = 0; k < 3; ++k)
        for (std::size_t j = 0; j < 6; ++j)
          g[j] += ca->relative_position[k] / ca->distance * ca->nearer_state.position[k].gradient(j);
      h = miss_distance_hessian_from_jets(ca->nearer_state.position, ca->relative_position, g, ca->distance);
    }
    BifurcationDiagnostic d = bifurcation_of(h, orbit_id, ca->body_origin, ca->t);
    // An accepted approach always leaves a diagnostic, but an event only when one of the two tests
    // fires.
    if (d.fold || d.cusp) {
      event_records::Bifurcation b;
      b.orbit_id = std::string(orbit_id);
      b.body = ca->body;
      b.bifurcation_label = d.fold && d.cusp ? "fold+cusp" : d.fold ? "fold" : "cusp";
      b.object_id = object_id;
      b.epoch = Epoch{ca->t, TimeScale::TDB};
      b.body_origin = ca->body_origin;
      b.hessian_determinant = d.hessian_determinant;
      b.condition_ratio = d.condition_ratio;
      events.push_back(EventRecord{std::move(b)});
    }
    // Moved last, because the event above still copies its numbers from d.
    diagnostics.push_back(std::move(d));
  }
}

}  // namespace

template <int N>
void third_order_encounter_diagnostics(std::span<const TypedEvent<tavik::Jet3<N>>> close_approaches,
                                       const std::optional<std::vector<Origin>>& selection, std::string_view orbit_id,
                                       const std::optional<std::string>& object_id,
                                       std::span<const double, std::size_t(N) * N> c, bool bifurcations,
                                       std::vector<BifurcationDiagnostic>& diagnostics,
                                       std::vector<EventRecord>& events) {
  encounter_diagnostics<3, N>(close_approaches, selection, orbit_id, object_id, c, bifurcations, diagnostics, events);
}

// Overload for order-two jets in six variables; it shares the implementation with the order-three
// template, which needs nothing beyond second partials.
void third_order_encounter_diagnostics(std::span<const TypedEvent<tavik::Jet2<6>>> close_approaches,
                                       const std::optional<std::vector<Origin>>& selection, std::string_view orbit_id,
                                       const std::optional<std::string>& object_id, std::span<const double, 36> c,
                                       bool bifurcations,
                                       std::vector<BifurcationDiagnostic>& diagnostics,
                                       std::vector<EventRecord>& events) {
  encounter_diagnostics<2, 6>(close_approaches, selection, orbit_id, object_id, c, bifurcations, diagnostics, events);
}

// Takes the approaches by value so that they can be moved on into the mixture step; a caller that
// is done with its vector can move it in and avoid a copy.
template <int N>
void third_order_impact_probability(std::vector<TypedEvent<tavik::Jet3<N>>> close_approaches,
                                    const std::optional<std::vector<Origin>>& selection, std::string_view orbit_id,
                                    const std::optional<std::string>& object_id,
                                    std::span<const double, std::size_t(N) * N> p0,
                                    const CartesianState<double>& initial, const PropagationContextBase& context,
                                    const PropagationConfig& config, std::vector<EventRecord>& close_approach_records,
                                    std::vector<ImpactRecord>& impacts) {
  MixtureOutput out;
  agm_impact_probability_step<3, N>(std::move(close_approaches), selection, orbit_id, object_id, p0, initial, context,
                                    config, false, out);
  // Records are moved one at a time onto the end, which keeps those the caller collected earlier
  // and preserves the order of the mixture step.
  for (EventRecord& r : out.close_approaches) close_approach_records.push_back(std::move(r));
  for (ImpactRecord& r : out.impacts) impacts.push_back(std::move(r));
}

// The template bodies are visible only in this source file, so callers link against these
// instances. Another number of variables needs its own line below.
#define VORNALIS_THIRD_ORDER_INSTANCE(N)                                                                          \
  template void third_order_encounter_diagnostics<N>(                                                            \
      std::span<const TypedEvent<tavik::Jet3<N>>>, const std::optional<std::vector<Origin>>&, std::string_view,  \
      const std::optional<std::string>&, std::span<const double, std::size_t(N) * N>, bool,                      \
      std::vector<BifurcationDiagnostic>&, std::vector<EventRecord>&);                                            \
  template void third_order_impact_probability<N>(                                                               \
      std::vector<TypedEvent<tavik::Jet3<N>>>, const std::optional<std::vector<Origin>>&, std::string_view,      \
      const std::optional<std::string>&, std::span<const double, std::size_t(N) * N>,                            \
      const CartesianState<double>&, const PropagationContextBase&, const PropagationConfig&,                    \
      std::vector<EventRecord>&, std::vector<ImpactRecord>&);
VORNALIS_THIRD_ORDER_INSTANCE(6)
VORNALIS_THIRD_ORDER_INSTANCE(9)
#undef VORNALIS_THIRD_ORDER_INSTANCE

}  // namespace vornalis
