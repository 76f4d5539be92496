// The event-detector interface and the registry of one integrator: every
// accepted step is shown to an ordered list of detectors, each with a per-run
// state of its own, which answer with nothing, events, or a request to change
// the integration origin. Also the refinement of a sign change inside a step
// that several detectors share, and the distance from a body's centre to its
// ellipsoid along a direction.
//
// Detectors read value parts only; everything they compute and report besides
// the states they carry is a plain number.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "tavik/jets.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/core/function_ref.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/events/typed_event.hpp"
#include "vornalis/integrators/dense.hpp"
#include "vornalis/integrators/integrator_state.hpp"
#include "vornalis/integrators/perturber.hpp"
#include "vornalis/integrators/perturber_state_cache.hpp"
#include "vornalis/integrators/propagation_scalars.hpp"

namespace vornalis {

// What a detector watches.
struct EventTarget {
  struct Body {
    Origin origin;
  };
  struct CurrentOrigin {};
  // First the light source (the Sun), then the occulting body.
  struct BodyPair {
    Origin first;
    Origin second;
  };
  std::variant<Body, CurrentOrigin, BodyPair> value;
};

template <class T>
struct DetectorOutcome {
  struct NoEvent {};
  struct Event {
    TypedEvent<T> event;
  };
  struct Events {
    std::vector<TypedEvent<T>> events;  // in the order found
  };
  // Re-express the state about this origin (the barycentre: integrate
  // barycentrically).
  struct SwitchOrigin {
    Origin origin;
  };
  using Value = std::variant<NoEvent, Event, Events, SwitchOrigin>;
  Value value;

  // The outcome without events.
  // NOTE: made by moving a variant into place: g++ zero-fills the whole
  // outcome (the size of its largest event, hundreds of bytes) when it is
  // brace-initialised from an alternative, and most detectors answer with no
  // event on every step.
  static DetectorOutcome none() {
    Value no_event;
    return DetectorOutcome{std::move(no_event)};
  }
};

// A body's position (AU) and velocity (AU/day) relative to the current
// integration origin at an epoch (MJD TDB), or none when unavailable.
using BodyStateFn = FunctionRef<std::optional<BodyState>(const Origin&, double)>;
// The GM (AU^3/day^2) of the top-level perturber of a body, or none.
using GmFn = FunctionRef<std::optional<double>(const Origin&)>;

// Bounds of the object's distance from the system's bodies at a step's end,
// from its distances measured with the perturber states that the force model
// read at that epoch (`BodyDistances`, which the step floor reads too): no
// kernel lookup, and nothing formed per body before a detector asks. A detector's own
// distance comes from the kernels through the body-state service; away from
// the ends of the kernel records the two read the same Chebyshev record at the
// same epoch and differ by rounding (a few 1e-14 AU at 50 AU), far inside the
// margin of 1e-9 AU plus 1e-9 of the distance that the bounds leave. A
// detector that finds the object beyond everything it watches by them answers
// exactly as its full evaluation would, without the lookup.
class DistanceBounds {
 public:
  static constexpr std::size_t kMaxBodies = BodyColumns::kMaxBodies;

  // Bounds of no body.
  DistanceBounds() noexcept : bodies_(&kNoBodies) {}
  // Bounds of these bodies, which outlive them: a system's, for all its steps.
  explicit DistanceBounds(const BodyColumns& bodies) noexcept : bodies_(&bodies) {}
  // Forms every body's bounds about these distances, in place of those it
  // held: once a step, for every lookup of the step.
  void read(const BodyDistances& distances) noexcept {
    const BodyColumns& bodies = *bodies_;
    for (std::size_t i = 0; i < bodies.count(); ++i) {
      const double d = distances.au[bodies.column(i)];
      const double m = margin(d);
      ranges_[i] = Range{d - m, d + m};
    }
    read_ = true;
  }
  // None for a body without bounds.
  [[gnu::always_inline]] std::optional<double> at_least(const Origin& body) const noexcept {
    const Range* r = find_range(body);
    if (r == nullptr) return std::nullopt;
    return r->least;
  }
  std::optional<double> at_most(const Origin& body) const noexcept {
    const Range* r = find_range(body);
    if (r == nullptr) return std::nullopt;
    return r->most;
  }
  // Both bounds of a body from one search; none for a body without bounds.
  struct Range {
    double least = 0.0;  // AU
    double most = 0.0;   // AU
  };
  [[gnu::always_inline]] std::optional<Range> range(const Origin& body) const noexcept {
    const Range* r = find_range(body);
    if (r == nullptr) return std::nullopt;
    return *r;
  }

 private:
  static double margin(double distance) noexcept { return 1e-9 + 1e-9 * distance; }
  // The body's bounds, or null for a body without bounds.
  [[gnu::always_inline]] const Range* find_range(const Origin& body) const noexcept {
    const int i = bodies_->find(body);
    if (i < 0 || !read_) return nullptr;
    return &ranges_[static_cast<std::size_t>(i)];
  }
  inline static const BodyColumns kNoBodies{};
  const BodyColumns* bodies_;
  // Each body's bounds, by its entry in the bodies.
  std::array<Range, kMaxBodies> ranges_{};
  bool read_ = false;
};

class DynamicalSystem;

// Bounds for every perturber and satellite of the system, by their cache
// columns, before any distances are read.
DistanceBounds distance_bounds_of(const DynamicalSystem& system);

// Has `bounds` (of `distance_bounds_of(system)`) read the distances of an
// object measured about `origin` (none: the barycentre) with the cache's
// states at their epoch; one object serves every step of a run without a
// copy. False, and `bounds` not to be read, when the epoch lies within a
// millisecond of the ends of the cached records (where the kernel may read the
// neighbouring record), or when the origin is not one of the system's
// top-level perturbers (the body-state service then answers in another way).
bool distance_bounds_at(const DynamicalSystem& system, const PerturberStateCache& cache,
                        const std::optional<Origin>& origin, const BodyDistances& distances,
                        DistanceBounds& bounds);

// What a detector is shown for one accepted step. Lives for one detector call.
template <class T>
struct StepContext {
  std::optional<Origin> origin;  // current integration origin; none while barycentric
  const IntegratorState<T>& start_state;
  const IntegratorState<T>& end_state;
  const DenseSegment<T>& segment;  // as the step produced it
  BodyStateFn body_state;
  GmFn gm_of;
  // Outcomes of the registry entries before this one, on this step (an entry
  // the driver left out at rest beyond its quiet zone leaves none).
  std::span<const DetectorOutcome<T>> step_events;
  double t0;          // MJD TDB, step start
  double t1;          // MJD TDB, step end
  double direction;   // +1 forward in time, -1 backward
  double step_limit;  // the encounter step floor of the accepted attempt (days)
  // Distance bounds at t1; none when the driver has none to give (or is asked
  // for full evaluations).
  const DistanceBounds* bounds = nullptr;
};

// A detector's per-run state; each detector has its own type.
struct DetectorState {
  DetectorState() = default;
  DetectorState(const DetectorState&) = default;
  DetectorState& operator=(const DetectorState&) = default;
  virtual ~DetectorState() = default;

  // The state is what the detector's evaluation beyond its quiet zone leaves
  // (see `EventDetector::quiet_zone`): another such evaluation would change
  // nothing, so the driver may leave it out. Only detectors with a quiet zone
  // set it.
  bool at_rest = false;
};

// Whether the distance bounds of two bodies keep the pull gm_body / d^2 of
// the one at most `factor` times the other's, gm_other / d^2, wherever the
// object lies within them; false where either body may be at the object.
inline bool pull_stays_within(const DistanceBounds::Range& body, const DistanceBounds::Range& other, double gm_body,
                              double gm_other, double factor) noexcept {
  if (!(body.least > 0.0 && other.least > 0.0)) return false;
  const double body_most = gm_body / (body.least * body.least);
  const double other_least = gm_other / (other.most * other.most);
  return body_most <= factor * other_least;
}

// Where, by the step's distance bounds at its end, an evaluation finds
// nothing to do: at or beyond `radius` (AU) from `body` (minus infinity:
// wherever the body has bounds), or, for a detector that compares pulls,
// wherever the bounds keep the body's pull at most `factor` times that of
// `other`.
struct QuietZone {
  struct Pull {
    Origin other = Origin::SolarSystemBarycenter;
    double gm_body = 0.0;   // AU^3/day^2
    double gm_other = 0.0;  // AU^3/day^2
    double factor = 1.0;
  };
  Origin body = Origin::SolarSystemBarycenter;
  // At or beyond this distance from the body; a zone of pulls holds there
  // and where the pulls stay within their factor.
  double radius = 0.0;
  std::optional<Pull> pull;

  static QuietZone beyond(const Origin& body, double radius) { return QuietZone{body, radius, std::nullopt}; }
  static QuietZone everywhere(const Origin& body) {
    return beyond(body, -std::numeric_limits<double>::infinity());
  }
  static QuietZone pulls(const Origin& body, const Pull& pull, double radius = 0.0) {
    return QuietZone{body, radius, pull};
  }

  // Whether the object lies in the zone by `bounds`; a body without bounds is
  // never quiet. Inline: the registry's screen reads it for every run of
  // every step.
  [[gnu::always_inline]] bool holds(const DistanceBounds& bounds) const noexcept {
    if (!pull) {
      const std::optional<double> d = bounds.at_least(body);
      return d && *d >= radius;
    }
    const std::optional<DistanceBounds::Range> near = bounds.range(body);
    const std::optional<DistanceBounds::Range> far = bounds.range(pull->other);
    return near && far && near->least >= radius &&
           pull_stays_within(*near, *far, pull->gm_body, pull->gm_other, pull->factor);
  }
};

// The state a detector was handed, as its own type. Registry construction
// pairs every detector with its own state, so a mismatch is a broken invariant.
// The states are final types, so the exact type check stands for a cast.
template <class S>
S& detector_state_as(DetectorState& state) {
  static_assert(std::is_final_v<S>);
  if (typeid(state) != typeid(S)) internal_stop("state type matches event type by registry construction");
  return static_cast<S&>(state);
}

// Immutable after construction; everything that changes from step to step
// lives in the per-run state.
template <class T>
class EventDetector {
 public:
  EventDetector() = default;
  EventDetector(const EventDetector&) = delete;
  EventDetector& operator=(const EventDetector&) = delete;
  virtual ~EventDetector() = default;

  // The detector type's full path.
  virtual std::string_view name() const = 0;
  virtual EventTarget target() const = 0;
  virtual DetectorOutcome<T> evaluate(const StepContext<T>& step, DetectorState& state) const = 0;
  // Completes what an evaluation of the step that ended at `end_state` left
  // for later, from the body states of that epoch about the origin in force
  // then. The driver calls it before the origin changes; across the calls of
  // one run, each starting at the last one's end state, what was left for
  // later waits for the next evaluation. A detector that leaves nothing for
  // later does nothing.
  virtual void settle(const IntegratorState<T>& end_state, BodyStateFn body_state, DetectorState& state) const {
    (void)end_state;
    (void)body_state;
    (void)state;
  }
  // Takes the state of the step end that the driver has just re-expressed
  // about a new origin, the integration's own state from there on: a detector
  // that keeps that step end's state for a later step keeps it in the new
  // coordinates, as every state of the later steps is. A detector that keeps
  // only quantities relative to a body does nothing.
  virtual void origin_switched(const IntegratorState<T>& end_state, DetectorState& state) const {
    (void)end_state;
    (void)state;
  }
  virtual std::unique_ptr<DetectorState> new_state() const = 0;
  virtual std::type_index state_type_id() const = 0;
  // Where the object at the step end (by the step's distance bounds) makes an
  // evaluation from a state at rest return no event and leave the state as it
  // is, so that the driver may skip the call, while the integration is about
  // `origin` (none: the barycentre) with the GMs of `gm_of`; none for a
  // detector without such a zone.
  virtual std::optional<QuietZone> quiet_zone(const std::optional<Origin>& origin, GmFn gm_of) const {
    (void)origin;
    (void)gm_of;
    return std::nullopt;
  }
};

// A run of consecutive registry entries [first, last) and the zone where
// all of them are quiet, the largest of their zones about one body (none:
// each entry is judged alone). The detectors of a body stand together in the
// registry, so that one bound a step screens them all.
struct QuietRun {
  std::size_t first = 0;
  std::size_t last = 0;
  std::optional<QuietZone> zone;
  // Every entry of the run was at rest after the last step shown to it (kept
  // by `show_step`, which alone evaluates the entries, and forgotten wherever
  // their states change outside it), so that a step beyond the run's zone
  // reads one flag instead of every entry's state.
  bool at_rest = false;
};

// Adds the next entry's quiet zone to the runs: to the last run, widening its
// zone, where both are zones beyond a distance from the same body, or as a
// run of its own.
void add_to_quiet_runs(std::vector<QuietRun>& runs, const std::optional<QuietZone>& zone);

// Detectors with their per-run states, in evaluation order. Built once per
// integrator from the bodies of one system, only appended to.
template <class T>
struct EventRegistry {
  struct Entry {
    std::unique_ptr<EventDetector<T>> detector;
    std::unique_ptr<DetectorState> state;
    std::optional<QuietZone> quiet;  // the detector's quiet zone about `quiet_origin`
  };
  std::vector<Entry> entries;
  // The entries in runs that share a quiet zone, about `quiet_origin`, once
  // resolved.
  std::vector<QuietRun> quiet_runs;
  bool quiet_resolved = false;
  std::optional<Origin> quiet_origin;

  // Appends the detector with a fresh state of its own type.
  void append(std::unique_ptr<EventDetector<T>> detector) {
    std::unique_ptr<DetectorState> state = detector->new_state();
    entries.push_back(Entry{std::move(detector), std::move(state), std::nullopt});
    quiet_resolved = false;
  }
  // Resolves every entry's quiet zone and the runs about `origin`, unless
  // they hold for it already: at the first step and after each origin
  // switch, not on every step. The GMs are those of the system whose bodies
  // built the registry, constants of it.
  void resolve_quiet_zones(const std::optional<Origin>& origin, GmFn gm_of) {
    if (quiet_resolved && quiet_origin == origin) return;
    quiet_runs.clear();
    for (Entry& entry : entries) {
      entry.quiet = entry.detector->quiet_zone(origin, gm_of);
      add_to_quiet_runs(quiet_runs, entry.quiet);
    }
    quiet_origin = origin;
    quiet_resolved = true;
  }
  // Whether the runs' `at_rest` flags hold: false once states changed
  // outside `show_step` (settled, or replaced by fresh ones), until the next
  // step with bounds clears the flags.
  bool rest_kept = false;
  void forget_rest() noexcept { rest_kept = false; }
  // Has every detector complete what it left for later at `end_state`
  // (`EventDetector::settle`): before the origin changes. What the runs kept
  // of their rest goes with it.
  void settle(const IntegratorState<T>& end_state, BodyStateFn body_state) {
    for (Entry& entry : entries) entry.detector->settle(end_state, body_state, *entry.state);
    forget_rest();
  }
  // Gives every detector a fresh state, for a run of another orbit on the
  // same detectors; what the runs kept of their rest goes with the old ones.
  void renew_states() {
    for (Entry& entry : entries) entry.state = entry.detector->new_state();
    forget_rest();
  }
  std::size_t size() const { return entries.size(); }
};

namespace events_detail {

// A detector's evaluation as a value that converts to its outcome: a list's
// emplace_back then makes the outcome in its place (the conversion's result
// initialises the element directly) instead of moving it from a temporary,
// for every detector evaluated on every step.
template <class T>
struct EvaluationOf {
  const EventDetector<T>& detector;
  const StepContext<T>& step;
  DetectorState& state;
  operator DetectorOutcome<T>() const { return detector.evaluate(step, state); }
};

}  // namespace events_detail

// Shows an accepted step to the registry's entries in order, each seeing the
// outcomes of those before it, into `outcomes` (emptied first). An entry at
// rest in its quiet zone by the step's distance bounds would find nothing and
// change nothing: its call is left out, and it leaves no outcome for the
// entries after it. The zones about the step's origin, GMs included, are
// resolved once per origin, and one bound a step screens the run of a body's
// detectors.
template <class T>
void show_step(EventRegistry<T>& registry, StepContext<T>& step, std::vector<DetectorOutcome<T>>& outcomes) {
  outcomes.clear();
  const auto evaluate = [&](typename EventRegistry<T>::Entry& entry) {
    step.step_events = std::span<const DetectorOutcome<T>>(outcomes);
    outcomes.emplace_back(events_detail::EvaluationOf<T>{*entry.detector, step, *entry.state});
  };
  if (step.bounds == nullptr) {
    for (typename EventRegistry<T>::Entry& entry : registry.entries) evaluate(entry);
    registry.forget_rest();
    return;
  }
  const DistanceBounds& bounds = *step.bounds;
  registry.resolve_quiet_zones(step.origin, step.gm_of);
  if (!registry.rest_kept) {
    for (QuietRun& run : registry.quiet_runs) run.at_rest = false;
    registry.rest_kept = true;
  }
  for (QuietRun& run : registry.quiet_runs) {
    if (run.at_rest && run.zone && run.zone->holds(bounds)) continue;
    // An entry left out is at rest; one evaluated says so after its call.
    bool at_rest = true;
    for (std::size_t i = run.first; i < run.last; ++i) {
      typename EventRegistry<T>::Entry& entry = registry.entries[i];
      if (entry.quiet && entry.state->at_rest && entry.quiet->holds(bounds)) continue;
      evaluate(entry);
      at_rest = at_rest && entry.state->at_rest;
    }
    run.at_rest = at_rest;
  }
}

// The propagation settings that event initialisation reads.
struct EventConfig {
  // 0: three Hill radii; 1: three tenths of a Hill radius; any other value the
  // body's zone radius (the capture zone).
  std::uint8_t capture_radius_mode = 0;
  bool origin_switching = false;
  double hysteresis = 0.0;
  std::vector<Origin> excluded_perturbers;
  std::optional<std::vector<Origin>> body_filter;
};

// Appends the detectors of one body.
template <class T>
void build_detectors(EventRegistry<T>& registry, const EventBody& body, std::uint8_t capture_radius_mode);

// Appends the base detector set: the central periapse first, then one set per
// event body in the order of the list.
template <class T>
void build_event_registry(EventRegistry<T>& registry, std::span<const EventBody> bodies,
                          std::uint8_t capture_radius_mode);

// The bodies that get an origin-switch detector, in the order of `bodies`:
// those allowed by the body filter and the exclusions, less the Sun and bodies
// whose GM is not positive and finite.
std::vector<EventBody> origin_switch_bodies(std::span<const EventBody> bodies,
                                            const std::optional<std::vector<Origin>>& body_filter,
                                            std::span<const Origin> excluded_perturbers);

// Appends one origin-switch detector, with its fresh state, per eligible body.
template <class T>
void append_origin_switch_detectors(EventRegistry<T>& registry, std::span<const EventBody> bodies,
                                    const EventConfig& config);

// The point that a step-root refinement reached: epoch (MJD TDB), distance
// |rho| (AU), and the object's position and velocity relative to the body.
struct StepRoot {
  double epoch = 0.0;
  double distance = 0.0;
  std::array<double, 3> relative_position{};
  std::array<double, 3> relative_velocity{};
};

// Finds a sign change of g inside the bracket [lo, hi] of step fractions, from
// the end values f_lo and f_hi the caller supplies (not recomputed): regula
// falsi with the trial point kept 1% of the bracket inside its ends, bisection
// when the end values are within 1e-30 of each other. g and tolerance are
// callables of the StepRoot at a trial point; the search ends when
// tolerance > |g|, when the bracket is narrower than 1e-14 or after 50
// evaluations, and reports the last point evaluated. None when (0 < f_lo)
// equals (0 < f_hi): a zero value counts as not positive.
// Where the body's state is unavailable the object's own state stands in for
// the relative one.
template <class T, class G, class Tolerance>
std::optional<StepRoot> refine_step_root(const DenseSegment<T>& segment, const Origin& body, BodyStateFn body_state,
                                         G&& g, Tolerance&& tolerance, double lo, double hi, double f_lo,
                                         double f_hi) {
  if ((0.0 < f_lo) == (0.0 < f_hi)) return std::nullopt;
  StepRoot point;
  for (int iteration = 0; iteration < 50; ++iteration) {
    const double w = hi - lo;
    double s;
    if (std::fabs(f_lo - f_hi) > 1e-30) {
      s = lo - f_lo * w / (f_hi - f_lo);
      s = std::fmin(std::fmax(s, lo + 0.01 * w), hi - 0.01 * w);
    } else {
      s = (lo + hi) / 2.0;
    }
    point.epoch = segment.start_epoch() + segment.step() * s;
    const std::array<T, 3> p = segment.position(s);
    const std::array<T, 3> v = segment.velocity(s);
    const std::optional<BodyState> b = body_state(body, point.epoch);
    double d2 = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
      point.relative_position[k] = tavik::value_of(p[k]) - (b ? b->position[k] : 0.0);
      point.relative_velocity[k] = tavik::value_of(v[k]) - (b ? b->velocity[k] : 0.0);
      d2 += point.relative_position[k] * point.relative_position[k];
    }
    point.distance = std::sqrt(d2);
    const double value = g(std::as_const(point));
    if (tolerance(std::as_const(point)) > std::fabs(value) || w < 1e-14) break;
    if ((0.0 < value) != (0.0 < f_lo)) {
      hi = s;
      f_hi = value;
    } else {
      lo = s;
      f_lo = value;
    }
  }
  return point;
}

// Distance (AU) from the centre of an oblate body to its surface along the
// relative position rho (in ICRF axes when `equatorial_axes`, else in ecliptic
// J2000 ones), the body's symmetry axis being the equatorial pole; the
// equatorial radius for rho of length below 1e-30.
double ellipsoid_radius_along(const std::array<double, 3>& rho, double equatorial_radius, double polar_radius,
                              bool equatorial_axes);

// Distance (AU) from a body's centre to the surface its impact detector meets,
// along the relative position rho (axes as above): the ellipsoid's for an
// oblate body, the sphere's otherwise; none for a body without a radius.
std::optional<double> surface_radius_along(const EventBody& body, const std::array<double, 3>& rho);

#define VORNALIS_EVENT_SYSTEM_EXTERN(T)                                                                           \
  extern template void build_detectors<T>(EventRegistry<T>&, const EventBody&, std::uint8_t);                     \
  extern template void build_event_registry<T>(EventRegistry<T>&, std::span<const EventBody>, std::uint8_t);       \
  extern template void append_origin_switch_detectors<T>(EventRegistry<T>&, std::span<const EventBody>,            \
                                                         const EventConfig&);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_EVENT_SYSTEM_EXTERN)
#undef VORNALIS_EVENT_SYSTEM_EXTERN

}  // namespace vornalis
