// The radar rows with the prediction behind a callable, so that tests can
// hand in predictions (and failures) that a real orbit cannot give.
#pragma once

#include <expected>
#include <functional>
#include <vector>

#include "vornalis/determine/radar_residuals.hpp"

namespace vornalis::determine_detail {

using RadarPredictor = std::function<std::expected<RadarResult, EphemerisError>(
    const Orbits&, const std::vector<RadarRequest>&, const EphemerisData&, const EphemerisConfig&)>;

std::expected<std::vector<ResidualRow>, DetermineError> evaluate_radar_residuals(
    const Orbits& orbit, std::span<const Observation> observations, const RadarInputs& inputs,
    const Matrix6& covariance, const EphemerisData& ephemeris, const OdConfig& config,
    const RadarPredictor& predict);

}  // namespace vornalis::determine_detail
