// The Sun's GM as the square of the Gaussian gravitational constant
// k = 0.01720209895, AU^3/day^2: the heliocentric two-body motion of the
// initial orbits, and the scale of a path's curvature where no GM file is at
// hand.
#pragma once

namespace vornalis {

inline constexpr double GM_SUN_GAUSSIAN = 0.00029591220828411956;

}  // namespace vornalis
