// The settings of initial orbit determination, one block of the
// orbit-determination configuration: the choice of observations, the
// candidate chain's tests and the refinement of the chosen candidate, with the
// three method blocks. They stand below the initial orbits and the fit, which
// both read them.
#pragma once

#include <cstdint>
#include <optional>

#include "vornalis/coordinates/origin.hpp"
#include "vornalis/systematic_ranging/systematic_ranging.hpp"

namespace vornalis {

// Gauss's method (iod/gauss.hpp).
struct GaussConfig {
  Origin origin = Origin::Sun;        // the centre the solution is labelled with
  std::uint64_t max_iterations = 50;  // refinement loop
  double tolerance = 1e-12;           // AU, on the change of the middle position
  friend bool operator==(const GaussConfig&, const GaussConfig&) = default;
};

// Herget's method (iod/herget.hpp).
struct HergetConfig {
  Origin origin = Origin::Sun;              // written into the solutions' states
  double rho_min_au = 3e-4;                 // first node of the range grid
  double rho_max_au = 100.0;                // last node of the range grid
  std::uint64_t grid_points = 50;           // nodes per range
  bool log_grid = true;                     // logarithmic (true) or linear grid
  std::uint64_t max_range_iterations = 20;  // Gauss-Newton iterations of one solve
  double range_step_tol = 1e-10;            // relative range step of convergence
  double max_grid_cost = 1000.0;            // a pair below this cost seeds a refinement
  std::uint64_t max_refinements = 10;       // best pairs refined
  std::uint64_t max_solutions = 5;          // longest list returned
  double duplicate_log_tol = 0.1;           // ln-range distance of duplicates
  std::uint64_t lambert_max_iterations = 100;
  double lambert_tol = 1e-12;
  friend bool operator==(const HergetConfig&, const HergetConfig&) = default;
};

struct IodConfig {
  // A gap between consecutive epochs longer than this separates two
  // apparitions; absent: no splitting.
  std::optional<double> opposition_gap_days = 90.0;
  double max_iod_arc_days = 30.0;           // longest window inside an apparition
  double max_iod_fractional_sigma_a = 1.0;  // largest accepted sigma_a / |a|
  std::uint64_t iod_refine_max_iterations = 100;
  double iod_refine_tolerance = 1e-9;  // on the norm of the six-component correction
  std::uint64_t max_triplet_attempts = 10;
  double max_triplet_span_days = 30.0;
  double curvature_snr_threshold = 3.0;  // below it a track counts as straight
  GaussConfig gauss;
  HergetConfig herget;
  SystematicRangingConfig systematic_ranging;
  friend bool operator==(const IodConfig&, const IodConfig&) = default;
};

}  // namespace vornalis
