// The observations of the residual-evaluation and refinement entries, made
// ready for a fit in one call: converted from the input rows, debiased when a
// table is given, and each given its observer; those that cannot be fitted
// come back as residual rows with their reason.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "vornalis/common/od_error.hpp"
#include "vornalis/debiasing/debiasing.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observation/observation_row.hpp"
#include "vornalis/observation/residual_row.hpp"
#include "vornalis/observers/observer.hpp"

namespace vornalis {

struct PreparedObservations {
  std::vector<Observation> observations;  // with an observer, in input order
  std::vector<Observer> observers;        // parallel to `observations`
  // Set aside: no observer (reason 6), then mode RAD (7), then mode OCC (8),
  // each group in input order.
  std::vector<ResidualRow> excluded;
};

// A row whose time cannot be read fails the whole call; an observer that
// cannot be built only sets its observation aside. No table: no debiasing.
std::expected<PreparedObservations, OdError> prepare_observations(std::span<const ObservationRow> rows,
                                                                  const EphemerisData& data,
                                                                  const std::shared_ptr<const DebiasTable>& table);

}  // namespace vornalis
