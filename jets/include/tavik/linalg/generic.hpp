// Small dense linear algebra on fixed-size row-major matrices of doubles: one
// linear solve and one inverse for any size N by Gauss-Jordan elimination with
// scaled partial pivoting, and the 6x6 matrix-vector product.
//
// A singular or badly conditioned matrix gives an absent result; each caller
// decides what that means for it. Working storage lives on the stack.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>

namespace tavik {

template <std::size_t N>
using Matrix = std::array<double, N * N>;  // row-major: entry (i, j) at i * N + j
template <std::size_t N>
using Vector = std::array<double, N>;

// Rows whose scale (largest absolute entry) is below this never serve as pivot.
inline constexpr double pivot_row_scale_min = 1e-150;
// A best scaled pivot ratio below this makes the matrix singular.
inline constexpr double pivot_ratio_min = 1e-14;

namespace detail {

// Reduces the augmented rows [A | extra] in place to [I | A^-1 extra]. `scale`
// holds the row scales of A, computed once before any elimination. Returns
// false when the matrix is singular or too badly conditioned.
template <std::size_t N, std::size_t W>
bool gauss_jordan(std::array<std::array<double, W>, N>& aug, std::array<double, N>& scale) noexcept {
  for (std::size_t k = 0; k < N; ++k) {
    // NOTE: strict > from a best of 0 keeps the lower row on ties, lets no NaN
    // ratio win, and selects nothing in a column of zeros.
    double best = 0.0;
    std::size_t pivot = k;
    for (std::size_t i = k; i < N; ++i) {
      if (scale[i] < pivot_row_scale_min) continue;
      const double ratio = std::fabs(aug[i][k]) / scale[i];
      if (ratio > best) {
        best = ratio;
        pivot = i;
      }
    }
    if (best < pivot_ratio_min) return false;
    if (pivot != k) {
      std::swap(aug[pivot], aug[k]);
      std::swap(scale[pivot], scale[k]);
    }
    const double p = aug[k][k];
    for (std::size_t c = 0; c < W; ++c) aug[k][c] /= p;
    for (std::size_t i = 0; i < N; ++i) {
      if (i == k) continue;
      const double f = aug[i][k];
      for (std::size_t c = 0; c < W; ++c) aug[i][c] -= f * aug[k][c];
    }
  }
  return true;
}

// The scale of each row: its largest absolute entry, from 0, NaN entries not
// counted. False when every row is below the pivot threshold.
template <std::size_t N>
bool row_scales(const Matrix<N>& a, std::array<double, N>& scale) noexcept {
  bool any_regular = false;
  for (std::size_t i = 0; i < N; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < N; ++j) s = std::fmax(s, std::fabs(a[i * N + j]));
    scale[i] = s;
    if (!(s < pivot_row_scale_min)) any_regular = true;
  }
  return any_regular;
}

}  // namespace detail

// x with a x = b, or nothing when a is singular or too badly conditioned.
template <std::size_t N>
std::optional<Vector<N>> solve(const Matrix<N>& a, const Vector<N>& b) noexcept {
  std::array<double, N> scale{};
  if (!detail::row_scales<N>(a, scale)) return std::nullopt;
  std::array<std::array<double, N + 1>, N> aug{};
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < N; ++j) aug[i][j] = a[i * N + j];
    aug[i][N] = b[i];
  }
  if (!detail::gauss_jordan(aug, scale)) return std::nullopt;
  Vector<N> x{};
  for (std::size_t i = 0; i < N; ++i) x[i] = aug[i][N];
  return x;
}

// The inverse of a, or nothing when a is singular or too badly conditioned.
template <std::size_t N>
std::optional<Matrix<N>> invert(const Matrix<N>& a) noexcept {
  std::array<double, N> scale{};
  if (!detail::row_scales<N>(a, scale)) return std::nullopt;
  std::array<std::array<double, 2 * N>, N> aug{};
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < N; ++j) aug[i][j] = a[i * N + j];
    aug[i][N + i] = 1.0;
  }
  if (!detail::gauss_jordan(aug, scale)) return std::nullopt;
  Matrix<N> inv{};
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = 0; j < N; ++j) inv[i * N + j] = aug[i][N + j];
  return inv;
}

// The lower-triangular factor L of a symmetric matrix with L L^T = a, read
// from the lower triangle (Cholesky-Banachiewicz, rows in order, no pivoting,
// tolerance or symmetrisation); none when a pivot is zero or negative. A NaN
// pivot passes the test and carries through into the factor, so callers that
// need a finite result check what they compute from it.
template <std::size_t N>
std::optional<Matrix<N>> cholesky(const Matrix<N>& a) noexcept {
  Matrix<N> l{};
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      double s = a[i * N + j];
      for (std::size_t k = 0; k < j; ++k) s -= l[i * N + k] * l[j * N + k];
      l[i * N + j] = s / l[j * N + j];
    }
    double d = a[i * N + i];
    for (std::size_t k = 0; k < i; ++k) d -= l[i * N + k] * l[i * N + k];
    if (d <= 0.0) return std::nullopt;
    l[i * N + i] = std::sqrt(d);
  }
  return l;
}

// y with L L^T y = b, for the factor L of `cholesky`.
template <std::size_t N>
constexpr Vector<N> cholesky_solve(const Matrix<N>& l, const Vector<N>& b) noexcept {
  Vector<N> y{};
  for (std::size_t i = 0; i < N; ++i) {
    double s = b[i];
    for (std::size_t k = 0; k < i; ++k) s -= l[i * N + k] * y[k];
    y[i] = s / l[i * N + i];
  }
  Vector<N> z{};
  for (std::size_t ii = N; ii-- > 0;) {
    double s = y[ii];
    for (std::size_t k = ii + 1; k < N; ++k) s -= l[k * N + ii] * z[k];
    z[ii] = s / l[ii * N + ii];
  }
  return z;
}

std::optional<Vector<2>> solve_2x2(const Matrix<2>& a, const Vector<2>& b) noexcept;
std::optional<Vector<9>> solve_9x9(const Matrix<9>& a, const Vector<9>& b) noexcept;
std::optional<Matrix<2>> invert_2x2(const Matrix<2>& a) noexcept;
std::optional<Matrix<6>> invert_6x6(const Matrix<6>& a) noexcept;
std::optional<Matrix<9>> invert_9x9(const Matrix<9>& a) noexcept;

// w = m v, each w_i summed over j = 0..5 in order from 0.
constexpr Vector<6> mat_vec_6x6(const Matrix<6>& m, const Vector<6>& v) noexcept {
  Vector<6> w{};
  for (std::size_t i = 0; i < 6; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < 6; ++j) s += m[i * 6 + j] * v[j];
    w[i] = s;
  }
  return w;
}

// The sizes the system uses; others are instantiated where they are needed.
extern template std::optional<Vector<2>> solve<2>(const Matrix<2>&, const Vector<2>&) noexcept;
extern template std::optional<Vector<4>> solve<4>(const Matrix<4>&, const Vector<4>&) noexcept;
extern template std::optional<Vector<6>> solve<6>(const Matrix<6>&, const Vector<6>&) noexcept;
extern template std::optional<Vector<9>> solve<9>(const Matrix<9>&, const Vector<9>&) noexcept;
extern template std::optional<Matrix<2>> invert<2>(const Matrix<2>&) noexcept;
extern template std::optional<Matrix<3>> invert<3>(const Matrix<3>&) noexcept;
extern template std::optional<Matrix<6>> invert<6>(const Matrix<6>&) noexcept;
extern template std::optional<Matrix<9>> invert<9>(const Matrix<9>&) noexcept;

}  // namespace tavik
