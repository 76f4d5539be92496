// The least-squares orbit fit from start to end: input checks, weights and
// station blocks, a seeded solve, the move to the output epoch with a second
// solve there, the widening of the fit with outlier rejection, and the fitted
// orbit with its final covariance, residual rows, summary and verdict in the
// requested element set. Written once over six or nine fitted parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vornalis/common/od_error.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observation/residual_row.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/od/levenberg_marquardt.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/od/od_result.hpp"
#include "vornalis/od/outward_expansion.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/propagation/propagation_config.hpp"

namespace vornalis {

// The checks made before any work, in this order: exactly one orbit, a
// Cartesian state, a covariance.
std::expected<void, OdError> check_fit_input(const Orbits& orbits);

// The configuration's weighting, else each observation's own sigmas (1" where
// it has none), no layers.
WeightingConfig fit_weighting(const OdConfig& config);

// The observed right ascensions and declinations (radians) and TDB epochs of
// optical observations, in their order; a radar observation is an internal
// stop.
struct ObservedAngles {
  std::vector<double> ra, dec;
  std::vector<Epoch> epochs;
};
ObservedAngles observed_angles(std::span<const Observation> observations);

// The epoch (MJD TDB) the fitted orbit is moved to, from the TDB epochs of the
// active observations and the fitted state's own epoch; NaN epochs are
// ignored. Mid-arc of no epochs is NaN, the last of none minus infinity.
double output_epoch_target(const OutputEpoch& output, std::span<const double> active_epochs_tdb,
                           double state_epoch_tdb) noexcept;

// The settings of the one propagation to the output epoch.
PropagationConfig output_epoch_propagation_config(const OdConfig& config);

// One fit driven for N = 6 or 9 parameters with the weighting to use; the
// input orbit is known to be one Cartesian orbit with a covariance.
template <std::size_t N>
std::expected<ODResult, OdError> fit_orbit(const Orbits& orbits, std::span<const Observation> observations,
                                           std::span<const Observer> observers, const EphemerisData& data,
                                           const OdConfig& config, const ExpansionSchedule* schedule,
                                           const RadarInputs& radar, const WeightingConfig& weighting);

// The least-squares fit of one object: the input checks, then the fit for six
// parameters, or nine when the configuration's `solve_for` is
// StateAndNonGrav. `schedule` null: one stage of every observation; otherwise
// at least one stage of valid indices.
std::expected<ODResult, OdError> differential_correction(const Orbits& orbits,
                                                         std::span<const Observation> observations,
                                                         std::span<const Observer> observers,
                                                         const EphemerisData& data, const OdConfig& config,
                                                         const ExpansionSchedule* schedule, const RadarInputs& radar);

}  // namespace vornalis
