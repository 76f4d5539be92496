// The Sun's constants the engine holds itself rather than reading from a
// kernel: its GM and its radius.
#pragma once

namespace vornalis {

// The Sun's GM as the square of the Gaussian gravitational constant
// k = 0.01720209895, AU^3/day^2: the heliocentric two-body motion of the
// initial orbits, and the scale of a path's curvature where no GM file is at
// hand.
inline constexpr double GM_SUN_GAUSSIAN = 0.00029591220828411956;

// The Sun's nominal radius (IAU 2015 Resolution B3), km and AU: its surface
// for impacts and for the reach of a non-gravitational law, its disc for
// shadows, and the reference radius of its zonal harmonics.
inline constexpr double kSunRadiusKm = 695700.0;
inline constexpr double kSunRadiusAu = kSunRadiusKm / 149597870.7;
static_assert(kSunRadiusAu == 0.004650467260962158);

}  // namespace vornalis
