// The bodies of the driver's templates over the propagation context. Included
// only by the source that instantiates them for the propagation context and by
// the tests and benchmarks that run them on their own contexts.
#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "integrators/dop853_detail.hpp"
#include "integrators/force_evaluation_tally.hpp"
#include "integrators/gauss_radau_15_detail.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/events/system.hpp"
#include "vornalis/integrators/driver.hpp"
#include "vornalis/integrators/perturber_state_cache.hpp"
#include "vornalis/integrators/point_masses.hpp"
#include "vornalis/integrators/system.hpp"

namespace vornalis {

namespace driver_detail {

template <class T>
double speed_squared(const std::array<T, 3>& v) {
  const double x = tavik::value_of(v[0]), y = tavik::value_of(v[1]), z = tavik::value_of(v[2]);
  return x * x + y * y + z * z;
}

template <class T>
std::array<double, 3> values_of(const std::array<T, 3>& v) {
  return {tavik::value_of(v[0]), tavik::value_of(v[1]), tavik::value_of(v[2])};
}

// Seconds since `start` on the monotonic clock; 0 when the clock reads earlier.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0.0;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// The body states that the detectors of a step ask for, kept while the origin
// stays: every detector of a body asks for the body at the step end, and the
// answers are a function of the body, the epoch and the origin only.
class BodyStateMemo {
 public:
  template <class F>
  std::optional<BodyState> get(const Origin& body, double t, F&& compute) {
    for (std::size_t i = 0; i < count_; ++i) {
      const Entry& e = entries_[i];
      if (e.t == t && e.body == body) return e.state;
    }
    Entry& e = entries_[next_];
    e = Entry{body, t, compute()};
    next_ = (next_ + 1) % kEntries;
    if (count_ < kEntries) ++count_;
    return e.state;
  }
  void clear() noexcept {
    count_ = 0;
    next_ = 0;
  }

 private:
  static constexpr std::size_t kEntries = 16;
  struct Entry {
    Origin body = Origin::SolarSystemBarycenter;
    double t = 0.0;
    std::optional<BodyState> state;
  };
  std::array<Entry, kEntries> entries_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

// The GMs that the detectors of a call ask for, kept for the call: a body's
// GM is the context's constant, and the origin-switch detectors ask for two
// on every step. Bodies with a payload (asteroids, observatories) are asked
// of the context each time.
class GmMemo {
 public:
  template <class F>
  std::optional<double> get(const Origin& body, F&& compute) {
    if (body.code() >= kEntries) return compute();
    Entry& e = entries_[body.code()];
    if (!e.known) {
      e.gm = compute();
      e.known = true;
    }
    return e.gm;
  }

 private:
  static constexpr std::size_t kEntries = static_cast<std::size_t>(Origin::Kind::Asteroid);
  struct Entry {
    bool known = false;
    std::optional<double> gm;
  };
  std::array<Entry, kEntries> entries_{};
};

// A context that reads its perturbers through a perturber-state cache: the
// object's distances from the bodies are measured once for each state, and
// both the step floor from the state and the detectors' distance bounds at it
// read them.
template <class C>
concept MeasuringContext = requires(C& context, const C& const_context, const std::array<double, 3>& position,
                                    double t, BodyDistances& distances) {
  { context.body_distances(position, t, distances) } -> std::same_as<bool>;
  { context.encounter_step_limit(std::as_const(distances)) } -> std::same_as<std::optional<double>>;
  { const_context.holds_measured(std::as_const(distances)) } -> std::same_as<bool>;
  { context.system() } -> std::convertible_to<const DynamicalSystem&>;
  { const_context.cache() } -> std::convertible_to<const PerturberStateCache&>;
  { context.origin() } -> std::convertible_to<const std::optional<Origin>&>;
};

// The object's distances at the state into `out`; false when the context
// measures none or cannot read its perturbers at the state's epoch.
template <class C, class T>
bool measure_distances(C& context, const IntegratorState<T>& state, BodyDistances& out) {
  if constexpr (MeasuringContext<C>) {
    return context.body_distances(values_of(state.position), state.t, out);
  } else {
    (void)context;
    (void)state;
    (void)out;
    return false;
  }
}

// The distances measured at the state for the step floor from it: those of
// the step's end while the cache holds the states they read, else measured
// again (the detectors shown the step may have filled other epochs).
template <class C, class T>
bool floor_distances(C& context, const IntegratorState<T>& state, bool measured, BodyDistances& distances) {
  if constexpr (MeasuringContext<C>) {
    if (measured && std::as_const(context).holds_measured(distances)) return true;
    return context.body_distances(values_of(state.position), state.t, distances);
  } else {
    (void)context;
    (void)state;
    (void)measured;
    (void)distances;
    return false;
  }
}

// The distance bounds of every body of the context's system, none for a
// context that measures no distances.
template <class C>
DistanceBounds bounds_of(C& context) {
  if constexpr (MeasuringContext<C>) {
    return distance_bounds_of(context.system());
  } else {
    (void)context;
    return DistanceBounds{};
  }
}

// Has `bounds` read the distances measured at the end of a step; false when
// there are none to give.
template <class C>
bool step_distance_bounds(C& context, const BodyDistances& distances, DistanceBounds& bounds) {
  if constexpr (MeasuringContext<C>) {
    return distance_bounds_at(context.system(), std::as_const(context).cache(), context.origin(), distances, bounds);
  } else {
    (void)context;
    (void)distances;
    (void)bounds;
    return false;
  }
}

// Notes the first impact among a step's events in `impacted` and says
// whether the orbit is done with the body it hit: at the impact itself, or at
// the step that holds its closest approach to that body.
template <class T>
bool done_with_impact(std::optional<Origin>& impacted, IntegrateOptions::ImpactEnd end,
                      std::span<const TypedEvent<T>> events, std::span<const TypedEvent<T>> approaches) {
  if (!impacted) {
    for (const TypedEvent<T>& e : events)
      if (const auto* impact = std::get_if<typed_events::Impact>(&e.value)) {
        impacted = impact->body_origin;
        break;
      }
    if (!impacted) return false;
  }
  if (end == IntegrateOptions::ImpactEnd::at_impact) return true;
  for (const TypedEvent<T>& e : approaches)
    if (const auto* ca = std::get_if<typed_events::CloseApproach<T>>(&e.value);
        ca != nullptr && ca->body_origin == *impacted)
      return true;
  return false;
}

// The encounter floor of the method's next attempt. GR15 accepts a step at
// its floor whatever its error, and close to a body its estimate is rounding
// noise: it needs the period's floor to move on (a floor from the passage time
// multiplied its steps through a close pass 4 to 60 times). DOP853 rejects a
// step its error refuses even at the floor and fails there, so its floor
// follows the encounter's own time scale, that of a fast passage too. A
// measuring context's floor reads the distances measured at the state (null:
// its perturbers could not be read there, no floor).
template <tavik::Scalar T, class C>
double method_step_floor(const Integrator<T>& integrator, C& context, const IntegratorState<T>& state,
                         const BodyDistances* distances) {
  const std::array<double, 3> velocity = values_of(state.velocity);
  const bool passage = std::holds_alternative<Dop853<T>>(integrator.method);
  if constexpr (MeasuringContext<C>) {
    if (distances == nullptr) return 0.0;
    if (passage) return context.encounter_passage_limit(*distances, velocity).value_or(0.0);
    return context.encounter_step_limit(*distances).value_or(0.0);
  } else {
    (void)distances;
    const std::array<double, 3> position = values_of(state.position);
    if (passage) return encounter_passage_floor(context, position, velocity, state.t);
    return encounter_step_floor(context, position, velocity, state.t);
  }
}

}  // namespace driver_detail

template <tavik::Scalar T, class C>
  requires DriverContextFor<C, T>
StepOutcome<T> step_adaptive(Integrator<T>& integrator, const IntegratorState<T>& state, C& context, double dt,
                             double step_floor) {
  if (auto* gr15 = std::get_if<Gr15<T>>(&integrator.method)) {
    return step_adaptive(*gr15, state, context, dt, step_floor);
  }
  if constexpr (tavik::jet_order_v<T> == 1) {
    // Integrator::create gives first-order jets GR15 whatever the method code.
    internal_stop("An integrator of first-order jets holds the DOP853 method");
  } else {
    return step_adaptive(std::get<Dop853<T>>(integrator.method), state, context, dt, step_floor);
  }
}

template <tavik::Scalar T, class C>
  requires DriverContextFor<C, T>
std::expected<void, IntegratorError> switch_origin(IntegratorState<T>& state, C& context, Integrator<T>& integrator,
                                                   const Origin& next) {
  const std::optional<BodyState> body = context.body_state_relative_to_origin(next, state.t);
  const std::int32_t naif_id = next.naif_id();
  if (!body) return std::unexpected(IntegratorError{IntegratorError::MissingBodyState{naif_id, state.t}});
  // The body's state is plain numbers: for jets only the value parts change.
  for (std::size_t k = 0; k < 3; ++k) {
    state.position[k] = state.position[k] - body->position[k];
    state.velocity[k] = state.velocity[k] - body->velocity[k];
  }
  context.set_origin(next == Origin::SolarSystemBarycenter ? std::nullopt : std::optional<Origin>(next));
  auto acceleration = context.acceleration(state.position, state.velocity, state.t);
  if (!acceleration) {
    return std::unexpected(IntegratorError{IntegratorError::ForceModel{force_model_message(acceleration.error())}});
  }
  state.acceleration = *acceleration;
  reset_step_memory(integrator);
  return {};
}

template <tavik::Scalar T, class C>
  requires DriverContextFor<C, T>
std::expected<IntegrationOutput<T>, IntegratorError> integrate(Integrator<T>& integrator,
                                                               const IntegratorState<T>& start, C& context,
                                                               const IntegrateOptions& options, double t_end) {
  using Outcome = DetectorOutcome<T>;
  const detail::ForceEvaluationTally<Integrator<T>> tally(integrator);
  if (!integrator.registry_built) {
    // Without an event initialisation: the base detectors with capture mode 0,
    // no origin-switch detectors.
    const std::vector<EventBody> bodies = context.event_bodies();
    build_event_registry(integrator.registry, std::span<const EventBody>(bodies), 0);
    integrator.registry_built = true;
  }
  const std::string orbit_id = integrator.orbit_id;
  const std::optional<std::string> object_id = integrator.object_id;

  IntegrationOutput<T> out;
  if (options.record_states) out.states.emplace(1, start);
  if (options.collect_segments) out.segments.emplace();
  std::uint64_t steps = 0;
  const auto clock_start = std::chrono::steady_clock::now();
  IntegratorState<T> state = start;

  const double direction = t_end > state.t ? 1.0 : -1.0;
  double h = std::fabs(integrator.dt_initial());
  const std::uint64_t max_steps = max_steps_of(integrator);

  driver_detail::BodyStateMemo memo;
  auto body_state = [&context, &memo](const Origin& body, double t) -> std::optional<BodyState> {
    return memo.get(body, t, [&] { return context.body_state_relative_to_origin(body, t); });
  };
  driver_detail::GmMemo gms;
  auto gm_of = [&context, &gms](const Origin& body) -> std::optional<double> {
    return gms.get(body, [&] { return context.gm_of(body); });
  };
  std::vector<Outcome> outcomes;
  outcomes.reserve(integrator.registry.size());
  // The object's distances from the bodies at the current state, the bounds
  // that read them and the dense segment of the current step; one object each
  // for the call, written over in place.
  BodyDistances distances;
  bool measured = false;
  DistanceBounds bounds = driver_detail::bounds_of(context);
  DenseSegment<T> segment;
  // Before the origin changes, the detectors complete what they left for
  // later at the state's epoch. What they left for later, and the rest the
  // registry kept of its runs, carry over to the next call of the run, which
  // starts at this call's end state about the same origin (a run's calls
  // continue one another; a registry given fresh states forgets its rest):
  // an ephemeris of one step a row then screens each row's step as the steps
  // of one call.
  auto settle = [&](const IntegratorState<T>& at) { integrator.registry.settle(at, BodyStateFn(body_state)); };

  const bool end_at_impacts = options.impact_end != IntegrateOptions::ImpactEnd::none;
  // The body the orbit hit (in an earlier call of its leg or in this one) and
  // has not yet passed.
  std::optional<Origin> impacted = options.impacted;
  // Why the call cannot go on, if it cannot.
  std::optional<IntegratorError> failure;
  if ((t_end - state.t) * direction > 1e-15) {
    for (;;) {
      if (options.wall_time_limit) {
        if (const double elapsed = driver_detail::seconds_since(clock_start); elapsed > *options.wall_time_limit) {
          failure = IntegratorError{
              IntegratorError::WallTimeExceeded{elapsed, *options.wall_time_limit, steps, state.t, t_end}};
          break;
        }
      }
      if (steps >= max_steps) {
        failure = IntegratorError{IntegratorError::MaxStepsExceeded{steps, state.t, t_end}};
        break;
      }
      measured = driver_detail::floor_distances(context, state, measured, distances);
      const double step_floor =
          driver_detail::method_step_floor(integrator, context, state, measured ? &distances : nullptr);
      const double remaining = t_end - state.t;
      // The last step ends exactly at t_end; the step floor is the step's own
      // business.
      const double dt = std::fabs(remaining) < h ? remaining : h * direction;

      StepOutcome<T> outcome = step_adaptive(integrator, state, context, dt, step_floor);
      if (outcome.status == StepStatus::Failed) {
        failure = std::move(outcome.error).value();
        break;
      }
      h = outcome.dt_next;
      if (outcome.status == StepStatus::Rejected) {
        if ((t_end - state.t) * direction > 1e-15) continue;
        break;
      }
      // A state at the speed of light or beyond has left what any force on a
      // body gives (an acceleration far beyond physics, from the orbit's
      // inputs): every later value would be meaningless.
      if (const double v2 = driver_detail::speed_squared(outcome.state.velocity);
          !(v2 * kInverseLightSpeedSquared < 1.0)) {
        failure = IntegratorError{IntegratorError::FasterThanLight{std::sqrt(v2), outcome.state.t}};
        break;
      }

      if (!last_step_segment(integrator, segment)) internal_stop("step_adaptive accepted; last_dense must be Some");
      if (out.segments && out.segments->size() < options.max_segments) {
        out.segments->push_back(segment);
        out.segments->back().set_origin(context.origin());
      }
      const IntegratorState<T> start_state = std::move(state);
      state = std::move(outcome.state);

      // All entries are evaluated about the origin in force at the step's end
      // before any outcome is acted on.
      const std::optional<Origin> origin = context.origin();
      measured = driver_detail::measure_distances(context, state, distances);
      const bool bounded =
          options.distance_bounds && measured && driver_detail::step_distance_bounds(context, distances, bounds);
      StepContext<T> step{origin,
                          start_state,
                          state,
                          segment,
                          BodyStateFn(body_state),
                          GmFn(gm_of),
                          {},
                          start_state.t,
                          state.t,
                          direction,
                          step_floor,
                          bounded ? &bounds : nullptr};
      show_step(integrator.registry, step, outcomes);
      bool settled = false;
      const std::size_t events_before = out.events.size();
      const std::size_t approaches_before = out.close_approaches.size();
      for (Outcome& result : outcomes) {
        if (auto* one = std::get_if<typename Outcome::Event>(&result.value)) {
          push_typed_event(std::move(one->event), orbit_id, object_id, out.events, out.close_approaches);
        } else if (auto* many = std::get_if<typename Outcome::Events>(&result.value)) {
          for (TypedEvent<T>& event : many->events) {
            push_typed_event(std::move(event), orbit_id, object_id, out.events, out.close_approaches);
          }
        } else if (auto* request = std::get_if<typename Outcome::SwitchOrigin>(&result.value)) {
          if (!settled) {
            settle(state);
            settled = true;
          }
          trace_origin_switch(context.origin(), request->origin, state.t);
          // A failed switch drops the outcomes of later entries unprocessed.
          auto switched = switch_origin(state, context, integrator, request->origin);
          memo.clear();
          if (!switched) return std::unexpected(std::move(switched.error()));
          measured = false;
          for (typename EventRegistry<T>::Entry& entry : integrator.registry.entries)
            entry.detector->origin_switched(state, *entry.state);
        }
      }
      if (out.states) out.states->push_back(state);
      ++steps;
      if (end_at_impacts &&
          driver_detail::done_with_impact(
              impacted, options.impact_end, std::span<const TypedEvent<T>>(out.events).subspan(events_before),
              std::span<const TypedEvent<T>>(out.close_approaches).subspan(approaches_before))) {
        out.ended_at_impact = true;
        break;
      }
      if (!((t_end - state.t) * direction > 1e-15)) break;
    }
  }
  if (failure) {
    // NOTE: once the orbit is inside a body it has hit, a call that cannot go
    // on there (steps that shrink towards the centre, or the limits spent on
    // them) has not failed: the impact already ended the orbit's motion.
    if (!(end_at_impacts && impacted)) return std::unexpected(std::move(*failure));
    out.ended_at_impact = true;
  }

  out.final_state = std::move(state);
  out.steps = steps;
  out.force_evaluations = integrator.force_evaluations();
  return out;
}

}  // namespace vornalis
