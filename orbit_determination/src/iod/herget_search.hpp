// The grid search of Herget's method over injectable trials, so that tests can
// make a trial stop the way an internal fault would.
#pragma once

#include <expected>
#include <vector>

#include "vornalis/core/function_ref.hpp"
#include "vornalis/iod/herget.hpp"

namespace vornalis::iod_detail {

struct HergetTrials {
  FunctionRef<std::expected<HergetPairCost, IodError>(double, double)> evaluate;
  FunctionRef<std::expected<HergetSolution, IodError>(double, double)> refine;
};

// Steps of the seedless search: grid, costs, refinements, duplicates, truncation.
std::vector<HergetSolution> herget_search(const HergetConfig& config, HergetTrials trials);

}  // namespace vornalis::iod_detail
