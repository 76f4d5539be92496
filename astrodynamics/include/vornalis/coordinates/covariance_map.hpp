// Covariance mapping through the derivatives of a map: the linear congruence
// J P J^T for 6x6 and 9x9 covariances, and the second- and third-order maps
// from state-transition tensors for a Gaussian initial state.
//
// All matrices are row-major doubles. Tensors keep the output index first:
// psi(a, j, k) = d2 x_a / dx0_j dx0_k at a * 36 + j * 6 + k, and
// theta(a, j, k, l) = d3 x_a / dx0_j dx0_k dx0_l at a * 216 + j * 36 + k * 6 + l.
// None of these functions checks its input; NaN and infinities propagate.
#pragma once

#include <array>

#include "tavik/linalg/generic.hpp"

namespace vornalis {

using Matrix6 = tavik::Matrix<6>;
using Matrix9 = tavik::Matrix<9>;
using Vector6 = tavik::Vector<6>;
using Matrix2x6 = std::array<double, 12>;
using Tensor6x6x6 = std::array<double, 216>;
using Tensor6x6x6x6 = std::array<double, 1296>;

// A mapped covariance with the offset of the mapped mean from the image of the
// initial mean.
struct MappedCovariance {
  Matrix6 covariance{};
  Vector6 mean_offset{};
};

// A B, each entry summed over k = 0..5 in order from 0.
Matrix6 mat_mul_6x6(const Matrix6& a, const Matrix6& b) noexcept;
// The same plain product under the name the event code uses.
inline Matrix6 mul_6x6(const Matrix6& a, const Matrix6& b) noexcept { return mat_mul_6x6(a, b); }

// (J P) J^T, not symmetrised.
Matrix6 congruence_6x6(const Matrix6& j, const Matrix6& p) noexcept;

// The covariance of (state, A1, A2, A3) mapped through diag(J, I3): the state
// block J P66 J^T, the state-parameter block J P63 and its transpose (the
// input's lower-left block is not read), the parameter block unchanged.
Matrix9 congruence_9x9(const Matrix6& j, const Matrix9& p) noexcept;

// Second-order map of a Gaussian with covariance p0: phi p0 phi^T plus the
// covariance of the quadratic terms psi(x, x) / 2, and the mean offset
// tr(psi_t p0) / 2. Terms with an exactly-zero tensor entry are skipped.
MappedCovariance second_order_covariance(const Matrix6& phi, const Tensor6x6x6& psi, const Matrix6& p0) noexcept;

// The second-order map plus the correlation of the linear and the cubic terms
// theta(x, x, x) / 6, through the Gaussian fourth moments of p0 (terms with an
// exactly-zero moment are skipped). The cubic term moves the mean by nothing.
MappedCovariance third_order_covariance(const Matrix6& phi, const Tensor6x6x6& psi, const Tensor6x6x6x6& theta,
                                        const Matrix6& p0) noexcept;

// sum over i, then j, of (m_ij x_i) x_j.
double quadratic_form_6(const Vector6& x, const Matrix6& m) noexcept;
// The same sum over 9 (the state and A1, A2, A3).
double quadratic_form_9(const tavik::Vector<9>& x, const Matrix9& m) noexcept;

// A B for a 2x6 matrix A.
Matrix2x6 mul_2x6_by_6x6(const Matrix2x6& a, const Matrix6& b) noexcept;

}  // namespace vornalis
