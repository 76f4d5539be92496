// The orbit-determination configuration: the fields that observation weighting,
// debiasing and initial orbit determination read. The fit and pipeline
// settings join this record where they are built.
#pragma once

#include <memory>
#include <optional>

#include "vornalis/coordinates/origin.hpp"
#include "vornalis/debiasing/debiasing.hpp"
#include "vornalis/iod/iod_config.hpp"
#include "vornalis/weighting/weighting.hpp"

namespace vornalis {

struct OdConfig {
  // Absent: every optical observation weighted by its own sigmas, 1" where it
  // has none, no station rules or nightly layer.
  std::optional<WeightingConfig> weighting;
  std::shared_ptr<const DebiasTable> debiasing;  // absent: no debiasing
  std::optional<Origin> origin;                  // absent: Auto
  IodConfig iod;

  // The default configuration: the default station weights with a nightly
  // de-weighting layer of 0.5 day, the process-wide debiasing table (absent
  // when it cannot be read), origin Auto and the IOD defaults.
  static OdConfig defaults();
};

}  // namespace vornalis
