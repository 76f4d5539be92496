// The state-vector export's body over a given transport: the export passes
// the default one, which names the service's HTTPS server; the tests pass one
// that points at a local server with a shorter total limit.
#pragma once

#include <cstdint>

#include "vornalis/query/query_transport.hpp"

namespace vornalis::capi {

// Everything `vornalis_query_horizons_vectors` does, its guard included.
std::int32_t query_horizons_vectors(const QueryTransport& transport, const char* command, const char* cache_dir,
                                    double* out_position, double* out_velocity, double epoch_mjd_tdb);

}  // namespace vornalis::capi
