// The b-plane and impact-probability exports with the core run behind a
// replaceable runner (`run_propagation` in the library, a stand-in in tests).
#pragma once

#include <cstdint>

#include "propagation/propagation_export.hpp"
#include "vornalis.h"

namespace vornalis::capi {

// The whole of `vornalis_compute_b_planes`, guard included, with `runner` for
// both passes.
std::int32_t compute_b_planes_with(const VornalisContext* context, const VornalisOrbit* orbits, std::uint64_t n_orbits,
                                   const VornalisUncertaintyMethod* methods, std::uint64_t n_methods,
                                   const std::int32_t* body_filter_naif, std::uint64_t n_body_filter,
                                   double end_mjd_tdb, VornalisBPlaneResult* result_out, PropagationRunner runner);

// The whole of `vornalis_compute_impact_probabilities`, guard included.
std::int32_t compute_impact_probabilities_with(const VornalisContext* context, const VornalisOrbit* orbits,
                                               std::uint64_t n_orbits, const VornalisUncertaintyMethod* methods,
                                               std::uint64_t n_methods, const std::int32_t* body_filter_naif,
                                               std::uint64_t n_body_filter, double end_mjd_tdb,
                                               VornalisImpactProbabilityResult* result_out, PropagationRunner runner);

}  // namespace vornalis::capi
