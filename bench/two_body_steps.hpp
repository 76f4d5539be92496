// What the step benchmarks share: the heap-allocation counter (through
// allocation_counter.hpp, so each benchmark program includes this header
// once), a two-body context about the Sun, and a run of one step method on an
// e = 0.5 orbit at tolerance 1e-9 that takes one accepted step at a time.
#pragma once

#include <array>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "vornalis/integrators/integrator.hpp"

#include "allocation_counter.hpp"

namespace two_body_steps {

constexpr double kSunGm = 0.00029591220828411956;

struct Failure {
  std::string text;
  std::string message() const { return text; }
};

template <class T>
struct TwoBody {
  std::optional<vornalis::Origin> current;
  std::optional<vornalis::Origin> origin() const { return current; }
  void set_origin(const std::optional<vornalis::Origin>& o) { current = o; }
  std::expected<std::array<T, 3>, Failure> acceleration(const std::array<T, 3>& r, const std::array<T, 3>&,
                                                         double) {
    const T r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    const T f = -kSunGm / (r2 * tavik::sqrt(r2));
    return std::array<T, 3>{r[0] * f, r[1] * f, r[2] * f};
  }
};

// Method is vornalis::Gr15<T> or vornalis::Dop853<T>; the matching
// step_adaptive must be visible where step() is instantiated.
template <class T, class Method>
struct Run {
  Method method;
  vornalis::IntegratorState<T> state;
  TwoBody<T> context;
  double h;

  Run() {
    using namespace vornalis;
    const double q = 0.5;  // perihelion of a = 1 AU, e = 0.5
    std::array<T, 3> r{T(q), T(0.0), T(0.0)};
    std::array<T, 3> v{T(0.0), T(std::sqrt(kSunGm * 1.5 / q)), T(0.0)};
    if constexpr (tavik::is_jet_v<T>) {
      for (std::size_t i = 0; i < 3; ++i) {
        r[i] = T::variable(tavik::value_of(r[i]), i);
        v[i] = T::variable(tavik::value_of(v[i]), 3 + i);
      }
    }
    IntegratorConfig config;
    config.integrator = std::is_same_v<Method, Dop853<T>> ? 1 : 0;
    config.epsilon = 1e-9;
    method = std::get<Method>(Integrator<T>::create(config, r, v)->method);
    state = IntegratorState<T>{60000.0, r, v, *context.acceleration(r, v, 60000.0)};
    if constexpr (std::is_same_v<Method, Dop853<T>>)
      h = *method.settings.initial_step;
    else
      h = method.settings.dt_initial;
  }

  // One accepted step, after as many rejected attempts as it takes.
  void step() {
    using namespace vornalis;
    for (;;) {
      StepOutcome<T> out = step_adaptive(method, state, context, h, 0.0);
      h = out.dt_next;
      if (out.status == StepStatus::Accepted) {
        state = out.state;
        return;
      }
    }
  }
};

}  // namespace two_body_steps
