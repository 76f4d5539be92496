// The settings of initial orbit determination, one block of the
// orbit-determination configuration: the choice of observations, the
// candidate chain's tests and the refinement of the chosen candidate, with the
// three method blocks.
#pragma once

#include <cstdint>
#include <optional>

#include "vornalis/iod/gauss.hpp"
#include "vornalis/iod/herget.hpp"
#include "vornalis/systematic_ranging/systematic_ranging.hpp"

namespace vornalis {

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
