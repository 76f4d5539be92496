#include "vornalis/influence/influence.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "tavik/linalg/generic.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis {

Matrix6 optical_information_6x6(const Matrix2x6& j, const WeightMatrix& w) noexcept {
  Matrix6 out{};
  for (std::size_t r = 0; r < 6; ++r)
    for (std::size_t c = 0; c < 6; ++c) {
      double s = 0.0;
      for (std::size_t a = 0; a < 2; ++a)
        for (std::size_t b = 0; b < 2; ++b) s += j[a * 6 + r] * w[a * 2 + b] * j[b * 6 + c];
      out[r * 6 + c] = s;
    }
  return out;
}

double log_abs_determinant_6x6(const Matrix6& m) noexcept {
  Matrix6 a = m;
  double sum = 0.0;
  for (std::size_t col = 0; col < 6; ++col) {
    std::size_t p = col;
    double largest = std::fabs(a[col * 6 + col]);
    for (std::size_t r = col + 1; r < 6; ++r)
      if (std::fabs(a[r * 6 + col]) > largest) {
        largest = std::fabs(a[r * 6 + col]);
        p = r;
      }
    // A NaN pivot passes and makes the sum NaN: non-finite input propagates.
    if (largest < 1e-300) return -std::numeric_limits<double>::infinity();
    if (p != col)
      for (std::size_t k = 0; k < 6; ++k) std::swap(a[p * 6 + k], a[col * 6 + k]);
    sum += std::log(std::fabs(a[col * 6 + col]));
    for (std::size_t r = col + 1; r < 6; ++r) {
      const double f = a[r * 6 + col] / a[col * 6 + col];
      for (std::size_t k = col + 1; k < 6; ++k) a[r * 6 + k] -= f * a[col * 6 + k];
    }
  }
  return sum;
}

namespace {

// The inverse of a normal matrix through its equilibrated form S N S, S the
// inverse square roots of its diagonal. An orbit's normal matrix has columns
// many orders of magnitude apart (positions against velocities, and the weak
// range of two nights), and one that is well posed but badly scaled is
// refused by a pivot test on the raw entries, as the solver's covariance of
// the same matrix, formed the scaled way, is not.
std::optional<Matrix6> inverse_of_normal(const Matrix6& normal) {
  std::array<double, 6> s{};
  for (std::size_t k = 0; k < 6; ++k) {
    const double d = normal[k * 6 + k];
    if (!(d > 0.0) || !std::isfinite(d)) return tavik::invert_6x6(normal);
    s[k] = 1.0 / std::sqrt(d);
  }
  Matrix6 scaled{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) scaled[i * 6 + j] = normal[i * 6 + j] * s[i] * s[j];
  std::optional<Matrix6> inverse = tavik::invert_6x6(scaled);
  if (!inverse) return std::nullopt;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) (*inverse)[i * 6 + j] *= s[i] * s[j];
  return inverse;
}

}  // namespace

std::optional<std::vector<InfluenceRecord>> observation_influence(std::span<const Matrix2x6> jacobians,
                                                                  std::span<const WeightMatrix> weights,
                                                                  std::span<const std::array<double, 2>> residuals,
                                                                  const Matrix6& normal) {
  if (jacobians.size() != weights.size() || jacobians.size() != residuals.size())
    internal_stop("influence inputs must have the same length");
  const std::optional<Matrix6> c = inverse_of_normal(normal);
  if (!c) return std::nullopt;
  const double log_det = log_abs_determinant_6x6(normal);
  std::vector<InfluenceRecord> out;
  out.reserve(jacobians.size());
  for (std::size_t i = 0; i < jacobians.size(); ++i) {
    const Matrix2x6& j = jacobians[i];
    const WeightMatrix& w = weights[i];
    InfluenceRecord rec;
    rec.information = optical_information_6x6(j, w);
    const Matrix2x6 p = mul_2x6_by_6x6(j, *c);
    std::array<double, 4> a{};
    for (std::size_t r = 0; r < 2; ++r)
      for (std::size_t s = 0; s < 2; ++s) {
        double v = 0.0;
        for (std::size_t k = 0; k < 6; ++k) v += p[r * 6 + k] * j[s * 6 + k];
        a[r * 2 + s] = v;
      }
    for (std::size_t r = 0; r < 2; ++r)
      for (std::size_t s = 0; s < 2; ++s) rec.hat_block[r * 2 + s] = a[r * 2] * w[s] + a[r * 2 + 1] * w[2 + s];
    rec.leverage = rec.hat_block[0] + rec.hat_block[3];
    double fraction = 0.0;
    for (std::size_t r = 0; r < 6; ++r)
      for (std::size_t k = 0; k < 6; ++k) fraction += (*c)[r * 6 + k] * rec.information[k * 6 + r];
    rec.fractional_information = fraction;

    Matrix6 reduced = normal;
    for (std::size_t k = 0; k < 36; ++k) reduced[k] -= rec.information[k];
    const double log_det_reduced = log_abs_determinant_6x6(reduced);
    rec.information_loss =
        std::isfinite(log_det_reduced) ? log_det - log_det_reduced : std::numeric_limits<double>::infinity();

    const std::array<double, 2>& res = residuals[i];
    if (res[0] * res[0] + res[1] * res[1] < 1e-30) {
      rec.cooks_distance = 0.0;
    } else {
      const tavik::Matrix<2> i_minus_h{1.0 - rec.hat_block[0], -rec.hat_block[1], -rec.hat_block[2],
                                       1.0 - rec.hat_block[3]};
      if (const std::optional<tavik::Matrix<2>> inv = tavik::invert_2x2(i_minus_h)) {
        const double u0 = (*inv)[0] * res[0] + (*inv)[1] * res[1];
        const double u1 = (*inv)[2] * res[0] + (*inv)[3] * res[1];
        // (W u)^T A (W u): the fit's move without the observation, measured
        // by N. See the note in the header.
        const double wu0 = w[0] * u0 + w[1] * u1;
        const double wu1 = w[2] * u0 + w[3] * u1;
        const double q = wu0 * (a[0] * wu0 + a[1] * wu1) + wu1 * (a[2] * wu0 + a[3] * wu1);
        rec.cooks_distance = q / 6.0;
      } else {
        rec.cooks_distance = std::numeric_limits<double>::infinity();
      }
    }
    out.push_back(rec);
  }
  return out;
}

}  // namespace vornalis
