#include <fmt/format.h>

#include <utility>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/propagation/propagate.hpp"

namespace vornalis {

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
  return std::holds_alternative<OrientationCoverage>(value) ? 0u : 5u;
}

CartesianStateBatch CartesianStateBatch::create(std::vector<std::string> orbit_ids,
                                                std::vector<CartesianState<double>> coordinates,
                                                std::vector<std::optional<Covariance6>> covariances) {
  if (orbit_ids.size() != coordinates.size())
    internal_stop(fmt::format("orbit_ids and coordinates must have the same length (left: {}, right: {})",
                              orbit_ids.size(), coordinates.size()));
  if (orbit_ids.size() != covariances.size())
    internal_stop(fmt::format("orbit_ids and covariances must have the same length (left: {}, right: {})",
                              orbit_ids.size(), covariances.size()));
  CartesianStateBatch batch;
  batch.object_ids.resize(orbit_ids.size());
  batch.orbit_ids = std::move(orbit_ids);
  batch.coordinates = std::move(coordinates);
  batch.covariances = std::move(covariances);
  return batch;
}

std::expected<PropagationResult, PropagationError> assemble_propagation_result(
    std::vector<OrbitPropagation> orbit_results, std::span<const double> epochs_tdb, const Orbits& /*orbits*/,
    const DynamicalSystem& /*system*/, const PropagationConfig& /*config*/) {
  const std::size_t capacity = orbit_results.size() * epochs_tdb.size();
  std::vector<std::string> ids;
  std::vector<CartesianState<double>> coordinates;
  std::vector<std::optional<Covariance6>> covariances;
  ids.reserve(capacity);
  coordinates.reserve(capacity);
  covariances.reserve(capacity);
  PropagationResult result;
  result.diagnostics.reserve(orbit_results.size());
  for (OrbitPropagation& orbit : orbit_results) {
    for (PropagatedRow& row : orbit.rows) {
      ids.push_back(std::move(row.orbit_id));
      coordinates.push_back(row.state);
      covariances.push_back(row.covariance);
    }
    result.diagnostics.push_back(std::move(orbit.diagnostics));
  }
  result.states = CartesianStateBatch::create(std::move(ids), std::move(coordinates), std::move(covariances));
  return result;
}

}  // namespace vornalis
