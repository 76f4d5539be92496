// 1/k! for k = 0..25 as doubles: the coefficients of the Stumpff series.
#pragma once

#include <array>
#include <cstddef>

namespace vornalis::detail {

constexpr std::array<double, 26> reciprocal_factorials() {
  std::array<double, 26> r{};
  double factorial = 1.0;  // exact up to 22!, rounded once per step beyond
  for (std::size_t k = 0; k < r.size(); ++k) {
    if (k > 0) factorial *= double(k);
    r[k] = 1.0 / factorial;
  }
  return r;
}
inline constexpr std::array<double, 26> INV_FACT = reciprocal_factorials();

}  // namespace vornalis::detail
