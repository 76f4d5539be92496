// Small pieces both step methods share: the finiteness test of a step's end
// values, the failed outcome that carries the state unchanged, and the cause
// of values that are not finite when the force model is it.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "vornalis/core/format.hpp"
#include "vornalis/integrators/gauss_radau_15.hpp"

namespace vornalis::step_common {

template <class T>
bool values_finite(const std::array<T, 3>& v) {
  return std::isfinite(tavik::value_of(v[0])) && std::isfinite(tavik::value_of(v[1])) &&
         std::isfinite(tavik::value_of(v[2]));
}

template <class T>
StepOutcome<T> failed(const IntegratorState<T>& state, IntegratorError error) {
  StepOutcome<T> out;
  out.state = state;
  out.status = StepStatus::Failed;
  out.error = std::move(error);
  return out;
}

// The force-model failure of an acceleration that is not a finite number at
// epoch t from a finite state, naming the first body (the origin first) whose
// state the kernels do not give as finite numbers there, when the context can
// say.
template <class C>
IntegratorError non_finite_acceleration(C& context, double t) {
  std::string text = fmt::format("acceleration is not a finite number at t={} from a finite state", format_fixed(t, 6));
  if constexpr (requires {
                  context.event_bodies();
                  context.body_state_relative_to_origin(Origin::SolarSystemBarycenter, t);
                }) {
    const auto finite = [](const std::optional<BodyState>& s) {
      if (!s) return true;
      for (std::size_t k = 0; k < 3; ++k)
        if (!std::isfinite(s->position[k]) || !std::isfinite(s->velocity[k])) return false;
      return true;
    };
    std::optional<Origin> culprit;
    if (const auto origin = context.origin();
        origin && !finite(context.body_state_relative_to_origin(Origin::SolarSystemBarycenter, t))) {
      culprit = *origin;
    } else {
      for (const EventBody& body : context.event_bodies()) {
        if (!finite(context.body_state_relative_to_origin(body.body, t))) {
          culprit = body.body;
          break;
        }
      }
    }
    if (culprit && culprit->kind() != Origin::Kind::Observatory) {
      text += fmt::format(": the loaded kernels give {} (NAIF id {}) a state that is not a finite number there",
                          culprit->display_text(), culprit->naif_id());
    }
  }
  return IntegratorError{IntegratorError::ForceModel{std::move(text)}};
}

// NOTE: a step whose values are not finite numbers is retried shorter, as a
// step too long may overflow them. An acceleration that is not finite at a
// finite state is no step's doing (the force model drops the terms of a
// degenerate geometry instead), and no shorter step gets past its epoch: it
// is the force's failure, named with its epoch. The acceleration is asked
// for at the step's start position and velocity, at the start (its given
// acceleration) and at each of the step's epochs; every evaluation counts in
// `evaluations`. None when the force is finite at all of them.
template <class T, class C>
std::optional<IntegratorError> non_finite_force(C& context, const IntegratorState<T>& state,
                                                std::span<const double> epochs, std::uint64_t& evaluations) {
  if (!values_finite(state.position) || !values_finite(state.velocity)) return std::nullopt;
  if (!values_finite(state.acceleration)) return non_finite_acceleration(context, state.t);
  for (const double t : epochs) {
    auto a = context.acceleration(state.position, state.velocity, t);
    if (!a) return IntegratorError{IntegratorError::ForceModel{force_model_message(a.error())}};
    ++evaluations;
    if (!values_finite(*a)) return non_finite_acceleration(context, t);
  }
  return std::nullopt;
}

}  // namespace vornalis::step_common
