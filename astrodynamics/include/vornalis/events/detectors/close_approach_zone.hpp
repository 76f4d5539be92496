// A body's close-approach zone: entries and exits at step ends, and inside the
// zone the minimum of the distance on every step across which r.v turns from
// approaching to receding, refined on the step's dense output. Also the order
// of the close-approach records of a result.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "vornalis/events/event_record.hpp"
#include "vornalis/events/system.hpp"
#include "vornalis/integrators/integrator_state.hpp"
#include "vornalis/integrators/perturber.hpp"
#include "vornalis/integrators/propagation_scalars.hpp"

namespace vornalis {

template <class T>
struct CloseApproachZoneState final : DetectorState {
  // The end state and r.v (relative to the body) of the previous evaluation
  // that had the body's state; the state is present exactly when primed, and
  // about the integration's current origin (an origin switch at its epoch
  // re-expresses it).
  std::optional<IntegratorState<T>> last_end_state;
  double last_rv = 0.0;
  bool primed = false;
  bool inside = false;
  // The previous evaluation's end lay below the body's surface.
  bool below = false;
  // Set when the step that ended at `pending_t`, and every step since, was
  // shown to end outside the zone by the distance bounds: the r.v and end
  // state of the last of them were left for later, for the next evaluation to
  // take from its start state or for `settle` to take from the end state it
  // is given. The state is then at rest: another step beyond the zone leaves
  // it as it is, whether evaluated or left out.
  bool pending = false;
  double pending_t = 0.0;
  double pending_direction = 0.0;  // +1 forward in time, -1 backward
  // For a body with a non-spherical field: the object relative to the body
  // where its way in crossed the field's radius since the last close
  // approach, or at the run's start when it starts inside that radius, in
  // the integration scalar (position, then velocity).
  std::optional<std::array<std::array<T, 3>, 2>> far_conic;
  // The object relative to the body at the run's start, for a run that
  // starts inside the zone, until its first close approach: each state's
  // two-body energy there, which its way in keeps wherever the run starts
  // deep in the body's well.
  std::optional<std::array<std::array<T, 3>, 2>> run_start;
};

// The first evaluation of a run that starts outside the zone only records; one
// that starts inside opens the stay at the run's start and judges its step
// from the start state, so that the stay is shown from where the run is. On a step
// where the body's capture detector reports a capture start, the inside flag
// follows the distance silently. A step that leaves the zone reports its exit
// and no close approach. A close approach carries both step-boundary states in
// the integration scalar, the one nearer in time to the minimum first, and the
// target-plane point of the two-body conic through the nearer one; for a body
// whose non-spherical field reaches that boundary (inside its field radius),
// through the point where the way in crossed that radius instead (found on
// the crossing step's dense output), or through the run's start for the
// first pass of a run that starts inside it. The first pass of a run that
// starts inside the zone also carries the start's squared distance and speed
// relative to the body, in the integration scalar.
// A passage that goes below the body's surface, on the step that takes it
// there, is reported from the incoming two-body conic of the step's start
// (above the surface): its periapsis, with the periapsis distance in the
// integration scalar; a minimum below the surface is no approach of the
// object and is never reported. A run that starts at or below the surface
// heading down (by the impact detector's rule) has that passage at its start
// (`passage_at_start`).
// NOTE: when r.v is exactly zero at the step boundary where the minimum lies,
// the refinement sees no strict sign change; the close approach is then
// reported at that boundary.
template <class T>
class CloseApproachZone final : public EventDetector<T> {
 public:
  explicit CloseApproachZone(EventBody body) : body_(std::move(body)) {}

  std::string_view name() const override {
    return "dravenholt::events::detectors::close_approach_zone::CloseApproachZone";
  }
  EventTarget target() const override { return EventTarget{EventTarget::Body{body_.body}}; }
  DetectorOutcome<T> evaluate(const StepContext<T>& step, DetectorState& state) const override;
  void settle(const IntegratorState<T>& end_state, BodyStateFn body_state, DetectorState& state) const override;
  void origin_switched(const IntegratorState<T>& end_state, DetectorState& state) const override;
  std::unique_ptr<DetectorState> new_state() const override {
    return std::make_unique<CloseApproachZoneState<T>>();
  }
  std::type_index state_type_id() const override { return typeid(CloseApproachZoneState<T>); }
  std::optional<QuietZone> quiet_zone(const std::optional<Origin>&, GmFn) const override {
    return QuietZone::beyond(body_.body, body_.zone_radius);
  }

  const EventBody& body() const { return body_; }

 private:
  EventBody body_;
};

// The close approach that stands for a passage a run meets at its own start
// (a start on the body's surface heading down, or one inside the body): at the
// start, with the two-body conic through it (the start is both step-boundary
// state), since no part of the way in lies in the run. `body_state` is the
// body's at the start's epoch, about the start's origin.
template <class T>
TypedEvent<T> passage_at_start(const EventBody& body, const IntegratorState<T>& start, const BodyState& body_state);

// Orders close-approach records ascending by the TDB epoch, keeping the order
// of equal epochs. An epoch that is not a number is an internal stop.
void sort_close_approach_records(std::vector<EventRecord>& records);

#define VORNALIS_CLOSE_APPROACH_ZONE_EXTERN(T)   \
  extern template class CloseApproachZone<T>; \
  extern template TypedEvent<T> passage_at_start<T>(const EventBody&, const IntegratorState<T>&, const BodyState&);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_CLOSE_APPROACH_ZONE_EXTERN)
#undef VORNALIS_CLOSE_APPROACH_ZONE_EXTERN

}  // namespace vornalis
