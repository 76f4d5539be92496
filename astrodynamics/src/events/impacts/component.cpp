#include "vornalis/events/impacts/component.hpp"

#include <algorithm>
#include <cmath>

#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/events/impacts/linear.hpp"
#include "vornalis/events/impacts/target_plane.hpp"
#include "events/impacts/record_head.hpp"

namespace vornalis {

namespace {

double trace(const Matrix6& m) noexcept {
  double t = 0.0;
  for (std::size_t i = 0; i < 6; ++i) t += m[i * 7];
  return t;
}

// A scalar's second-order polynomial in the six state variables moved to the
// offset o: the value and gradient there, the Hessian unchanged.
template <int N>
void move_to(QuadraticScalar<N>& f, const std::array<double, 6>& o) noexcept {
  std::array<double, N> delta{};
  std::copy(o.begin(), o.end(), delta.begin());
  f.value = f.at(delta);
  for (std::size_t j = 0; j < 6; ++j)
    for (std::size_t l = 0; l < 6; ++l) f.gradient[j] += f.hessian[j * 6 + l] * o[l];
}

// The point's polynomial (with Hessians h in the six state variables) and
// every scalar its disc reads, moved to the offset o of the state variables.
template <int N>
void move_to(TargetPlaneLinear<N>& lin, const std::array<std::array<double, 36>, 2>& h,
             const std::array<double, 6>& o) noexcept {
  for (std::size_t k = 0; k < 2; ++k) {
    double quadratic = 0.0;
    for (std::size_t j = 0; j < 6; ++j) {
      double hj = 0.0;
      for (std::size_t l = 0; l < 6; ++l) hj += h[k][j * 6 + l] * o[l];
      lin.b[k] += lin.jacobian[k][j] * o[j];
      quadratic += hj * o[j];
      lin.jacobian[k][j] += hj;
    }
    lin.b[k] += 0.5 * quadratic;
  }
  if (!(lin.v_inf.value > 0.0)) return;
  move_to(lin.v_inf, o);
  if (lin.from_start) {
    move_to(lin.start_distance2, o);
    move_to(lin.start_speed2, o);
    move_to(lin.energy_change, o);
  }
  const double v = lin.v_inf.value;
  if (v > 0.0 && lin.body_radius > 0.0)
    lin.radius = lin.body_radius * std::sqrt(1.0 + 2.0 * lin.gm / (lin.body_radius * v * v));
}

}  // namespace

SecondOrderMissStatistics second_order_miss_statistics(const std::array<double, 6>& g, const std::array<double, 36>& h,
                                                       const std::array<double, 36>& p, double d) noexcept {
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
  if (s2 > 1e-30) s.skewness_second_order = (3.0 * pg_hpg + trace(mul_6x6(mm, m))) / (s2 * s2 * s2);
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

TargetPlaneSecondOrder target_plane_second_order(const std::array<double, 3>& linear,
                                                 const std::array<std::array<double, 36>, 2>& h,
                                                 const std::array<double, 36>& p) noexcept {
  const std::array<Matrix6, 2> m = {mul_6x6(h[0], p), mul_6x6(h[1], p)};
  std::array<double, 2> shift{};
  std::array<double, 4> products{};  // tr(M_j M_l), row-major 2 x 2
  for (std::size_t j = 0; j < 2; ++j) {
    shift[j] = 0.5 * trace(m[j]);
    for (std::size_t l = 0; l < 2; ++l) {
      double t = 0.0;
      for (std::size_t a = 0; a < 6; ++a)
        for (std::size_t b = 0; b < 6; ++b) t += m[j][a * 6 + b] * m[l][b * 6 + a];
      products[j * 2 + l] = t;
    }
  }
  TargetPlaneSecondOrder out;
  const std::array<double, 4> w = plane_precision(linear);
  double nu2 = 0.0;
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t l = 0; l < 2; ++l) {
      nu2 += w[j * 2 + l] * (shift[j] * shift[l] + 0.5 * products[j * 2 + l]);
      if (w[j * 2 + l] == 0.0) continue;
      const Matrix6 form = mul_6x6(m[j], h[l]);  // H_j P H_l
      for (std::size_t i = 0; i < 36; ++i) out.split_form[i] += w[j * 2 + l] * form[i];
    }
  out.nonlinearity = std::sqrt(std::max(nu2, 0.0));
  return out;
}

template <int Order, int N>
std::optional<ImpactRecord> component_impact_probability(
    const typed_events::CloseApproach<tavik::Jet<Order, N>>& ca, std::span<const double, std::size_t(N) * N> c,
    std::string_view orbit_id, const std::optional<std::string>& object_id, SecondOrderPicture* picture,
    const std::array<double, 6>* mean_offset) {
  if (!ca.radius) return std::nullopt;
  const double radius = *ca.radius;
  ImpactRecord rec = impacts_detail::record_head(ca, radius, orbit_id, object_id);
  if (!ca.target_plane && ca.distance < 1e-30) {
    // An event without its point at the body's centre: no direction, a
    // certain impact.
    record_certain_impact(rec, ImpactStatistics::SecondOrder, 0);
    return rec;
  }
  TargetPlaneLinear<N> lin = target_plane_linear(ca, radius);
  const std::array<std::array<double, 36>, 2> h = target_plane_hessians(ca);
  if (mean_offset != nullptr) move_to(lin, h, *mean_offset);
  const std::array<double, 3> cov = impacts_detail::fill_linear<N>(rec, lin, c);
  std::array<double, 36> p{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) p[i * 6 + j] = c[i * N + j];
  // The nonlinearity and the split form read the state block, as the
  // mixture's components do (they carry no other variables); the second-order
  // covariance keeps every variable's linear part.
  std::array<double, 3> cov6{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) {
      const double pij = p[i * 6 + j];
      cov6[0] += lin.jacobian[0][i] * pij * lin.jacobian[0][j];
      cov6[1] += lin.jacobian[0][i] * pij * lin.jacobian[1][j];
      cov6[2] += lin.jacobian[1][i] * pij * lin.jacobian[1][j];
    }
  const TargetPlaneSecondOrder second = target_plane_second_order(cov6, h, p);
  QuadraticPoint point;
  point.b0 = lin.b;
  point.hessians = h;
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t j = 0; j < 6; ++j) point.jacobian[k][j] = lin.jacobian[k][j];
  const std::array<double, 3> extra = {cov[0] - cov6[0], cov[1] - cov6[1], cov[2] - cov6[2]};
  // The miss distance's own moments, along the point's direction u.
  const std::array<double, 2> u = miss_direction(lin.b, cov);
  std::array<double, 6> g{};
  std::array<double, 36> h_u{};
  for (std::size_t j = 0; j < 6; ++j) g[j] = u[0] * lin.jacobian[0][j] + u[1] * lin.jacobian[1][j];
  for (std::size_t i = 0; i < 36; ++i) h_u[i] = u[0] * h[0][i] + u[1] * h[1][i];
  const SecondOrderMissStatistics s = second_order_miss_statistics(g, h_u, p, rec.miss_distance_au);
  rec.miss_distance_hessian = h_u;
  // The disc at the states whose second-order points meet its edge.
  const double radius2 = target_plane_disc_radius<N>(lin, c, cov);
  ConditioningLeft left;
  rec.ip_second_order = quadratic_disc_probability(point, p, extra, second.split_form, radius2, &left);
  rec.conditioning_residual = left.residual;
  rec.nonlinearity = second.nonlinearity;
  rec.mean_second_order_au = s.mean_second_order_au;
  rec.sigma_second_order_au = s.sigma_second_order_au;
  rec.skewness_second_order = s.skewness_second_order;
  if (picture != nullptr)
    *picture = SecondOrderPicture{point, cov6, radius2, second.split_form, left.direction};
  return rec;
}

#define VORNALIS_COMPONENT_IP_INSTANCE(O, N)                                                                      \
  template std::array<double, 36> miss_distance_hessian_from_jets<O, N>(                                        \
      const std::array<tavik::Jet<O, N>, 3>&, const std::array<double, 3>&, const std::array<double, 6>&, double); \
  template std::optional<ImpactRecord> component_impact_probability<O, N>(                                      \
      const typed_events::CloseApproach<tavik::Jet<O, N>>&, std::span<const double, std::size_t(N) * N>,        \
      std::string_view, const std::optional<std::string>&, SecondOrderPicture*, const std::array<double, 6>*);
VORNALIS_COMPONENT_IP_INSTANCE(2, 6)
VORNALIS_COMPONENT_IP_INSTANCE(2, 9)
VORNALIS_COMPONENT_IP_INSTANCE(3, 6)
VORNALIS_COMPONENT_IP_INSTANCE(3, 9)
#undef VORNALIS_COMPONENT_IP_INSTANCE

}  // namespace vornalis
