// The attributable of a short track: the sky position and its rates at the
// middle of the arc, from straight-line fits of right ascension and
// declination, with the observer's state there.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "vornalis/common/iod_error.hpp"
#include "vornalis/orbits/two_body.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

struct Attributable {
  Epoch epoch;            // arc midpoint, TDB
  double ra = 0.0;        // [0, 2 pi), rad
  double dec = 0.0;       // rad
  double ra_rate = 0.0;   // rad/day, of RA itself (not RA cos Dec)
  double dec_rate = 0.0;  // rad/day
  // Row-major 4x4 in the order (ra, dec, ra_rate, dec_rate), unit weights;
  // every RA/Dec cross term is 0.
  std::array<double, 16> covariance{};
  Vec3<double> observer_position{};  // AU
  Vec3<double> observer_velocity{};  // AU/day
  std::uint64_t n_obs = 0;
  double arc_days = 0.0;
};

// Each coordinate of the table interpolated piecewise-linearly over the
// ascending epochs at t, held at the end entries beyond them.
Vec3<double> interpolate_position_table(std::span<const Vec3<double>> table, std::span<const double> epochs,
                                        double t);

// The attributable of n >= 2 observations (radians, MJD TDB ascending); a
// singular fit (all epochs equal) gives `NoPositiveRoot`.
std::expected<Attributable, IodError> compute_attributable(std::span<const double> ra, std::span<const double> dec,
                                                           std::span<const double> epochs,
                                                           std::span<const Vec3<double>> observer_positions,
                                                           std::span<const Vec3<double>> observer_velocities);

}  // namespace vornalis
