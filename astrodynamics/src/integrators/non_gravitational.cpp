#include "vornalis/integrators/non_gravitational.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>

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


// ---- the reach of a law ------------------------------------------------------
//
// Every quantity the check bounds is, in u = ln(r/r0), of the form
//   h(u) = exp(c - p u - k softplus(n u)),   softplus(y) = ln(1 + e^y),
// the law alpha (r/r0)^-m (1 + (r/r0)^n)^-k itself with p = m, and its
// factors with parts of it. The check works on logarithms, so that no value
// it meets can overflow, and bounds the derivatives through those of the
// exponent: with s the logistic of n u, d/du of the exponent is -p - k n s
// (at most max(|p|, |p + k n|) in size), the second -k n^2 s (1 - s) (at most
// |k| n^2 / 4), the third -k n^3 s (1 - s)(1 - 2 s) (at most |k| |n|^3 /
// (6 sqrt 3)). r^j times the j-th derivative in r is a fixed combination of
// the first j derivatives in u, which bounds it by h times a number B_j of
// the exponents alone (exact for a pure power).

// The heliocentric distances a run can take an object to: from the Sun's
// surface (an object below it has hit the Sun, and the run ends there) out to
// 1e10 AU, farther than light travels over the 30,000 years of the longest
// planetary kernel (1.9e9 AU), outside which no run has a Sun to measure from.
constexpr double kLawReachAu[] = {kSunRadiusAu, 1e10};

// The largest value a factor of the law, or one of its derivatives, may take
// as the force model forms it: 1e100 leaves the products of the factors with
// alpha, the coefficients and the derivatives of the direction vectors (about
// 1/r per order) far inside a double.
constexpr double kLawFactorCeiling = 1e100;

double softplus(double y) { return y > 0.0 ? y + std::log1p(std::exp(-y)) : std::log1p(std::exp(y)); }

struct LawReach {
  std::array<double, 2> u{};         // ln(r/r0) at the Sun's surface and at 1e10 AU
  std::array<double, 2> softplus{};  // softplus(n u) there
  double log_r0 = 0.0;
};

// The largest of -p u - k softplus(n u) over the reach (k = 0: -p u), NaN
// when a term is not a number. The exponent's slope falls or rises with u as
// s does, so the largest value lies at an end or, for k > 0, where the slope
// vanishes: s = -p / (k n).
double law_log_peak(double p, double n, double k, const LawReach& reach) {
  const auto at = [&](std::size_t e) { return -p * reach.u[e] - (k == 0.0 ? 0.0 : k * reach.softplus[e]); };
  double best = std::max(at(0), at(1));
  if (std::isnan(at(0)) || std::isnan(at(1))) return std::numeric_limits<double>::quiet_NaN();
  if (k > 0.0 && n != 0.0) {
    const double s = -p / (k * n);
    if (s > 0.0 && s < 1.0) {
      const double u = std::log(s / (1.0 - s)) / n;
      if (u > reach.u[0] && u < reach.u[1]) best = std::max(best, -p * u + k * std::log1p(-s));
    }
  }
  return best;
}

// ln B_j for the exponents m, n, k (j = 0 .. 3): r^j |d^j h / dr^j| <= B_j h.
std::array<double, 4> log_derivative_factors(double m, double n, double k) {
  const double l1 = k == 0.0 ? std::fabs(m) : std::max(std::fabs(m), std::fabs(m + k * n));
  const double l2 = k == 0.0 ? 0.0 : std::fabs(k) * n * n / 4.0;
  const double l3 = k == 0.0 ? 0.0 : std::fabs(k) * std::fabs(n * n * n) / (6.0 * std::numbers::sqrt3);
  const double b2 = l1 * l1 + l2 + l1;
  const double b3 = l1 * l1 * l1 + 3.0 * l1 * l2 + l3 + 3.0 * (l1 * l1 + l2) + 2.0 * l1;
  return {0.0, std::log(l1), std::log(b2), std::log(b3)};
}

// For j = 0 .. 3, a bound over the reach of ln|d^j h/dr^j| for h = exp(c -
// p u - k softplus(n u)): the largest of ln(B_j r^-j h), B_j as above.
std::array<double, 4> law_log_bounds(double c, double p, double n, double k, const LawReach& reach) {
  const std::array<double, 4> b = log_derivative_factors(p, n, k);
  std::array<double, 4> out{};
  for (std::size_t j = 0; j < 4; ++j) {
    const double jd = static_cast<double>(j);
    // r^-j = exp(-j u - j ln r0): a steeper power of the same form.
    out[j] = c + b[j] - jd * reach.log_r0 + law_log_peak(p + jd, n, k, reach);
  }
  return out;
}

// A magnitude from its natural logarithm to `digits` significant digits,
// readable past the range of a double.
std::string magnitude_text(double log_value, int digits) {
  if (!(std::fabs(log_value) < 700.0)) {
    if (!std::isfinite(log_value)) return fmt::format("{}", std::exp(log_value));
    const double decimal = log_value / std::numbers::ln10;
    const double exponent = std::floor(decimal);
    return fmt::format("{:.{}g}e{:+.0f}", std::pow(10.0, decimal - exponent), digits, exponent);
  }
  return fmt::format("{:.{}g}", std::exp(log_value), digits);
}

// A bound met and the ceiling it passes, from their logarithms, each to the
// fewest significant digits (three at the least) at which the two texts
// differ: a bound just above its ceiling reads as above it.
std::array<std::string, 2> magnitudes_apart(double log_value, double log_ceiling) {
  std::array<std::string, 2> out;
  for (int digits = 3; digits <= 17; ++digits) {
    out = {magnitude_text(log_value, digits), magnitude_text(log_ceiling, digits)};
    if (out[0] != out[1]) break;
  }
  return out;
}

// The largest acceleration and derivatives the law allows, on logarithms:
// the Sun's gravity GM/r^2 at its surface R has the j-th derivative
// (j + 1)! GM / R^(j + 2) in r.
std::array<double, 4> log_acceleration_ceilings() {
  const double log_ceiling = std::log(kNonGravAccelerationCeiling);
  const double log_radius = std::log(kLawReachAu[0]);
  return {log_ceiling, log_ceiling + std::log(2.0) - log_radius, log_ceiling + std::log(6.0) - 2.0 * log_radius,
          log_ceiling + std::log(24.0) - 3.0 * log_radius};
}

std::string law_values_text(const NonGravModel& model) {
  if (model.kind == NonGravModel::Kind::RadialInverseSquare)
    return fmt::format("a1 {}, ng_alpha {}", model.a1, model.alpha);
  return fmt::format("a1 {}, a2 {}, a3 {}, ng_alpha {}, ng_r0 {}, ng_m {}, ng_n {}, ng_k {}", model.a1, model.a2,
                     model.a3, model.alpha, model.r0, model.m, model.n, model.k);
}

// The first order j whose bound lies above its ceiling (or is not a number),
// if any.
std::optional<std::size_t> first_beyond(const std::array<double, 4>& bounds, const std::array<double, 4>& ceilings) {
  for (std::size_t j = 0; j < 4; ++j)
    if (!(bounds[j] <= ceilings[j])) return j;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> non_grav_model_problem(const NonGravModel& model) {
  const bool radial = model.kind == NonGravModel::Kind::RadialInverseSquare;
  {
    const char* names[] = {"a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"};
    const double values[] = {model.a1, model.a2, model.a3, model.alpha, model.r0, model.m, model.n, model.k};
    for (std::size_t i = 0; i < 8; ++i) {
      // The radiation-pressure law reads A1 and alpha only.
      if (radial && i != 0 && i != 3) continue;
      if (!std::isfinite(values[i])) return fmt::format("{} is not finite: {}", names[i], values[i]);
    }
  }
  if (!radial && model.dt && !(std::fabs(*model.dt) <= kMaxNonGravDelayDays))
    return fmt::format("non_grav_dt is not a delay in [{:g}, {:g}] days: {}", -kMaxNonGravDelayDays,
                       kMaxNonGravDelayDays, *model.dt);
  // The law scales the distance by r0: r0 = 0 or below makes the
  // acceleration NaN on the first step.
  if (!radial && !(model.r0 > 0.0)) return fmt::format("ng_r0 is not positive: {}", model.r0);
  // |A|, scaled by its largest entry so that neither squares of tiny values
  // vanish nor those of huge ones overflow.
  double scale = std::fabs(model.a1);
  if (!radial) {
    scale = std::max({scale, std::fabs(model.a2), std::fabs(model.a3)});
    if (scale != 0.0) {
      const double x = model.a1 / scale, y = model.a2 / scale, z = model.a3 / scale;
      scale *= std::sqrt(x * x + y * y + z * z);
    }
  }
  // The radiation-pressure law is the law (r/1 AU)^-2 scaled by the pressure at 1 AU.
  const double m = radial ? 2.0 : model.m;
  const double n = radial ? 0.0 : model.n;
  const double k = radial ? 0.0 : model.k;
  const double alpha = radial ? model.alpha * kRadiationPressureAt1Au : model.alpha;
  LawReach reach;
  reach.log_r0 = radial ? 0.0 : std::log(model.r0);
  for (std::size_t e = 0; e < 2; ++e) {
    reach.u[e] = std::log(kLawReachAu[e]) - reach.log_r0;
    reach.softplus[e] = k == 0.0 ? 0.0 : softplus(n * reach.u[e]);
  }

  // The acceleration itself: |A| alpha g(r), the three directions being
  // orthogonal unit vectors.
  if (scale != 0.0 && alpha != 0.0) {
    const std::array<double, 4> bounds = law_log_bounds(std::log(scale) + std::log(std::fabs(alpha)), m, n, k, reach);
    static const std::array<double, 4> ceilings = log_acceleration_ceilings();
    if (const std::optional<std::size_t> j = first_beyond(bounds, ceilings)) {
      const std::array<std::string, 2> texts = magnitudes_apart(bounds[*j], ceilings[*j]);
      if (*j == 0)
        return fmt::format(
            "the non-gravitational acceleration reaches {} AU/day^2 between the Sun's surface and {:g} AU, above "
            "{} AU/day^2, a thousand times the Sun's gravity at its surface: {}",
            texts[0], kLawReachAu[1], texts[1], law_values_text(model));
      // The derivatives are bounded through the law's steepest slope over the
      // whole reach: a bound, not the value met.
      return fmt::format(
          "the derivative of order {} of the non-gravitational acceleration with the distance from the Sun can reach "
          "{} AU/day^2/AU^{} between the Sun's surface and {:g} AU, above {} AU/day^2/AU^{}, a thousand times that of "
          "the Sun's gravity at its surface: {}",
          *j, texts[0], *j, kLawReachAu[1], texts[1], *j,
          law_values_text(model));
    }
  }
  if (radial) return std::nullopt;

  // The factors as the force model forms them, each within doubles.
  const double log_ceiling = std::log(kLawFactorCeiling);
  const std::array<double, 4> flat = {log_ceiling, log_ceiling, log_ceiling, log_ceiling};
  const auto beyond = [&](const char* field, const char* factor, double value) {
    return fmt::format("{} makes {} or a derivative of it exceed {:g} between the Sun's surface and {:g} AU: {}",
                       field, factor, kLawFactorCeiling, kLawReachAu[1], value);
  };
  if (!(std::max(std::fabs(reach.u[0]), std::fabs(reach.u[1])) <= log_ceiling) || !(-reach.log_r0 <= log_ceiling))
    return fmt::format("ng_r0 puts r/r0 outside [{:g}, {:g}] between the Sun's surface and {:g} AU: {}",
                       1.0 / kLawFactorCeiling, kLawFactorCeiling, kLawReachAu[1], model.r0);
  if (first_beyond(law_log_bounds(0.0, m, 0.0, 0.0, reach), flat)) return beyond("ng_m", "(r/r0)^-m", m);
  // As in the force model, k = 0 leaves out the second factor.
  if (k != 0.0) {
    if (first_beyond(law_log_bounds(0.0, -n, 0.0, 0.0, reach), flat)) return beyond("ng_n", "(r/r0)^n", n);
    if (first_beyond(law_log_bounds(0.0, 0.0, n, k, reach), flat))
      return beyond("ng_k", "(1 + (r/r0)^n)^-k", k);
  }
  if (alpha != 0.0 && first_beyond(law_log_bounds(std::log(std::fabs(alpha)), m, n, k, reach), flat))
    return beyond("ng_alpha", "alpha g(r)", alpha);
  return std::nullopt;
}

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
  const std::array<double, 3>& us = context.cache().velocity(slot, sun->cache_column);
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
      const std::array<double, 3>& ub = context.cache().velocity(slot, ref->cache_column);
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
