#include "vornalis/propagation/post_impact.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/propagation/sensitivity_tables.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {
namespace {

using Vector3 = std::array<double, 3>;

// An orbit's impacts in each direction of integration: the first it met going
// forward (the earliest) and going backward (the latest), with their states.
// NaN epochs are left out, since no row epoch compares before or after them.
struct ImpactSides {
  double forward = std::numeric_limits<double>::infinity();
  double backward = -std::numeric_limits<double>::infinity();
  const ImpactPoint* forward_state = nullptr;
  const ImpactPoint* backward_state = nullptr;
};

Vector3 to_output_frame(const Vector3& icrf, Frame frame) {
  return frame == Frame::EclipticJ2000 ? icrf_to_ecliptic(icrf) : icrf;
}

// A barycentric state in km and km/s, ICRF, as AU and AU/day in the output frame.
std::pair<Vector3, Vector3> au_state(const SpkState& km, Frame frame) {
  const Vector3 p = {km[0] / kKmPerAu, km[1] / kKmPerAu, km[2] / kKmPerAu};
  const double scale = kSecondsPerDay / kKmPerAu;
  const Vector3 v = {km[3] * scale, km[4] * scale, km[5] * scale};
  return {to_output_frame(p, frame), to_output_frame(v, frame)};
}

std::expected<SpkState, PropagationError> body_state_km(const SpkCollection& spk, const Origin& body, double t) {
  auto state = spk.state(body.naif_id(), 0, t);
  if (!state) return std::unexpected(PropagationError{PropagationError::SpkEvaluation{state.error()}});
  return *state;
}

std::expected<ImpactPoint, PropagationError> impact_state(const event_records::Impact& impact,
                                                          const SpkCollection& spk, const BpcData* orientation,
                                                          Frame frame) {
  const double t = mjd_tdb(impact.epoch);
  auto body = body_state_km(spk, impact.body_origin, t);
  if (!body) return std::unexpected(std::move(body.error()));
  const auto [p, v] = au_state(*body, frame);
  ImpactPoint out;
  out.body = impact.body_origin;
  for (std::size_t k = 0; k < 3; ++k) {
    out.position[k] = p[k] + impact.relative_position[k];
    out.velocity[k] = v[k] + impact.relative_velocity[k];
  }
  // NOTE: only an impact on the Earth turns with the Earth: a point resting
  // on the Moon or a planet, carried round the Moon's centre by the Earth's
  // rotation, would be nowhere near that body. Those keep the frozen state,
  // as a run without orientation data does.
  if (orientation != nullptr && impact.body_origin == Origin::Earth) {
    if (const auto earth = earth_orientation_itrf93(*orientation, t)) {
      const Vector3 r = frame == Frame::EclipticJ2000 ? ecliptic_to_icrf(impact.relative_position)
                                                      : impact.relative_position;
      const Vector3 r_km = {r[0] * kKmPerAu, r[1] * kKmPerAu, r[2] * kKmPerAu};
      // `rotation` takes Earth-fixed vectors to ICRF; its transpose goes back.
      const std::array<double, 9>& m = earth->rotation;
      out.fixed_point = Vector3{m[0] * r_km[0] + m[3] * r_km[1] + m[6] * r_km[2],
                                m[1] * r_km[0] + m[4] * r_km[1] + m[7] * r_km[2],
                                m[2] * r_km[0] + m[5] * r_km[1] + m[8] * r_km[2]};
    }
  }
  return out;
}

// The barycentric state of a point at rest on the Earth, or none when the
// orientation does not cover the epoch.
std::expected<std::optional<std::pair<Vector3, Vector3>>, PropagationError> resting_state(
    const ImpactPoint& impact, const SpkCollection& spk, const BpcData& orientation, Frame frame, double t) {
  const auto local = station_state_icrf(orientation, *impact.fixed_point, Vector3{}, t);
  if (!local) return std::nullopt;
  auto body = body_state_km(spk, impact.body, t);
  if (!body) return std::unexpected(std::move(body.error()));
  SpkState sum = *body;
  for (std::size_t k = 0; k < 6; ++k) sum[k] += (*local)[k];
  return au_state(sum, frame);
}

}  // namespace

std::expected<void, PropagationError> replace_states_after_impact(std::span<const ImpactEpoch> impacts,
                                                                  std::span<const EventRecord> events, BatchRows rows,
                                                                  const DynamicalSystem& system, Frame frame) {
  // The state of the last impact event of each orbit and direction, in event
  // order; `impacts` lists the same events in the same order.
  OrbitIdMap<ImpactPoint> forward_states, backward_states;
  std::size_t k = 0;
  for (const EventRecord& e : events) {
    const auto* impact = std::get_if<event_records::Impact>(&e.value);
    if (impact == nullptr) continue;
    auto state = impact_state(*impact, *system.spk, system.orientation.get(), frame);
    if (!state) return std::unexpected(std::move(state.error()));
    const bool backward = k < impacts.size() && impacts[k].backward;
    ++k;
    (backward ? backward_states : forward_states).insert_or_assign(impact->orbit_id, std::move(*state));
  }

  OrbitIdMap<ImpactSides> sides;
  for (const ImpactEpoch& impact : impacts) {
    if (std::isnan(impact.epoch)) continue;
    ImpactSides& side = sides[impact.orbit_id];
    if (impact.backward) {
      side.backward = std::max(side.backward, impact.epoch);
    } else {
      side.forward = std::min(side.forward, impact.epoch);
    }
  }
  for (auto& [id, side] : sides) {
    if (const auto f = forward_states.find(id); f != forward_states.end()) side.forward_state = &f->second;
    if (const auto b = backward_states.find(id); b != backward_states.end()) side.backward_state = &b->second;
  }

  // The row nearest an impact on its near side (at or before a forward one,
  // at or after a backward one) lends its covariance and sensitivity entries
  // to the rows beyond it; of rows at one epoch the later in column order.
  struct LastRow {
    std::size_t index = 0;
    double epoch = 0.0;
    std::optional<Covariance6> covariance;
  };
  OrbitIdMap<LastRow> last_forward, last_backward;
  struct Beyond {
    std::size_t index;
    bool backward;
  };
  std::vector<Beyond> beyond;
  for (std::size_t i = 0; i < rows.ids.size(); ++i) {
    const auto side = sides.find(rows.ids[i]);
    if (side == sides.end()) continue;
    const double t = mjd_tdb(rows.coordinates[i].epoch);
    const ImpactSides& s = side->second;
    if (t <= s.forward) {
      const auto [at, fresh] = last_forward.try_emplace(rows.ids[i], LastRow{i, t, rows.covariances[i]});
      if (!fresh && t >= at->second.epoch) at->second = LastRow{i, t, rows.covariances[i]};
    }
    if (t >= s.backward) {
      const auto [at, fresh] = last_backward.try_emplace(rows.ids[i], LastRow{i, t, rows.covariances[i]});
      if (!fresh && t <= at->second.epoch) at->second = LastRow{i, t, rows.covariances[i]};
    }
    if (s.forward < t) {
      beyond.push_back(Beyond{i, false});
    } else if (t < s.backward) {
      beyond.push_back(Beyond{i, true});
    }
  }

  for (const auto& [i, backward] : beyond) {
    const ImpactSides& s = sides.find(rows.ids[i])->second;
    const ImpactPoint* found = backward ? s.backward_state : s.forward_state;
    if (found == nullptr) continue;
    const ImpactPoint& impact = *found;
    CartesianState<double>& row = rows.coordinates[i];
    const double t = mjd_tdb(row.epoch);
    std::optional<std::pair<Vector3, Vector3>> moved;
    if (system.orientation && impact.fixed_point) {
      auto resting = resting_state(impact, *system.spk, *system.orientation, frame, t);
      if (!resting) return std::unexpected(std::move(resting.error()));
      moved = *resting;
    }
    row.epoch = Epoch{t, TimeScale::TDB};
    row.origin = Origin::SolarSystemBarycenter;
    row.frame = frame;
    row.position = moved ? moved->first : impact.position;
    row.velocity = moved ? moved->second : impact.velocity;
    const OrbitIdMap<LastRow>& lenders = backward ? last_backward : last_forward;
    const auto last = lenders.find(rows.ids[i]);
    rows.covariances[i] = last == lenders.end() ? std::nullopt : last->second.covariance;
    if (last != lenders.end()) copy_series_row(rows.series, last->second.index, i);
  }
  return {};
}

std::expected<ImpactRest, PropagationError> ImpactRest::of(std::span<const EventRecord> events, const Orbits& orbit,
                                                          const SpkCollection& spk, const BpcData* orientation,
                                                          Frame frame) {
  ImpactRest out;
  out.spk_ = &spk;
  out.orientation_ = orientation;
  out.frame_ = frame;
  OrbitStarts starts;
  for (std::size_t o = 0; o < orbit.size() && o < orbit.states().size(); ++o)
    starts.insert_or_assign(orbit.ids()[o], mjd_tdb(orbit.states()[o].epoch));
  const std::vector<ImpactEpoch> epochs = impact_epochs(events, starts);
  std::size_t k = 0;
  for (const EventRecord& e : events) {
    const auto* impact = std::get_if<event_records::Impact>(&e.value);
    if (impact == nullptr) continue;
    const ImpactEpoch& at = epochs[k++];
    if (std::isnan(at.epoch)) continue;
    std::optional<Side>& side = at.backward ? out.backward_ : out.forward_;
    // The first impact met in each direction.
    if (side && (at.backward ? at.epoch <= side->epoch : at.epoch >= side->epoch)) continue;
    auto point = impact_state(*impact, spk, orientation, frame);
    if (!point) return std::unexpected(std::move(point.error()));
    side = Side{at.epoch, std::move(*point)};
  }
  return out;
}

std::optional<double> ImpactRest::beyond(double t) const {
  if (forward_ && forward_->epoch < t) return forward_->epoch;
  if (backward_ && t < backward_->epoch) return backward_->epoch;
  return std::nullopt;
}

std::optional<PositionVelocity<double>> ImpactRest::state_at(double t) const {
  const Side* side = forward_ && forward_->epoch < t ? &*forward_ : backward_ && t < backward_->epoch ? &*backward_
                                                                                                     : nullptr;
  if (side == nullptr) return std::nullopt;
  const ImpactPoint& point = side->point;
  if (orientation_ != nullptr && point.fixed_point) {
    auto resting = resting_state(point, *spk_, *orientation_, frame_, t);
    if (!resting) return std::nullopt;
    if (*resting) return PositionVelocity<double>{(*resting)->first, (*resting)->second};
  }
  return PositionVelocity<double>{point.position, point.velocity};
}

}  // namespace vornalis
