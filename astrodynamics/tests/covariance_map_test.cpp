// Covariance maps: the exact cases. Random maps against numpy einsum and the
// second- and third-order maps against Monte Carlo sampling are in
// tests/test_covariance_map.py.
#include "vornalis/coordinates/covariance_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using vornalis::Matrix6;
using vornalis::Matrix9;
using vornalis::Tensor6x6x6;
using vornalis::Tensor6x6x6x6;
using vornalis::Vector6;

// A covariance with distinct entries, so that a misplaced index shows.
Matrix6 sample_covariance() {
  Matrix6 p{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) p[i * 6 + j] = i == j ? 2.0 + double(i) : 0.1 * double(i + 1) * double(j + 1) / 7.0;
  return p;
}

Matrix6 identity6() {
  Matrix6 m{};
  for (std::size_t i = 0; i < 6; ++i) m[i * 7] = 1.0;
  return m;
}

TEST(Congruence, ExactCases) {
  const Matrix6 p = sample_covariance();
  EXPECT_EQ(vornalis::congruence_6x6(identity6(), p), p);
  EXPECT_EQ(vornalis::congruence_6x6(Matrix6{}, p), Matrix6{});
  const double s[6] = {2, -0.5, 4, 0.25, -8, 1};
  Matrix6 j{};
  for (std::size_t i = 0; i < 6; ++i) j[i * 7] = s[i];
  const Matrix6 d = vornalis::congruence_6x6(j, p);
  for (std::size_t r = 0; r < 6; ++r)
    for (std::size_t c = 0; c < 6; ++c) EXPECT_EQ(d[r * 6 + c], p[r * 6 + c] * s[r] * s[c]);

  // The 9x9 map with J = I: everything kept but the lower-left block, which
  // becomes the transpose of the upper-right one.
  Matrix9 p9{};
  for (std::size_t i = 0; i < 81; ++i) p9[i] = double(i) + 0.5;
  const Matrix9 m9 = vornalis::congruence_9x9(identity6(), p9);
  for (std::size_t r = 0; r < 9; ++r)
    for (std::size_t c = 0; c < 9; ++c) {
      const double want = (r >= 6 && c < 6) ? p9[c * 9 + r] : p9[r * 9 + c];
      EXPECT_EQ(m9[r * 9 + c], want) << r << "," << c;
    }

  const Matrix6 m = sample_covariance();
  for (std::size_t k = 0; k < 6; ++k) {
    Vector6 e{};
    e[k] = 1.0;
    EXPECT_EQ(vornalis::quadratic_form_6(e, m), m[k * 7]);
  }
}

TEST(TensorMaps, LowOrderLimits) {
  const Matrix6 p0 = sample_covariance();
  Matrix6 phi{};
  for (std::size_t i = 0; i < 36; ++i) phi[i] = std::sin(double(i) + 0.3);

  const auto flat = vornalis::second_order_covariance(phi, Tensor6x6x6{}, p0);
  EXPECT_EQ(flat.covariance, vornalis::congruence_6x6(phi, p0));
  EXPECT_EQ(flat.mean_offset, Vector6{});

  Tensor6x6x6 psi{};
  for (std::size_t i = 0; i < 216; ++i) psi[i] = std::cos(0.7 * double(i));
  const auto second = vornalis::second_order_covariance(phi, psi, p0);
  const auto third = vornalis::third_order_covariance(phi, psi, Tensor6x6x6x6{}, p0);
  EXPECT_EQ(third.covariance, second.covariance);
  EXPECT_EQ(third.mean_offset, second.mean_offset);
}

TEST(TensorMaps, OneDimensionInEffect) {
  // y = h x^2 / 2 with x ~ N(0, s2): Var y = h^2 s2^2 / 2, E y = h s2 / 2.
  const double h = 3.0, s2 = 0.25, c = -5.0;
  Matrix6 p0{};
  p0[0] = s2;
  Tensor6x6x6 psi{};
  psi[0] = h;
  const auto q = vornalis::second_order_covariance(Matrix6{}, psi, p0);
  EXPECT_EQ(q.covariance[0], 0.5 * h * h * s2 * s2);
  EXPECT_EQ(q.mean_offset[0], 0.5 * h * s2);
  for (std::size_t i = 1; i < 36; ++i) EXPECT_EQ(q.covariance[i], 0.0);

  // y = x + c x^3 / 6: Cov(x, c x^3 / 6) = c s2^2 / 2 counted twice.
  Matrix6 phi{};
  phi[0] = 1.0;
  Tensor6x6x6x6 theta{};
  theta[0] = c;
  const auto t = vornalis::third_order_covariance(phi, Tensor6x6x6{}, theta, p0);
  EXPECT_EQ(t.covariance[0], s2 + c * s2 * s2);
}

TEST(TensorMaps, OverflowedMomentsAreNotSkipped) {
  // P0 finite but its fourth moments overflow: a zero tensor entry against an
  // infinite moment gives NaN, as in the term-by-term sum.
  Matrix6 p0{};
  p0[0] = 1e200;
  Matrix6 phi{};
  phi[7] = 1.0;
  Tensor6x6x6x6 theta{};
  theta[216 + 1] = 1.0;  // (1, 0, 0, 1): its moment is zero, everything else has theta = 0
  const auto t = vornalis::third_order_covariance(phi, Tensor6x6x6{}, theta, p0);
  EXPECT_TRUE(std::isnan(t.covariance[0]));
}

}  // namespace
