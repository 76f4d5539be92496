/*
 * Assembles the output of one orbit's encounter from its sampled states and their sensitivities.
 * The first id and the first and last epochs select the matching events, the initial covariance is
 * carried to each sample through its transition matrix, and the states are moved to the barycentre
 * if the settings ask for it. The input vectors are given away to the result at the end, so
 * whatever reads them has to come before that.
 */
#include "vornalis/propagation/output_states.hpp"

#include <utility>

#include "vornalis/body_states/body_states.hpp"
#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/propagation/ordering.hpp"

namespace vornalis {

EncounterOrbit assemble_encounter_orbit(const EncounterAssemblyContext& context, std::vector<std::string> orbit_ids,
                                        std::vector<CartesianState<double>> coordinates,
                                        std::vector<SampleSensitivity> sensitivities, const Origin& origin) {
  EncounterOrbit out;
  out.origin = origin;
  // The end rows give the window for the events below, both limits included, so the samples must
  // run forward in time.
  if (!coordinates.empty()) {
    out.t_first = mjd_tdb(coordinates.front().epoch);
    out.t_last = mjd_tdb(coordinates.back().epoch);
  }
  // The first id stands for all rows; the events, object id and covariance are looked up by it.
  if (!orbit_ids.empty()) out.orbit_id = orbit_ids.front();
  if (const auto it = context.object_ids.find(out.orbit_id); it != context.object_ids.end())
    out.object_id = it->second;

  for (const EventRecord& e : context.events) {
    if (!encounter_event_kind(e.kind()) || event_orbit_id(e) != out.orbit_id) continue;
    const double t = mjd_tdb(event_epoch(e));
    if (out.t_first <= t && t <= out.t_last) out.events.push_back(clone_event_record(e));
  }
  if (out.events.size() > 1) sort_events_by_epoch(out.events);

  std::optional<Covariance6> p0;
  if (const auto it = context.initial_covariances.find(out.orbit_id); it != context.initial_covariances.end())
    p0 = it->second;
  const bool recentre = context.config.events.recenter_encounter_orbits && origin != Origin::SolarSystemBarycenter;

  std::vector<std::optional<Covariance6>> covariances;
  covariances.reserve(coordinates.size());
  SensitivitySeries series;
  const std::size_t n = std::min(coordinates.size(), sensitivities.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A sample without sensitivity gets an empty covariance but no series row. With 5 states and 3
    // sensitivities, the second absent, there are 5 covariances after padding and 2 table rows, so
    // tables are matched by epoch, not by state index.
    if (p0 && sensitivities[i].present) {
      covariances.push_back(congruence_6x6(sensitivities[i].stm, *p0));
      push_second_order_row(series, sensitivities[i].stm, sensitivities[i].stt, mjd_tdb(coordinates[i].epoch));
    } else {
      covariances.emplace_back();
    }
  }
  covariances.resize(coordinates.size());
  if (series.size() > 0) {
    // The tables can be labelled barycentric before the states are shifted: the shift adds a body
    // state that does not depend on the orbit's initial state, so the derivatives and covariances
    // stay the same.
    out.tables = make_sensitivity_tables(std::move(series.epochs), std::move(series.stms), std::move(series.stms_wide),
                                         std::move(series.stts), std::move(series.stts_wide), std::move(series.stts3),
                                         std::move(series.stts3_wide), p0, context.config.frame,
                                         recentre ? Origin::SolarSystemBarycenter : origin);
    // Replaces the linear kind that make_sensitivity_tables gives each row, as these rows carry
    // second-order terms.
    out.tables->resolved.assign(out.tables->epochs.size(), ResolvedKind::SecondOrder);
  }

  if (recentre) {
    const std::int32_t naif = origin.naif_id();
    for (CartesianState<double>& row : coordinates) {
      // Centre 0 is the solar system barycentre. The body is evaluated at each row's own epoch and
      // in its own frame, so the two vectors can be added directly.
      const PositionVelocity<double> body = body_state_au(context.spk, naif, 0, row.frame, mjd_tdb(row.epoch));
      for (std::size_t k = 0; k < 3; ++k) {
        row.position[k] += body.position[k];
        row.velocity[k] += body.velocity[k];
      }
      row.origin = Origin::SolarSystemBarycenter;
    }
  }
  out.states = CartesianStateBatch::create(std::move(orbit_ids), std::move(coordinates), std::move(covariances));
  return out;
}

}  // namespace vornalis
