// The upper-tail probability of the chi-square distribution.
#pragma once

#include <cstdint>

namespace tavik {

// Q(k/2, x/2), the probability that a chi-square variable with k degrees of
// freedom exceeds x: NaN for k = 0 or a NaN x, 1 for x <= 0.
double chi2_tail_probability(std::uint64_t k, double x) noexcept;

}  // namespace tavik
