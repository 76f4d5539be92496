// What the integrators need of the dynamical system of one orbit's run: the
// acceleration at a trial state and the current integration origin for a step;
// for the driver and its event detectors also body states, GMs, the encounter
// step floor and the event bodies.
#pragma once

#include <array>
#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavik/jets.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/integrators/perturber.hpp"
#include "vornalis/integrators/perturber_state_cache.hpp"

namespace vornalis {

// A force-model failure carries its text: either it is the text, or it renders
// it with message().
template <class E>
concept ForceModelFailure = std::convertible_to<const E&, std::string> || requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

template <class E>
  requires ForceModelFailure<E>
std::string force_model_message(const E& e) {
  if constexpr (std::convertible_to<const E&, std::string>) {
    return std::string(e);
  } else {
    return std::string(e.message());
  }
}

namespace detail {
template <class R, class T>
concept AccelerationResult =
    requires { typename std::remove_cvref_t<R>::error_type; } &&
    std::same_as<std::remove_cvref_t<R>,
                 std::expected<std::array<T, 3>, typename std::remove_cvref_t<R>::error_type>> &&
    ForceModelFailure<typename std::remove_cvref_t<R>::error_type>;
}  // namespace detail

// The propagation context as the integrators use it, for scalar T:
// - acceleration(position, velocity, t): AU/day^2 at a state relative to the
//   current origin (AU, AU/day) and epoch t (MJD TDB), or a failure with a text.
//   Trial states may be discarded; the call may update caches but nothing the
//   integrators rely on.
// - origin() / set_origin(o): the current integration origin, none while the
//   integration is barycentric.
template <class C, class T>
concept PropagationContextFor =
    tavik::Scalar<T> && requires(C& ctx, const C& cctx, const std::array<T, 3>& r, const std::array<T, 3>& v,
                                 double t, const std::optional<Origin>& o) {
      { ctx.acceleration(r, v, t) } -> detail::AccelerationResult<T>;
      { cctx.origin() } -> std::convertible_to<std::optional<Origin>>;
      ctx.set_origin(o);
    };

namespace detail {
// The encounter step floor in days: a plain number (0 for none), or none.
template <class R>
concept StepLimitResult =
    std::convertible_to<R, double> || std::same_as<std::remove_cvref_t<R>, std::optional<double>>;
}  // namespace detail

// The propagation context as the integration driver and the event detectors
// use it, for scalar T; beyond a step's needs:
// - body_state_relative_to_origin(body, t): the body's position and velocity
//   relative to the current origin (AU, AU/day), or none when the ephemeris
//   cannot give them; the barycentre with no origin is the zero state.
// - gm_of(body): the GM (AU^3/day^2) of the top-level perturber of that body,
//   or none.
// - encounter_step_limit(position, t), or (position, velocity, t): the step
//   floor (days) at the object's state (value parts, relative to the current
//   origin), 0 or none when there is none.
// - event_bodies(): the event bodies of the force model's top-level
//   perturbers in order, each followed depth-first by its satellites'.
template <class C, class T>
concept DriverContextFor =
    PropagationContextFor<C, T> &&
    requires(C& ctx, const Origin& body, double t, const std::array<double, 3>& position) {
      { ctx.body_state_relative_to_origin(body, t) } -> std::convertible_to<std::optional<BodyState>>;
      { ctx.gm_of(body) } -> std::convertible_to<std::optional<double>>;
      { ctx.event_bodies() } -> std::convertible_to<std::vector<EventBody>>;
    } &&
    (requires(C& ctx, double t, const std::array<double, 3>& position) {
      { ctx.encounter_step_limit(position, t) } -> detail::StepLimitResult;
    } || requires(C& ctx, double t, const std::array<double, 3>& position, const std::array<double, 3>& velocity) {
      { ctx.encounter_step_limit(position, velocity, t) } -> detail::StepLimitResult;
    });

// The step floor as a plain number of days, 0 when the context gives none.
template <class C>
double encounter_step_floor(C& context, const std::array<double, 3>& position, const std::array<double, 3>& velocity,
                            double t) {
  auto limit = [&] {
    if constexpr (requires { context.encounter_step_limit(position, t); }) {
      return context.encounter_step_limit(position, t);
    } else {
      return context.encounter_step_limit(position, velocity, t);
    }
  }();
  if constexpr (std::same_as<std::remove_cvref_t<decltype(limit)>, std::optional<double>>) {
    return limit.value_or(0.0);
  } else {
    return static_cast<double>(limit);
  }
}

// The floor of a step whose error estimate needs no guard against rounding
// noise (DOP853): the context's encounter-time floor where it has one, its
// step floor otherwise; 0 for none.
template <class C>
double encounter_passage_floor(C& context, const std::array<double, 3>& position,
                               const std::array<double, 3>& velocity, double t) {
  if constexpr (requires { context.encounter_passage_limit(position, velocity, t); }) {
    return context.encounter_passage_limit(position, velocity, t).value_or(0.0);
  } else {
    return encounter_step_floor(context, position, velocity, t);
  }
}

}  // namespace vornalis
