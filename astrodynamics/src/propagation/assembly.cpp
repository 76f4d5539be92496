#include <fmt/format.h>

#include <utility>

#include "vornalis/coordinates/state_transforms.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/propagation/encounter_sampling.hpp"
#include "vornalis/propagation/ordering.hpp"
#include "vornalis/propagation/output_states.hpp"
#include "vornalis/propagation/propagate.hpp"
#include "vornalis/propagation/sensitivity_tables.hpp"

namespace vornalis {
namespace {

template <class V>
void append(std::vector<V>& to, std::vector<V>& from) {
  if (to.empty()) {
    to = std::move(from);
  } else {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
  from.clear();
}

void append(SensitivitySeries& to, SensitivitySeries& from) {
  append(to.epochs, from.epochs);
  append(to.stms, from.stms);
  append(to.stms_wide, from.stms_wide);
  append(to.stts, from.stts);
  append(to.stts_wide, from.stts_wide);
  append(to.stts3, from.stts3);
  append(to.stts3_wide, from.stts3_wide);
}

// The covariance of each input orbit's initial state as its run was seeded:
// Cartesian, about the barycentre, in the output frame. A later orbit with the
// same identifier replaces an earlier one.
OrbitIdMap<Covariance6> initial_covariances(const Orbits& orbits, const DynamicalSystem& system, Frame frame) {
  OrbitIdMap<Covariance6> map;
  for (std::size_t i = 0; i < orbits.size(); ++i) {
    const OrbitState& state = orbits.states()[i];
    if (!state.covariance) continue;
    // NOTE: the tables' matrices are partials with respect to the converted
    // state, so the covariance they map must be that state's: elements or
    // another frame would mix units or axes.
    auto converted = transform_state(state, frame, Origin::SolarSystemBarycenter, *system.spk, *system.gm_table);
    if (!converted || !converted->state.covariance) continue;
    map.insert_or_assign(std::string(orbits.ids()[i]), *converted->state.covariance);
  }
  return map;
}

// A later orbit with the same identifier replaces an earlier one.
OrbitIdMap<std::optional<std::string>> object_ids_of(const Orbits& orbits) {
  OrbitIdMap<std::optional<std::string>> map;
  for (std::size_t i = 0; i < orbits.size(); ++i)
    map.insert_or_assign(std::string(orbits.ids()[i]), orbits.object_ids()[i]);
  return map;
}

// Consecutive rows of one orbit, origin and encounter index make one encounter
// orbit.
std::vector<EncounterOrbit> group_encounter_rows(std::vector<EncounterRow> rows,
                                                 const EncounterAssemblyContext& context) {
  std::vector<EncounterOrbit> out;
  for (std::size_t start = 0; start < rows.size();) {
    const EncounterRow& first = rows[start];
    std::size_t end = start + 1;
    while (end < rows.size() && rows[end].orbit_id == first.orbit_id && rows[end].state.origin == first.state.origin &&
           rows[end].encounter_index == first.encounter_index)
      ++end;
    const Origin origin = first.state.origin;
    std::vector<std::string> ids;
    std::vector<CartesianState<double>> coordinates;
    std::vector<SampleSensitivity> sensitivities;
    ids.reserve(end - start);
    coordinates.reserve(end - start);
    sensitivities.reserve(end - start);
    for (std::size_t k = start; k < end; ++k) {
      ids.push_back(std::move(rows[k].orbit_id));
      coordinates.push_back(rows[k].state);
      SampleSensitivity& s = sensitivities.emplace_back();
      if (rows[k].sensitivity) {
        s.present = true;
        s.stm = rows[k].sensitivity->stm;
        s.stt = rows[k].sensitivity->stt;
        rows[k].sensitivity = {};
      }
    }
    out.push_back(
        assemble_encounter_orbit(context, std::move(ids), std::move(coordinates), std::move(sensitivities), origin));
    start = end;
  }
  return out;
}

}  // namespace

void SensitivitySeries::reserve(std::size_t n) {
  epochs.reserve(n);
  stms.reserve(n);
  stms_wide.reserve(n);
  stts.reserve(n);
  stts_wide.reserve(n);
  stts3.reserve(n);
  stts3_wide.reserve(n);
}

std::uint32_t PropagationNote::kind() const noexcept {
  // The kind words in the order of the alternatives.
  constexpr std::uint32_t kKinds[] = {0, 5, 1, 2, 3, 4};
  return kKinds[value.index()];
}

CartesianStateBatch CartesianStateBatch::create(std::vector<std::string> orbit_ids,
                                                std::vector<CartesianState<double>> coordinates,
                                                std::vector<std::optional<Covariance6>> covariances) {
  if (orbit_ids.size() != coordinates.size())
    internal_stop(fmt::format(
        "assertion `left == right` failed: orbit_ids and coordinates must have the same length\n  left: {}\n right: {}",
        orbit_ids.size(), coordinates.size()));
  if (orbit_ids.size() != covariances.size())
    internal_stop(fmt::format(
        "assertion `left == right` failed: orbit_ids and covariances must have the same length\n  left: {}\n right: {}",
        orbit_ids.size(), covariances.size()));
  CartesianStateBatch batch;
  batch.object_ids.resize(orbit_ids.size());
  batch.orbit_ids = std::move(orbit_ids);
  batch.coordinates = std::move(coordinates);
  batch.covariances = std::move(covariances);
  return batch;
}

std::expected<PropagationResult, PropagationError> assemble_propagation_result(
    std::vector<OrbitPropagation> orbit_results, std::span<const double> epochs_tdb, const Orbits& orbits,
    const DynamicalSystem& system, const PropagationConfig& config) {
  const std::size_t capacity = orbit_results.size() * epochs_tdb.size();
  std::vector<std::string> ids;
  std::vector<CartesianState<double>> coordinates;
  std::vector<std::optional<Covariance6>> covariances;
  ids.reserve(capacity);
  coordinates.reserve(capacity);
  covariances.reserve(capacity);
  SensitivitySeries series;
  series.reserve(capacity);
  std::vector<EventRecord> close_approaches, events;
  std::vector<ImpactRecord> impacts;
  OrbitIdMap<std::vector<MixtureEntry>> mixture_map;
  OrbitIdMap<std::vector<ResolvedKind>> kinds_map;

  PropagationResult result;
  result.diagnostics.reserve(orbit_results.size());
  result.orbit_chains.reserve(orbit_results.size());
  std::vector<std::size_t> first_row;  // each orbit's first batch row
  first_row.reserve(orbit_results.size());
  // NOTE: with dense output on, every orbit's retained output is kept until
  // its encounters are sampled on it; the result keeps the first one only.
  const bool sample = config.events.dense_output;
  std::vector<std::pair<std::size_t, RetainedDenseOutput>> kept_dense;
  for (std::size_t o = 0; o < orbit_results.size(); ++o) {
    OrbitPropagation& orbit = orbit_results[o];
    first_row.push_back(ids.size());
    result.orbit_chains.push_back(OrbitChainSlice{std::nullopt, 0, orbit.rows.size()});
    std::optional<std::string> key;
    if (!orbit.rows.empty()) key = orbit.rows.front().orbit_id;
    for (PropagatedRow& row : orbit.rows) {
      ids.push_back(std::move(row.orbit_id));
      coordinates.push_back(row.state);
      covariances.push_back(row.covariance);
    }
    append(series, orbit.series);
    append(close_approaches, orbit.close_approaches);
    append(impacts, orbit.impacts);
    append(events, orbit.events);
    append(result.keyhole_records, orbit.keyhole_records);
    append(result.bifurcation_records, orbit.bifurcation_records);
    if (key && !orbit.mixture_entries.empty()) append(mixture_map[*key], orbit.mixture_entries);
    if (key && !orbit.resolved_kinds.empty()) append(kinds_map[*key], orbit.resolved_kinds);
    if (!result.stop_event && orbit.stop_event) result.stop_event = std::move(orbit.stop_event);
    if (orbit.dense && sample) {
      kept_dense.emplace_back(o, std::move(*orbit.dense));
    } else if (orbit.dense && !result.dense) {
      result.dense = std::move(orbit.dense);
    }
    result.diagnostics.push_back(std::move(orbit.diagnostics));
  }
  orbit_results.clear();

  sort_close_approaches_by_epoch(close_approaches);
  merge_close_approach_duplicates(close_approaches);
  sort_impact_records_by_epoch(impacts);
  merge_impact_record_duplicates(impacts);
  result.events = batch_events(std::move(events), close_approaches, impacts);

  std::vector<EncounterRow> encounter_rows;
  if (sample && !close_approaches.empty() && !kept_dense.empty()) {
    OrbitIdMap<const RetainedDenseOutput*> dense_by_id;
    for (const auto& [o, dense] : kept_dense) {
      // An orbit that reached no target still has its identifier in the batch.
      const std::string id = o < orbits.size() ? std::string(orbits.ids()[o]) : std::string();
      // Of two orbits with one identifier the later serves both, as it gives
      // the identifier its covariance and object identifier.
      dense_by_id.insert_or_assign(id, &dense);
    }
    const EncounterSamplingInputs inputs{result.events, close_approaches, dense_by_id, *system.spk, config.frame,
                                         config.events.dense_output_cadence_days};
    sample_encounters(inputs, encounter_rows);
  }
  if (!kept_dense.empty()) result.dense = std::move(kept_dense.front().second);
  kept_dense.clear();

  if (!encounter_rows.empty())
    if (const auto impact_list = impact_epochs(result.events); !impact_list.empty())
      drop_encounter_rows_after_impact(encounter_rows, impact_list);

  const OrbitIdMap<Covariance6> p0 = initial_covariances(orbits, system, config.frame);
  const SensitivityInputs inputs{p0, series, config.frame, Origin::SolarSystemBarycenter, mixture_map, kinds_map};
  OrbitIdMap<std::size_t> rows_before;  // rows of each identifier in earlier runs
  std::size_t orbit = 0;                  // the first orbit not yet placed in a run
  for (std::size_t start = 0; start < ids.size();) {
    std::size_t end = start;
    while (end + 1 < ids.size() && ids[end + 1] == ids[start]) ++end;
    std::size_t& offset = rows_before[ids[start]];
    const std::size_t n_chains = result.sensitivity.size();
    build_sensitivity_tables(inputs, ids[start], start, end, offset, result.sensitivity, result.mixtures,
                             result.notes);
    // NOTE: callers address chains by input orbit, so every orbit whose rows
    // the run holds records where they are (adjacent orbits of one identifier
    // share a run); an orbit whose run kept no chain stays without one.
    for (; orbit < first_row.size() && first_row[orbit] <= end; ++orbit) {
      if (result.sensitivity.size() == n_chains || result.orbit_chains[orbit].n_epochs == 0) continue;
      result.orbit_chains[orbit].chain = n_chains;
      result.orbit_chains[orbit].first = first_row[orbit] - start;
    }
    offset += end + 1 - start;
    start = end + 1;
  }

  if (!encounter_rows.empty()) {
    const OrbitIdMap<std::optional<std::string>> object_ids = object_ids_of(orbits);
    const EncounterAssemblyContext context{object_ids, result.events, p0, config, *system.spk};
    result.encounters = group_encounter_rows(std::move(encounter_rows), context);
  }

  result.states = CartesianStateBatch::create(std::move(ids), std::move(coordinates), std::move(covariances));
  return result;
}

}  // namespace vornalis
