// Dense sampling of the encounters of a batch: the windows in which an orbit
// is captured by a body or inside its close-approach zone, close approaches
// outside any window sampled on a fixed cadence about the segment's centre,
// windows walked with a step tied to the angular rate about their body. Each
// encounter is sampled on the retained dense output of its own orbit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/development_ephemeris/spk.hpp"
#include "vornalis/events/event_record.hpp"
#include "vornalis/integrators/dense_trajectory.hpp"
#include "vornalis/propagation/ordering.hpp"
#include "vornalis/propagation/propagation_result.hpp"
#include "vornalis/propagation/sensitivity_tables.hpp"
#include "vornalis/states/cartesian_state.hpp"

namespace vornalis {

// At most this many cadence values per close approach and adaptive samples
// per window (the samples at event epochs come on top).
inline constexpr std::size_t kMaxEncounterSamples = 50000;

// One start or end of a window, taken from an event.
struct WindowMarker {
  std::string orbit_id;
  double t = 0.0;  // MJD TDB
  bool opening = false;
};

struct SamplingWindow {
  std::string orbit_id;  // of the marker that opened it
  std::string body_name;
  Origin body = Origin::SolarSystemBarycenter;
  double start = 0.0;  // MJD TDB
  double end = 0.0;
  friend bool operator==(const SamplingWindow&, const SamplingWindow&) = default;
};

// The orbit relative to a body at an epoch; no origin: no state there.
struct EncounterSample {
  double t = 0.0;  // MJD TDB
  std::array<double, 3> position{};
  std::array<double, 3> velocity{};
  std::optional<Origin> origin;
};

// One sampled state of an encounter.
struct EncounterRow {
  CartesianState<double> state;  // epoch in TDB, the configured frame
  std::string orbit_id;
  std::uint32_t encounter_index = 0;  // shared by the rows of one close approach or window
  OptionalBox<DenseSensitivity> sensitivity;
};

// The windows of one body from its markers (of every orbit): sorted by TDB,
// an opening marker first at equal TDB, paired with one nesting depth; a
// window left open ends at the first impact on the body in `events`, else one
// day after its start. A NaN marker epoch is an internal stop.
std::vector<SamplingWindow> pair_window_markers(std::vector<WindowMarker> markers, const std::string& body_name,
                                                 const Origin& body, std::span<const EventRecord> events);

// The capture windows, then the close-approach windows whose midpoint lies in
// no capture window of the same body. Bodies come in the order in which their
// first marker appears in `events`.
std::vector<SamplingWindow> encounter_windows_of_batch(std::span<const EventRecord> events);

// The TDB epochs of the events of `orbit_id` of the kinds that mark an
// encounter (zone entry and exit, close approach, atmosphere, impact,
// possible impact, shadow) in [start, end], in list order, duplicates kept.
std::vector<double> event_epochs_in_span(std::span<const EventRecord> events, const std::string& orbit_id,
                                         double start, double end);

// s, s + c, s + 2c, ... while the value does not pass e + c/2, ending at the
// first value that is not finite or does not exceed its predecessor, and at
// most kMaxEncounterSamples values.
std::vector<double> cadence_grid(double s, double e, double c);

// The orbit relative to `target` at t from the plain trajectory, re-centred
// from the covering segment's centre through the kernels; a sample without
// an origin where no segment covers t.
EncounterSample state_relative_to_origin(const DenseTrajectory<double>& trajectory, const SpkCollection& spk,
                                         Frame frame, const Origin& target, double t);

// Appends the encounter rows of the batch: isolated close approaches first,
// then the windows, each numbered from 1 on. `dense` gives each orbit
// identifier's retained dense output; an orbit without one gets no rows.
// `events` and `close_approaches` are the batch's, ordered and merged.
struct EncounterSamplingInputs {
  std::span<const EventRecord> events;
  std::span<const EventRecord> close_approaches;
  const OrbitIdMap<const RetainedDenseOutput*>& dense;
  const SpkCollection& spk;
  Frame frame = Frame::ICRF;
  double cadence_days = 1.0 / 288.0;
};
void sample_encounters(const EncounterSamplingInputs& inputs, std::vector<EncounterRow>& rows);

// Removes the rows of an orbit beyond one of its impacts in the direction it
// was met; `impacts` holds every impact event.
void drop_encounter_rows_after_impact(std::vector<EncounterRow>& rows, std::span<const ImpactEpoch> impacts);

}  // namespace vornalis
