// What a fit from a seed needs besides its configuration: the fit itself, as
// a callable that tests can stand in for, and the borrowed inputs. The
// outward-expansion retry, the rival's fit and the escalation share them.
#pragma once

#include <expected>
#include <functional>
#include <span>

#include "vornalis/common/od_error.hpp"
#include "vornalis/determine/seed.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/od/od_result.hpp"
#include "vornalis/od/outward_expansion.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/radar_generation/radar.hpp"

namespace vornalis {

namespace determine_detail {

// `differential_correction`'s shape, so that tests can stand in for the fit.
using FitCall = std::function<std::expected<ODResult, OdError>(
    const Orbits&, std::span<const Observation>, std::span<const Observer>, const EphemerisData&, const OdConfig&,
    const ExpansionSchedule*, const RadarInputs&)>;

}  // namespace determine_detail

// What a retry needs besides the failure it answers; all borrowed.
struct RetryContext {
  const FitSeed& seed;
  std::span<const Observation> observations;
  std::span<const Observer> observers;
  const Orbits& seed_orbit;
  const EphemerisData& ephemeris;
  const RadarInputs& radar;  // empty for the optical-only pre-fit
  const determine_detail::FitCall& fit;

  // The fit of the observations from `from`, along `schedule` when given.
  std::expected<ODResult, OdError> fit_from(const Orbits& from, const OdConfig& config,
                                            const ExpansionSchedule* schedule = nullptr) const {
    return fit(from, observations, observers, ephemeris, config, schedule, radar);
  }
  // The same inputs from another initial orbit.
  RetryContext from_seed(const FitSeed& other, const Orbits& other_orbit) const {
    return {other, observations, observers, other_orbit, ephemeris, radar, fit};
  }
  // The same seed on a part of the observations.
  RetryContext on(std::span<const Observation> part, std::span<const Observer> part_observers) const {
    return {seed, part, part_observers, seed_orbit, ephemeris, radar, fit};
  }
};

}  // namespace vornalis
