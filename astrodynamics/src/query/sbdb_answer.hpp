// The reader of one decoded Small-Body Database answer, apart from the fetch
// so that the fuzz target reaches it without a request or a cache.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>

#include "vornalis/orbits/orbits.hpp"
#include "vornalis/query/query_error.hpp"

namespace vornalis::detail {

// Reads the answer's orbit and appends it with its object id, model and
// photometry; the batch is unchanged on a failure.
std::expected<void, JplQueryError> append_sbdb_orbit(const nlohmann::json& body, Orbits& orbits);

}  // namespace vornalis::detail
