// The sigma-point expansion: each Cartesian orbit with a covariance is
// surrounded by rings of sample orbits in the 15 coordinate planes, the rings
// are propagated as batches of their own, and the sample covariance at every
// target replaces the first-order covariance of the nominal run.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/propagation/propagation_config.hpp"
#include "vornalis/propagation/propagation_error.hpp"
#include "vornalis/propagation/propagation_result.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

// The first-order copy of the settings that the nominal run and every sample
// run use: `FirstOrder`, default diagnostics, no kept integrator steps, no STM.
PropagationConfig sigma_point_settings(const PropagationConfig& config);

// The `Allocation` error of a count of samples per plane whose batch no list
// can hold or whose storage cannot be allocated: what the expansion refuses
// before its nominal run.
std::expected<void, PropagationError> check_sigma_point_count(std::uint64_t samples_per_plane);

// What the expansion of a `SigmaPoint` request (`config` carries that method)
// refuses of its samples after the nominal run and before any sample is
// integrated: storage it cannot hold, a sample the orbit records refuse, a
// sample no run can start from (in the order the expansion meets them).
std::expected<void, PropagationError> check_sigma_point_samples(const Orbits& orbits, const EphemerisData& ephemeris,
                                                                const PropagationConfig& config);

// Runs a `SigmaPoint` request (`config` carries that method): the nominal
// batch, then one batch of 15 N samples per eligible orbit, one after the
// other. Errors of any inner run end the call; a count of samples that cannot
// be held is an `Allocation` error.
std::expected<PropagationResult, PropagationError> expand_sigma_points(const Orbits& orbits,
                                                                       std::span<const Epoch> epochs,
                                                                       const EphemerisData& ephemeris,
                                                                       const PropagationConfig& config);

}  // namespace vornalis
