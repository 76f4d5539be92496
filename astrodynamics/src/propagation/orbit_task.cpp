#include "vornalis/propagation/orbit_task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <type_traits>
#include <utility>

#include "tavik/linalg/eigen.hpp"
#include "vornalis/body_states/body_states.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/coordinates/state_transforms.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/events/collection.hpp"
#include "vornalis/events/impacts/linear.hpp"
#include "vornalis/events/system.hpp"
#include "vornalis/integrators/point_masses.hpp"
#include "vornalis/propagation/monte_carlo.hpp"

namespace vornalis {
namespace {

using Tag = UncertaintyMethod::Tag;

PropagationError not_implemented(std::string text) {
  return PropagationError{PropagationError::NotImplemented{std::move(text)}};
}

const char* instance_name(PropagationInstance instance) {
  switch (instance) {
    case PropagationInstance::MonteCarlo: return "Monte Carlo propagation";
    case PropagationInstance::SecondOrder9: return "second-order propagation (Jet2<9>)";
    case PropagationInstance::ThirdOrder9: return "third-order propagation (Jet3<9>)";
    case PropagationInstance::ThirdOrder6: return "third-order propagation (Jet3<6>)";
    case PropagationInstance::FirstOrder6: return "first-order propagation (Jet1<6>)";
    case PropagationInstance::FirstOrder9: return "first-order propagation (Jet1<9>)";
    case PropagationInstance::FirstOrder12: return "first-order propagation (Jet1<12>)";
    case PropagationInstance::FirstOrder15: return "first-order propagation (Jet1<15>)";
    case PropagationInstance::SecondOrder6: return "second-order propagation (Jet2<6>)";
    case PropagationInstance::Plain: return "plain propagation";
  }
  return "propagation";
}

// The scalar's name in the close-approach invariant's message.
template <class T>
std::string scalar_label() {
  if constexpr (std::is_same_v<T, double>) {
    return "f64";
  } else {
    return fmt::format("Jet{}<{}>", T::order, T::n_vars);
  }
}

// The body of the record kinds a stop condition can name.
std::optional<Origin> stop_body(const EventRecord& record) {
  using namespace event_records;
  switch (record.kind()) {
    case EventKind::impact: return std::get<Impact>(record.value).body_origin;
    case EventKind::atmospheric_entry: return std::get<AtmosphericEntry>(record.value).body_origin;
    case EventKind::periapsis: return std::get<Periapsis>(record.value).body_origin;
    case EventKind::close_approach_start: return std::get<CloseApproachStart>(record.value).body_origin;
    case EventKind::close_approach_end: return std::get<CloseApproachEnd>(record.value).body_origin;
    default: return std::nullopt;
  }
}

EventKind stop_kind(StopCondition::Kind kind) {
  switch (kind) {
    case StopCondition::Kind::Impact: return EventKind::impact;
    case StopCondition::Kind::AtmosphericEntry: return EventKind::atmospheric_entry;
    case StopCondition::Kind::CloseApproach: return EventKind::periapsis;
    case StopCondition::Kind::ZoneEntry: return EventKind::close_approach_start;
    case StopCondition::Kind::ZoneExit: return EventKind::close_approach_end;
  }
  return EventKind::impact;
}

// Target body (none: any) and earliest epoch of the condition.
bool stop_matches(const StopTracker& tracker, const Origin& body, const Epoch& epoch) {
  if (tracker.condition.body && *tracker.condition.body != body) return false;
  if (tracker.condition.earliest_epoch && !(mjd_tdb(*tracker.condition.earliest_epoch) < mjd_tdb(epoch)))
    return false;
  return true;
}

bool arms_zone_wait(const StopTracker& tracker) {
  return tracker.has_covariance && tracker.condition.kind != StopCondition::Kind::ZoneExit;
}

// The ephemeris body other than the Sun the initial state coincides with
// (within 1000 km and 0.1 km/s), in the system's order, each top-level body
// before its satellites.
std::optional<Origin> overlapping_body(const DynamicalSystem& system, const CartesianState<double>& state,
                                       double t0) {
  const auto close = [&](const Origin& body) {
    const std::optional<BodyState> b = system_body_state(system, body, t0);
    if (!b) return false;
    double dr2 = 0.0, dv2 = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
      dr2 += (state.position[k] - b->position[k]) * (state.position[k] - b->position[k]);
      dv2 += (state.velocity[k] - b->velocity[k]) * (state.velocity[k] - b->velocity[k]);
    }
    return std::sqrt(dr2) < 6.685e-06 && std::sqrt(dv2) < 5.775e-05;
  };
  for (const Perturber& p : system.perturbers) {
    // NOTE: no object is the Sun: a state at its centre (all six elements 0
    // about the Sun, an empty heliocentric record) lies inside it and has hit
    // it at its epoch, as a start inside any body has, rather than being
    // answered with the Sun's ephemeris. A planet's own state still is that
    // planet.
    if (p.body != Origin::Sun && close(p.body)) return p.body;
    for (const Perturber& s : p.satellites)
      if (close(s.body)) return s.body;
  }
  return std::nullopt;
}

std::expected<OrbitPropagation, PropagationError> overlap_result(const DynamicalSystem& system, const Origin& body,
                                                                 std::string_view orbit_id,
                                                                 std::span<const double> epochs_tdb, Frame frame) {
  OrbitPropagation out;
  out.rows.reserve(epochs_tdb.size());
  out.series.reserve(epochs_tdb.size());
  for (const double t : epochs_tdb) {
    // NOTE: NaN targets are skipped, as the target split drops them; looking
    // the body up there would end the whole call.
    if (std::isnan(t)) continue;
    const std::optional<BodyState> b = system_body_state(system, body, t);
    // NOTE: a target outside the kernels is the caller's input, not a fault
    // of the engine: it fails this orbit like an integration that reaches it.
    if (!b)
      return std::unexpected(PropagationError{PropagationError::Integration{
          std::string(orbit_id),
          IntegratorError{IntegratorError::ForceModel{fmt::format(
              "Ephemeris overlap detected but SPK lookup failed at target time {}", t)}}}});
    PropagatedRow row;
    row.orbit_id = std::string(orbit_id);
    row.state = CartesianState<double>{Epoch{t, TimeScale::TDB}, Origin::SolarSystemBarycenter, b->position,
                                       b->velocity, frame};
    out.rows.push_back(std::move(row));
  }
  for (const PropagatedRow& row : out.rows) push_placeholder_row(out.series, row.state.epoch.mjd);
  return out;
}

ResolvedKind resolved_kind_of(Tag tag) {
  switch (tag) {
    case Tag::SecondOrder: return ResolvedKind::SecondOrder;
    case Tag::ThirdOrder: return ResolvedKind::ThirdOrder;
    case Tag::GaussianMixture: return ResolvedKind::Mixture;
    default: return ResolvedKind::Linear;
  }
}

// The thrust corrections that become jet variables: every entry up to the
// last one with a covariance. The force model reads the variable triples by
// entry position, so an entry without a covariance before one with it takes
// its triple too, with a zero covariance block (it contributes nothing).
std::size_t thrust_variable_entries(const std::optional<ThrustRecord>& thrust) {
  if (!thrust) return 0;
  std::size_t n = 0;
  for (std::size_t k = 0; k < thrust->corrections.size(); ++k)
    if (thrust->corrections[k].covariance) n = k + 1;
  return n;
}

// The first-order run in N > 6 variables: A1..A3 (with their covariance) and
// the first n_thrust corrections become jet variables of the run's own
// context, and the N x N initial covariance is block-diagonal over the state,
// the non-gravitational block and the corrections.
template <int N>
std::expected<void, PropagationError> run_wide_first_order(const LegInputs& inputs, const Covariance6& p0,
                                                           std::size_t n_thrust,
                                                           const PropagationContextBase& context,
                                                           OrbitPropagation& out) {
  constexpr std::size_t n = N;
  PropagationContext<tavik::Jet1<N>> jets(context);
  std::vector<double> covariance(n * n, 0.0);
  const auto block = [&](std::size_t base, std::size_t width, const double* values) {
    for (std::size_t i = 0; i < width; ++i)
      for (std::size_t j = 0; j < width; ++j) covariance[(base + i) * n + base + j] = values[i * width + j];
  };
  block(0, 6, p0.data());
  std::size_t base = 6;
  PropagationSettings& settings = jets.settings;
  if (settings.non_grav && settings.non_grav->covariance) {
    settings.non_grav_variables = std::array<std::size_t, 3>{6, 7, 8};
    block(6, 3, settings.non_grav->covariance->data());
    base = 9;
  }
  if (settings.thrust) {
    settings.thrust->correction_variables.clear();
    for (std::size_t k = 0; k < n_thrust; ++k) {
      const std::size_t b = base + 3 * k;
      settings.thrust->correction_variables.push_back({b, b + 1, b + 2});
      if (const auto& c = settings.thrust->corrections[k].covariance) block(b, 3, c->data());
    }
  }
  const FirstOrderInputs first{covariance, p0, true};
  return run_first_order_legs<N>(inputs, first, jets, out);
}

// The nine-variable run of order 2 or 3: A1..A3 become jet variables 6, 7, 8
// of the run's own context, with the 9 x 9 block-diagonal covariance.
template <int Order>
std::expected<void, PropagationError> run_nine_variable(const LegInputs& inputs, const Covariance6& p0,
                                                        const PropagationContextBase& context,
                                                        OrbitPropagation& out) {
  auto jets = std::make_unique<PropagationContext<tavik::Jet<Order, 9>>>(context);
  std::array<double, 81> covariance{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) covariance[i * 9 + j] = p0[i * 6 + j];
  const std::array<double, 9>& ng = *jets->settings.non_grav->covariance;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) covariance[(6 + i) * 9 + 6 + j] = ng[i * 3 + j];
  jets->settings.non_grav_variables = std::array<std::size_t, 3>{6, 7, 8};
  return run_nine_variable_legs<Order>(inputs, std::span<const double, 81>(covariance), *jets, out);
}

// A close-approach window of the run; `opens` and `closes` say whether the
// zone is entered and left inside the run, or the run cuts the stay there.
struct RunWindow {
  EncounterWindow window;
  bool opens = true, closes = true;
};

// The paired windows, and the stays that the run cuts: a stay in progress when
// the run ends (the body's last marker is a start) is taken to the run's end,
// one in progress when it begins (the body's first marker is an end) from the
// run's start. The run's encounter is then still analysed whether or not
// later targets carry the integration out of the zone, and a row's kind no
// longer depends on them. `events` is sorted by epoch.
std::vector<RunWindow> run_windows(std::span<const EventRecord> events, double run_start, double run_end) {
  std::vector<RunWindow> windows;
  for (const EncounterWindow& w : encounter_windows(events)) windows.push_back(RunWindow{w});
  struct Markers {
    Origin body;
    std::optional<double> first_end, last_start;
  };
  std::vector<Markers> bodies;  // a few bodies: a scan is enough
  for (const EventRecord& e : events) {
    const auto* start = std::get_if<event_records::CloseApproachStart>(&e.value);
    const auto* end = std::get_if<event_records::CloseApproachEnd>(&e.value);
    if (start == nullptr && end == nullptr) continue;
    const Origin body = start != nullptr ? start->body_origin : end->body_origin;
    auto it = std::find_if(bodies.begin(), bodies.end(), [&](const Markers& m) { return m.body == body; });
    if (it == bodies.end()) {
      bodies.push_back(Markers{body, std::nullopt, std::nullopt});
      it = std::prev(bodies.end());
      if (end != nullptr) it->first_end = mjd_tdb(end->epoch);
    }
    it->last_start = start != nullptr ? std::optional<double>(mjd_tdb(start->epoch)) : std::nullopt;
  }
  for (const Markers& m : bodies) {
    if (m.first_end)
      windows.push_back(RunWindow{EncounterWindow{m.body, std::fmin(run_start, *m.first_end), *m.first_end}, false});
    if (m.last_start)
      windows.push_back(
          RunWindow{EncounterWindow{m.body, *m.last_start, std::fmax(run_end, *m.last_start)}, true, false});
  }
  return windows;
}

// The statistics a method's impact records carry beside the linear ones.
ImpactStatistics statistics_of(const UncertaintyMethod& method) {
  switch (method.tag()) {
    case UncertaintyMethod::Tag::FirstOrder:
    case UncertaintyMethod::Tag::SigmaPoint: return ImpactStatistics::Linear;
    case UncertaintyMethod::Tag::MonteCarlo: return ImpactStatistics::MonteCarlo;
    case UncertaintyMethod::Tag::SecondOrder:
    case UncertaintyMethod::Tag::GaussianMixture:
    case UncertaintyMethod::Tag::ThirdOrder:
    case UncertaintyMethod::Tag::Auto: break;
  }
  return ImpactStatistics::SecondOrder;
}

// The impact records of a run without a covariance: a state known exactly
// whose passage goes below a body's surface hits it for certain, whatever the
// method, so each such passage gives the method's record of a certain impact
// (its distance that of the surface crossing, or of a start inside the body;
// the disc the body's radius). A run with a covariance records every passage
// by its method.
std::uint64_t samples_of(const UncertaintyMethod& method) {
  const auto* monte_carlo = std::get_if<UncertaintyMethod::MonteCarlo>(&method.value);
  return monte_carlo != nullptr ? monte_carlo->n_samples : 0;
}

// The record of a certain impact at a passage below the surface: its distance
// that of the surface crossing (or of a start inside the body), the disc the
// body's radius.
ImpactRecord certain_record(const event_records::Periapsis& p, const UncertaintyMethod& method) {
  ImpactRecord r;
  r.orbit_id = p.orbit_id;
  r.object_id = p.object_id;
  r.body = p.body;
  r.body_origin = p.body_origin;
  r.epoch = p.epoch;
  r.miss_distance_au = p.distance_au;
  r.miss_distance_km = p.distance_km;
  r.effective_radius_au = *p.radius_km / kKmPerAu;
  r.effective_radius_km = *p.radius_km;
  r.relative_velocity_au_day = p.relative_speed;
  record_certain_impact(r, statistics_of(method), samples_of(method));
  return r;
}

void record_certain_impacts(OrbitPropagation& out, const UncertaintyMethod& method) {
  for (const EventRecord& record : out.close_approaches) {
    const auto* p = std::get_if<event_records::Periapsis>(&record.value);
    if (p == nullptr || !p->below_surface || !p->radius_km) continue;
    out.impacts.push_back(certain_record(*p, method));
  }
}

// The share of a start's position spread, at most, that may lie outside the
// body before its hit stops being certain: the disc integral's own relative
// tolerance.
constexpr double kOutsideShare = 1e-9;

// An upper bound on the share of N(p, S) outside a smooth convex body, p at
// least `clearance` inside its surface, S no wider than `variance` in any
// direction. A ball of radius rho, the body's smallest radius of curvature,
// rolled against the surface at the point nearest p lies inside the body, p
// on its axis `clearance` deep (a ball of radius `clearance` about p where
// that is larger). With u the offset along that axis and w the offset across
// it, x leaves the ball only if |u| > t or |w|^2 > R^2 - (R - c + t)^2 for any
// t in (0, c): P(|u| > t) is erfc(t / sqrt(2 variance)) at most, and |w|^2 is
// at most variance times a chi-square of two degrees, whose tail is
// exp(-x / 2). The least of that sum over t in steps of c / 16.
double outside_share_bound(double clearance, double rho, double variance) {
  if (!(clearance > 0.0)) return 1.0;
  if (!(variance > 0.0)) return 0.0;
  const double radius = std::fmax(rho, clearance);
  const double offset = radius - clearance;
  double bound = 1.0;
  for (int k = 1; k < 16; ++k) {
    const double t = clearance * k / 16.0;
    const double across = radius * radius - (offset + t) * (offset + t);
    bound = std::fmin(bound, std::erfc(t / std::sqrt(2.0 * variance)) + std::exp(-across / (2.0 * variance)));
  }
  return bound;
}

// The impact records of a start inside a body whose run carries a
// covariance. The start hits the body for certain only where its position
// spread lies within the body: such a start's records are the certain
// impact's, at the start's distance, whatever the method (the same record as
// without a covariance, and the distance a Monte Carlo reads there). A spread
// that reaches beyond the surface is an encounter of its own: its states
// outside the body hit it or not by their conics, so each method's record
// from the conic through the start stands, unless that record reads a
// certain impact (a start at the centre, which lies on no conic, or a point
// whose first-order map the start makes degenerate, such as a radial fall):
// a certainty the spread does not have, refused by name.
std::expected<void, PropagationError> settle_start_inside(OrbitPropagation& out, const StartInsideBody& inside,
                                                          const Covariance6& p0, double t0,
                                                          const UncertaintyMethod& method,
                                                          std::string_view orbit_id) {
  // The start lies on the surface of the body's shape scaled by s = d / (the
  // surface's radius along the start); the gap between that shape and the
  // body's own is nowhere narrower than (1 - s) times the shortest semi-axis,
  // so the spread's clearance to the surface is at least that (R - d for a
  // sphere, 19.9 km for a start 20 km under the Earth's equator).
  const EventBody& b = inside.event_body;
  const std::optional<double> surface = surface_radius_along(b, inside.relative_position);
  const bool ellipsoid = b.equatorial_radius && b.polar_radius;
  const double innermost = ellipsoid ? std::fmin(*b.polar_radius, *b.equatorial_radius) : b.radius;
  const double clearance = surface ? (1.0 - inside.distance / *surface) * innermost : 0.0;
  // The smallest radius of curvature: b^2 / a for an oblate ellipsoid (at its
  // equator, across the meridian), the radius of a sphere.
  const double rho = ellipsoid ? *b.polar_radius * *b.polar_radius / *b.equatorial_radius : b.radius;
  const tavik::Vector<3> eigenvalues =
      tavik::symmetric_eigenvalues_3x3({p0[0], p0[1], p0[2], p0[6], p0[7], p0[8], p0[12], p0[13], p0[14]});
  const double variance = std::fmax(std::fmax(eigenvalues[0], eigenvalues[1]), std::fmax(eigenvalues[2], 0.0));
  const bool within = outside_share_bound(clearance, rho, variance) <= kOutsideShare;
  const auto at_start = [&](const Origin& body, const Epoch& epoch) {
    return body == inside.body && mjd_tdb(epoch) == t0;
  };
  if (within) {
    for (const EventRecord& record : out.close_approaches) {
      const auto* p = std::get_if<event_records::Periapsis>(&record.value);
      if (p == nullptr || !p->radius_km || !at_start(p->body_origin, p->epoch)) continue;
      for (ImpactRecord& r : out.impacts) {
        if (!at_start(r.body_origin, r.epoch)) continue;
        const std::optional<double> agm = r.ip_agm;
        const std::optional<std::uint32_t> components = r.agm_n_components;
        const bool measured = r.ip_agm_error.has_value();
        const std::optional<AgmStatus> status = r.agm_status;
        r = certain_record(*p, method);
        r.agm_status = status;
        if (agm) {
          r.ip_agm = 1.0;
          r.agm_n_components = components;
          if (measured) r.ip_agm_error = 0.0;
          r.agm_status = AgmStatus::refined;
        }
      }
      break;
    }
    return {};
  }
  const auto certain = [](double p) { return !(std::fabs(p - 1.0) > 1e-9); };
  for (const ImpactRecord& r : out.impacts) {
    if (!at_start(r.body_origin, r.epoch)) continue;
    if (certain(r.ip_linear) || (r.ip_second_order && certain(*r.ip_second_order)) ||
        (r.ip_agm && certain(*r.ip_agm)))
      return std::unexpected(not_implemented(fmt::format(
          "orbit '{}' starts inside {}, {:.6g} km from its centre, with a position spread (largest sigma {:.6g} km) "
          "that reaches beyond the body: no conic through a start inside a body maps that spread to its "
          "encounter by this method, whose record would read a certain impact; Monte Carlo samples it",
          orbit_id, inside.name, inside.distance * kKmPerAu, std::sqrt(variance) * kKmPerAu)));
  }
  return {};
}

}  // namespace

void resolve_auto_kinds(OrbitPropagation& out, double t0, const UncertaintyMethod::Auto& method,
                        std::string_view orbit_id, const std::optional<std::string>& object_id) {
  sort_event_records(out.events);
  // Both legs start at t0 and end at their last row (a fired stop condition
  // ends a leg at the row it stopped on).
  double run_start = t0, run_end = t0;
  for (const PropagatedRow& row : out.rows) {
    run_start = std::fmin(run_start, row.state.epoch.mjd);
    run_end = std::fmax(run_end, row.state.epoch.mjd);
  }
  const std::vector<RunWindow> windows = run_windows(out.events, run_start, run_end);
  out.resolved_kinds.assign(out.rows.size(), ResolvedKind::Linear);
  const double low = method.threshold_linear, high = method.threshold_mixture;
  for (const auto& [w, opens, closes] : windows) {
    double sum_kw = 0.0, sum_w = 0.0;
    std::optional<double> mixture_kappa;
    for (const ImpactRecord& r : out.impacts) {
      const double t = mjd_tdb(r.epoch);
      if (r.body_origin != w.body_origin || !(w.entry <= t && t <= w.exit)) continue;
      const double k = r.nonlinearity.value_or(0.0);
      const double weight = std::max(r.ip_second_order.value_or(r.ip_linear), 1e-30);
      if (r.ip_agm && !mixture_kappa) mixture_kappa = k;
      sum_kw += k * weight;
      sum_w += weight;
    }
    const double kappa = mixture_kappa ? *mixture_kappa : (sum_w > 0.0 ? sum_kw / sum_w : 0.0);
    const ResolvedKind kind = kappa < low    ? ResolvedKind::Linear
                              : kappa < high ? ResolvedKind::SecondOrder
                                             : ResolvedKind::Mixture;
    for (std::size_t i = 0; i < out.rows.size(); ++i) {
      const double t = out.rows[i].state.epoch.mjd;
      if (w.entry <= t && t <= w.exit && kind > out.resolved_kinds[i]) out.resolved_kinds[i] = kind;
    }
    if (!(kappa >= low)) continue;
    const auto change = [&](double epoch, ResolvedKind previous, ResolvedKind next) {
      event_records::CovarianceRegimeChange c;
      c.previous_kind = static_cast<std::uint8_t>(previous);
      c.resolved_kind = static_cast<std::uint8_t>(next);
      c.orbit_id = std::string(orbit_id);
      c.object_id = object_id;
      c.epoch = Epoch{epoch, TimeScale::TDB};
      c.kappa = kappa;
      c.threshold_below = kappa < high ? low : high;
      c.threshold_above = kappa < high ? high : std::numeric_limits<double>::infinity();
      out.events.push_back(EventRecord{std::move(c)});
    };
    // A cut end is no regime change: the zone is not left there.
    if (opens) change(w.entry, ResolvedKind::Linear, kind);
    if (closes) change(w.exit, kind, ResolvedKind::Linear);
  }
  sort_event_records(out.events);
}

bool auto_rerun_needed(std::span<const ImpactRecord> impacts, double ip_threshold_percent, double threshold_linear) {
  const double threshold = ip_threshold_percent / 100.0;
  // A linear answer is the method's only where the map is straight enough
  // for it: where the first pass knows the map bends past the method's
  // linear threshold (a pass each state's own conic at the start maps), a
  // straight line that misses the disc says nothing of the bent one. A
  // record with no such conic knows nothing of its bend, so only its linear
  // answer counts, whatever the threshold.
  return std::any_of(impacts.begin(), impacts.end(), [&](const ImpactRecord& r) {
    return r.ip_linear > threshold ||
           (r.start_conic_nonlinearity.has_value() && *r.start_conic_nonlinearity >= threshold_linear);
  });
}

std::expected<PropagationInstance, PropagationError> choose_instance(const UncertaintyMethod& method,
                                                                     bool has_covariance, bool non_grav_covariance,
                                                                     std::size_t n_thrust_corrections,
                                                                     bool compute_stm, std::string_view orbit_id) {
  const Tag m = method.tag();
  const bool C = has_covariance, G = non_grav_covariance;
  const std::size_t T = n_thrust_corrections;
  const std::size_t n = 6 + (G ? 3 : 0) + 3 * T;
  const bool X = n > 6 && C;
  const bool S = m == Tag::SecondOrder || m == Tag::GaussianMixture || m == Tag::Auto;
  using I = PropagationInstance;
  if (m == Tag::MonteCarlo && C) return I::MonteCarlo;
  if (T == 0 && X && S && G) return I::SecondOrder9;
  if (m == Tag::ThirdOrder && T == 0 && G && X) return I::ThirdOrder9;
  if (m == Tag::ThirdOrder && X)
    return std::unexpected(not_implemented(fmt::format(
        "UncertaintyMethod::ThirdOrder with thrust-correction covariance is not implemented (orbit_id = {}, ng_cov "
        "= {}, n_thrust_corr = {}). Use SecondOrder or drop the thrust covariance.",
        orbit_id, G, T)));
  if (m == Tag::ThirdOrder && C) return I::ThirdOrder6;
  if (m == Tag::ThirdOrder && compute_stm) return I::FirstOrder6;
  if (m == Tag::ThirdOrder) return I::Plain;
  if (X) {
    switch (n) {
      case 9: return I::FirstOrder9;
      case 12: return I::FirstOrder12;
      case 15: return I::FirstOrder15;
      default:
        return std::unexpected(not_implemented(fmt::format("Jet1<{}> not supported (expected 9, 12, or 15)", n)));
    }
  }
  if (S && C) return I::SecondOrder6;
  if (compute_stm || C) return I::FirstOrder6;
  return I::Plain;
}

TargetSplit split_targets(std::span<const double> epochs_tdb, double t0) {
  TargetSplit split;
  for (const double t : epochs_tdb) {
    if (t >= t0) {
      split.forward.push_back(t);
    } else if (t < t0) {
      split.backward.push_back(t);
    }
  }
  std::stable_sort(split.forward.begin(), split.forward.end());
  std::stable_sort(split.backward.begin(), split.backward.end(), std::greater<>());
  return split;
}

void push_placeholder_row(SensitivitySeries& series, double epoch_tdb) {
  series.epochs.push_back(epoch_tdb);
  series.stms.push_back(Stm{});
  series.stms_wide.emplace_back();
  series.stts.emplace_back();
  series.stts_wide.emplace_back();
  series.stts3.emplace_back();
  series.stts3_wide.emplace_back();
}

void to_barycentric_state(CartesianState<double>& state, const PropagationContextBase& context) {
  const std::optional<Origin>& origin = context.origin();
  if (origin && *origin != Origin::SolarSystemBarycenter) {
    const PositionVelocity<double> body =
        body_state_au(*context.system().spk, origin->naif_id(), 0, state.frame, mjd_tdb(state.epoch));
    for (std::size_t k = 0; k < 3; ++k) {
      state.position[k] += body.position[k];
      state.velocity[k] += body.velocity[k];
    }
  }
  state.origin = Origin::SolarSystemBarycenter;
}

void scan_stop_events(StopTracker& tracker, std::span<const EventRecord> events) {
  if (tracker.stopped) return;
  const EventKind wanted = stop_kind(tracker.condition.kind);
  for (const EventRecord& record : events) {
    if (tracker.waiting_for_zone_exit) {
      if (record.kind() == EventKind::close_approach_end && stop_body(record) == tracker.zone_body) {
        tracker.stopped = true;
        return;
      }
      continue;
    }
    if (record.kind() != wanted) continue;
    const std::optional<Origin> body = stop_body(record);
    if (!body || !stop_matches(tracker, *body, event_epoch(record))) continue;
    tracker.stop_event = clone_event_record(record);
    if (arms_zone_wait(tracker)) {
      tracker.waiting_for_zone_exit = true;
      tracker.zone_body = *body;
      continue;
    }
    tracker.stopped = true;
    return;
  }
}

void scan_stop_close_approaches(StopTracker& tracker, std::span<const EventRecord> close_approaches) {
  if (tracker.condition.kind != StopCondition::Kind::Impact || tracker.stopped) return;
  for (const EventRecord& record : close_approaches) {
    const auto* ca = std::get_if<event_records::Periapsis>(&record.value);
    // A passage below the surface, whatever its distance against the body's
    // radius: a pass above the polar surface may lie inside the equatorial
    // radius, and a crossing lies on the surface within rounding.
    if (ca == nullptr || !ca->below_surface) continue;
    if (!stop_matches(tracker, ca->body_origin, ca->epoch)) continue;
    if (tracker.has_covariance && tracker.waiting_for_zone_exit) continue;
    event_records::Impact impact;
    impact.orbit_id = ca->orbit_id;
    impact.body = ca->body;
    impact.object_id = ca->object_id;
    impact.epoch = ca->epoch;
    impact.body_origin = ca->body_origin;
    impact.relative_position = ca->relative_position;
    impact.relative_velocity = ca->relative_velocity;
    tracker.stop_event = EventRecord{std::move(impact)};
    if (tracker.has_covariance) {
      tracker.waiting_for_zone_exit = true;
      tracker.zone_body = ca->body_origin;
      continue;
    }
    tracker.stopped = true;
    return;
  }
}

template <class T>
void keep_dense_segment(DenseBudget<T>& budget, DenseSegment<T> segment) {
  const std::size_t n = budget.kept.size();
  if (n >= budget.limit) return;
  const double t0 = segment.start_epoch(), h = segment.step();
  if (n > 99) {
    const double f = static_cast<double>(n) / static_cast<double>(budget.limit);
    double threshold = std::numeric_limits<double>::infinity();
    if (!(f < 0.5)) {
      const double e = std::clamp((f - 0.5) / 0.4, 0.0, 1.0);
      threshold = std::max(0.001 * e + (1.0 - e), 0.001);
    }
    if (!(std::fabs(h) <= threshold || std::fabs(t0 - budget.t_last) > 2.0 * std::fabs(h))) return;
  }
  budget.kept.push_back(std::move(segment));
  budget.t_last = t0;
}

template <class T>
std::vector<EventRecord> record_close_approaches(std::vector<TypedEvent<T>> detected,
                                                 const std::optional<std::vector<Origin>>& body_filter,
                                                 std::string_view orbit_id,
                                                 const std::optional<std::string>& object_id) {
  std::vector<EventRecord> records;
  for (TypedEvent<T>& event : detected) {
    auto* ca = std::get_if<typed_events::CloseApproach<T>>(&event.value);
    if (ca == nullptr) continue;
    if (body_filter && std::find(body_filter->begin(), body_filter->end(), ca->body_origin) == body_filter->end())
      continue;
    const double distance_km = ca->distance * kKmPerAu;
    const double norm_km = std::hypot(ca->relative_position[0], ca->relative_position[1], ca->relative_position[2]) *
                           kKmPerAu;
    if (!(std::fabs(norm_km - distance_km) <= 1e-10 * std::max(distance_km, 1.0)))
      internal_stop(fmt::format(
          "DetectedCloseApproach<{}> field-consistency invariant violated: ‖relative_position‖ · KM_PER_AU = {} but "
          "distance_km = {} (body = {}, t_ca = {})",
          scalar_label<T>(), norm_km, distance_km, ca->body, ca->t));
    records.push_back(close_approach_record(*ca, orbit_id, object_id));
  }
  return records;
}

std::optional<StartInsideBody> start_inside_body(const PropagationContextBase& context,
                                                 const CartesianState<double>& state, double t0) {
  for (EventBody& b : context.event_bodies()) {
    if (!b.has_radius) continue;
    const std::optional<BodyState> at = system_body_state(context.system(), b.body, t0);
    if (!at) continue;
    const std::array<double, 3> r{state.position[0] - at->position[0], state.position[1] - at->position[1],
                                  state.position[2] - at->position[2]};
    const double d = std::hypot(r[0], r[1], r[2]);
    const std::optional<double> surface = surface_radius_along(b, r);
    if (!surface) continue;
    // NOTE: a start placed on the surface comes out of the conversion to the
    // barycentre a few rounding errors to either side of it (a lunar surface
    // start 16 um inside): that is a surface start, left to the impact
    // detector; only a start deeper than 1e-9 of the radius is inside.
    if (d < *surface * (1.0 - 1e-9))
      return StartInsideBody{b.body,
                             b.name,
                             d,
                             r,
                             {state.velocity[0] - at->velocity[0], state.velocity[1] - at->velocity[1],
                              state.velocity[2] - at->velocity[2]},
                             std::move(b),
                             *at};
  }
  return std::nullopt;
}

std::expected<OrbitState, PropagationError> starting_state(std::string_view orbit_id, const OrbitState& state,
                                                           const DynamicalSystem& system, Frame frame) {
  // NOTE: the state is re-centred on the barycentre along with the conversion:
  // the integration starts barycentric (the context has no origin yet) and the
  // overlap check compares it with barycentric body states. A translation
  // leaves the covariance as it is.
  auto converted = transform_state(state, frame, Origin::SolarSystemBarycenter, *system.spk, *system.gm_table);
  if (!converted)
    return std::unexpected(PropagationError{PropagationError::Transform{std::string(orbit_id), converted.error()}});
  OrbitState& cartesian = converted->state;
  if (cartesian.representation != Representation::Cartesian)
    internal_stop("internal error: entered unreachable code: transform_coordinates to Cartesian always returns "
                  "Cartesian");
  // NOTE: a record's speed is judged about its own origin where it enters;
  // about the barycentre, where the run starts and its rows are given, a
  // state just under c about the Earth moves faster than light. Such a start
  // is refused as a step that reaches that speed is, before any row exists.
  if (const double v2 = cartesian.elements[3] * cartesian.elements[3] + cartesian.elements[4] * cartesian.elements[4] +
                        cartesian.elements[5] * cartesian.elements[5];
      !(v2 * kInverseLightSpeedSquared < 1.0))
    return std::unexpected(PropagationError{PropagationError::Integration{
        std::string(orbit_id), IntegratorError{IntegratorError::FasterThanLight{std::sqrt(v2), mjd_tdb(state.epoch)}}}});
  return std::move(cartesian);
}

OrbitTaskResult propagate_orbit(std::string_view orbit_id, const std::optional<std::string>& object_id,
                                const OrbitState& state, std::span<const double> epochs_tdb,
                                PropagationContextBase& context, const PropagationConfig& config) {
  const DynamicalSystem& system = context.system();
  auto started = starting_state(orbit_id, state, system, config.frame);
  if (!started) return std::unexpected(std::move(started.error()));
  const OrbitState& cartesian = *started;
  const double t0 = mjd_tdb(state.epoch);
  const CartesianState<double> initial{Epoch{t0, TimeScale::TDB},
                                       Origin::SolarSystemBarycenter,
                                       {cartesian.elements[0], cartesian.elements[1], cartesian.elements[2]},
                                       {cartesian.elements[3], cartesian.elements[4], cartesian.elements[5]},
                                       config.frame};
  const bool has_covariance = cartesian.covariance.has_value();

  // NOTE: a start inside a body has hit it at its epoch, also where it
  // coincides with the body's own state (at rest at the Earth's centre, or
  // within 1000 km of the Moon's): the overlap shortcut answers only a state
  // outside every surface (a body without a radius, such as an asteroid of
  // the force model).
  const std::optional<StartInsideBody> inside = start_inside_body(context, initial, t0);
  if (config.ephemeris_overlap_check && config.excluded_perturbers.empty() && !inside) {
    if (const std::optional<Origin> body = overlapping_body(system, initial, t0))
      return overlap_result(system, *body, orbit_id, epochs_tdb, config.frame);
  }
  const TargetSplit targets = split_targets(epochs_tdb, t0);
  OrbitPropagation out;
  out.rows.reserve(epochs_tdb.size());
  out.series.reserve(epochs_tdb.size());
  std::optional<StopTracker> tracker;
  if (config.stop_condition) tracker = StopTracker{std::nullopt, *config.stop_condition, std::nullopt, has_covariance};

  const bool non_grav_covariance = context.settings.non_grav && context.settings.non_grav->covariance.has_value();
  const std::size_t n_thrust = thrust_variable_entries(context.settings.thrust);
  auto instance = choose_instance(config.uncertainty_method, has_covariance, non_grav_covariance, n_thrust,
                                  config.compute_stm, orbit_id);
  if (!instance) return std::unexpected(std::move(instance.error()));

  const LegInputs inputs{orbit_id, object_id, initial, targets.forward, targets.backward, config,
                         tracker ? &*tracker : nullptr, has_covariance || config.events.dense_output};
  const Covariance6 initial_covariance = has_covariance ? *cartesian.covariance : Covariance6{};
  // The Monte Carlo driver fills the whole result itself: no resolved kinds,
  // no stop condition.
  if (*instance == PropagationInstance::MonteCarlo)
    return propagate_monte_carlo(orbit_id, object_id, initial, initial_covariance, targets.forward,
                                 targets.backward, context, config);
  std::expected<void, PropagationError> ran;
  switch (*instance) {
    case PropagationInstance::Plain: {
      PropagationContext<double> plain(context);
      ran = run_plain_legs(inputs, plain, out);
      break;
    }
    case PropagationInstance::FirstOrder6: {
      const FirstOrderInputs first{initial_covariance, initial_covariance, has_covariance};
      PropagationContext<tavik::Jet1<6>> jets(context);
      ran = run_first_order_legs<6>(inputs, first, jets, out);
      break;
    }
    case PropagationInstance::FirstOrder9:
      ran = run_wide_first_order<9>(inputs, initial_covariance, n_thrust, context, out);
      break;
    case PropagationInstance::FirstOrder12:
      ran = run_wide_first_order<12>(inputs, initial_covariance, n_thrust, context, out);
      break;
    case PropagationInstance::FirstOrder15:
      ran = run_wide_first_order<15>(inputs, initial_covariance, n_thrust, context, out);
      break;
    case PropagationInstance::SecondOrder6: {
      PropagationContext<tavik::Jet2<6>> jets(context);
      ran = run_second_order_legs(inputs, initial_covariance, jets, out);
      break;
    }
    case PropagationInstance::SecondOrder9:
      ran = run_nine_variable<2>(inputs, initial_covariance, context, out);
      break;
    case PropagationInstance::ThirdOrder9:
      ran = run_nine_variable<3>(inputs, initial_covariance, context, out);
      break;
    case PropagationInstance::ThirdOrder6: {
      auto jets = std::make_unique<PropagationContext<tavik::Jet3<6>>>(context);
      ran = run_third_order_legs(inputs, initial_covariance, *jets, out);
      break;
    }
    default: return std::unexpected(not_implemented(instance_name(*instance)));
  }
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!has_covariance) {
    record_certain_impacts(out, config.uncertainty_method);
  } else if (inside) {
    if (auto settled = settle_start_inside(out, *inside, initial_covariance, t0, config.uncertainty_method, orbit_id);
        !settled)
      return std::unexpected(std::move(settled.error()));
  }

  if (const auto* automatic = std::get_if<UncertaintyMethod::Auto>(&config.uncertainty_method.value)) {
    resolve_auto_kinds(out, t0, *automatic, orbit_id, object_id);
  } else {
    out.resolved_kinds.assign(out.rows.size(), resolved_kind_of(config.uncertainty_method.tag()));
  }
  if (tracker) out.stop_event = std::move(tracker->stop_event);
  return out;
}

OrbitTaskResult propagate_orbit_task(const BatchInputs& inputs, std::size_t i) {
  const Orbits& orbits = inputs.orbits;
  if (i >= orbits.size() || i >= orbits.object_ids().size() || i >= orbits.non_grav().size() ||
      i >= orbits.thrust().size())
    internal_stop(fmt::format("index out of bounds: the len is {} but the index is {}", orbits.size(), i));
  const std::string_view orbit_id = orbits.ids()[i];
  const std::optional<std::string> object_id = orbits.object_ids()[i];
  const OrbitState& state = orbits.states()[i];

  PropagationContextBase context(inputs.system);
  context.settings.non_grav = orbits.non_grav()[i];
  context.settings.thrust = orbits.thrust()[i];
  context.settings.excluded_perturbers = inputs.config.excluded_perturbers;

  const auto* automatic = std::get_if<UncertaintyMethod::Auto>(&inputs.config.uncertainty_method.value);
  if (automatic == nullptr)
    return propagate_orbit(orbit_id, object_id, state, inputs.epochs_tdb, context, inputs.config);
  PropagationConfig first_pass = inputs.config;
  first_pass.uncertainty_method = UncertaintyMethod{UncertaintyMethod::FirstOrder{}};
  OrbitTaskResult first = propagate_orbit(orbit_id, object_id, state, inputs.epochs_tdb, context, first_pass);
  if (!first || !auto_rerun_needed(first->impacts, automatic->ip_threshold_percent, automatic->threshold_linear)) return first;
  return propagate_orbit(orbit_id, object_id, state, inputs.epochs_tdb, context, inputs.config);
}

#define VORNALIS_RECORD_CA_INSTANTIATE(T)                                                                    \
  template std::vector<EventRecord> record_close_approaches<T>(                                              \
      std::vector<TypedEvent<T>>, const std::optional<std::vector<Origin>>&, std::string_view,                \
      const std::optional<std::string>&);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_RECORD_CA_INSTANTIATE)
#undef VORNALIS_RECORD_CA_INSTANTIATE

#define VORNALIS_KEEP_DENSE_INSTANTIATE(T) template void keep_dense_segment<T>(DenseBudget<T>&, DenseSegment<T>);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_KEEP_DENSE_INSTANTIATE)
#undef VORNALIS_KEEP_DENSE_INSTANTIATE

}  // namespace vornalis
