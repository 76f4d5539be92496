/*
 * Evaluates position, velocity and acceleration inside one integration step from what the
 * integrator stored, without new force evaluations. A segment holds either a GR15 series or a
 * DOP853 record, and its accessors try the first before they read the second. The fraction runs
 * from 0 at the start of the step to 1 at its end. GR15 uses nested polynomials per component,
 * DOP853 a weighted sum over thirteen stages.
 */
#include "vornalis/integrators/dense.hpp"

namespace vornalis {

namespace {

// The acceleration series a0 + b[0] s + ... + b[6] s^7 integrated twice over time. The nested
// factors multiply out to the usual ones: b[0] ends with tau^2 s / 6 and b[6] with tau^2 s^7 / 72,
// which is 1 / (8 * 9).
template <class T>
std::array<T, 3> gr15_position(const Gr15Series<T>& g, double s) {
  // NOTE: the nesting is the evaluation order the GR15 step itself uses for its
  // substeps, so that a segment at a node reproduces what the step computed.
  const double tau = s * g.step;
  const auto& b = g.b;
  std::array<T, 3> out;
  for (std::size_t k = 0; k < 3; ++k) {
    T t = b[5][k] + b[6][k] * (7.0 * s / 9.0);
    t = b[4][k] + t * (3.0 * s / 4.0);
    t = b[3][k] + t * (5.0 * s / 7.0);
    t = b[2][k] + t * (2.0 * s / 3.0);
    t = b[1][k] + t * (3.0 * s / 5.0);
    t = b[0][k] + t * (s / 2.0);
    t = t * (s / 3.0) + g.a0[k];
    t = t * (tau / 2.0) + g.v0[k];
    // The correction cp joins the small increment before the large p0 is added, where it would
    // more easily be lost to rounding. At s = 0 the result is therefore p0 - cp, not p0 itself.
    t = t * tau - g.cp[k];
    out[k] = t + g.p0[k];
  }
  return out;
}

// The same series integrated once, so b[0] ends with tau s / 2 and b[6] with tau s^7 / 8. The
// correction cv is applied as cp is for the position.
template <class T>
std::array<T, 3> gr15_velocity(const Gr15Series<T>& g, double s) {
  const double tau = s * g.step;
  const auto& b = g.b;
  std::array<T, 3> out;
  for (std::size_t k = 0; k < 3; ++k) {
    T t = b[5][k] + b[6][k] * (7.0 * s / 8.0);
    t = b[4][k] + t * (6.0 * s / 7.0);
    t = b[3][k] + t * (5.0 * s / 6.0);
    t = b[2][k] + t * (4.0 * s / 5.0);
    t = b[1][k] + t * (3.0 * s / 4.0);
    t = t * (2.0 * s / 3.0) + b[0][k];
    t = t * (s / 2.0) + g.a0[k];
    t = t * tau - g.cv[k];
    out[k] = t + g.v0[k];
  }
  return out;
}

template <class T>
std::array<T, 3> gr15_acceleration(const Gr15Series<T>& g, double s) {
  std::array<T, 3> out;
  for (std::size_t k = 0; k < 3; ++k) {
    T t = g.b[6][k];
    // The index is tested before it is decremented, so it runs from 5 down to 0 without an
    // unsigned wrap.
    for (std::size_t j = 6; j-- > 0;) t = t * s + g.b[j][k];
    out[k] = t * s + g.a0[k];
  }
  return out;
}

// Stage weights w_i(s) and their derivatives, by Horner's rule.
std::array<double, 13> dop853_weights(const Dop853WeightTable& c, double s) {
  std::array<double, 13> w;
  for (std::size_t i = 0; i < 13; ++i) {
    double v = c[i][6];
    for (std::size_t p = 6; p-- > 0;) v = v * s + c[i][p];
    w[i] = v;
  }
  return w;
}

// Derivatives with respect to the fraction, not to time. The loop stops at p = 1 because the
// constant term vanishes: a row holding only c[i][2] = 1 gives 2 s.
std::array<double, 13> dop853_weight_rates(const Dop853WeightTable& c, double s) {
  std::array<double, 13> w;
  for (std::size_t i = 0; i < 13; ++i) {
    double v = 6.0 * c[i][6];
    for (std::size_t p = 6; p-- > 1;) v = v * s + double(p) * c[i][p];
    w[i] = v;
  }
  return w;
}

// base + sum over stages of (w_i * h) k_i, added from stage 0 upward.
template <class T>
std::array<T, 3> dop853_sum(const std::array<T, 3>& base, const std::array<double, 13>& w, double h,
                            const std::array<std::array<T, 3>, 13>& k) {
  std::array<T, 3> out = base;
  for (std::size_t i = 0; i < 13; ++i) {
    const double wh = w[i] * h;
    for (std::size_t c = 0; c < 3; ++c) out[c] = out[c] + k[i][c] * wh;
  }
  return out;
}

}  // namespace

template <class T>
double DenseSegment<T>::start_epoch() const {
  if (const auto* g = std::get_if<Gr15Series<T>>(&value)) return g->start;
  return std::get<Dop853Dense<T>>(value).record().start;
}

template <class T>
double DenseSegment<T>::step() const {
  if (const auto* g = std::get_if<Gr15Series<T>>(&value)) return g->step;
  return std::get<Dop853Dense<T>>(value).record().step;
}

// Both DOP853 sums use the same weights; position combines the stage slopes kp and velocity the
// slopes kv, each from its own base.
template <class T>
std::array<T, 3> DenseSegment<T>::position(double fraction) const {
  if (const auto* g = std::get_if<Gr15Series<T>>(&value)) return gr15_position(*g, fraction);
  const auto& r = std::get<Dop853Dense<T>>(value).record();
  return dop853_sum(r.p0, dop853_weights(*r.weights, fraction), r.step, r.kp);
}

template <class T>
std::array<T, 3> DenseSegment<T>::velocity(double fraction) const {
  if (const auto* g = std::get_if<Gr15Series<T>>(&value)) return gr15_velocity(*g, fraction);
  const auto& r = std::get<Dop853Dense<T>>(value).record();
  return dop853_sum(r.v0, dop853_weights(*r.weights, fraction), r.step, r.kv);
}

template <class T>
std::array<T, 3> DenseSegment<T>::acceleration(double fraction) const {
  if (const auto* g = std::get_if<Gr15Series<T>>(&value)) return gr15_acceleration(*g, fraction);
  const auto& r = std::get<Dop853Dense<T>>(value).record();
  // Velocity is v0 + h * sum(w_i k_i), and a time derivative is the derivative in the fraction
  // divided by h. The step cancels, so the rates are used without it and no base is added.
  const std::array<double, 13> w = dop853_weight_rates(*r.weights, fraction);
  std::array<T, 3> out{};
  for (std::size_t i = 0; i < 13; ++i) {
    for (std::size_t c = 0; c < 3; ++c) out[c] = out[c] + r.kv[i][c] * w[i];
  }
  return out;
}

// Returns a reference into the segment, which must outlive its use.
template <class T>
const std::optional<Origin>& DenseSegment<T>::origin() const {
  if (const auto* g = std::get_if<Gr15Series<T>>(&value)) return g->origin;
  return std::get<Dop853Dense<T>>(value).record().origin;
}

// Changes only the label. The stored positions and velocities are not shifted, so the new origin
// has to fit the coordinates already held.
template <class T>
void DenseSegment<T>::set_origin(const std::optional<Origin>& origin) {
  if (auto* g = std::get_if<Gr15Series<T>>(&value)) {
    g->origin = origin;
  } else {
    std::get<Dop853Dense<T>>(value).record().origin = origin;
  }
}

// A segment without an origin has no id to look up and gives an empty result.
template <class T>
std::optional<std::int32_t> DenseSegment<T>::origin_naif_id() const {
  const std::optional<Origin>& o = origin();
  if (!o) return std::nullopt;
  return o->naif_id();
}

#define VORNALIS_DENSE_INSTANTIATE(T) template struct DenseSegment<T>;
// Instantiates the segment for the propagation scalars, since the member bodies are visible only
// here.
VORNALIS_PROPAGATION_SCALARS(VORNALIS_DENSE_INSTANTIATE)
#undef VORNALIS_DENSE_INSTANTIATE

}  // namespace vornalis
