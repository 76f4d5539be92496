// The integration engine of one orbit's run, for one scalar type: the chosen
// method with its settings and step memory, and the labels that the run's
// events carry.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tavik/jets.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/events/system.hpp"
#include "vornalis/integrators/dense.hpp"
#include "vornalis/integrators/integration_context.hpp"
#include "vornalis/integrators/integrator_error.hpp"
#include "vornalis/integrators/integrator_state.hpp"
#include "vornalis/integrators/propagation_scalars.hpp"
#include "vornalis/states/cartesian_state.hpp"

namespace vornalis {

enum class IntegratorKind : std::uint8_t { GR15 = 0, DOP853 = 1 };

// The propagation settings that construction reads. Their defaults are applied
// where the propagation settings are built; none are applied here.
struct IntegratorConfig {
  std::uint32_t integrator = 0;  // method code: 1 selects DOP853, every other code GR15
  std::optional<double> dt_initial;  // days
  std::optional<double> dt_min;      // days
  double epsilon = 0.0;
  std::uint64_t max_steps = 0;  // accepted steps in one driver call
};

struct Gr15Settings {
  double dt_initial = 0.0;  // days; the driver starts every call with its magnitude
  double dt_min = 0.0;      // days
  double dt_max = 100.0;    // days
  double epsilon = 0.0;     // error tolerance
  std::uint64_t max_steps = 0;
  std::uint64_t pc_max_iterations = 12;
  // A pass that moves b6 by less than this share of the start's largest
  // acceleration component ends the iteration, as does one that moves the
  // step's end by less than its rounding.
  double pc_tolerance = 1e-12;
  double pi_alpha = 0.7 / 7.0;  // 0.09999999999999999
  double pi_beta = 0.4 / 7.0;   // 0.05714285714285715
};

// The start of the last accepted GR15 step; with the step memory's b, dt_last,
// residual_x0 and residual_v0 it makes up the step's dense output.
template <class T>
struct Gr15StepStart {
  double t0 = 0.0;
  std::array<T, 3> x0{};
  std::array<T, 3> v0{};
  std::array<T, 3> a0{};
};

template <class T>
struct Gr15Memory {
  std::array<std::array<T, 3>, 7> b{};  // converged b of the last accepted step
  std::array<std::array<T, 3>, 7> g{};  // g after the last attempt's iteration
  // Running compensations of the summed position and velocity, and their values
  // at the start of the last accepted step.
  std::array<T, 3> residual_x{};
  std::array<T, 3> residual_v{};
  std::array<T, 3> residual_x0{};
  std::array<T, 3> residual_v0{};
  double dt_last = 0.0;   // signed; 0 before the first accepted step
  double h = 0.0;         // latest proposal, signed like the step it came from
  double err_last = 1.0;  // scaled error of the last accepted step
  // Accepted steps at dt_min whose estimate exceeded epsilon since the last
  // accepted step well above dt_min (gr15::recovered_steps_of_min).
  std::uint64_t over_epsilon_at_min = 0;
  std::uint64_t force_evaluations = 0;
  std::uint64_t pc_cap_hits = 0;  // attempts whose iteration reached its cap
  std::optional<Gr15StepStart<T>> last_dense;
};

template <class T>
struct Gr15 {
  Gr15Settings settings;
  Gr15Memory<T> memory;
};

struct Dop853Settings {
  std::optional<double> initial_step;  // always filled at construction
  double hmin = 0.0;                   // days
  std::uint64_t max_steps = 0;
  double rtol = 0.0;
  double atol = 1e-14;
  double beta = 0.04;
  double safety = 0.9;
  double fac1 = 0.333;
  double fac2 = 6.0;
};

template <class T>
struct Dop853Memory {
  std::optional<DenseSegment<T>> last_dense;  // dense output of the last accepted step
  std::uint64_t force_evaluations = 0;
  double facold = 0.0;
  double h_last = 0.0;
};

template <class T>
struct Dop853 {
  Dop853Settings settings;
  Dop853Memory<T> memory;
};

// The characteristic time of a state about the Sun and the first and minimum
// steps drawn from it (days).
struct InitialSteps {
  double period;    // orbital period when bound, r/v otherwise
  double dt_init;   // period/20 clamped to [0.001, 100]
  double dt_floor;  // period/1e8 clamped to [1e-12, 1e-6]
};

// Value parts only; NaN propagates through the clamps.
template <class T>
InitialSteps first_and_minimum_step(const std::array<T, 3>& position, const std::array<T, 3>& velocity);

template <class T>
struct Integrator {
  std::variant<Gr15<T>, Dop853<T>> method;
  EventRegistry<T> registry;  // evaluated in order on every accepted step
  bool registry_built = false;  // the base detectors are in `registry`
  // NOTE: the origin-switch detectors are appended once per integrator, however
  // often the event initialisation runs: a second set would double every
  // switch and its trace line.
  bool origin_switches_built = false;
  std::string orbit_id;
  std::optional<std::string> object_id;

  // Settings from the configuration, with the first and minimum steps drawn
  // from the initial state where the configuration gives none. First-order jets
  // always integrate with GR15.
  // NOTE: refuses settings under which no step of positive length can ever be
  // taken (NoStepProgress) and, for GR15, a minimum step that is not a number or
  // above the 100-day largest step (MinStepOutOfRange).
  static std::expected<Integrator, IntegratorError> create(const IntegratorConfig& config,
                                                           const std::array<T, 3>& position,
                                                           const std::array<T, 3>& velocity);

  IntegratorKind kind() const { return method.index() == 0 ? IntegratorKind::GR15 : IntegratorKind::DOP853; }
  // The first proposed step of every driver call (its magnitude is used).
  double dt_initial() const;
  std::uint64_t force_evaluations() const;

  // Replaces both labels.
  void set_labels(std::string_view orbit_id, std::optional<std::string> object_id);
};

// The state that starts a run: the epoch as MJD TDB and the force model's
// acceleration at the initial state. A failed evaluation (an epoch outside the
// ephemeris, say) is the run's force-model failure: a caller's epoch is
// outside input, not a fault of the engine.
template <tavik::Scalar T, class C>
  requires PropagationContextFor<C, T>
std::expected<IntegratorState<T>, IntegratorError> initial_acceleration(const CartesianState<T>& initial,
                                                                       C& context) {
  const double t = mjd_tdb(initial.epoch);
  auto a = context.acceleration(initial.position, initial.velocity, t);
  if (!a)
    return std::unexpected(IntegratorError{IntegratorError::ForceModel{
        "SPK evaluation failed computing initial acceleration: " + force_model_message(a.error())}});
  return IntegratorState<T>{t, initial.position, initial.velocity, *a};
}

// The second-order partials of a state of second-order jets in six variables:
// entry [i][j][k] is d2(component i)/d(x_j)d(x_k), components in the order x, y,
// z, vx, vy, vz. Copied from the packed lower triangle without scaling.
using SecondOrderPartials = std::array<std::array<std::array<double, 6>, 6>, 6>;
SecondOrderPartials unpack_jet2_state(const CartesianState<tavik::Jet2<6>>& state);

#define VORNALIS_INTEGRATOR_EXTERN(T)                                                                         \
  extern template struct Integrator<T>;                                                                      \
  extern template InitialSteps first_and_minimum_step<T>(const std::array<T, 3>&, const std::array<T, 3>&);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_INTEGRATOR_EXTERN)
#undef VORNALIS_INTEGRATOR_EXTERN

}  // namespace vornalis
