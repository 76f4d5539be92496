// The second initial orbit of a determination: another Gauss root that fitted
// the initial orbit's observations about as well as the kept one (the seed's
// rival), fitted like the seed so that the better of the two fits goes on
// (`better_answer`).
#pragma once

#include <optional>

#include "vornalis/common/od_error.hpp"
#include "vornalis/determine/retry_context.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/od/od_result.hpp"

namespace vornalis {

// With a rival initial orbit in the seed, the same fit from it: its result,
// or none without a rival, with one the seed's gate refuses as unphysical, or
// when its fit fails.
std::optional<ODResult> rival_fit(const RetryContext& context, const OdConfig& config);

}  // namespace vornalis
