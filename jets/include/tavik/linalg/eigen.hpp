// Eigenvalues of small symmetric matrices: the three of a 3x3 matrix in closed
// form, and the dominant eigenpair of a 6x6 matrix by power iteration.
#pragma once

#include <array>
#include <cstddef>

#include "tavik/linalg/generic.hpp"

namespace tavik {

// The three eigenvalues of the symmetric matrix built from the diagonal and the
// upper triangle of `a` (row-major; the lower triangle is not read), ordered by
// decreasing magnitude, equal magnitudes in the order the method finds them.
Vector<3> symmetric_eigenvalues_3x3(const Matrix<3>& a) noexcept;

struct EigenPair {
  Vector<6> vector{};  // unit length
  double value = 0.0;
};

// The eigenvalue of largest magnitude of `m` (meant to be symmetric) and a unit
// vector along its eigenvector, after at most `max_steps` steps (at least 1)
// stopped early once the relative residual |m v - lambda v| / |lambda| falls
// below `tolerance`. A product that vanishes gives eigenvalue 0.
EigenPair power_iteration_6x6(const Matrix<6>& m, std::size_t max_steps, double tolerance) noexcept;

// The instance behind the eigenvector export and the mixture split.
inline EigenPair eigenvector_max_6x6(const Matrix<6>& m) noexcept { return power_iteration_6x6(m, 200, 1e-12); }

}  // namespace tavik
