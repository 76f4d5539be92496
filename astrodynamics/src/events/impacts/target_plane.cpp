#include "vornalis/events/impacts/target_plane.hpp"

#include <cmath>
#include <limits>

namespace vornalis {

namespace {

// The axes of a 2 x 2 covariance: standard deviations along the major and the
// minor axis and the major axis's angle from the first coordinate.
struct PlaneAxes {
  double sigma_major = 0.0;
  double sigma_minor = 0.0;
  double angle = 0.0;
};

PlaneAxes plane_axes(const std::array<double, 3>& c) noexcept {
  const double m = 0.5 * (c[0] + c[2]);
  const double r = std::hypot(0.5 * (c[0] - c[2]), c[1]);
  PlaneAxes a;
  a.sigma_major = std::sqrt(std::max(m + r, 0.0));
  a.sigma_minor = std::sqrt(std::max(m - r, 0.0));
  a.angle = 0.5 * std::atan2(2.0 * c[1], c[0] - c[2]);
  return a;
}

// P(|x| <= s) for x ~ N(mean, sigma), written with |mean| so that the two
// terms never cancel near 1.
double half_width_probability(double mean, double sigma, double s) noexcept {
  const double m = std::fabs(mean);
  if (!(sigma > 0.0)) return m < s ? 1.0 : 0.0;
  return normal_cdf((s - m) / sigma) - normal_cdf((-s - m) / sigma);
}

// Gauss-Kronrod 7-15 nodes and weights on [-1, 1] (positive half, centre last).
constexpr std::array<double, 8> kDiscKronrodNodes = {
    0.991455371120812639206854697526329, 0.949107912342758524526189684047851, 0.864864423359769072789712788640926,
    0.741531185599394439863864773280788, 0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
    0.207784955007898467600689403773245, 0.0};
constexpr std::array<double, 8> kDiscKronrodWeights = {
    0.022935322010529224963732008058970, 0.063092092629978553290700663189204, 0.104790010322250183839876322541518,
    0.140653259715525918745189590510238, 0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
    0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
// The 7-point Gauss weights of the odd Kronrod nodes 1, 3, 5 and the centre.
constexpr std::array<double, 4> kDiscGaussWeights = {0.129484966168869693270611432679082,
                                                     0.279705391489276667901467771423780,
                                                     0.381830050505118944950369775488975,
                                                     0.417959183673469387755102040816327};

struct DiscPanel {
  double lo = 0.0, hi = 0.0, value = 0.0, error = 0.0;
};

template <class F>
DiscPanel kronrod_panel(const F& f, double lo, double hi) {
  const double c = 0.5 * (lo + hi);
  const double h = 0.5 * (hi - lo);
  const double fc = f(c);
  double kronrod = fc * kDiscKronrodWeights[7];
  double gauss = fc * kDiscGaussWeights[3];
  for (std::size_t i = 0; i < 7; ++i) {
    const double sum = f(c - h * kDiscKronrodNodes[i]) + f(c + h * kDiscKronrodNodes[i]);
    kronrod += kDiscKronrodWeights[i] * sum;
    if (i % 2 == 1) gauss += kDiscGaussWeights[i / 2] * sum;
  }
  return DiscPanel{lo, hi, kronrod * h, std::fabs((kronrod - gauss) * h)};
}

// Global adaptive quadrature: the panel with the largest error estimate is
// halved until the estimates add up to 1e-9 of the integral (or 1e-18), on a
// fixed table of panels.
template <class F>
double adaptive_kronrod(const F& f, double lo, double hi) {
  constexpr std::size_t kMaxPanels = 64;
  std::array<DiscPanel, kMaxPanels> panels;
  std::size_t n = 1;
  panels[0] = kronrod_panel(f, lo, hi);
  for (;;) {
    double value = 0.0, error = 0.0;
    std::size_t worst = 0;
    for (std::size_t i = 0; i < n; ++i) {
      value += panels[i].value;
      error += panels[i].error;
      if (panels[i].error > panels[worst].error) worst = i;
    }
    if (!(error > std::max(1e-9 * std::fabs(value), 1e-18)) || n == kMaxPanels) return value;
    const DiscPanel p = panels[worst];
    const double mid = 0.5 * (p.lo + p.hi);
    panels[worst] = kronrod_panel(f, p.lo, mid);
    panels[n++] = kronrod_panel(f, mid, p.hi);
  }
}

}  // namespace

double normal_cdf(double z) noexcept { return 0.5 * std::erfc(-z * 0.70710678118654752440); }

double disc_probability(const std::array<double, 2>& mean, const std::array<double, 3>& covariance,
                        double radius) noexcept {
  const double checks = mean[0] + mean[1] + covariance[0] + covariance[1] + covariance[2] + radius;
  if (std::isnan(checks)) return std::numeric_limits<double>::quiet_NaN();
  if (!(radius > 0.0)) return 0.0;
  const PlaneAxes axes = plane_axes(covariance);
  const double ca = std::cos(axes.angle), sa = std::sin(axes.angle);
  const double x = mean[0] * ca + mean[1] * sa;   // along the major axis
  const double y = -mean[0] * sa + mean[1] * ca;  // along the minor axis
  const double sx = axes.sigma_major, sy = axes.sigma_minor;
  // A thin ellipse is its major axis: the chord of the disc at y.
  if (!(sy > 1e-9 * radius)) {
    if (!(std::fabs(y) < radius)) return 0.0;
    return half_width_probability(x, sx, std::sqrt(radius * radius - y * y));
  }
  // Across the minor axis, y = R sin(theta) (the chord's half-width R cos(theta)
  // is then smooth at the disc's edge), over the ten-sigma band of y.
  const double lo = std::max(-radius, y - 10.0 * sy);
  const double hi = std::min(radius, y + 10.0 * sy);
  if (!(lo < hi)) return 0.0;
  const double t_lo = std::asin(std::clamp(lo / radius, -1.0, 1.0));
  const double t_hi = std::asin(std::clamp(hi / radius, -1.0, 1.0));
  const double norm = 1.0 / (sy * 2.5066282746310002);
  const auto integrand = [&](double theta) {
    const double c = radius * std::cos(theta);
    const double z = (radius * std::sin(theta) - y) / sy;
    return c * norm * std::exp(-0.5 * z * z) * half_width_probability(x, sx, c);
  };
  return std::clamp(adaptive_kronrod(integrand, t_lo, t_hi), 0.0, 1.0);
}

std::array<double, 2> miss_direction(const std::array<double, 2>& b, const std::array<double, 3>& covariance) noexcept {
  const double length = std::hypot(b[0], b[1]);
  if (length > 0.0) return {b[0] / length, b[1] / length};
  const double angle = plane_axes(covariance).angle;
  return {std::cos(angle), std::sin(angle)};
}

}  // namespace vornalis
