#include "vornalis/uncertainty/covariance_quality.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vornalis {
namespace {

constexpr int kN = 6;

double off_diagonal_squares(const Matrix6& a) noexcept {
  double sum = 0.0;
  for (int p = 0; p < kN - 1; ++p)
    for (int q = p + 1; q < kN; ++q) sum += a[p * kN + q] * a[p * kN + q];
  return sum;
}

// One Jacobi rotation annihilating a_pq of the symmetric matrix a (both
// triangles kept).
void rotate(Matrix6& a, int p, int q) noexcept {
  const double apq = a[p * kN + q];
  const double theta = (a[q * kN + q] - a[p * kN + p]) / (2.0 * apq);
  // NOTE: hypot keeps t finite where theta^2 + 1 would overflow; a NaN theta
  // gives a NaN rotation, which propagates to the eigenvalues.
  const double t = std::isnan(theta) ? theta : std::copysign(1.0, theta) / (std::fabs(theta) + std::hypot(theta, 1.0));
  const double c = 1.0 / std::sqrt(t * t + 1.0);
  const double s = t * c;
  for (int r = 0; r < kN; ++r) {
    if (r == p || r == q) continue;
    const double arp = a[r * kN + p];
    const double arq = a[r * kN + q];
    a[r * kN + p] = a[p * kN + r] = c * arp - s * arq;
    a[r * kN + q] = a[q * kN + r] = s * arp + c * arq;
  }
  a[p * kN + p] -= t * apq;
  a[q * kN + q] += t * apq;
  a[p * kN + q] = a[q * kN + p] = 0.0;
}

}  // namespace

// Cyclic Jacobi eigenvalue iteration (Golub and Van Loan, Matrix Computations,
// Algorithm 8.5.3, with the rotation of Rutishauser's form).
CovarianceQualityCheck covariance_quality(const Matrix6& input) noexcept {
  Matrix6 a = input;
  for (int i = 0; i < kN; ++i)
    for (int j = i + 1; j < kN; ++j) a[i * kN + j] = a[j * kN + i] = 0.5 * (input[i * kN + j] + input[j * kN + i]);

  for (int sweep = 0; sweep < 100; ++sweep) {
    if (off_diagonal_squares(a) <= 1e-300) break;
    for (int p = 0; p < kN - 1; ++p)
      for (int q = p + 1; q < kN; ++q)
        if (a[p * kN + q] != 0.0) rotate(a, p, q);
  }

  double min_eig = a[0];
  double largest = 1.0;
  bool nan = false;
  for (int i = 0; i < kN; ++i) {
    const double lambda = a[i * kN + i];
    nan = nan || std::isnan(lambda);
    min_eig = std::min(min_eig, lambda);
    largest = std::max(largest, std::fabs(lambda));
  }
  // NOTE: any NaN eigenvalue fails the check and is the one reported; a
  // minimum that skipped it would pass a matrix nobody can use.
  if (nan) return {true, std::numeric_limits<double>::quiet_NaN()};
  return {min_eig <= -1e-12 * largest, min_eig};
}

}  // namespace vornalis
