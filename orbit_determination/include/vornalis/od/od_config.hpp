// The orbit-determination configuration: the fields that observation weighting,
// debiasing, initial orbit determination and the evaluation of trial orbits
// read. The remaining fit and pipeline settings join this record where they
// are built.
#pragma once

#include <cstdint>
#include <memory>
#include <cstdint>
#include <optional>
#include <vector>

#include "vornalis/coordinates/origin.hpp"
#include "vornalis/debiasing/debiasing.hpp"
#include "vornalis/iod/iod_config.hpp"
#include "vornalis/propagation/propagation_config.hpp"
#include "vornalis/weighting/weighting.hpp"

namespace vornalis {

struct OdConfig {
  // Absent: every optical observation weighted by its own sigmas, 1" where it
  // has none, no station rules or nightly layer.
  std::optional<WeightingConfig> weighting;
  std::shared_ptr<const DebiasTable> debiasing;  // absent: no debiasing
  std::optional<Origin> origin;                  // absent: Auto
  IodConfig iod;
  // Workers of the pool that determines many objects; 0 lets the pool choose.
  std::uint64_t num_threads = 0;

  // The propagation of every prediction of the fit.
  ForceModelTier force_model = ForceModelTier::Standard;
  double epsilon = 1e-9;  // integrator tolerance
  std::uint64_t max_light_time_iterations = 3;
  std::vector<Origin> excluded_perturbers_naif;
  // Passed unchanged into every propagation of the fit; no option sets it.
  // Off by default, unlike a plain propagation's.
  OriginSwitchingConfig origin_switching{.enabled = false, .hysteresis = 0.2, .bodies = std::nullopt};

  // Allows the linearised predictions about the state-transition cache.
  bool use_stm_cache = true;
  // Groups the observations into spans of consecutive epochs less than half a
  // day apart when a fit is set up.
  bool use_span_grouping = false;

  // The default configuration: the default station weights with a nightly
  // de-weighting layer of 0.5 day, the process-wide debiasing table (absent
  // when it cannot be read), origin Auto and the IOD defaults.
  static OdConfig defaults();
};

}  // namespace vornalis
