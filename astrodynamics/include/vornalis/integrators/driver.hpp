// The integration driver: advances one orbit's state to an end epoch, forward
// or backward, step attempt by step attempt under the step-count and wall-time
// limits; after every accepted step it keeps the step's dense segment when
// asked, shows the step to every event detector of the integrator's registry,
// stores the events they report with the orbit's labels and carries out the
// origin switches they request. Also the event initialisation that precedes
// the first call, the origin switch and its trace on standard error.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/jets.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/events/system.hpp"
#include "vornalis/events/typed_event.hpp"
#include "vornalis/integrators/dense.hpp"
#include "vornalis/integrators/gauss_radau_15.hpp"
#include "vornalis/integrators/integration_context.hpp"
#include "vornalis/integrators/integrator.hpp"
#include "vornalis/integrators/integrator_error.hpp"
#include "vornalis/integrators/propagation_context.hpp"
#include "vornalis/integrators/propagation_scalars.hpp"

namespace vornalis {

struct IntegrateOptions {
  // Seconds on the monotonic clock after which the call fails; none: no limit.
  std::optional<double> wall_time_limit;
  // The output lists the start state and the state after every accepted step.
  bool record_states = false;
  // The output lists a copy of every accepted step's segment, stamped with the
  // integration origin it was taken about.
  bool collect_segments = false;
  // At most this many segments are listed; later ones are dropped. A run
  // whose dense output keeps a bounded number passes the room it has left, so
  // that a call of millions of steps between two output epochs does not hold
  // them all at once.
  std::uint64_t max_segments = std::numeric_limits<std::uint64_t>::max();
  // The detectors are shown the distance bounds of every step, so that those
  // whose bodies are far skip their work; off, every detector evaluates in
  // full. The events are the same either way.
  bool distance_bounds = true;
  // Where a call ends once the orbit has hit a body: not at all (the
  // integration goes on inside it), at the accepted step that holds the
  // impact, or at the first accepted step from the impact on that holds the
  // orbit's closest approach to that body (its close-approach record, below
  // the surface, then stands). An integration failure after the impact ends
  // the call there too.
  enum class ImpactEnd : std::uint8_t { none, at_impact, after_closest_approach };
  ImpactEnd impact_end = ImpactEnd::none;
  // The body that an earlier call of the same run hit and whose closest
  // approach the run still waits for (after_closest_approach).
  std::optional<Origin> impacted;
};

template <class T>
struct IntegrationOutput {
  std::vector<TypedEvent<T>> events;            // every kind but the close approach, as stored
  std::vector<TypedEvent<T>> close_approaches;  // as stored
  std::optional<std::vector<IntegratorState<T>>> states;    // exactly when record_states
  std::optional<std::vector<DenseSegment<T>>> segments;     // exactly when collect_segments
  IntegratorState<T> final_state;
  // The call ended before its end epoch, at `final_state`, because the orbit
  // hit a body (IntegrateOptions::impact_end).
  bool ended_at_impact = false;
  std::uint64_t steps = 0;  // accepted in this call
  // The integrator's running count at the end of the call; not reset between
  // calls.
  std::uint64_t force_evaluations = 0;
};

// Builds the base detectors once per integrator (with the configured capture
// mode) and, with origin switching on, one origin-switch detector per eligible
// body, also once per integrator: calling it again adds nothing.
template <class T>
void init_events(Integrator<T>& integrator, std::span<const EventBody> bodies, const EventConfig& config);

template <tavik::Scalar T, class C>
  requires DriverContextFor<C, T>
void init_events(Integrator<T>& integrator, C& context, const EventConfig& config) {
  const std::vector<EventBody> bodies = context.event_bodies();
  init_events(integrator, std::span<const EventBody>(bodies), config);
}

// Advances `start` (not modified) to t_end. Every call starts with the
// integrator's first step, counts its own steps against max_steps and its own
// wall time; the integrator keeps its step memory, counters, registry and
// detector states across calls, and the context the origin of the last switch.
// On failure only the error is returned; what the call did to the integrator
// and the context stays.
// The body lives in src/integrators/driver_detail.hpp and is instantiated for
// the propagation context in driver_instances.cpp.
template <tavik::Scalar T, class C>
  requires DriverContextFor<C, T>
std::expected<IntegrationOutput<T>, IntegratorError> integrate(Integrator<T>& integrator,
                                                               const IntegratorState<T>& start, C& context,
                                                               const IntegrateOptions& options, double t_end);

// One step attempt by the integrator's method.
template <tavik::Scalar T, class C>
  requires DriverContextFor<C, T>
StepOutcome<T> step_adaptive(Integrator<T>& integrator, const IntegratorState<T>& state, C& context, double dt,
                             double step_floor);

// Re-expresses `state` about `next` (the barycentre: no origin) at its epoch,
// recomputes its acceleration about the new origin and clears the method's
// step memory so that the next step starts afresh. MissingBodyState leaves
// state, context and integrator unchanged; ForceModel leaves the new position,
// velocity and origin in place.
template <tavik::Scalar T, class C>
  requires DriverContextFor<C, T>
std::expected<void, IntegratorError> switch_origin(IntegratorState<T>& state, C& context, Integrator<T>& integrator,
                                                   const Origin& next);

// "[switch_origin] t = 60123.500000 MJD: SSB -> Earth\n": the current origin
// as "SSB" when there is none, else by its debug name; the new one always by
// its debug name.
std::string origin_switch_trace_line(const std::optional<Origin>& current, const Origin& next, double t);

// Writes the trace line to standard error, whole, when the environment variable
// SWITCH_TRACE is set and not empty (read on every call).
void trace_origin_switch(const std::optional<Origin>& current, const Origin& next, double t);

// Stamps the run's labels on the event (whatever the detector put there) and
// stores it: close approaches in their own list, every other kind in `events`.
template <class T>
void push_typed_event(TypedEvent<T> event, std::string_view orbit_id, const std::optional<std::string>& object_id,
                      std::vector<TypedEvent<T>>& events, std::vector<TypedEvent<T>>& close_approaches);

// The dense segment of the integrator's last accepted step, without origin,
// written over `into` in place (the driver keeps one for a call); false,
// `into` unchanged, before the first accepted step and after an origin switch.
template <class T>
bool last_step_segment(const Integrator<T>& integrator, DenseSegment<T>& into);

// The same as a segment of its own; none where the above gives false.
template <class T>
std::optional<DenseSegment<T>> last_step_segment(const Integrator<T>& integrator);

// Forgets the method's step memory (the counters of force evaluations stay):
// the next step starts from the first step size and no prediction.
template <class T>
void reset_step_memory(Integrator<T>& integrator);

// The largest number of accepted steps in one driver call.
template <class T>
std::uint64_t max_steps_of(const Integrator<T>& integrator);

#define VORNALIS_DRIVER_EXTERN(T)                                                                                  \
  extern template void init_events<T>(Integrator<T>&, std::span<const EventBody>, const EventConfig&);            \
  extern template void push_typed_event<T>(TypedEvent<T>, std::string_view, const std::optional<std::string>&,     \
                                           std::vector<TypedEvent<T>>&, std::vector<TypedEvent<T>>&);              \
  extern template bool last_step_segment<T>(const Integrator<T>&, DenseSegment<T>&);                             \
  extern template std::optional<DenseSegment<T>> last_step_segment<T>(const Integrator<T>&);                     \
  extern template void reset_step_memory<T>(Integrator<T>&);                                                      \
  extern template std::uint64_t max_steps_of<T>(const Integrator<T>&);                                           \
  extern template std::expected<IntegrationOutput<T>, IntegratorError> integrate<T, PropagationContext<T>>(     \
      Integrator<T>&, const IntegratorState<T>&, PropagationContext<T>&, const IntegrateOptions&, double);       \
  extern template StepOutcome<T> step_adaptive<T, PropagationContext<T>>(                                      \
      Integrator<T>&, const IntegratorState<T>&, PropagationContext<T>&, double, double);                      \
  extern template std::expected<void, IntegratorError> switch_origin<T, PropagationContext<T>>(                 \
      IntegratorState<T>&, PropagationContext<T>&, Integrator<T>&, const Origin&);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_DRIVER_EXTERN)
#undef VORNALIS_DRIVER_EXTERN

}  // namespace vornalis
