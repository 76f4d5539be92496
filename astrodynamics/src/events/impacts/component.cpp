#include "vornalis/events/impacts/component.hpp"

#include <algorithm>
#include <cmath>

#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/events/impacts/target_plane.hpp"
#include "events/detectors/relative_motion.hpp"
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

// The start's conic moved by o in the state variables: the start exactly
// (it is linear in them), what the run adds to first order.
void move_to(StartConic& conic, const std::array<double, 6>& o) noexcept {
  for (std::size_t j = 0; j < 6; ++j) {
    for (std::size_t k = 0; k < 6; ++k) conic.start[k] += conic.partials[k][j] * o[j];
    for (std::size_t m = 0; m < 2; ++m) conic.b_change[m] += conic.b_change_gradient[m][j] * o[j];
    conic.energy_change += conic.energy_change_gradient[j] * o[j];
  }
}

// The quadratic point moved to o: its value and Jacobian there, its
// Hessians unchanged.
void move_to(QuadraticPoint& q, const std::array<double, 6>& o) noexcept {
  for (std::size_t k = 0; k < 2; ++k) {
    double quadratic = 0.0;
    for (std::size_t j = 0; j < 6; ++j) {
      double hj = 0.0;
      for (std::size_t l = 0; l < 6; ++l) hj += q.hessians[k][j * 6 + l] * o[l];
      q.b0[k] += q.jacobian[k][j] * o[j];
      quadratic += hj * o[j];
      q.jacobian[k][j] += hj;
    }
    q.b0[k] += 0.5 * quadratic;
  }
}

// The covariance in the record's plane (xx, xy, yy) of a point whose rows
// of partials in the six state variables are x and y, under the 6 x 6 state
// block p alone.
std::array<double, 3> state_block_covariance(std::span<const double, 6> x, std::span<const double, 6> y,
                                             const std::array<double, 36>& p) noexcept {
  std::array<double, 3> cov6{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) {
      const double pij = p[i * 6 + j];
      cov6[0] += x[i] * pij * x[j];
      cov6[1] += x[i] * pij * y[j];
      cov6[2] += y[i] * pij * y[j];
    }
  return cov6;
}

template <int N>
std::array<double, 3> state_block_covariance(const TargetPlaneLinear<N>& lin, const std::array<double, 36>& p) noexcept {
  return state_block_covariance(std::span<const double, 6>(lin.jacobian[0].data(), 6),
                                std::span<const double, 6>(lin.jacobian[1].data(), 6), p);
}

// The two-body conic through a start state whose six components carry
// their partials in the state variables, in jets of type J.
template <class J>
detectors_detail::Conic<J> seeded_conic(const std::array<double, 6>& start,
                                        const std::array<std::array<double, 6>, 6>& partials, double gm) {
  std::array<J, 3> rho, vel;
  for (std::size_t k = 0; k < 6; ++k) {
    J x(start[k]);
    for (std::size_t j = 0; j < 6; ++j) x.gradient_data()[j] = partials[k][j];
    (k < 3 ? rho[k] : vel[k - 3]) = x;
  }
  return detectors_detail::conic_through(rho, vel, gm);
}

// The start's own conic for a record whose first pass a run starting near
// the body reads, where the run keeps the start's two-body energy to the
// record's conic (its work on it, with ten of its standard deviations, below
// 1e-3 of v_inf^2: the run then adds to the start's conic only the tides and
// the field over a few hours, which its first-order change carries); none
// elsewhere. `lin` is the jets' own picture, where the jets were seeded (so
// that the run's change of the conic is read where the jets hold it); the
// start's conic is moved from there to the Gaussian's mean by `offset`, with
// that change to first order.
template <int N>
std::optional<StartConic> start_conic(const TargetPlaneLinear<N>& lin, const std::array<double, 36>& p,
                                      const std::array<double, 6>* offset) {
  const double v0 = lin.v_inf.value;
  if (!lin.from_start || !(v0 > 0.0) || !(lin.body_radius > 0.0)) return std::nullopt;
  // The standard deviation of a scalar with gradient g over the state block.
  const auto sigma = [&p](const Vector6& g) {
    const Vector6 pg = tavik::mat_vec_6x6(p, g);
    double variance = 0.0;
    for (std::size_t j = 0; j < 6; ++j) variance += g[j] * pg[j];
    return std::sqrt(std::max(variance, 0.0));
  };
  Vector6 work{};
  std::copy_n(lin.energy_change.gradient.begin(), 6, work.begin());
  if (!(std::fabs(lin.energy_change.value) + 10.0 * sigma(work) <= 1e-3 * v0 * v0)) return std::nullopt;
  // The record's plane: that of the conic the jets were seeded on.
  const detectors_detail::Conic<double> seeded = detectors_detail::conic_through(
      std::array<double, 3>{lin.start[0], lin.start[1], lin.start[2]},
      std::array<double, 3>{lin.start[3], lin.start[4], lin.start[5]}, lin.gm);
  if (!seeded.hyperbolic) return std::nullopt;
  const std::array<std::array<double, 3>, 2> axes = detectors_detail::target_plane_axes(seeded.s);
  StartConic out;
  out.start = lin.start;
  out.partials = lin.start_partials;
  out.gm = lin.gm;
  out.body_radius = lin.body_radius;
  out.axes = axes;
  out.limb_shift = lin.limb_shift;
  out.field = lin.field;
  out.energy_change = lin.energy_change.value;
  out.energy_change_gradient = work;
  // What the run adds to the point: the record's less the start's conic's,
  // at the mean and in its first partials.
  using J = tavik::Jet1<6>;
  const detectors_detail::Conic<J> own = seeded_conic<J>(lin.start, lin.start_partials, lin.gm);
  if (!own.hyperbolic) return std::nullopt;
  for (std::size_t m = 0; m < 2; ++m) {
    J along(0.0);
    for (std::size_t k = 0; k < 3; ++k) along += own.b[k] * axes[m][k];
    out.b_change[m] = lin.b[m] - along.value();
    for (std::size_t j = 0; j < 6; ++j) out.b_change_gradient[m][j] = lin.jacobian[m][j] - along.gradient(j);
  }
  // The run's change of the point is the tides and the field over a few
  // hours: read to first order, it must stay below 1e-3 of the disc over ten
  // standard deviations of the spread (a point that is no conic of the start
  // is left to its own second-order picture).
  double moved = 0.0;
  for (std::size_t m = 0; m < 2; ++m) moved += std::fabs(out.b_change[m]) + 10.0 * sigma(out.b_change_gradient[m]);
  if (!(moved <= 1e-3 * lin.radius)) return std::nullopt;
  if (offset != nullptr) move_to(out, *offset);
  return out;
}

// The second partials of the start's conic's point in the record's axes,
// in the six state variables: exact in closed form, the start being linear
// in them. None for a bound conic.
std::optional<std::array<std::array<double, 36>, 2>> conic_hessians(const StartConic& conic) {
  using J = tavik::Jet2<6>;
  const detectors_detail::Conic<J> own = seeded_conic<J>(conic.start, conic.partials, conic.gm);
  if (!own.hyperbolic) return std::nullopt;
  std::array<std::array<double, 36>, 2> h{};
  for (std::size_t m = 0; m < 2; ++m)
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j)
        for (std::size_t k = 0; k < 3; ++k) h[m][i * 6 + j] += own.b[k].hessian(i, j) * conic.axes[m][k];
  return h;
}

}  // namespace

template <int N>
std::optional<double> start_conic_nonlinearity(const TargetPlaneLinear<N>& lin,
                                               std::span<const double, std::size_t(N) * N> c) {
  if (!lin.from_start) return std::nullopt;
  std::array<double, 36> p{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) p[i * 6 + j] = c[i * N + j];
  const std::optional<StartConic> own = start_conic(lin, p, nullptr);
  if (!own) return std::nullopt;
  const std::optional<std::array<std::array<double, 36>, 2>> h = conic_hessians(*own);
  if (!h) return std::nullopt;
  const std::array<double, 3> cov6 = state_block_covariance(lin, p);
  return target_plane_second_order(cov6, *h, p).nonlinearity;
}

namespace {

// A picture's point moved to the offset, and its split form under p there.
struct MovedPoint {
  QuadraticPoint point;
  std::array<double, 36> split_form{};
};

MovedPoint moved_point(const SecondOrderPicture& picture, const std::array<double, 6>& offset,
                       const std::array<double, 36>& p) noexcept {
  MovedPoint out{picture.point, {}};
  move_to(out.point, offset);
  const std::array<double, 3> linear = state_block_covariance(out.point.jacobian[0], out.point.jacobian[1], p);
  out.split_form = target_plane_second_order(linear, out.point.hessians, p).split_form;
  return out;
}

}  // namespace

double picture_probability(const SecondOrderPicture& picture, const std::array<double, 6>& offset,
                           const std::array<double, 36>& p) noexcept {
  const MovedPoint moved = moved_point(picture, offset, p);
  if (!picture.start_conic)
    return quadratic_disc_probability(moved.point, p, picture.extra, moved.split_form, picture.radius);
  StartConic conic = *picture.start_conic;
  move_to(conic, offset);
  return start_conic_disc_probability(conic, moved.point, p, picture.extra, moved.split_form);
}

std::optional<std::array<double, 6>> picture_hits(const SecondOrderPicture& picture,
                                                  const std::array<double, 6>& offset,
                                                  const std::array<double, 36>& p) noexcept {
  if (!picture.start_conic) return std::nullopt;
  const MovedPoint moved = moved_point(picture, offset, p);
  StartConic conic = *picture.start_conic;
  move_to(conic, offset);
  return start_conic_hits(conic, moved.point, p, picture.extra, moved.split_form);
}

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
  std::array<double, 36> p{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) p[i * 6 + j] = c[i * N + j];
  // A run that starts near the body draws each state's own conic at its
  // start: the map to the point is then exact in closed form, and each state
  // meets its own focused disc (v_inf varies by tens of percent across a
  // spread that spans the body's potential, and a thin line bends there
  // beyond any second-order picture of it).
  const std::optional<StartConic> own = start_conic(lin, p, mean_offset);
  // NOTE: a Gaussian whose jets were taken where it meets the body (a
  // mixture component run from its hits) reads its disc there, at the v_inf
  // of the states on the edge. Read about its mean, a piece of a bent line
  // whose linear picture passes the disc by many of its widths finds no edge
  // and takes the mean's v_inf: on a line a day out at 3 km/s whose hits lie
  // 1.5 of its sigmas off, a disc of 18,400 km against the hits' 24,600,
  // which its tail never meets, and the component would read 0.
  std::optional<double> seeded_radius;
  if (mean_offset != nullptr) {
    seeded_radius = target_plane_disc_radius<N>(lin, c, target_plane_covariance<N>(lin, c));
    move_to(lin, h, *mean_offset);
  }
  const std::array<double, 3> cov = impacts_detail::fill_linear<N>(rec, lin, c);
  // The nonlinearity and the split form read the state block, as the
  // mixture's components do (they carry no other variables); the second-order
  // covariance keeps every variable's linear part.
  const std::array<double, 3> cov6 = state_block_covariance(lin, p);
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
  const double radius2 = seeded_radius ? *seeded_radius : target_plane_disc_radius<N>(lin, c, cov);
  ConditioningLeft left;
  rec.ip_second_order = own ? start_conic_disc_probability(*own, point, p, extra, second.split_form, &left)
                            : quadratic_disc_probability(point, p, extra, second.split_form, radius2, &left);
  rec.conditioning_residual = left.residual;
  rec.nonlinearity = second.nonlinearity;
  rec.mean_second_order_au = s.mean_second_order_au;
  rec.sigma_second_order_au = s.sigma_second_order_au;
  rec.skewness_second_order = s.skewness_second_order;
  if (picture != nullptr)
    *picture = SecondOrderPicture{point, cov6, radius2, second.split_form, left.direction, extra, own};
  return rec;
}

#define VORNALIS_START_CONIC_NONLINEARITY_INSTANCE(N)                                                             \
  template std::optional<double> start_conic_nonlinearity<N>(const TargetPlaneLinear<N>&,                        \
                                                             std::span<const double, std::size_t(N) * N>);
VORNALIS_START_CONIC_NONLINEARITY_INSTANCE(6)
VORNALIS_START_CONIC_NONLINEARITY_INSTANCE(9)
VORNALIS_START_CONIC_NONLINEARITY_INSTANCE(12)
VORNALIS_START_CONIC_NONLINEARITY_INSTANCE(15)
#undef VORNALIS_START_CONIC_NONLINEARITY_INSTANCE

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
