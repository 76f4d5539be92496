// How much a converged fit depends on each of its optical observations: the
// observation's information, its block of the hat matrix, its leverage, the
// information lost without it, its Cook distance and its share of the
// information. The adaptive rejection rule reads the information loss.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/observation/residual_row.hpp"
#include "vornalis/weighting/weighting.hpp"

namespace vornalis {

// J^T W J of one observation, all 36 entries computed (not forced symmetric).
Matrix6 optical_information_6x6(const Matrix2x6& jacobian, const WeightMatrix& weight) noexcept;

// ln |det M| by elimination with partial pivoting (a tie keeps the upper row);
// minus infinity when a pivot column's largest magnitude is below 1e-300.
double log_abs_determinant_6x6(const Matrix6& m) noexcept;

// One record per observation, in input order; none when `normal` (the sum of
// the observations' information) cannot be inverted. Lists of different
// lengths are an internal stop.
//
// NOTE: the Cook distance is (W u)^T A (W u) / 6 with u = (I - H)^-1 r and
// A = J C J^T: the move of the fitted state when the observation is left out,
// dx = C J^T W u, measured as dx^T N dx / 6. The form u^T W A u / 6, with one
// W, would carry the units of r^2 (radians squared, some 1e-12 for arcsecond
// residuals) and equals the deletion distance only when W is the identity.
std::optional<std::vector<InfluenceRecord>> observation_influence(std::span<const Matrix2x6> jacobians,
                                                                  std::span<const WeightMatrix> weights,
                                                                  std::span<const std::array<double, 2>> residuals,
                                                                  const Matrix6& normal);

}  // namespace vornalis
