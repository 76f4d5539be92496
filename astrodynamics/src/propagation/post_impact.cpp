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

struct ImpactState {
  std::optional<Vector3> fixed_point;  // km, Earth-fixed (ITRF93)
  Vector3 position{};                  // AU, about the barycentre, output frame
  Vector3 velocity{};                  // AU/day
  Origin body = Origin::Earth;
};

// The earliest and the latest impact of one orbit (TDB); NaN epochs are left
// out, since no row epoch compares before or after them.
struct ImpactSpan {
  double first = std::numeric_limits<double>::infinity();
  double last = -std::numeric_limits<double>::infinity();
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

std::expected<SpkState, PropagationError> body_state_km(const DynamicalSystem& system, const Origin& body,
                                                         double t) {
  auto state = system.spk->state(body.naif_id(), 0, t);
  if (!state) return std::unexpected(PropagationError{PropagationError::SpkEvaluation{state.error()}});
  return *state;
}

std::expected<ImpactState, PropagationError> impact_state(const event_records::Impact& impact,
                                                          const DynamicalSystem& system, Frame frame) {
  const double t = mjd_tdb(impact.epoch);
  auto body = body_state_km(system, impact.body_origin, t);
  if (!body) return std::unexpected(std::move(body.error()));
  const auto [p, v] = au_state(*body, frame);
  ImpactState out;
  out.body = impact.body_origin;
  for (std::size_t k = 0; k < 3; ++k) {
    out.position[k] = p[k] + impact.relative_position[k];
    out.velocity[k] = v[k] + impact.relative_velocity[k];
  }
  // NOTE: only an impact on the Earth turns with the Earth: a point resting
  // on the Moon or a planet, carried round the Moon's centre by the Earth's
  // rotation, would be nowhere near that body. Those keep the frozen state,
  // as a run without orientation data does.
  if (system.orientation && impact.body_origin == Origin::Earth) {
    if (const auto earth = earth_orientation_itrf93(*system.orientation, t)) {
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
    const ImpactState& impact, const DynamicalSystem& system, Frame frame, double t) {
  const auto local = station_state_icrf(*system.orientation, *impact.fixed_point, Vector3{}, t);
  if (!local) return std::nullopt;
  auto body = body_state_km(system, impact.body, t);
  if (!body) return std::unexpected(std::move(body.error()));
  SpkState sum = *body;
  for (std::size_t k = 0; k < 6; ++k) sum[k] += (*local)[k];
  return au_state(sum, frame);
}

}  // namespace

std::expected<void, PropagationError> replace_states_after_impact(
    std::span<const std::pair<std::string, double>> impacts, std::span<const EventRecord> events, BatchRows rows,
    const DynamicalSystem& system, Frame frame) {
  OrbitIdMap<ImpactState> states;
  for (const EventRecord& e : events) {
    const auto* impact = std::get_if<event_records::Impact>(&e.value);
    if (impact == nullptr) continue;
    auto state = impact_state(*impact, system, frame);
    if (!state) return std::unexpected(std::move(state.error()));
    states.insert_or_assign(impact->orbit_id, std::move(*state));
  }

  OrbitIdMap<ImpactSpan> spans;
  for (const auto& [id, t] : impacts) {
    if (std::isnan(t)) continue;
    ImpactSpan& span = spans[id];
    span.first = std::min(span.first, t);
    span.last = std::max(span.last, t);
  }

  // The last row at or before an impact of its orbit lends its covariance and
  // sensitivity entries to the rows after it.
  struct LastRow {
    std::size_t index = 0;
    std::optional<Covariance6> covariance;
  };
  OrbitIdMap<LastRow> last_rows;
  std::vector<std::size_t> after;
  for (std::size_t i = 0; i < rows.ids.size(); ++i) {
    const auto span = spans.find(rows.ids[i]);
    if (span == spans.end()) continue;
    const double t = mjd_tdb(rows.coordinates[i].epoch);
    if (span->second.last >= t) last_rows.insert_or_assign(rows.ids[i], LastRow{i, rows.covariances[i]});
    if (span->second.first < t) after.push_back(i);
  }

  for (const std::size_t i : after) {
    const auto found = states.find(rows.ids[i]);
    if (found == states.end()) continue;
    const ImpactState& impact = found->second;
    CartesianState<double>& row = rows.coordinates[i];
    const double t = mjd_tdb(row.epoch);
    std::optional<std::pair<Vector3, Vector3>> moved;
    if (system.orientation && impact.fixed_point) {
      auto resting = resting_state(impact, system, frame, t);
      if (!resting) return std::unexpected(std::move(resting.error()));
      moved = *resting;
    }
    row.epoch = Epoch{t, TimeScale::TDB};
    row.origin = Origin::SolarSystemBarycenter;
    row.frame = frame;
    row.position = moved ? moved->first : impact.position;
    row.velocity = moved ? moved->second : impact.velocity;
    const auto last = last_rows.find(rows.ids[i]);
    rows.covariances[i] = last == last_rows.end() ? std::nullopt : last->second.covariance;
    if (last != last_rows.end()) copy_series_row(rows.series, last->second.index, i);
  }
  return {};
}

}  // namespace vornalis
