// Truncation of a double toward zero into an unsigned 32-bit count, saturating
// at both ends (NaN gives 0): a plain cast of NaN or of an out-of-range value is
// undefined behaviour.
#pragma once

#include <cstdint>

namespace vornalis::detail {

inline std::uint32_t saturate_u32(double x) noexcept {
  if (!(x >= 0.0)) return 0;
  if (x >= 4294967296.0) return 4294967295u;
  return static_cast<std::uint32_t>(x);
}

}  // namespace vornalis::detail
