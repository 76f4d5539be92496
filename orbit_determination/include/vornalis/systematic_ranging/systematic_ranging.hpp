// Systematic ranging: for a short or nearly straight track, where Gauss and
// Herget have too little curvature, a grid of topocentric range and range
// rate over the admissible region (orbits bound below an energy limit), each
// node fitted to all observations in its four angular quantities.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vornalis/common/iod_error.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/attributable/attributable.hpp"
#include "vornalis/states/cartesian_state.hpp"

namespace vornalis {

struct SystematicRangingConfig {
  std::uint64_t rho_samples = 50;         // ranges across the admissible span
  std::uint64_t rho_dot_samples = 50;     // range rates per range
  double max_reduced_chi2 = 25.0;         // retained when strictly below (unweighted rad^2)
  double max_arc_days = 30.0;             // longest arc accepted
  Origin origin = Origin::Sun;            // label of every sample's state
  double max_semi_major_axis_au = 100.0;  // E <= -GM / (2 a); not finite: E <= 0
  double rho_min_au = 0.001;              // preliminary range grid
  double rho_max_au = 200.0;
  std::uint64_t boundary_grid_points = 200;
  bool log_boundary_grid = true;
  bool log_rho_samples = true;  // logarithmic only when the span starts above 0
  friend bool operator==(const SystematicRangingConfig&, const SystematicRangingConfig&) = default;
};

// The energy-bounded region on the preliminary grid: range-rate bounds per
// node (AU/day), NaN where the region is empty.
struct AdmissibleRegion {
  std::vector<double> rho_grid;  // AU
  std::vector<double> rho_dot_lower;
  std::vector<double> rho_dot_upper;
  Epoch epoch;  // t_mid, TDB
  std::uint64_t n_admissible = 0;
};

struct RangingSample {
  CartesianState<double> state;  // at t_mid, TDB, ICRF
  double rho = 0.0;              // AU, grid value
  double rho_dot = 0.0;          // AU/day, grid value
  double chi2 = 0.0;             // rad^2, unweighted, all observations
  double reduced_chi2 = 0.0;
};

struct SystematicRangingResult {
  Attributable attributable;
  AdmissibleRegion region;
  std::vector<RangingSample> samples;  // retained, chi2 ascending
  std::uint64_t n_evaluated = 0;       // grid points that started a fit
};

// Angles in radians, epochs MJD TDB ascending, observer positions (AU) and
// velocities (AU/day) relative to the body of `gm` (AU^3/day^2), ICRF axes.
// Lists of different lengths are an internal stop.
std::expected<SystematicRangingResult, IodError> systematic_ranging(
    std::span<const double> ra, std::span<const double> dec, double gm, std::span<const double> epochs,
    std::span<const Vec3<double>> observer_positions, std::span<const Vec3<double>> observer_velocities,
    const SystematicRangingConfig& config);

// The best sample of a heliocentric ranging with the distances to the first
// observer at t_mid and to the last observer at the last epoch (AU).
struct RangingCandidate {
  CartesianState<double> state;
  double rho_first = 0.0;
  double rho_last = 0.0;
};

std::expected<RangingCandidate, IodError> iod_systematic_ranging(
    std::span<const double> ra, std::span<const double> dec, std::span<const double> epochs,
    std::span<const Vec3<double>> observer_positions, std::span<const Vec3<double>> observer_velocities,
    const SystematicRangingConfig& config);

}  // namespace vornalis
