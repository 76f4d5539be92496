// Regularised incomplete gamma function by its power series below a + 1 and by
// its continued fraction (modified Lentz) above: Numerical Recipes, 3rd ed.,
// section 6.2.
#include "tavik/statistics.hpp"

#include <cmath>
#include <limits>

namespace tavik {

namespace {

constexpr int max_terms = 200;
constexpr double rel_eps = 1e-15;
constexpr double tiny = 1e-30;
constexpr double big = 9.999999999999999e29;  // 1 / 1e-30 in doubles

// ln Gamma(a) by Lanczos' approximation with g = 7 and nine coefficients.
double ln_gamma(double a) noexcept {
  const double d = a - 1.0;
  const double t = d + 7.5;
  double s = 0.9999999999998099;
  s += 676.5203681218851 / (d + 1.0);
  s -= 1259.1392167224028 / (d + 2.0);
  s += 771.3234287776531 / (d + 3.0);
  s -= 176.6150291621406 / (d + 4.0);
  s += 12.507343278686905 / (d + 5.0);
  s -= 0.13857109526572012 / (d + 6.0);
  s += 9.984369578019572e-6 / (d + 7.0);
  s += 1.5056327351493116e-7 / (d + 8.0);
  return (d + 0.5) * std::log(t) + 0.9189385332046727 - t + std::log(s);  // 0.918... = ln(2 pi) / 2
}

}  // namespace

double chi2_tail_probability(std::uint64_t k, double x) noexcept {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (std::isnan(x) || k == 0) return nan;
  if (x <= 0.0) return 1.0;
  // NOTE: an infinite chi-square lies beyond every tail; the factor below would
  // be exp(inf - inf) = NaN and turn an overflowing residual into "unknown".
  if (std::isinf(x)) return 0.0;
  const double a = double(k) * 0.5;
  if (!(a > 0.0)) return nan;
  const double y = x * 0.5;
  if (y == 0.0) return 1.0;
  const double factor = std::exp(a * std::log(y) - y - ln_gamma(a));

  if (y < a + 1.0) {
    // Lower function P by its series; Q = 1 - P.
    double term = 1.0 / a;
    double sum = term;
    for (int n = 1; n < max_terms; ++n) {
      term *= y / (a + double(n));
      sum += term;
      if (std::fabs(term) < std::fabs(sum) * rel_eps) break;
    }
    return 1.0 - factor * sum;
  }

  const double b = y + 1.0 - a;
  double d = std::fabs(b) < tiny ? big : 1.0 / b;
  double c = b + big;
  if (std::fabs(c) < tiny) c = tiny;
  double h = tiny * c * d;
  if (!(std::fabs(c * d - 1.0) < rel_eps)) {
    for (int i = 1; i < max_terms; ++i) {
      const double fi = double(i);
      const double an = -fi * (fi - a);
      const double bi = b + 2.0 * fi;
      d = bi + an * d;
      d = std::fabs(d) < tiny ? big : 1.0 / d;
      c = bi + an / c;
      if (std::fabs(c) < tiny) c = tiny;
      const double delta = c * d;
      h *= delta;
      if (std::fabs(delta - 1.0) < rel_eps) break;
    }
  }
  return factor * h;
}

}  // namespace tavik
