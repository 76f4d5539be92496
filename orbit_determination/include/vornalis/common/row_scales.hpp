// Row scales of the 6x6 normal matrices of the fits: the largest absolute
// entry of each row, from 0, NaN entries skipped. Scaled partial pivoting
// takes no row below 1e-150 as a pivot; a matrix whose every row is below
// that is singular.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

namespace vornalis {

inline std::array<double, 6> row_max_abs_6x6(const std::array<double, 36>& m) noexcept {
  std::array<double, 6> out{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) out[i] = std::fmax(out[i], std::fabs(m[i * 6 + j]));
  return out;
}

}  // namespace vornalis
