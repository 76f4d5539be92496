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

// Whether `challenger` fits the observations better than `kept`: it leaves
// fewer of them out (rejected or outside the arc), or as many with fewer
// non-finite chi-squares, or as many again with a smaller sum of the finite
// ones over all rows.
bool fits_better(const ODResult& challenger, const ODResult& kept);

// With a rival initial orbit in the seed, the same fit from it too: its
// result replaces `fit` when `fit` failed or when it fits better. Nothing is
// done without a rival, or with one the seed's gate refuses as unphysical.
void keep_better_rival_fit(const RetryContext& context, const OdConfig& config, std::expected<ODResult, OdError>& fit);

}  // namespace vornalis
