// The offsets of n equally spaced points centred on zero, i - (n - 1)/2: the
// positions (in units of the spacing) of the components of a Gaussian split
// along one direction. Shared by the adaptive Gaussian-mixture impact
// probability and the Gaussian split of the C interface.
#pragma once

#include <cstddef>
#include <vector>

namespace vornalis {

// The offset of point i of n, i - (n - 1)/2; allocates nothing.
constexpr double centred_offset(std::size_t n, std::size_t i) noexcept {
  return static_cast<double>(i) - (static_cast<double>(n) - 1.0) / 2.0;
}

// i - (n - 1)/2 for i = first, ..., last - 1 (none when first >= last).
std::vector<double> centred_offsets(std::size_t n, std::size_t first, std::size_t last);

// All n offsets, the most negative first (none for n = 0).
inline std::vector<double> centred_offsets(std::size_t n) { return centred_offsets(n, 0, n); }

}  // namespace vornalis
