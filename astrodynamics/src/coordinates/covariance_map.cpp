#include "vornalis/coordinates/covariance_map.hpp"

#include <cmath>
#include <cstddef>

namespace vornalis {

namespace {

Matrix6 transpose_6x6(const Matrix6& a) noexcept {
  Matrix6 t{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) t[j * 6 + i] = a[i * 6 + j];
  return t;
}

// Covariance of the quadratic terms, added to p in place. For Gaussian x of
// covariance P0, Cov(x'A x / 2, x'B x / 2) = tr(A P0 B_s P0) / 2 with B_s the
// symmetric part of B (Isserlis), which is S / 4 for
//   S(t, i) = sum_{j,w,a,b} psi_t[j][w] psi_i[a][b] (P0[j][b] P0[w][a] + P0[j][a] P0[w][b]).
// NOTE: S is evaluated as sum_{j,w} psi_t[j][w] Y_i[j][w] with
// Y_i = P0 psi_i^T P0^T + P0 psi_i P0^T, 6^4 work instead of 6^6, skipping the
// zero entries of psi_t and psi_i. Reassociation changes only rounding: a
// non-finite P0 already makes every entry of the linear part non-finite.
void add_quadratic_covariance(Matrix6& p, const Tensor6x6x6& psi, const Matrix6& p0) noexcept {
  std::array<Matrix6, 6> y{};
  for (std::size_t i = 0; i < 6; ++i) {
    const double* s = psi.data() + i * 36;
    Matrix6 u{};  // u[j][a] = sum_b P0[j][b] psi_i[a][b]
    Matrix6 v{};  // v[j][b] = sum_a P0[j][a] psi_i[a][b]
    for (std::size_t a = 0; a < 6; ++a) {
      for (std::size_t b = 0; b < 6; ++b) {
        const double e = s[a * 6 + b];
        if (e == 0.0) continue;
        for (std::size_t j = 0; j < 6; ++j) {
          u[j * 6 + a] += p0[j * 6 + b] * e;
          v[j * 6 + b] += p0[j * 6 + a] * e;
        }
      }
    }
    Matrix6& yi = y[i];
    for (std::size_t j = 0; j < 6; ++j) {
      for (std::size_t w = 0; w < 6; ++w) {
        double sum = 0.0;
        for (std::size_t a = 0; a < 6; ++a) sum += u[j * 6 + a] * p0[w * 6 + a];
        for (std::size_t b = 0; b < 6; ++b) sum += v[j * 6 + b] * p0[w * 6 + b];
        yi[j * 6 + w] = sum;
      }
    }
  }
  for (std::size_t t = 0; t < 6; ++t) {
    const double* s = psi.data() + t * 36;
    for (std::size_t i = 0; i < 6; ++i) {
      double sum = 0.0;
      for (std::size_t jw = 0; jw < 36; ++jw)
        if (s[jw] != 0.0) sum += s[jw] * y[i][jw];
      // NOTE: 1/4, not 1/2: each quadratic term carries the 1/2 of the Taylor
      // series, and S counts both Isserlis pairings. In one dimension the
      // variance of h x^2 / 2 is h^2 sigma^4 / 2.
      p[t * 6 + i] += 0.25 * sum;
    }
  }
}

}  // namespace

Matrix6 mat_mul_6x6(const Matrix6& a, const Matrix6& b) noexcept {
  Matrix6 c{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < 6; ++k) s += a[i * 6 + k] * b[k * 6 + j];
      c[i * 6 + j] = s;
    }
  }
  return c;
}

Matrix6 congruence_6x6(const Matrix6& j, const Matrix6& p) noexcept {
  return mat_mul_6x6(mat_mul_6x6(j, p), transpose_6x6(j));
}

Matrix9 congruence_9x9(const Matrix6& j, const Matrix9& p) noexcept {
  Matrix6 p66{};
  for (std::size_t r = 0; r < 6; ++r)
    for (std::size_t c = 0; c < 6; ++c) p66[r * 6 + c] = p[r * 9 + c];
  const Matrix6 state = congruence_6x6(j, p66);

  Matrix9 out{};
  for (std::size_t r = 0; r < 6; ++r)
    for (std::size_t c = 0; c < 6; ++c) out[r * 9 + c] = state[r * 6 + c];
  for (std::size_t r = 0; r < 6; ++r) {
    for (std::size_t c = 6; c < 9; ++c) {
      double s = 0.0;
      for (std::size_t k = 0; k < 6; ++k) s += j[r * 6 + k] * p[k * 9 + c];
      out[r * 9 + c] = s;
      out[c * 9 + r] = s;
    }
  }
  for (std::size_t r = 6; r < 9; ++r)
    for (std::size_t c = 6; c < 9; ++c) out[r * 9 + c] = p[r * 9 + c];
  return out;
}

MappedCovariance second_order_covariance(const Matrix6& phi, const Tensor6x6x6& psi, const Matrix6& p0) noexcept {
  MappedCovariance out;
  out.covariance = mat_mul_6x6(mat_mul_6x6(phi, p0), transpose_6x6(phi));
  add_quadratic_covariance(out.covariance, psi, p0);
  for (std::size_t t = 0; t < 6; ++t) {
    double s = 0.0;
    for (std::size_t ab = 0; ab < 36; ++ab) s += psi[t * 36 + ab] * p0[ab];
    out.mean_offset[t] = 0.5 * s;
  }
  return out;
}

// The cubic term theta(x, x, x) / 6 correlates with the linear term phi x
// through the fourth moments E[x_j x_k x_a x_b]; with the table M of those,
//   S3(g, i) = sum_{j,k,a,b} (phi[i][j] theta[g][k][a][b] + phi[g][j] theta[i][k][a][b]) M[j][k][a][b]
// skipping zero moments. Its own variance (sixth moments) is of higher order
// in P0 and not included; odd moments of a zero-mean Gaussian vanish, so the
// mean and the quadratic-cubic correlation gain nothing.
// NOTE: evaluated as S3(g, i) = sum_j (phi[i][j] T[g][j] + phi[g][j] T[i][j]) with
// T[g][j] = sum_{kab} theta[g][kab] M[j][kab]: 6^5 work instead of 6^6 * 2.
MappedCovariance third_order_covariance(const Matrix6& phi, const Tensor6x6x6& psi, const Tensor6x6x6x6& theta,
                                        const Matrix6& p0) noexcept {
  MappedCovariance out = second_order_covariance(phi, psi, p0);

  // Gaussian fourth moments (Isserlis), element (j, k, a, b) at j*216 + k*36 + a*6 + b.
  Tensor6x6x6x6 moments;
  bool moments_finite = true;
  for (std::size_t j = 0; j < 6; ++j)
    for (std::size_t k = 0; k < 6; ++k)
      for (std::size_t a = 0; a < 6; ++a)
        for (std::size_t b = 0; b < 6; ++b) {
          const double m = p0[j * 6 + k] * p0[a * 6 + b] + p0[j * 6 + a] * p0[k * 6 + b] + p0[j * 6 + b] * p0[k * 6 + a];
          moments[j * 216 + k * 36 + a * 6 + b] = m;
          moments_finite = moments_finite && std::isfinite(m);
        }

  Matrix6 t{};  // t[g][j] = sum_{kab} theta[g][kab] M[j][kab]
  for (std::size_t g = 0; g < 6; ++g) {
    for (std::size_t kab = 0; kab < 216; ++kab) {
      const double th = theta[g * 216 + kab];
      // A zero tensor entry against finite moments adds exactly nothing; against
      // an overflowed moment it must still give NaN.
      if (th == 0.0 && moments_finite) continue;
      for (std::size_t j = 0; j < 6; ++j) {
        const double m = moments[j * 216 + kab];
        if (m != 0.0) t[g * 6 + j] += th * m;
      }
    }
  }
  for (std::size_t g = 0; g < 6; ++g) {
    for (std::size_t i = 0; i < 6; ++i) {
      double s3 = 0.0;
      for (std::size_t j = 0; j < 6; ++j) s3 += phi[i * 6 + j] * t[g * 6 + j] + phi[g * 6 + j] * t[i * 6 + j];
      out.covariance[g * 6 + i] += s3 / 6.0;
    }
  }
  return out;
}

namespace {

template <std::size_t N>
double quadratic_form(const tavik::Vector<N>& x, const tavik::Matrix<N>& m) noexcept {
  double s = 0.0;
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = 0; j < N; ++j) s += m[i * N + j] * x[i] * x[j];
  return s;
}

}  // namespace

double quadratic_form_6(const Vector6& x, const Matrix6& m) noexcept { return quadratic_form<6>(x, m); }

double quadratic_form_9(const tavik::Vector<9>& x, const Matrix9& m) noexcept { return quadratic_form<9>(x, m); }

Matrix2x6 mul_2x6_by_6x6(const Matrix2x6& a, const Matrix6& b) noexcept {
  Matrix2x6 c{};
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t col = 0; col < 6; ++col) {
      double s = 0.0;
      for (std::size_t k = 0; k < 6; ++k) s += a[r * 6 + k] * b[k * 6 + col];
      c[r * 6 + col] = s;
    }
  }
  return c;
}

}  // namespace vornalis
