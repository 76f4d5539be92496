// Gauss's method: a first orbit from three optical observations (the three
// slant ranges from the lines of sight, epochs and observer positions, then the
// velocity at the middle epoch), and the choice of the triplets worth trying
// among all observations of an object. No light time here; candidate
// generation applies it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "vornalis/common/iod_error.hpp"
#include "vornalis/config/iod_config.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/orbits/two_body.hpp"
#include "vornalis/states/cartesian_state.hpp"

namespace vornalis {

struct GaussSolution {
  CartesianState<double> state;  // at the middle epoch, TDB, ICRF
  std::uint64_t iterations = 0;
  bool converged = false;
};

// Indices (first, middle, last) into the caller's observation lists, ascending.
using IodTriplet = std::array<std::uint64_t, 3>;

// Candidate triplets from windows of at most `max_triplet_span_days`, without
// duplicates, ordered by the volume their unit lines of sight span (largest
// first; equal volumes keep lexicographic order), at most `max_triplet_attempts`.
// `dec` and `epochs` must be at least as long as `ra`.
std::vector<IodTriplet> select_iod_triplets(std::span<const double> ra, std::span<const double> dec,
                                            std::span<const double> epochs, double max_triplet_span_days,
                                            std::uint64_t max_triplet_attempts);

// One triplet: angles in radians, epochs MJD TDB, observer positions in AU
// relative to the body of `gm` (AU^3/day^2), ICRF axes.
std::expected<GaussSolution, IodError> gauss_iod(const std::array<double, 3>& ra, const std::array<double, 3>& dec,
                                                 const std::array<double, 3>& epochs,
                                                 const std::array<Vec3<double>, 3>& observer_positions,
                                                 const GaussConfig& config, double gm);

// The solutions that start from the other admissible roots of the range
// equation (the eighth-degree polynomial in the middle heliocentric distance:
// positive real roots whose three slant ranges are positive), ascending in that
// distance; the root that gauss_iod's first estimate settles on is left out.
// Near the Sun as seen from the observer the equation has two or three such
// roots and the first estimate may settle on the wrong one. Roots whose
// refinement fails give nothing.
std::vector<GaussSolution> gauss_iod_other_roots(const std::array<double, 3>& ra, const std::array<double, 3>& dec,
                                                 const std::array<double, 3>& epochs,
                                                 const std::array<Vec3<double>, 3>& observer_positions,
                                                 const GaussConfig& config, double gm);

// (f, g) with p = f r + g v in the least-squares sense; (1, 0) when r and v
// give no usable pair of equations.
std::pair<double, double> lagrange_coefficients(const Vec3<double>& r, const Vec3<double>& v, const Vec3<double>& p);

}  // namespace vornalis
