/*
 * Builds an integrator from a configuration and a starting state, and answers queries that depend
 * on the method it holds. create estimates step sizes from the two-body motion, lets configured
 * values override them, rejects unusable ones, and places either Dop853 or Gr15 in the method
 * variant. The accessors test for Gr15 and otherwise assume Dop853.
 */
#include "vornalis/integrators/integrator.hpp"

#include <cmath>
#include <utility>

#include "vornalis/orbits/sun_gm.hpp"

namespace vornalis {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kGr15MaxStep = 100.0;  // days

// Raise to the lower bound, then lower to the upper bound; NaN stays NaN.
double clamp_keep_nan(double x, double lo, double hi) {
  if (x < lo) x = lo;
  if (x > hi) x = hi;
  return x;
}

// Uses plain values only, so derivatives carried by T do not influence the step sizes.
template <class T>
double norm_of_values(const std::array<T, 3>& v) {
  const double x = tavik::value_of(v[0]);
  const double y = tavik::value_of(v[1]);
  const double z = tavik::value_of(v[2]);
  return std::sqrt(x * x + y * y + z * z);
}

}  // namespace

template <class T>
InitialSteps first_and_minimum_step(const std::array<T, 3>& position, const std::array<T, 3>& velocity) {
  const double r = norm_of_values(position);
  const double v = norm_of_values(velocity);
  // NOTE: the Sun's GM whatever the integration origin: this is a scale for the
  // first step, not dynamics.
  const double energy = v * v / 2.0 - GM_SUN_GAUSSIAN / r;
  // A circular orbit at r = 1 AU has a = 1 and a period of about 365.26 days: the first step is
  // 18.26 days, and the floor, 3.65e-6, is cut to 1e-6. Zero energy must take the other branch,
  // where r / v stands in for a period, because a would divide by zero.
  double period;
  if (energy < 0.0) {
    const double a = -GM_SUN_GAUSSIAN / (2.0 * energy);
    period = kTwoPi * std::sqrt(a * a * a / GM_SUN_GAUSSIAN);
  } else {
    period = r / v;
  }
  return InitialSteps{period, clamp_keep_nan(period / 20.0, 0.001, 100.0),
                      clamp_keep_nan(period / 1e8, 1e-12, 1e-6)};
}

template <class T>
std::expected<Integrator<T>, IntegratorError> Integrator<T>::create(const IntegratorConfig& config,
                                                                    const std::array<T, 3>& position,
                                                                    const std::array<T, 3>& velocity) {
  const InitialSteps steps = first_and_minimum_step(position, velocity);
  const double dt_init = config.dt_initial.value_or(steps.dt_init);
  const double dt_floor = config.dt_min.value_or(steps.dt_floor);

  // Without a positive first or minimum step every step could be of zero
  // length: the driver would spin until its step limit.
  if (!(std::fabs(dt_init) > 0.0) && !(dt_floor > 0.0)) {
    return std::unexpected(IntegratorError{IntegratorError::NoStepProgress{dt_init, dt_floor}});
  }

  // First-order jets get Gr15 even when the configuration selects integrator 1.
  const bool dop853 = config.integrator == 1 && tavik::jet_order_v<T> != 1;
  if (dop853) {
    Dop853Settings s;
    s.initial_step = dt_init;
    s.hmin = dt_floor;
    s.max_steps = config.max_steps;
    s.rtol = config.epsilon;
    Integrator out;
    out.method.template emplace<Dop853<T>>(s, Dop853Memory<T>{});
    return out;
  }
  // Checked only for Gr15, which alone has this upper bound. The negated form also rejects a NaN
  // floor.
  if (!(dt_floor <= kGr15MaxStep)) {
    return std::unexpected(IntegratorError{IntegratorError::MinStepOutOfRange{dt_floor, kGr15MaxStep}});
  }
  Gr15Settings s;
  s.dt_initial = dt_init;
  s.dt_min = dt_floor;
  s.dt_max = kGr15MaxStep;
  s.epsilon = config.epsilon;
  s.max_steps = config.max_steps;
  Gr15Memory<T> m;
  // The first step length is needed in the memory as well as in the settings.
  m.h = dt_init;
  Integrator out;
  out.method.template emplace<Gr15<T>>(s, std::move(m));
  return out;
}

template <class T>
double Integrator<T>::dt_initial() const {
  if (const auto* g = std::get_if<Gr15<T>>(&method)) return g->settings.dt_initial;
  return std::get<Dop853<T>>(method).settings.initial_step.value_or(0.0);
}

template <class T>
std::uint64_t Integrator<T>::force_evaluations() const {
  if (const auto* g = std::get_if<Gr15<T>>(&method)) return g->memory.force_evaluations;
  return std::get<Dop853<T>>(method).memory.force_evaluations;
}

template <class T>
void Integrator<T>::set_labels(std::string_view new_orbit_id, std::optional<std::string> new_object_id) {
  orbit_id.assign(new_orbit_id);
  object_id = std::move(new_object_id);
}

SecondOrderPartials unpack_jet2_state(const CartesianState<tavik::Jet2<6>>& state) {
  SecondOrderPartials out{};
  for (std::size_t i = 0; i < 6; ++i) {
    const tavik::Jet2<6>& jet = i < 3 ? state.position[i] : state.velocity[i - 3];
    const double* packed = jet.hessian_data();
    for (std::size_t j = 0; j < 6; ++j) {
      for (std::size_t k = 0; k <= j; ++k) {
        // The Hessian is stored as a packed lower triangle: entry (3, 1) is at 3 * 4 / 2 + 1 = 7.
        // Each value is written to both symmetric places.
        const double v = packed[j * (j + 1) / 2 + k];
        out[i][j][k] = v;
        out[i][k][j] = v;
      }
    }
  }
  return out;
}

#define VORNALIS_INTEGRATOR_INSTANTIATE(T) \
  template struct Integrator<T>;           \
  template InitialSteps first_and_minimum_step<T>(const std::array<T, 3>&, const std::array<T, 3>&);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_INTEGRATOR_INSTANTIATE)
#undef VORNALIS_INTEGRATOR_INSTANTIATE

}  // namespace vornalis
