// The covariance exports' conversion of the core's tagged covariance into the
// C record, and the evaluation of one (orbit, epoch) from a retained result
// that both exports share.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "propagation/retained_result.hpp"
#include "vornalis.h"
#include "vornalis/uncertainty/uncertainty_handle.hpp"

namespace vornalis::capi {

// The record of a grid epoch, the Cartesian state there and the core's
// covariance. The core's first mean shift (the propagated one) goes to
// `mean_shift_input`, its second to `mean_shift_prop`. Fails only for an
// observatory basis origin: "covariance basis origin is an observatory (no NAIF id)".
std::expected<VornalisTaggedCovariance, std::string> covariance_from_handle(double grid_epoch,
                                                                            const std::array<double, 6>& state,
                                                                            const TaggedCovariance& covariance);

// A failure of the export: its code and, when it sets one, its message.
struct CovarianceFailure {
  std::int32_t code = 0;
  bool has_message = true;
  std::string message;
};

// The record of orbit `orbit` at epoch `epoch` (the caller's index) from a
// located epoch and its covariance: the state-index and alignment checks,
// then the conversion (the steps both exports share after the evaluation).
std::expected<VornalisTaggedCovariance, CovarianceFailure> covariance_record(const RetainedResult& retained,
                                                                             std::uint64_t orbit,
                                                                             std::uint64_t epoch,
                                                                             const ResolvedEpoch& at,
                                                                             const TaggedCovariance& covariance);

}  // namespace vornalis::capi
