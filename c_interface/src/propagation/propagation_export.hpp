// The propagation export in two halves: the core run behind a replaceable
// runner (`run_propagation` in the library, a stand-in in tests and
// benchmarks), and the
// copy of the core result into the caller's flat C record.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vornalis.h"
#include "vornalis/core/function_ref.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/propagation/propagation_config.hpp"
#include "vornalis/propagation/propagation_error.hpp"
#include "vornalis/propagation/propagation_result.hpp"
#include "propagation/run_propagation.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis::capi {

using PropagationRunner = FunctionRef<std::expected<PropagationResult, PropagationError>(
    const EphemerisData&, const Orbits&, std::span<const Epoch>, const PropagationConfig&)>;

// The whole of `vornalis_propagate`, guard included, with `runner` in place of
// the core propagation.
std::int32_t propagate_with(const VornalisContext* context, const VornalisOrbit* orbits, std::uint64_t n_orbits,
                            const double* epochs_mjd_tdb, std::uint64_t n_epochs,
                            const VornalisPropagationSettings* settings, VornalisPropagationResult* result_out,
                            PropagationRunner runner);

}  // namespace vornalis::capi
