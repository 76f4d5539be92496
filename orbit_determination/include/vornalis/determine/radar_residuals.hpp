// The residual rows of an object's radar delay and Doppler observations
// against the orbit that its determination kept: the measured value against
// the orbit's prediction, its chi-square and tail probability, and how much
// the fit depends on the observation. The determination appends these rows to
// the fit's optical rows.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/determine/determine_error.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observation/residual_row.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/radar_generation/radar.hpp"

namespace vornalis {

// w J^T J of one scalar observation with partial row `j`, all 36 entries.
Matrix6 observation_information(const std::array<double, 6>& j, double w) noexcept;

// One row per radar observation, in their order. `inputs` is built from
// `observations` (parallel lists); `covariance` is the kept fit's 6x6
// covariance: when it or its inverse cannot be inverted, the rows carry no
// influence values. A failed prediction is `DifferentialCorrection` and no
// row is returned. Lists of different lengths are an internal stop.
std::expected<std::vector<ResidualRow>, DetermineError> evaluate_radar_residuals(
    const Orbits& orbit, std::span<const Observation> observations, const RadarInputs& inputs,
    const Matrix6& covariance, const EphemerisData& ephemeris, const OdConfig& config);

namespace determine_detail {

// The prediction behind a callable, so that tests can hand in predictions
// (and failures) that a real orbit cannot give.
using RadarPredictor = std::function<std::expected<RadarResult, EphemerisError>(
    const Orbits&, const std::vector<RadarRequest>&, const EphemerisData&, const EphemerisConfig&)>;

std::expected<std::vector<ResidualRow>, DetermineError> evaluate_radar_residuals(
    const Orbits& orbit, std::span<const Observation> observations, const RadarInputs& inputs,
    const Matrix6& covariance, const EphemerisData& ephemeris, const OdConfig& config,
    const RadarPredictor& predict);

}  // namespace determine_detail

}  // namespace vornalis
