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

#include "vornalis/core/function_ref.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observation/residual_row.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/od/levenberg_marquardt.hpp"
#include "vornalis/od/od_config.hpp"
#include "vornalis/od/od_error.hpp"
#include "vornalis/od/od_result.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/propagation/propagation_config.hpp"

namespace vornalis {

// Observation indices, stage by stage: stage 0 is fitted first, later stages
// join one at a time.
using FitSchedule = std::vector<std::vector<std::size_t>>;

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

// The latest minus the earliest TDB epoch, NaN epochs skipped; minus infinity
// without any.
double observed_arc_days(std::span<const Epoch> epochs) noexcept;

// The epoch (MJD TDB) the fitted orbit is moved to, from the TDB epochs of the
// active observations and the fitted state's own epoch; NaN epochs are
// ignored. Mid-arc of no epochs is NaN, the last of none minus infinity.
double output_epoch_target(const OutputEpoch& output, std::span<const double> active_epochs_tdb,
                           double state_epoch_tdb) noexcept;

// The settings of the one propagation to the output epoch.
PropagationConfig output_epoch_propagation_config(const OdConfig& config);

namespace fit_driver_detail {

// The live fit: where every solve starts, rewritten by every solve.
template <std::size_t N>
struct LiveFit {
  StateHead state;
  Matrix6 covariance{};  // carried: the state block of the last solve's covariance
  std::optional<std::array<double, N * N>> solver_covariance;
  std::array<double, 3> non_grav_corrections{};
  std::uint64_t iterations = 0;
  double update_norm = 0.0;
  std::optional<std::vector<StationBiasEstimate>> station_biases;
};

// The fit after the seeded solve and the move to the output epoch, as the
// widening with rejection starts from it.
template <std::size_t N>
struct SeededFit {
  LiveFit<N> live;
  std::vector<std::uint8_t> mask;   // one byte per observation, 1 = selected
  std::vector<std::size_t> active;  // stage 0, in its own order
  // The last solve and the state-transition cache it left, both over `active`.
  std::optional<LmFitResult<N>> last_solve;
  std::optional<CachedPredictions> cache;
};

// What the widening hands back: the accepted fit with its records.
template <std::size_t N>
struct AcceptedFit {
  LiveFit<N> live;
  std::vector<std::uint8_t> mask;
  std::vector<std::size_t> excluded;  // indices of excluded stages
  // Position k of the accepted solve: observation indices[k], with its records
  // when the rejection loop made them.
  std::vector<std::size_t> indices;
  std::vector<std::optional<InfluenceRecord>> influence;
  std::vector<std::optional<RejectionRecord>> rejection;
  std::uint64_t rejection_passes = 0;
  std::uint64_t accepted_stages = 1;
};

// Everything the widening reads of the fit's inputs, indexed by observation.
struct FitData {
  const Orbits& orbits;
  std::span<const Observation> observations;
  std::span<const Observer> observers;
  std::span<const double> ra;
  std::span<const double> dec;
  std::span<const WeightMatrix> weights;
  std::span<const Epoch> epochs;  // TDB
  const EphemerisData& data;
  const OdConfig& config;
  const FitSchedule* schedule;  // null: one stage of every observation
  const RadarInputs& radar;
};

template <std::size_t N>
using Widening = FunctionRef<std::expected<AcceptedFit<N>, OdError>(SeededFit<N>& seeded, const FitData& inputs)>;

// NOTE: not yet the fit with rejection. The widening that accepts the seeded
// fit as it is: one stage, nothing rejected, no records. It stands in for the
// outward expansion with rejection until that joins the driver, and it is what
// that expansion gives with rejection off and no schedule.
template <std::size_t N>
std::expected<AcceptedFit<N>, OdError> accept_seeded_fit(SeededFit<N>& seeded, const FitData& inputs);

template <std::size_t N>
std::expected<ODResult, OdError> fit_orbit(const Orbits& orbits, std::span<const Observation> observations,
                                           std::span<const Observer> observers, const EphemerisData& data,
                                           const OdConfig& config, const FitSchedule* schedule,
                                           const RadarInputs& radar, const WeightingConfig& weighting,
                                           Widening<N> widen);

// The whole fit with the widening handed in, six or nine parameters by the
// configuration's `solve_for`.
std::expected<ODResult, OdError> differential_correction_with(const Orbits& orbits,
                                                              std::span<const Observation> observations,
                                                              std::span<const Observer> observers,
                                                              const EphemerisData& data, const OdConfig& config,
                                                              const FitSchedule* schedule, const RadarInputs& radar,
                                                              Widening<6> widen6, Widening<9> widen9);

}  // namespace fit_driver_detail

}  // namespace vornalis
