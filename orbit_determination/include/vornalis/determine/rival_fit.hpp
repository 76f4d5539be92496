// The second initial orbit of a determination: another Gauss root that fitted
// the initial orbit's observations about as well as the kept one (the seed's
// rival), fitted like the seed so that the better of the two fits goes on.
#pragma once

#include <expected>

#include "vornalis/common/od_error.hpp"
#include "vornalis/determine/retry_context.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/od/od_result.hpp"

namespace vornalis {

// With a rival initial orbit in the seed, the same fit from it too: its
// result replaces `fit` when `fit` failed, or when it rejects fewer
// observations, or as many with fewer non-finite and a smaller sum of
// chi-squares over all rows. Nothing is done without a rival, or with one the
// seed's gate refuses as unphysical.
void keep_better_rival_fit(const RetryContext& context, const OdConfig& config, std::expected<ODResult, OdError>& fit);

}  // namespace vornalis
