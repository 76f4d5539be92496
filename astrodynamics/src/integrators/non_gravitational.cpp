#include "vornalis/integrators/non_gravitational.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/orbits/two_body.hpp"

namespace vornalis {
namespace {

// Lengths, durations and the switching factor below which a term is dropped.
constexpr double kTinyDistance = 1e-30;
constexpr double kSwitchFloor = 1e-15;

template <tavik::Scalar T>
using V3 = std::array<T, 3>;

template <tavik::Scalar T>
constexpr V3<T> zero_acceleration() {
  return {T(0.0), T(0.0), T(0.0)};
}

template <tavik::Scalar T>
T dot(const V3<T>& a, const V3<T>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

template <tavik::Scalar T>
V3<T> cross(const V3<T>& a, const V3<T>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// A model parameter: a jet variable of the given index when one is given and
// the scalar is a jet, else a constant.
template <tavik::Scalar T>
T parameter(double value, const std::size_t* index) {
  if constexpr (tavik::is_jet_v<T>) {
    if (index != nullptr) {
      constexpr std::size_t n = static_cast<std::size_t>(tavik::jet_vars_v<T>);
      if (*index >= n)
        internal_stop(fmt::format("Jet variable index {} is out of range for jets of {} variables", *index, n));
      return T::variable(value, *index);
    }
  } else {
    (void)index;
  }
  return T(value);
}

// The switching factor of an arc at epoch t: 1 in its middle, 1/2 at its ends.
double switching(const ThrustArc& arc, double t) {
  return 0.5 * (std::tanh(arc.sharpness * (t - arc.start)) - std::tanh(arc.sharpness * (t - arc.end)));
}

const Perturber* find_sun(const DynamicalSystem& system) noexcept {
  for (const Perturber& p : system.perturbers)
    if (p.body == Origin::Sun) return &p;
  return nullptr;
}

}  // namespace

template <tavik::Scalar T>
std::optional<T> delayed_heliocentric_distance(const std::array<T, 3>& r_h, const std::array<T, 3>& v_h,
                                               double dt_days, double mu) {
  const double dt = -dt_days;
  const UniversalConstants<T> k = universal_constants(r_h, v_h, mu);
  const UniversalConstants<double> kv{tavik::value_of(k.r0), tavik::value_of(k.sigma0), tavik::value_of(k.alpha)};
  // NOTE: the same iteration and stop rule as the two-body propagation, so
  // that a long delay on a wide orbit converges where it converges there.
  const UniversalAnomaly solved = solve_universal_anomaly(kv, dt, mu);
  if (!solved.converged) return std::nullopt;
  // One more Newton step at the converged anomaly, with F' there; on jets F
  // carries the derivatives of the state, so the step gives chi its first
  // derivatives.
  const double chi = solved.chi;
  const double chi2 = chi * chi;
  const double psi = kv.alpha * chi2;
  const StumpffValues<double> c = stumpff_functions(psi);
  const double slope = kv.r0 + kv.sigma0 * chi * (1.0 - psi * c.c3) + (1.0 - kv.alpha * kv.r0) * chi2 * c.c2;
  const T dt_t(dt);
  T chi_final = T(chi) - universal_kepler_residual(k, T(chi), dt_t, mu) / slope;
  if constexpr (tavik::jet_order_v<T> >= 2) {
    // NOTE: a step with a constant slope adds one correct derivative order;
    // Newton steps with the slope in jet arithmetic double the correct orders
    // (1, 3, 7, ...), so two of them from the converged value give every
    // order up to three. The value stays that of the plain step, so that jets
    // and plain numbers agree bit for bit.
    T x(chi);
    for (int step = 0; step < 2; ++step) {
      const T x2 = x * x;
      const T p = k.alpha * x2;
      const StumpffValues<T> cx = stumpff_functions(p);
      const T fp = k.r0 + k.sigma0 * x * (1.0 - p * cx.c3) + (1.0 - k.alpha * k.r0) * x2 * cx.c2;
      x = x - universal_kepler_residual(k, x, dt_t, mu) / fp;
    }
    x.coeff[0] = chi_final.value();
    chi_final = x;
  }
  const PositionVelocity<T> moved = two_body_final_step(r_h, v_h, k, chi_final, dt_t, mu);
  return tavik::sqrt(dot(moved.position, moved.position));
}

template <tavik::Scalar T>
std::array<T, 3> non_grav_acceleration(const PropagationContextBase& context, const std::array<T, 3>& r,
                                       const std::array<T, 3>& v, const std::array<double, 3>& o,
                                       const std::array<double, 3>& w, const PerturberStateCache::Slot& slot) {
  const std::optional<NonGravModel>& model = context.settings.non_grav;
  if (!model) return zero_acceleration<T>();
  const Perturber* sun = find_sun(context.system());
  if (sun == nullptr) return zero_acceleration<T>();

  const std::array<double, 3>& ps = slot.position[sun->cache_column];
  const std::array<double, 3>& us = slot.velocity[sun->cache_column];
  const V3<T> r_h{r[0] + o[0] - ps[0], r[1] + o[1] - ps[1], r[2] + o[2] - ps[2]};
  const V3<T> v_h{v[0] + w[0] - us[0], v[1] + w[1] - us[1], v[2] + w[2] - us[2]};
  const T d = tavik::sqrt(dot(r_h, r_h));

  const auto& indices = context.settings.non_grav_variables;
  const T a1 = parameter<T>(model->a1, indices ? &(*indices)[0] : nullptr);
  const T a2 = parameter<T>(model->a2, indices ? &(*indices)[1] : nullptr);
  const T a3 = parameter<T>(model->a3, indices ? &(*indices)[2] : nullptr);

  if (model->kind == NonGravModel::Kind::RadialInverseSquare) {
    // The current distance: the delay does not apply to this law.
    if (!(d >= kTinyDistance)) return zero_acceleration<T>();
    const T f = a1 * model->alpha * kRadiationPressureAt1Au / (d * d * d);
    return {f * r_h[0], f * r_h[1], f * r_h[2]};
  }
  if (model->kind != NonGravModel::Kind::GModel) return zero_acceleration<T>();

  const V3<T> h = cross(r_h, v_h);
  const T hn = tavik::sqrt(dot(h, h));
  if (!(d >= kTinyDistance) || !(hn >= kTinyDistance)) return zero_acceleration<T>();

  // The directions follow the current state; only the law's distance is delayed.
  const V3<T> radial{r_h[0] / d, r_h[1] / d, r_h[2] / d};
  const V3<T> normal{h[0] / hn, h[1] / hn, h[2] / hn};
  const V3<T> transverse = cross(normal, radial);
  T distance = d;
  if (model->dt && *model->dt != 0.0) {
    if (auto delayed = delayed_heliocentric_distance(r_h, v_h, *model->dt, total_gm(*sun))) distance = *delayed;
  }
  const T x = distance / model->r0;
  T g = tavik::powf(x, -model->m);
  if (!(model->k == 0.0)) g = g * tavik::powf(1.0 + tavik::powf(x, model->n), -model->k);
  const T f = model->alpha * g;
  V3<T> out;
  for (std::size_t i = 0; i < 3; ++i) out[i] = f * (a1 * radial[i] + a2 * transverse[i] + a3 * normal[i]);
  return out;
}

template <tavik::Scalar T>
std::array<T, 3> thrust_acceleration(const PropagationContextBase& context, const std::array<T, 3>& r,
                                     const std::array<T, 3>& v, const std::array<double, 3>& o,
                                     const std::array<double, 3>& w, const PerturberStateCache::Slot& slot,
                                     double epoch_mjd_tdb) {
  V3<T> sum = zero_acceleration<T>();
  const std::optional<ThrustRecord>& thrust = context.settings.thrust;
  if (!thrust || thrust->arcs.empty()) return sum;
  const double t = epoch_mjd_tdb;
  const DynamicalSystem& system = context.system();

  for (const ThrustArc& arc : thrust->arcs) {
    const double s = switching(arc, t);
    if (s < kSwitchFloor) continue;
    double mass = arc.mass;
    if (arc.mass_model.mass_flow) {
      const double burnt = std::fmin(std::fmax(t - arc.start, 0.0), arc.end - arc.start);
      mass = arc.mass - (arc.thrust / (arc.mass_model.isp_s * kStandardGravity)) * 86400.0 * burnt;
    }
    if (!(mass > 0.0)) continue;

    V3<T> r_b = r;
    V3<T> v_b = v;
    if (const Perturber* ref = find_perturber(system, arc.reference_body)) {
      const std::array<double, 3>& pb = slot.position[ref->cache_column];
      const std::array<double, 3>& ub = slot.velocity[ref->cache_column];
      for (std::size_t i = 0; i < 3; ++i) {
        r_b[i] = r[i] - (pb[i] - o[i]);
        v_b[i] = v[i] - (ub[i] - w[i]);
      }
    }

    V3<T> e = zero_acceleration<T>();
    switch (arc.direction.kind) {
      case ThrustDirection::Kind::Rtn: {
        const T rn = tavik::sqrt(dot(r_b, r_b));
        const V3<T> h = cross(r_b, v_b);
        const T hn = tavik::sqrt(dot(h, h));
        if (rn < kTinyDistance || hn < kTinyDistance) break;
        const V3<T> radial{r_b[0] / rn, r_b[1] / rn, r_b[2] / rn};
        const V3<T> normal{h[0] / hn, h[1] / hn, h[2] / hn};
        const V3<T> transverse = cross(normal, radial);
        const double az = arc.direction.angles[0];
        const double el = arc.direction.angles[1];
        const double cr = std::cos(el) * std::cos(az);
        const double ct = std::cos(el) * std::sin(az);
        const double cn = std::sin(el);
        for (std::size_t i = 0; i < 3; ++i) e[i] = cr * radial[i] + ct * transverse[i] + cn * normal[i];
        break;
      }
      case ThrustDirection::Kind::AlongVelocity: {
        const T vn = tavik::sqrt(dot(v_b, v_b));
        if (vn < kTinyDistance) break;
        for (std::size_t i = 0; i < 3; ++i) e[i] = v_b[i] / vn;
        break;
      }
      case ThrustDirection::Kind::Fixed: {
        const std::array<double, 3>& u = arc.direction.vector;
        const double len = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        if (len < kTinyDistance) break;
        for (std::size_t i = 0; i < 3; ++i) e[i] = T(u[i] / len);
        break;
      }
    }
    const double f = s * (arc.thrust / mass) * kMetresPerSecondSquaredInAuPerDaySquared;
    for (std::size_t i = 0; i < 3; ++i) sum[i] += f * e[i];
  }

  const std::size_t n = std::min(thrust->arcs.size(), thrust->corrections.size());
  for (std::size_t a = 0; a < n; ++a) {
    const ThrustArc& arc = thrust->arcs[a];
    const double s = switching(arc, t);
    const double span = arc.end - arc.start;
    if (!(s > kSwitchFloor) || !(span > kTinyDistance)) continue;
    const double f = s / span;
    const std::array<std::size_t, 3>* indices =
        a < thrust->correction_variables.size() ? &thrust->correction_variables[a] : nullptr;
    const std::array<double, 3>& dv = thrust->corrections[a].delta_v;
    for (std::size_t i = 0; i < 3; ++i) sum[i] += f * parameter<T>(dv[i], indices ? &(*indices)[i] : nullptr);
  }
  return sum;
}

#define VORNALIS_NON_GRAVITATIONAL_INSTANTIATE(T)                                                               \
  template std::optional<T> delayed_heliocentric_distance<T>(const std::array<T, 3>&, const std::array<T, 3>&,  \
                                                             double, double);                                   \
  template std::array<T, 3> non_grav_acceleration<T>(const PropagationContextBase&, const std::array<T, 3>&,    \
                                                     const std::array<T, 3>&, const std::array<double, 3>&,     \
                                                     const std::array<double, 3>&,                              \
                                                     const PerturberStateCache::Slot&);                         \
  template std::array<T, 3> thrust_acceleration<T>(const PropagationContextBase&, const std::array<T, 3>&,      \
                                                   const std::array<T, 3>&, const std::array<double, 3>&,       \
                                                   const std::array<double, 3>&, const PerturberStateCache::Slot&, \
                                                   double);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_NON_GRAVITATIONAL_INSTANTIATE)
#undef VORNALIS_NON_GRAVITATIONAL_INSTANTIATE

}  // namespace vornalis
