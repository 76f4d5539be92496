// The standard normal distribution function and the proof, at compile time,
// that the nested 31- and 63-point rules of normal_quadrature.hpp integrate
// every polynomial up to their degree.
#include "normal_quadrature.hpp"

#include <cmath>
#include <cstddef>

namespace vornalis {

double normal_cdf(double z) noexcept { return 0.5 * std::erfc(-z * 0.70710678118654752440); }

namespace impacts_detail {
namespace {

// The error of the 31- (or 63-) point rule on x^k over [-1, 1], relative to
// its integral 2 / (k + 1) (k even; odd powers cancel by symmetry): the
// rules must take every even power up to their degree to rounding.
constexpr double extended_moment_error(std::size_t k, bool to63) {
  const auto power = [k](double x) {
    double r = 1.0;
    for (std::size_t i = 0; i < k; ++i) r *= x;
    return r;
  };
  const auto pairs = [&](const auto& nodes, const auto& weights) {
    double sum = 0.0;
    for (std::size_t i = 0; i < nodes.size(); ++i) sum += 2.0 * weights[i] * power(nodes[i]);
    return sum;
  };
  double sum = (to63 ? kWeights63At15[7] : kWeights31At15[7]) * (k == 0 ? 1.0 : 0.0);
  const std::array<double, 7> kept15 = {kDiscKronrodNodes[0], kDiscKronrodNodes[1], kDiscKronrodNodes[2],
                                        kDiscKronrodNodes[3], kDiscKronrodNodes[4], kDiscKronrodNodes[5],
                                        kDiscKronrodNodes[6]};
  const auto& at15 = to63 ? kWeights63At15 : kWeights31At15;
  const std::array<double, 7> w15 = {at15[0], at15[1], at15[2], at15[3], at15[4], at15[5], at15[6]};
  sum += pairs(kept15, w15);
  sum += to63 ? pairs(kNodes31, kWeights63At31) + pairs(kNodes63, kWeights63) : pairs(kNodes31, kWeights31);
  const double exact = 2.0 / double(k + 1);
  return (sum - exact) / exact;
}

constexpr bool extended_rules_exact() {
  for (std::size_t k = 0; k <= 94; k += 2) {
    const double e31 = extended_moment_error(k, false), e63 = extended_moment_error(k, true);
    if (k <= 46 && !(e31 < 1e-14 && e31 > -1e-14)) return false;
    if (!(e63 < 1e-14 && e63 > -1e-14)) return false;
  }
  return true;
}
static_assert(extended_rules_exact(), "the nested rules' nodes and weights");

}  // namespace
}  // namespace impacts_detail

}  // namespace vornalis
