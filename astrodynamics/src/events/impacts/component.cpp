#include "vornalis/events/impacts/component.hpp"

#include <algorithm>
#include <cmath>

#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/events/impacts/linear.hpp"
#include "events/impacts/record_head.hpp"

namespace vornalis {

namespace {

double trace(const Matrix6& m) noexcept {
  double t = 0.0;
  for (std::size_t i = 0; i < 6; ++i) t += m[i * 7];
  return t;
}

// The Gram-Charlier corrected distribution function, the density term
// evaluated at every z (only the normal part is clamped beyond +-8).
double corrected_cdf(double z, double skew) noexcept {
  const double density = std::exp(-z * z / 2.0) / 2.5066282746310002;
  return normal_cdf(z) - skew / 6.0 * density * (z * z - 1.0);
}

}  // namespace

SecondOrderMissStatistics second_order_miss_statistics(const std::array<double, 6>& g, const std::array<double, 36>& h,
                                                       const std::array<double, 36>& p, double d, double radius,
                                                       double sigma_lin) noexcept {
  const Matrix6 m = mul_6x6(h, p);
  const Matrix6 mm = mul_6x6(m, m);
  const Vector6 pg = tavik::mat_vec_6x6(p, g);
  const Vector6 hpg = tavik::mat_vec_6x6(h, pg);
  double gpg = 0.0;
  double pg_hpg = 0.0;
  for (std::size_t i = 0; i < 6; ++i) {
    gpg += g[i] * pg[i];
    pg_hpg += pg[i] * hpg[i];
  }
  SecondOrderMissStatistics s;
  const double tr_m = trace(m);
  s.mean_second_order_au = d + 0.5 * tr_m;
  const double variance = gpg + 0.5 * trace(mm);
  s.sigma_second_order_au = std::sqrt(std::max(variance, 0.0));
  const double s2 = s.sigma_second_order_au;
  if (s2 > 1e-30) {
    const double skew = (3.0 * pg_hpg + trace(mul_6x6(mm, m))) / (s2 * s2 * s2);
    s.skewness_second_order = skew;
    const double z_u = (radius - s.mean_second_order_au) / s2;
    const double z_l = (-radius - s.mean_second_order_au) / s2;
    s.ip_second_order = std::min(std::max(corrected_cdf(z_u, skew) - corrected_cdf(z_l, skew), 0.0), 1.0);
  } else {
    s.skewness_second_order = 0.0;
    s.ip_second_order = s.mean_second_order_au < radius ? 1.0 : 0.0;
  }
  s.nonlinearity = sigma_lin > 1e-30 ? std::fabs(tr_m) / 2.0 / sigma_lin : 0.0;
  return s;
}

template <int Order, int N>
std::array<double, 36> miss_distance_hessian_from_jets(const std::array<tavik::Jet<Order, N>, 3>& position,
                                                       const std::array<double, 3>& r,
                                                       const std::array<double, 6>& g, double d) {
  std::array<double, 36> h{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (std::size_t k = 0; k < 3; ++k)
        sum += position[k].gradient(i) * position[k].gradient(j) + r[k] * position[k].hessian(i, j);
      h[i * 6 + j] = h[j * 6 + i] = (sum - g[i] * g[j]) / d;
    }
  return h;
}

template <int Order, int N>
std::optional<ImpactRecord> component_impact_probability(
    const typed_events::CloseApproach<tavik::Jet<Order, N>>& ca, std::span<const double, std::size_t(N) * N> c,
    std::string_view orbit_id, const std::optional<std::string>& object_id) {
  if (!ca.radius) return std::nullopt;
  const double radius = *ca.radius;
  const double d = ca.distance;
  ImpactRecord rec = impacts_detail::record_head(ca, radius, orbit_id, object_id);
  if (d < 1e-30) {
    rec.ip_linear = 1.0;
    return rec;
  }
  const std::array<double, N> g_all = miss_distance_gradient(ca);
  double variance = 0.0;
  for (std::size_t i = 0; i < std::size_t(N); ++i) {
    double row = 0.0;
    for (std::size_t j = 0; j < std::size_t(N); ++j) row += c[i * N + j] * g_all[j];
    variance += g_all[i] * row;
  }
  const double sigma = std::sqrt(std::max(variance, 0.0));
  rec.sigma_distance_au = sigma;
  rec.sigma_distance_km = sigma * kKmPerAu;
  rec.ip_linear = strip_probability(d, sigma, radius);
  std::array<double, 6> g{};
  std::copy_n(g_all.begin(), 6, g.begin());
  rec.miss_distance_gradient = g;
  const std::array<double, 36> h = close_approach_miss_hessian(ca, g);
  std::array<double, 36> p{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) p[i * 6 + j] = c[i * N + j];
  const SecondOrderMissStatistics s = second_order_miss_statistics(g, h, p, d, radius, sigma);
  rec.miss_distance_hessian = h;
  rec.ip_second_order = s.ip_second_order;
  rec.nonlinearity = s.nonlinearity;
  rec.mean_second_order_au = s.mean_second_order_au;
  rec.sigma_second_order_au = s.sigma_second_order_au;
  rec.skewness_second_order = s.skewness_second_order;
  return rec;
}

#define VORNALIS_COMPONENT_IP_INSTANCE(O, N)                                                                      \
  template std::array<double, 36> miss_distance_hessian_from_jets<O, N>(                                        \
      const std::array<tavik::Jet<O, N>, 3>&, const std::array<double, 3>&, const std::array<double, 6>&, double); \
  template std::optional<ImpactRecord> component_impact_probability<O, N>(                                      \
      const typed_events::CloseApproach<tavik::Jet<O, N>>&, std::span<const double, std::size_t(N) * N>,        \
      std::string_view, const std::optional<std::string>&);
VORNALIS_COMPONENT_IP_INSTANCE(2, 6)
VORNALIS_COMPONENT_IP_INSTANCE(2, 9)
VORNALIS_COMPONENT_IP_INSTANCE(3, 6)
VORNALIS_COMPONENT_IP_INSTANCE(3, 9)
#undef VORNALIS_COMPONENT_IP_INSTANCE

}  // namespace vornalis
