// When a determination whose solve-for is automatic tries the
// non-gravitational fit: a block of the orbit-determination configuration.
#pragma once

#include <cstdint>

namespace vornalis {

// An arc of at least `min_arc_days` with at least `min_n_obs` observations
// whose six-parameter fit exceeds `reduced_chi2` or `at_ct_ratio`.
struct AutoEscalationConfig {
  double reduced_chi2 = 10.0;
  double at_ct_ratio = 3.0;
  double min_arc_days = 30.0;
  std::uint64_t min_n_obs = 50;
  friend bool operator==(const AutoEscalationConfig&, const AutoEscalationConfig&) = default;
};

}  // namespace vornalis
