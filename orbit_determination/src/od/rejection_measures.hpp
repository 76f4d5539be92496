// The measures the rejection loop and the trials of other answers judge by:
// the state columns of a row, when a move of the orbit shapes the fit, the
// tracklets, and the region of an answer's covariance.
#pragma once

#include <array>
#include <cstddef>

#include "vornalis/coordinates/covariance_map.hpp"

namespace vornalis::rejection_detail {

// The state columns of the RA row and of the Dec row.
template <std::size_t N>
Matrix2x6 state_jacobian(const std::array<double, 2 * N>& partials) {
  Matrix2x6 j{};
  for (std::size_t c = 0; c < 6; ++c) {
    j[c] = partials[c];
    j[6 + c] = partials[N + c];
  }
  return j;
}

// The chance below which a move of the fitted orbit lies outside its own
// uncertainty region: the deletion displacement dx^T N dx (six times the Cook
// distance) against chi-square with the six state columns the influence
// measures.
constexpr double kShapingProbability = 1e-3;

// Observations this close in time to the one before them share a tracklet
// (one visit's exposures, or a run of them by one night's sites) and, with
// it, whatever error its reduction made.
constexpr double kTrackletGapDays = 1.0 / 24.0;

// The squared distance in the covariance beyond which an orbit lies outside
// the answer's uncertainty region: the 99.9 % point of chi-square with six
// degrees of freedom.
constexpr double kOutsideRegionChi2 = 22.458;

}  // namespace vornalis::rejection_detail
