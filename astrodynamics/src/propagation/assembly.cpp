#include <fmt/format.h>

#include <utility>

#include "vornalis/coordinates/state_transforms.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/propagation/ordering.hpp"
#include "vornalis/propagation/post_impact.hpp"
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
  for (OrbitPropagation& orbit : orbit_results) {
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
    if (!result.dense && orbit.dense) result.dense = std::move(orbit.dense);
    result.diagnostics.push_back(std::move(orbit.diagnostics));
  }
  orbit_results.clear();

  sort_close_approaches_by_epoch(close_approaches);
  merge_close_approach_duplicates(close_approaches);
  sort_impact_records_by_epoch(impacts);
  merge_impact_record_duplicates(impacts);
  result.events = batch_events(std::move(events), close_approaches, impacts);
  if (const auto impact_list = impact_epochs(result.events); !impact_list.empty()) {
    const BatchRows rows{ids, coordinates, covariances, series};
    if (auto replaced = replace_states_after_impact(impact_list, result.events, rows, system, config.frame);
        !replaced)
      return std::unexpected(std::move(replaced.error()));
  }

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

  result.states = CartesianStateBatch::create(std::move(ids), std::move(coordinates), std::move(covariances));
  return result;
}

}  // namespace vornalis
