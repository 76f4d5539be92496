/*
 * Samples retained dense output around encounters and appends the results as rows.
 * sample_encounters drives the work: it builds the batch's windows from paired start and end
 * events, samples close approaches that no window covers on an even cadence, then walks the
 * windows with a step that follows the angular rate about the body. One running index numbers the
 * encounters of the whole batch. Event epochs replace regular samples that nearly coincide with
 * them, so an event is hit exactly and not doubled. Trimming rows after an impact is a separate
 * step, run on the finished rows. Epochs are compared as TDB modified Julian dates.
 */
#include "vornalis/propagation/encounter_sampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vornalis/body_states/body_states.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {
namespace {

using event_records::CaptureEnd;
using event_records::CaptureStart;
using event_records::CloseApproachEnd;
using event_records::CloseApproachStart;
using event_records::Impact;
using event_records::Periapsis;

// Serves twice: as the reach on either side of a close approach without start or end events, and
// as the length of a window that never closes and has no impact.
constexpr double kOneDay = 1.0;
constexpr double kEventSnap = 1e-9;          // days: a sample this close to an event epoch gives way to it
constexpr double kShortestWindow = 0.001;    // days
constexpr double kMinStep = 0.002;           // days
constexpr double kMaxStep = 8.0;             // days
constexpr double kStepFactor = 0.05026548245743669;  // 2 pi / 125: 125 samples per revolution

// The markers of one body, kept in the order in which the body first appears.
struct BodyMarkers {
  std::string body_name;
  std::int32_t naif = 0;
  Origin body = Origin::SolarSystemBarycenter;
  std::vector<WindowMarker> markers;
};

// Collects the Open and Close events as markers, grouped by body, and pairs each group into
// windows. Events of other kinds are passed over here, but the full list still goes to the
// pairing, which looks for impacts in it.
template <class Open, class Close>
std::vector<SamplingWindow> windows_of_kind(std::span<const EventRecord> events) {
  std::vector<BodyMarkers> bodies;
  const auto add = [&](const auto& e, bool opening) {
    const std::int32_t naif = e.body_origin.naif_id();
    // Identifier and name must both match for a marker to join a group. The linear search keeps
    // the groups, and so the windows, in order of first appearance.
    auto it = std::find_if(bodies.begin(), bodies.end(),
                           [&](const BodyMarkers& b) { return b.naif == naif && b.body_name == e.body; });
    if (it == bodies.end()) {
      bodies.push_back(BodyMarkers{e.body, naif, e.body_origin, {}});
      it = bodies.end() - 1;
    }
    it->markers.push_back(WindowMarker{e.orbit_id, mjd_tdb(e.epoch), opening});
  };
  for (const EventRecord& e : events) {
    if (const auto* open = std::get_if<Open>(&e.value)) {
      add(*open, true);
    } else if (const auto* close = std::get_if<Close>(&e.value)) {
      add(*close, false);
    }
  }
  std::vector<SamplingWindow> windows;
  for (BodyMarkers& b : bodies) {
    std::vector<SamplingWindow> w = pair_window_markers(std::move(b.markers), b.body_name, b.body, events);
    windows.insert(windows.end(), std::make_move_iterator(w.begin()), std::make_move_iterator(w.end()));
  }
  return windows;
}

// Returns the first match in list order, which need not be the earliest in time. A null orbit_id
// switches off both the orbit test and the time test, and start and end are then not read. The
// pointer refers into events and lives no longer than that list.
const Impact* first_impact(std::span<const EventRecord> events, const Origin& body, const std::string* orbit_id,
                           double start, double end) {
  for (const EventRecord& e : events) {
    const auto* impact = std::get_if<Impact>(&e.value);
    if (impact == nullptr || impact->body_origin != body) continue;
    if (orbit_id == nullptr) return impact;
    const double t = mjd_tdb(impact->epoch);
    if (impact->orbit_id == *orbit_id && start <= t && t <= end) return impact;
  }
  return nullptr;
}

// Sorted copy of `values` for the nearness test.
bool near_any(const std::vector<double>& sorted, double t) {
  // The search is widened so that the test itself, |t - x| <= 1e-9, decides
  // at the rounding edge.
  for (auto it = std::lower_bound(sorted.begin(), sorted.end(), t - 2 * kEventSnap);
       it != sorted.end() && *it <= t + 2 * kEventSnap; ++it)
    if (std::fabs(t - *it) <= kEventSnap) return true;
  return false;
}

// NaN breaks the strict weak ordering that std::stable_sort requires, so it is caught before the
// sort instead of leaving the order undefined.
void stable_sort_tdb(std::vector<double>& values, const char* what) {
  for (const double t : values)
    if (std::isnan(t)) internal_stop(std::string("NaN epoch while ordering ") + what);
  std::stable_sort(values.begin(), values.end());
}

// Only a second-order trajectory carries sensitivities; without one the rows are written with
// none.
std::optional<DenseSensitivity> sensitivity_at(const RetainedDenseOutput& dense, Frame frame, double t) {
  if (!dense.second_order_trajectory) return std::nullopt;
  return dense_sensitivity_at(*dense.second_order_trajectory, frame, t);
}

// Appends rows to the caller's vector, which it holds by reference and must not outlive. The frame
// is stamped on each state without any rotation, so the vectors passed in must already be in its
// axes.
struct RowSink {
  std::vector<EncounterRow>& rows;
  Frame frame;

  void push(double t, const Origin& origin, const std::array<double, 3>& position,
            const std::array<double, 3>& velocity, const std::string& orbit_id, std::uint32_t index,
            const RetainedDenseOutput& dense) {
    EncounterRow row;
    row.state = CartesianState<double>{Epoch{t, TimeScale::TDB}, origin, position, velocity, frame};
    row.orbit_id = orbit_id;
    row.encounter_index = index;
    if (auto s = sensitivity_at(dense, frame, t)) row.sensitivity = OptionalBox<DenseSensitivity>(*s);
    rows.push_back(std::move(row));
  }
};

// Null means the orbit has no retained output; sample_encounters skips such an encounter.
const RetainedDenseOutput* dense_of(const OrbitIdMap<const RetainedDenseOutput*>& dense, const std::string& id) {
  const auto it = dense.find(id);
  return it == dense.end() ? nullptr : it->second;
}

// Samples around a close approach that lies in no window. The span runs from the latest start
// event at or before it to the earliest end event at or after it, for the same orbit and body; a
// missing side falls back to one day. With t = 100, starts at 95 and 98 and no end, the span is 98
// to 101.
void sample_isolated_close_approach(const EncounterSamplingInputs& in, const Periapsis& ca,
                                    const RetainedDenseOutput& dense, std::uint32_t index, RowSink& sink) {
  const double t = mjd_tdb(ca.epoch);
  double s = -std::numeric_limits<double>::infinity();
  double e = std::numeric_limits<double>::infinity();
  bool has_start = false, has_end = false;
  for (const EventRecord& ev : in.events) {
    if (const auto* a = std::get_if<CloseApproachStart>(&ev.value)) {
      if (a->orbit_id != ca.orbit_id || a->body_origin != ca.body_origin) continue;
      const double x = mjd_tdb(a->epoch);
      if (x <= t && (!has_start || x > s)) {
        s = x;
        has_start = true;
      }
    } else if (const auto* b = std::get_if<CloseApproachEnd>(&ev.value)) {
      if (b->orbit_id != ca.orbit_id || b->body_origin != ca.body_origin) continue;
      const double x = mjd_tdb(b->epoch);
      if (x >= t && (!has_end || x < e)) {
        e = x;
        has_end = true;
      }
    }
  }
  if (!has_start) s = t - kOneDay;
  if (!has_end) e = t + kOneDay;

  std::vector<double> grid = cadence_grid(s, e, in.cadence_days);
  const std::vector<double> event_epochs = event_epochs_in_span(in.events, ca.orbit_id, s, e);
  std::vector<double> sorted_events = event_epochs;
  std::sort(sorted_events.begin(), sorted_events.end());
  // Cadence points next to an event go first, then the event epochs are added; the other order
  // would remove the events themselves.
  std::erase_if(grid, [&](double g) { return near_any(sorted_events, g); });
  grid.insert(grid.end(), event_epochs.begin(), event_epochs.end());
  stable_sort_tdb(grid, "encounter sampling epochs");

  for (const double x : grid) {
    const std::optional<DenseState> state = dense_state_at(dense.trajectory, x);
    // An epoch for which the trajectory yields no state is skipped, so the rows may cover less
    // than the span.
    if (!state) continue;
    // The state keeps the origin of its trajectory segment and is not moved to the approached
    // body. If the origin changes along the way, group_encounter_rows splits the rows there.
    sink.push(x, state->origin.value_or(Origin::SolarSystemBarycenter), state->position, state->velocity,
              ca.orbit_id, index, dense);
  }
}

// Samples one window relative to its body, in three layers: a walk with an adaptive step, the
// orbit's event epochs, and the impact, if there is one.
void sample_window(const EncounterSamplingInputs& in, const SamplingWindow& w, const RetainedDenseOutput& dense,
                   std::uint32_t index, RowSink& sink) {
  const Impact* impact = first_impact(in.events, w.body, &w.orbit_id, w.start, w.end);
  // An impact inside the window cuts it short, as the path past the surface is of no use.
  const double end = impact != nullptr ? mjd_tdb(impact->epoch) : w.end;

  std::vector<EncounterSample> samples;
  // One minimum step of slack keeps a final sample from being lost to rounding; the walk may
  // therefore pass the end by up to 0.002 days.
  const double limit = end + kMinStep;
  if (limit >= w.start) {
    double t = w.start;
    while (samples.size() < kMaxEncounterSamples) {
      EncounterSample s = state_relative_to_origin(dense.trajectory, in.spk, in.frame, w.body, t);
      // Where no state is available the walk moves on by the largest step and stores nothing.
      double step = kMaxStep;
      if (s.origin) {
        const auto& r = s.position;
        const auto& v = s.velocity;
        const double r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
        const double hx = r[1] * v[2] - r[2] * v[1], hy = r[2] * v[0] - r[0] * v[2], hz = r[0] * v[1] - r[1] * v[0];
        const double h = std::sqrt(hx * hx + hy * hy + hz * hz);
        // The angular rate is h / r2, so r2 / h times 2 pi / 125 is the time to sweep 1/125 of a
        // turn: short near periapsis, long far out. With r = 0.01 and v = 0.01 at right angles, r2
        // and h are both 1e-4 and the step is about 0.050 days. The 1e-30 floor covers purely
        // radial motion, where h is zero and the step ends at the 8 day cap.
        step = std::min(std::max(r2 * kStepFactor / std::max(h, 1e-30), kMinStep), kMaxStep);
        samples.push_back(s);
      }
      t += step;
      if (t > limit) break;
    }
  }

  std::vector<double> event_epochs = event_epochs_in_span(in.events, w.orbit_id, w.start, end);
  if (impact != nullptr) {
    const double ti = mjd_tdb(impact->epoch);
    // The impact gets its own row at the end, so its epoch is taken out here to avoid a second
    // one.
    std::erase_if(event_epochs, [&](double x) { return std::fabs(x - ti) <= kEventSnap; });
  }
  std::vector<double> sorted_events = event_epochs;
  std::sort(sorted_events.begin(), sorted_events.end());
  std::erase_if(samples, [&](const EncounterSample& s) { return near_any(sorted_events, s.t); });
  for (const double x : event_epochs) {
    // Computed afresh at the event epoch, since the nearby walk sample just removed was slightly
    // off it.
    EncounterSample s = state_relative_to_origin(dense.trajectory, in.spk, in.frame, w.body, x);
    if (s.origin) samples.push_back(s);
  }
  for (const EncounterSample& s : samples)
    if (std::isnan(s.t)) internal_stop("NaN epoch while ordering encounter samples");
  std::stable_sort(samples.begin(), samples.end(),
                   [](const EncounterSample& a, const EncounterSample& b) { return a.t < b.t; });

  for (const EncounterSample& s : samples) sink.push(s.t, w.body, s.position, s.velocity, w.orbit_id, index, dense);
  // Uses the relative state recorded with the impact event, not one interpolated from the dense
  // output.
  if (impact != nullptr)
    sink.push(mjd_tdb(impact->epoch), w.body, impact->relative_position, impact->relative_velocity, w.orbit_id, index,
              dense);
}

}  // namespace

// Pairs openings and closings by nesting depth, so overlapping spans merge into one window:
// openings at 1 and 2 with closings at 3 and 4 give a single window from 1 to 4. The markers may
// come in any order, as they are sorted here.
std::vector<SamplingWindow> pair_window_markers(std::vector<WindowMarker> markers, const std::string& body_name,
                                                 const Origin& body, std::span<const EventRecord> events) {
  for (const WindowMarker& m : markers)
    if (std::isnan(m.t)) internal_stop("NaN epoch while ordering window markers");
  std::stable_sort(markers.begin(), markers.end(), [](const WindowMarker& a, const WindowMarker& b) {
    if (a.t != b.t) return a.t < b.t;
    // At equal epochs the opening goes first. A closing and an opening both at 5 then raise the
    // depth to 2 and lower it to 1, so touching spans join instead of splitting.
    return a.opening && !b.opening;
  });
  std::vector<SamplingWindow> windows;
  std::size_t depth = 0;
  std::optional<SamplingWindow> open;
  for (WindowMarker& m : markers) {
    if (m.opening) {
      // Only the outermost opening sets the start; the end of 0.0 and the empty name are
      // placeholders until the window closes.
      if (depth == 0) open = SamplingWindow{std::move(m.orbit_id), std::string(), body, m.t, 0.0};
      ++depth;
    } else if (depth > 1) {
      --depth;
    } else {
      // Reached at depth 1, where the window ends, and at depth 0, where a closing without an
      // opening is ignored.
      depth = 0;
      if (open) {
        open->end = m.t;
        open->body_name = body_name;
        windows.push_back(std::move(*open));
        open.reset();
      }
    }
  }
  // A window left open still has to end somewhere: at the first listed impact on the body or,
  // failing that, one day after its start.
  if (open) {
    const Impact* impact = first_impact(events, body, nullptr, 0.0, 0.0);
    open->end = impact != nullptr ? mjd_tdb(impact->epoch) : open->start + kOneDay;
    open->body_name = body_name;
    windows.push_back(std::move(*open));
  }
  return windows;
}

// Capture windows come first and are all kept. A close-approach window is dropped when its
// midpoint falls in a capture window of the same body, as that stretch is sampled already. Against
// a capture from 10 to 20, a zone from 8 to 24 has midpoint 16 and goes, while one from 18 to 30
// has midpoint 24 and stays.
std::vector<SamplingWindow> encounter_windows_of_batch(std::span<const EventRecord> events) {
  std::vector<SamplingWindow> windows = windows_of_kind<CaptureStart, CaptureEnd>(events);
  // Fixed before the loop appends to windows, so that zones are compared with captures and not
  // with each other. The iterators are taken anew for each zone because push_back may reallocate.
  const std::size_t n_capture = windows.size();
  std::vector<SamplingWindow> zone = windows_of_kind<CloseApproachStart, CloseApproachEnd>(events);
  for (SamplingWindow& w : zone) {
    const double mid = (w.start + w.end) * 0.5;
    const bool inside = std::any_of(windows.begin(), windows.begin() + static_cast<std::ptrdiff_t>(n_capture),
                                    [&](const SamplingWindow& c) {
                                      return c.body == w.body && c.start <= mid && mid <= c.end;
                                    });
    if (!inside) windows.push_back(std::move(w));
  }
  return windows;
}

// Both ends are inclusive, and the epochs come in list order with duplicates kept, so callers sort
// them. The body is not tested: events of the orbit at other bodies count too.
std::vector<double> event_epochs_in_span(std::span<const EventRecord> events, const std::string& orbit_id,
                                         double start, double end) {
  std::vector<double> out;
  for (const EventRecord& e : events) {
    if (!encounter_event_kind(e.kind()) || event_orbit_id(e) != orbit_id) continue;
    const double t = mjd_tdb(event_epoch(e));
    if (start <= t && t <= end) out.push_back(t);
  }
  return out;
}

std::vector<double> cadence_grid(double s, double e, double c) {
  std::vector<double> grid;
  // Half a cadence of slack keeps an end point that rounding pushed just past e. It also lets the
  // last value overshoot: from 0 to 1 at 0.35 the limit is 1.175 and the grid is 0, 0.35, 0.7,
  // 1.05.
  const double last = e + c * 0.5;
  // Written as a negation so that a NaN bound also returns an empty grid.
  if (!(last >= s)) return grid;
  // NOTE: every value is its predecessor plus c, as a walk would make it; the
  // walk ends where it would stop advancing (an infinite cadence, or one below
  // the resolution of the epoch) and at the sample bound, so that a cadence
  // of 1e-9 day does not ask for billions of rows.
  double g = s;
  grid.push_back(g);
  while (grid.size() < kMaxEncounterSamples) {
    const double next = g + c;
    if (!std::isfinite(next) || !(next > g) || !(next <= last)) break;
    grid.push_back(next);
    g = next;
  }
  return grid;
}

// An unset origin in the result is the sign of failure: it is filled in last, once the state is
// complete, and callers must test it before using position or velocity.
EncounterSample state_relative_to_origin(const DenseTrajectory<double>& trajectory, const SpkCollection& spk,
                                         Frame frame, const Origin& target, double t) {
  EncounterSample out;
  out.t = t;
  const std::optional<DenseState> state = dense_state_at(trajectory, t);
  if (!state) return out;
  out.position = state->position;
  out.velocity = state->velocity;
  const Origin centre = state->origin.value_or(Origin::SolarSystemBarycenter);
  // NOTE: a segment about the target itself already holds the answer; adding
  // the body's state and taking it away again would only round it.
  if (centre != target) {
    // Adds the centre's state to reach the barycentre, then subtracts the target's. On one axis,
    // 0.003 from a centre at 1.0 with the target at 0.98 gives 0.003 + 1.0 - 0.98 = 0.023. The
    // barycentre itself is the zero point and needs no lookup.
    const auto shift = [&](const Origin& body, double sign) {
      if (body == Origin::SolarSystemBarycenter) return;
      const PositionVelocity<double> b = body_state_au(spk, body.naif_id(), 0, frame, t);
      for (std::size_t k = 0; k < 3; ++k) {
        out.position[k] += sign * b.position[k];
        out.velocity[k] += sign * b.velocity[k];
      }
    };
    shift(centre, 1.0);
    shift(target, -1.0);
  }
  out.origin = target;
  return out;
}

// Isolated close approaches are numbered before windows, starting at 1. The index advances only
// when an encounter is handed to a sampler, so skipped ones leave no gap in the numbers.
void sample_encounters(const EncounterSamplingInputs& inputs, std::vector<EncounterRow>& rows) {
  const std::vector<SamplingWindow> windows = encounter_windows_of_batch(inputs.events);
  RowSink sink{rows, inputs.frame};
  std::uint32_t index = 0;
  for (const EventRecord& record : inputs.close_approaches) {
    const auto* ca = std::get_if<Periapsis>(&record.value);
    // The list must hold periapsis events alone; anything else is a broken precondition and stops
    // the program instead of being passed over.
    if (ca == nullptr) internal_stop("close-approach list holds an event that is not a close approach");
    const double t = mjd_tdb(ca->epoch);
    // Orbit and time decide, not the body: a close approach during another body's window counts as
    // covered.
    const bool covered = std::any_of(windows.begin(), windows.end(), [&](const SamplingWindow& w) {
      return w.orbit_id == ca->orbit_id && w.start <= t && t <= w.end;
    });
    if (covered) continue;
    const RetainedDenseOutput* dense = dense_of(inputs.dense, ca->orbit_id);
    if (dense == nullptr) continue;
    sample_isolated_close_approach(inputs, *ca, *dense, ++index, sink);
  }
  for (const SamplingWindow& w : windows) {
    // 0.001 days is 86.4 seconds. The test also removes a window whose end lies before its start,
    // since the difference is negative.
    if (w.end - w.start < kShortestWindow) continue;
    const RetainedDenseOutput* dense = dense_of(inputs.dense, w.orbit_id);
    if (dense == nullptr) continue;
    sample_window(inputs, w, *dense, ++index, sink);
  }
}

// Removes rows that lie beyond an impact of their own orbit, whichever body the row or the impact
// refers to. The remaining rows keep their order and encounter indices, which the grouping of
// consecutive rows relies on.
void drop_encounter_rows_after_impact(std::vector<EncounterRow>& rows, std::span<const ImpactEpoch> impacts) {
  if (impacts.empty()) return;
  std::erase_if(rows, [&](const EncounterRow& row) {
    const double t = mjd_tdb(row.state.epoch);
    return std::any_of(impacts.begin(), impacts.end(), [&](const ImpactEpoch& impact) {
      return impact.orbit_id == row.orbit_id && impact.beyond(t);
    });
  });
}

}  // namespace vornalis
