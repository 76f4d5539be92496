// Angle differences on the sky for the initial-orbit methods.
#pragma once

#include <cmath>

namespace vornalis::iod_detail {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;

// The remainder by 2 pi (sign of x) moved into (-pi, pi].
inline double wrap(double x) {
  double w = std::fmod(x, kTwoPi);
  if (w > kPi) w -= kTwoPi;
  if (w <= -kPi) w += kTwoPi;
  return w;
}

}  // namespace vornalis::iod_detail
