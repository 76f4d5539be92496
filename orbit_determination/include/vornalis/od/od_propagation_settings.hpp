// The settings with which the fit asks for predicted observations.
#pragma once

#include "vornalis/ephemeris_generation/generate_ephemeris.hpp"
#include "vornalis/config/od_config.hpp"

namespace vornalis {

// The configuration's tier, tolerance, light-time iterations, exclusions and
// origin switching; first-order uncertainty with state-transition matrices,
// GR15 with its step cache, the ecliptic of J2000, no overlap check, no
// diagnostics, the pool's default thread count.
//
// NOTE: the predictions copy neither the origin switching nor the overlap
// switch into their propagation (see `ephemeris_propagation_config`), so they
// run with the propagation's defaults there; only the output-epoch propagation
// of the fit sees the configuration's origin switching.
EphemerisConfig od_propagation_settings(const OdConfig& config);

}  // namespace vornalis
