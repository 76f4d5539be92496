// The body of the propagation legs over the scalar: a forward leg over the
// ascending targets, then a backward leg started again from the initial
// state. What differs between the scalars (the rows, the close-approach and
// impact step, the wrap-up) comes from an instance object:
//   bool record_states() const;
//   void after_step(IntegrationOutput<T>& step, OrbitPropagation& out);
//   void push_row(const IntegratorState<T>& state, PropagationContext<T>& context, OrbitPropagation& out);
//   void finish(std::vector<DenseSegment<T>> kept, OrbitPropagation& out);  // after the backward events
// and, when the instance keeps its dense segments in another form, also
//   void keep_segment(DenseBudget<T>& budget, DenseSegment<T> segment);
// Included only by the sources that instantiate it, one per scalar.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "vornalis/events/collection.hpp"
#include "vornalis/events/detectors/close_approach_zone.hpp"
#include "vornalis/events/impact_rest.hpp"
#include "vornalis/integrators/dense_output.hpp"
#include "vornalis/integrators/driver.hpp"
#include "vornalis/propagation/jet_sampling.hpp"
#include "vornalis/propagation/orbit_task.hpp"
#include "vornalis/propagation/sensitivity_tables.hpp"

namespace vornalis::legs_detail {

// The two context fields that a retained dense output keeps: whether A1..A3
// are jet variables (byte 0), and the number of thrust-correction triples
// (bytes 8 to 15, little-endian).
inline DenseOutputStamp dense_stamp(const PropagationContextBase& context) {
  DenseOutputStamp stamp{};
  stamp[0] = context.settings.non_grav_variables ? 1 : 0;
  std::uint64_t n = context.settings.thrust ? context.settings.thrust->correction_variables.size() : 0;
  for (std::size_t k = 0; k < 8; ++k) stamp[8 + k] = static_cast<std::uint8_t>(n >> (8 * k));
  return stamp;
}

// One leg's working set, on the heap once per leg so that no result depends
// on a worker's stack size.
// When both legs begin inside a close-approach zone, the forward leg opens the
// stay at the start and the backward leg, reversed, closes it there: the two
// markers show only where the legs join, and would split one stay into two
// windows. Both are dropped. Nothing else sits at the start epoch: a crossing
// on a step lies at the step's end, away from the start.
inline void join_stays_at_start(std::vector<EventRecord>& events, std::size_t forward_begin,
                                std::size_t backward_begin) {
  std::vector<bool> drop(events.size(), false);
  for (std::size_t i = forward_begin; i < backward_begin; ++i) {
    const auto* start = std::get_if<event_records::CloseApproachStart>(&events[i].value);
    if (start == nullptr) continue;
    for (std::size_t j = backward_begin; j < events.size(); ++j) {
      const auto* end = std::get_if<event_records::CloseApproachEnd>(&events[j].value);
      if (end == nullptr || drop[j] || end->body_origin != start->body_origin ||
          mjd_tdb(end->epoch) != mjd_tdb(start->epoch))
        continue;
      drop[i] = drop[j] = true;
      break;
    }
  }
  if (std::find(drop.begin(), drop.end(), true) == drop.end()) return;
  std::size_t k = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (drop[i]) continue;
    if (k != i) events[k] = std::move(events[i]);  // a self-move would empty the labels
    ++k;
  }
  events.resize(k);
}

// Whether every partial of the state with respect to the run's variables is a
// number (plain numbers have none).
template <class T>
bool partials_finite(const IntegratorState<T>& state) {
  if constexpr (std::is_same_v<T, double>) {
    return true;
  } else {
    for (const std::array<T, 3>* vector : {&state.position, &state.velocity})
      for (const T& component : *vector)
        for (const double c : component.coeff)
          if (!std::isfinite(c)) return false;
    return true;
  }
}

template <class T>
struct LegWork {
  IntegratorState<T> state;
  std::optional<Integrator<T>> integrator;
};

// NOTE: a backward leg that reaches a body's surface goes on inside it and may
// come out and cross the surface again at earlier epochs. Those crossings, and
// all else the leg found beyond the first crossing it met, are no events of the
// object; left in, the batch's rule that keeps an orbit's earliest impact would
// report the last crossing instead of the first. A forward leg needs nothing
// here: its later crossings are what that rule drops.
inline void drop_backward_events_beyond_impact(std::vector<EventRecord>& events, std::size_t backward_begin,
                                               std::vector<EventRecord>& close_approaches,
                                               std::size_t approaches_begin) {
  std::optional<double> first_met;
  for (std::size_t i = backward_begin; i < events.size(); ++i) {
    if (const auto* impact = std::get_if<event_records::Impact>(&events[i].value)) {
      const double t = mjd_tdb(impact->epoch);
      if (!first_met || t > *first_met) first_met = t;
    }
  }
  if (!first_met) return;
  const auto beyond = [&](const EventRecord& e) { return mjd_tdb(event_epoch(e)) < *first_met; };
  events.erase(std::remove_if(events.begin() + static_cast<std::ptrdiff_t>(backward_begin), events.end(), beyond),
               events.end());
  close_approaches.erase(std::remove_if(close_approaches.begin() + static_cast<std::ptrdiff_t>(approaches_begin),
                                        close_approaches.end(), beyond),
                         close_approaches.end());
}

template <class T, class Instance>
std::expected<void, PropagationError> run_legs(const LegInputs& in, PropagationContext<T>& context,
                                               OrbitPropagation& out, Instance& instance) {
  const PropagationConfig& config = in.config;
  const bool collect = config.events.dense_output || config.cache_integrator_steps;
  IntegrateOptions options;
  options.collect_segments = collect;
  options.record_states = instance.record_states();
  DenseBudget<T> budget;
  budget.limit = config.max_dense_steps;
  const EventConfig events = event_config(config);
  const IntegratorConfig integrator_settings = integrator_config(config);
  auto work = std::make_unique<LegWork<T>>();

  // A start inside a body has hit it at its own epoch, in either direction:
  // every row after (or, run backward, before) it holds the object at rest
  // there, and nothing is integrated.
  const double t0 = mjd_tdb(in.initial.epoch);
  const std::optional<StartInsideBody> inside = start_inside_body(context, in.initial, t0);

  // Seeds the leg from the initial state about the barycentre.
  const auto start_leg = [&]() -> std::expected<void, PropagationError> {
    context.set_origin(std::nullopt);
    const CartesianState<T> seed = seed_jet_state<T>(in.initial);
    if (inside) {
      work->state = IntegratorState<T>{t0, seed.position, seed.velocity, {}};
      return {};
    }
    auto initial = initial_acceleration(seed, context);
    if (!initial)
      return std::unexpected(PropagationError{PropagationError::Integration{std::string(in.orbit_id), initial.error()}});
    work->state = std::move(*initial);
    auto made = Integrator<T>::create(integrator_settings, seed.position, seed.velocity);
    if (!made) return std::unexpected(PropagationError{PropagationError::Integration{std::string(in.orbit_id), made.error()}});
    work->integrator.emplace(std::move(*made));
    work->integrator->set_labels(in.orbit_id, in.object_id);
    init_events(*work->integrator, context, events);
    return {};
  };

  // NOTE: an orbit's integration ends at its impact: the rows beyond it hold
  // the object at rest on the body, and the integration inside the body
  // (inside the Sun 10 to 400 s, for states no row shows) is spared. A
  // forward leg whose close approaches are read after the run goes on to its
  // closest approach to the body, whose record and impact probability stand
  // for the impact; a backward leg keeps nothing beyond its impact. A run
  // with a stop condition ends where its condition says.
  using ImpactEnd = IntegrateOptions::ImpactEnd;
  const ImpactEnd forward_end =
      in.closest_approach_after_impact ? ImpactEnd::after_closest_approach : ImpactEnd::at_impact;
  const ImpactEnd leg_end[2] = {in.tracker == nullptr ? forward_end : ImpactEnd::none,
                                in.tracker == nullptr ? ImpactEnd::at_impact : ImpactEnd::none};
  const DynamicalSystem& system = context.system();
  // Once the leg has hit a body: where the object rests, and whether the
  // integration itself ended there.
  std::optional<RestingPoint> rest;
  bool ended = false;
  // The leg's last row at or before its impact, which lends its covariance
  // and sensitivity entries to the rows beyond it.
  std::optional<std::size_t> last_row;
  const auto push_row_at = [&](double t) -> std::expected<void, PropagationError> {
    if (!rest || !rest->beyond(t)) {
      last_row = out.rows.size();
      instance.push_row(work->state, context, out);
      return {};
    }
    if (!config.rows_beyond_impact) return {};
    auto resting = rest->state_at(*system.spk, t);
    if (!resting) return std::unexpected(PropagationError{PropagationError::SpkEvaluation{std::move(resting.error())}});
    std::optional<Covariance6> covariance;
    if (last_row) covariance = out.rows[*last_row].covariance;
    out.rows.push_back(PropagatedRow{
        std::string(in.orbit_id),
        CartesianState<double>{Epoch{t, TimeScale::TDB}, Origin::SolarSystemBarycenter, resting->position,
                               resting->velocity, config.frame},
        std::move(covariance)});
    push_placeholder_row(out.series, t);
    if (last_row) copy_series_row(out.series, *last_row, out.series.size() - 1);
    return {};
  };

  const std::size_t forward_events = out.events.size();
  std::size_t events_seen = out.events.size();
  std::size_t approaches_seen = out.close_approaches.size();
  // Integrates to t and emits its row; true when the stop condition fired.
  const auto reach = [&](double t) -> std::expected<bool, PropagationError> {
    if (!ended) {
      options.max_segments = budget.limit - std::min<std::uint64_t>(budget.kept.size(), budget.limit);
      auto step = integrate(*work->integrator, work->state, context, options, t);
      if (!step)
        return std::unexpected(PropagationError{PropagationError::Integration{std::string(in.orbit_id), step.error()}});
      ended = step->ended_at_impact;
      if (!rest)
        for (const TypedEvent<T>& e : step->events)
          if (const auto* impact = std::get_if<typed_events::Impact>(&e.value)) {
            rest.emplace(impact->body_origin, impact->t, impact->relative_position, impact->backward, config.frame,
                         system.orientation.get());
            options.impacted = impact->body_origin;
            break;
          }
      convert_typed_events(std::span<const TypedEvent<T>>(step->events), out.events);
      instance.after_step(*step, out);
      if (step->segments)
        for (DenseSegment<T>& segment : *step->segments) {
          if constexpr (requires { instance.keep_segment(budget, std::move(segment)); }) {
            instance.keep_segment(budget, std::move(segment));
          } else {
            keep_dense_segment(budget, std::move(segment));
          }
        }
      work->state = std::move(step->final_state);
      // NOTE: far enough out (|r| near 1e154 AU, where |r|^2 nears the
      // largest double) the jets' second partials of the pull overflow while
      // the state, a straight drift, stays finite: a row would carry NaN
      // covariances and transition matrices as a success. The run fails by
      // name instead, at the first target it reaches so.
      if (!partials_finite(work->state)) {
        const double r = std::hypot(tavik::value_of(work->state.position[0]), tavik::value_of(work->state.position[1]),
                                    tavik::value_of(work->state.position[2]));
        return std::unexpected(PropagationError{PropagationError::Integration{
            std::string(in.orbit_id),
            IntegratorError{IntegratorError::ForceModel{fmt::format(
                "the partials of the state with respect to its start are not finite at t={:.6f} (|r| = {:.6g} AU): the "
                "derivatives of the pull overflow a double there",
                work->state.t, r)}}}});
      }
    }
    if (auto pushed = push_row_at(t); !pushed) return std::unexpected(std::move(pushed.error()));
    if (in.tracker == nullptr) return false;
    scan_stop_events(*in.tracker, std::span<const EventRecord>(out.events).subspan(events_seen));
    scan_stop_close_approaches(*in.tracker,
                               std::span<const EventRecord>(out.close_approaches).subspan(approaches_seen));
    events_seen = out.events.size();
    approaches_seen = out.close_approaches.size();
    return in.tracker->stopped;
  };
  bool start_passage_recorded = false;
  // Each leg starts afresh: nothing hit, no row yet (but the body a start
  // lies inside).
  const auto begin_leg = [&](ImpactEnd end, bool backward) -> std::expected<void, PropagationError> {
    if (auto started = start_leg(); !started) return started;
    options.impact_end = end;
    options.impacted.reset();
    rest.reset();
    ended = false;
    last_row.reset();
    if (inside) {
      typed_events::Impact hit;
      hit.orbit_id = std::string(in.orbit_id);
      hit.object_id = in.object_id;
      hit.body = inside->name;
      hit.body_origin = inside->body;
      hit.t = t0;
      hit.distance = inside->distance;
      hit.relative_position = inside->relative_position;
      hit.relative_velocity = inside->relative_velocity;
      hit.backward = backward;
      const TypedEvent<T> event{std::move(hit)};
      convert_typed_events(std::span<const TypedEvent<T>>(&event, 1), out.events);
      rest.emplace(inside->body, t0, inside->relative_position, backward, config.frame, system.orientation.get());
      options.impacted = inside->body;
      ended = true;
      // The passage the start stands for, once a run: every method makes its
      // close-approach and impact records from it as from a passage met on
      // the way, so that a start in a body is a certain impact of its own
      // epoch there too, not an orbit without an encounter.
      if (!start_passage_recorded) {
        start_passage_recorded = true;
        IntegrationOutput<T> at_start;
        push_typed_event(passage_at_start(inside->event_body, work->state, inside->body_state), in.orbit_id,
                         in.object_id, at_start.events, at_start.close_approaches);
        instance.after_step(at_start, out);
      }
    }
    return {};
  };

  if (!in.forward.empty()) {
    if (auto begun = begin_leg(leg_end[0], false); !begun) return begun;
    for (const double t : in.forward) {
      if (std::fabs(t - work->state.t) < 1e-15 && !ended) {
        if (auto pushed = push_row_at(t); !pushed) return pushed;
        continue;
      }
      auto stopped = reach(t);
      if (!stopped) return std::unexpected(std::move(stopped.error()));
      if (*stopped) break;
    }
    work->integrator.reset();
  }

  const std::size_t backward_events = out.events.size();
  const std::size_t backward_approaches = out.close_approaches.size();
  if (!in.backward.empty() && (in.tracker == nullptr || !in.tracker->stopped)) {
    if (auto begun = begin_leg(leg_end[1], true); !begun) return begun;
    for (const double t : in.backward) {
      auto stopped = reach(t);
      if (!stopped) return std::unexpected(std::move(stopped.error()));
      if (*stopped) break;
    }
    work->integrator.reset();
  }
  drop_backward_events_beyond_impact(out.events, backward_events, out.close_approaches, backward_approaches);
  reverse_backward_events(std::span<EventRecord>(out.events).subspan(backward_events));
  join_stays_at_start(out.events, forward_events, backward_events);
  instance.finish(collect ? std::move(budget.kept) : std::vector<DenseSegment<T>>{}, out);
  return {};
}

}  // namespace vornalis::legs_detail
