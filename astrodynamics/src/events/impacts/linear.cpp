/*
 * Turns detected close approaches, carried as first-order jets in N variables, into close-approach
 * records, linear impact probabilities and keyhole diagnostics. The driver,
 * linear_impact_probability, drops events of other kinds or unselected bodies, stops on
 * inconsistent geometry, then appends up to three kinds of result per approach to the caller's
 * output. The impact and keyhole branches each linearise the approach on the target plane and let
 * fill_linear combine that with the N by N covariance. The keyhole branch additionally needs the
 * separate 6 by 6 matrix p6.
 */
#include "vornalis/events/impacts/linear.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/events/impacts/component.hpp"
#include "events/impacts/record_head.hpp"

namespace vornalis {

// No selection admits every body, whereas a selection that is present but empty admits none.
bool body_selected(const Origin& body, const std::optional<std::vector<Origin>>& selection) noexcept {
  return !selection || std::find(selection->begin(), selection->end(), body) != selection->end();
}

namespace {

template <int N>
double quadratic_form(const std::array<double, N>& g, std::span<const double, std::size_t(N) * N> c) {
  double s = 0.0;
  for (std::size_t i = 0; i < std::size_t(N); ++i) {
    double row = 0.0;
    for (std::size_t j = 0; j < std::size_t(N); ++j) row += c[i * N + j] * g[j];
    s += g[i] * row;
  }
  return s;
}

// Compares the two lengths in km with a tolerance that is relative above 1 km and absolute below
// it: 1.5e-5 km at 150,000 km, but 1e-10 km at 0.2 km.
template <int N>
void check_field_consistency(const typed_events::CloseApproach<tavik::Jet1<N>>& ca) {
  const double d_km = kKmPerAu * ca.distance;
  const double g_km =
      kKmPerAu * std::hypot(ca.relative_position[0], ca.relative_position[1], ca.relative_position[2]);
  // Written as a negated <= so that a NaN in either length also stops.
  if (!(std::fabs(g_km - d_km) <= 1e-10 * std::max(d_km, 1.0)))
    internal_stop(fmt::format("DetectedCloseApproach<Jet1<{}>> field-consistency invariant violated: "
                              "‖relative_position‖ · KM_PER_AU = {} but distance_km = {} (body = {}, t_ca = {})",
                              N, g_km, d_km, ca.body_origin.display_text(), ca.t));
}

}  // namespace

// Gives nullopt only for a body without a radius; the driver relies on this when it dereferences
// the result.
template <int N>
std::optional<ImpactRecord> compute_ip_jet1(const typed_events::CloseApproach<tavik::Jet1<N>>& ca,
                                            std::span<const double, std::size_t(N) * N> covariance,
                                            std::string_view orbit_id, const std::optional<std::string>& object_id) {
  if (!ca.radius) return std::nullopt;
  const double radius = *ca.radius;
  const double d = ca.distance;
  ImpactRecord rec = impacts_detail::record_head(ca, radius, orbit_id, object_id);
  if (!ca.target_plane) {
    // An event without its point is read as (d, 0) along r / d.
    if (d < 1e-30) {
      // So small a distance gives no usable direction r / d, so the record is settled here, before
      // the division below.
      record_certain_impact(rec, ImpactStatistics::Linear, 0);
      return rec;
    }
    double unit2 = 0.0;
    for (std::size_t k = 0; k < 3; ++k) unit2 += (ca.relative_position[k] / d) * (ca.relative_position[k] / d);
    // This can be stricter than the driver's check when d is below 1 km: at d = 0.001 km a
    // mismatch of 5e-11 km passes there, yet shifts unit2 by 1e-7 and stops here.
    if (std::fabs(unit2 - 1.0) > 1e-10)
      internal_stop(fmt::format("compute_ip_jet1: r_hat is not unit-norm (‖r_hat‖² = {} ≠ 1) — ca.relative_position "
                                "and ca.distance_au are inconsistent at the CA detector level (ca.t_ca = {}, body = {})",
                                unit2, ca.t, ca.body_origin.display_text()));
  }
  const TargetPlaneLinear<N> lin = target_plane_linear(ca, radius);
  impacts_detail::fill_linear<N>(rec, lin, covariance);
  rec.start_conic_nonlinearity = start_conic_nonlinearity<N>(lin, covariance);
  return rec;
}

// Results are appended to `out` without clearing it, so successive calls accumulate.
template <int N>
void linear_impact_probability(std::span<const TypedEvent<tavik::Jet1<N>>> close_approaches,
                               const std::optional<std::vector<Origin>>& selection, std::string_view orbit_id,
                               const std::optional<std::string>& object_id, bool impact_probabilities,
                               std::span<const double, std::size_t(N) * N> covariance, bool keyholes,
                               std::span<const double, 36> p6, LinearImpactOutput& out) {
  if (selection && selection->empty()) return;
  for (const TypedEvent<tavik::Jet1<N>>& event : close_approaches) {
    const auto* ca = std::get_if<typed_events::CloseApproach<tavik::Jet1<N>>>(&event.value);
    if (ca == nullptr || !body_selected(ca->body_origin, selection)) continue;
    check_field_consistency(*ca);
    out.close_approaches.push_back(close_approach_record(*ca, orbit_id, object_id));
    // The radius test must stay in front of the dereference, since compute_ip_jet1 returns nullopt
    // without one.
    if (impact_probabilities && ca->radius) out.impacts.push_back(*compute_ip_jet1<N>(*ca, covariance, orbit_id, object_id));
    // A vanishing distance skips only the keyhole part; the records pushed above remain.
    if (!keyholes || !(ca->distance >= 1e-30)) continue;
    // The keyhole measure of the same miss distance |b| and disc radius as
    // the record's (the disc's radius 0 for a body without one).
    ImpactRecord miss;
    impacts_detail::fill_linear<N>(miss, target_plane_linear(*ca, ca->radius.value_or(0.0)), covariance);
    const double d = miss.miss_distance_au;
    const double radius = miss.effective_radius_au;
    // With radius 2e-4 and d 1e-3 the length is 4e-5 au; a vanishing d gives 0 instead of a
    // division by zero.
    const double length = d > 1e-30 ? radius * radius / d : 0.0;
    const std::array<double, 6> g6 = miss.miss_distance_gradient;
    // Sums g^T P6 g, the first-order variance of the miss distance, reading p6 row by row.
    double spread = 0.0;
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) spread += g6[i] * p6[i * 6 + j] * g6[j];
    const double g_norm = std::sqrt(g6[0] * g6[0] + g6[1] * g6[1] + g6[2] * g6[2] + g6[3] * g6[3] +
                                    g6[4] * g6[4] + g6[5] * g6[5]);
    // Rounding can leave a tiny negative variance, hence the clamp before the root. For example,
    // g_norm 2, spread 9e-8 and d 5e-4 give 2 * 3e-4 / 5e-4 = 1.2, which counts as a keyhole
    // event.
    const double ratio = d > 1e-30 ? g_norm * std::sqrt(std::max(spread, 0.0)) / d : 0.0;
    KeyholeDiagnostic diag{std::string(orbit_id), ca->body_origin, ca->t,         d, g6, ratio, length,
                           length * kKmPerAu,     ratio > 1.0};
    if (diag.keyhole_event) {
      event_records::Keyhole k;
      k.orbit_id = std::string(orbit_id);
      k.body = ca->body;
      k.object_id = object_id;
      k.epoch = Epoch{ca->t, TimeScale::TDB};
      k.body_origin = ca->body_origin;
      k.keyhole_ratio = ratio;
      k.keyhole_length_km = diag.keyhole_length_km;
      out.keyhole_events.push_back(EventRecord{std::move(k)});
    }
    // Moved last, because the event above still reads diag.
    out.keyhole_diagnostics.push_back(std::move(diag));
  }
}

// The template bodies live in this source file, so other sources can link only against the sizes
// instantiated here; a new N needs its own line below.
#define VORNALIS_LINEAR_IP_INSTANCE(N)                                                                            \
  template std::optional<ImpactRecord> compute_ip_jet1<N>(const typed_events::CloseApproach<tavik::Jet1<N>>&,     \
                                                          std::span<const double, std::size_t(N) * N>,            \
                                                          std::string_view, const std::optional<std::string>&);   \
  template void linear_impact_probability<N>(                                                                     \
      std::span<const TypedEvent<tavik::Jet1<N>>>, const std::optional<std::vector<Origin>>&, std::string_view,   \
      const std::optional<std::string>&, bool, std::span<const double, std::size_t(N) * N>, bool,                \
      std::span<const double, 36>, LinearImpactOutput&);
VORNALIS_LINEAR_IP_INSTANCE(6)
VORNALIS_LINEAR_IP_INSTANCE(9)
VORNALIS_LINEAR_IP_INSTANCE(12)
VORNALIS_LINEAR_IP_INSTANCE(15)
#undef VORNALIS_LINEAR_IP_INSTANCE

}  // namespace vornalis
