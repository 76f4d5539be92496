// The eigenvalue check attached to every covariance a retained propagation
// result gives back.
#pragma once

#include "vornalis/coordinates/covariance_map.hpp"

namespace vornalis {

struct CovarianceQualityCheck {
  bool failed = false;
  double min_eigenvalue = 0.0;
  friend bool operator==(const CovarianceQualityCheck&, const CovarianceQualityCheck&) = default;
};

// The smallest eigenvalue of (A + A^T) / 2 by cyclic Jacobi rotations, and
// whether it is at or below -1e-12 max(1, largest |eigenvalue|), or NaN.
// `a` itself is not changed or symmetrised.
CovarianceQualityCheck covariance_quality(const Matrix6& a) noexcept;

}  // namespace vornalis
