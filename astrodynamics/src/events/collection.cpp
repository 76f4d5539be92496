/*
 * Turns the typed events of a propagation into event records, orders them by epoch, rewrites the
 * records of a backward run in forward-time terms, and pairs close-approach boundaries into
 * encounter windows. The sorting functions share one strict TDB comparison and keep records of
 * equal epoch in their order. Reversal changes what a record is but neither its epoch nor its
 * place, so time order after a backward run needs a separate sort. Window pairing is a single pass
 * that trusts the order it is given, with each start ahead of its end.
 */
#include "vornalis/events/collection.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "vornalis/time/epoch.hpp"

namespace vornalis {

namespace {

namespace te = typed_events;
namespace er = event_records;

// Only attaches the scale: event times are taken to be TDB already, and no conversion happens.
Epoch tdb(double t) { return Epoch{t, TimeScale::TDB}; }

// "Sun–Earth L2": the primary's and secondary's display names joined by an en
// dash (U+2013), then the point.
std::string lagrange_label(const Origin& primary, const Origin& secondary, std::uint8_t point) {
  return primary.display_text() + "\u2013" + secondary.display_text() + " " + lagrange_point_text(point);
}

// Picks the record type at compile time from the event held in the variant. Record fields are
// filled by position, so reordering the members of a record type means changing its line here and
// in reverse_backward_events; two neighbours of the same type would otherwise swap silently.
template <class T>
std::optional<EventRecord> convert(const TypedEvent<T>& event) {
  return std::visit(
      [](const auto& e) -> std::optional<EventRecord> {
        using E = std::decay_t<decltype(e)>;
        // The close approach itself gives no record here, only its start and end do, so the output
        // can be shorter than the input.
        if constexpr (std::is_same_v<E, te::CloseApproach<T>>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<E, te::CloseApproachStart>) {
          // Distances are stored twice, in AU and in km: 0.01 AU is also recorded as about
          // 1,495,979 km.
          return EventRecord{er::CloseApproachStart{e.orbit_id, e.body, e.object_id, tdb(e.t), e.body_origin,
                                                    e.distance, e.distance * kKmPerAu}};
        } else if constexpr (std::is_same_v<E, te::CloseApproachEnd>) {
          return EventRecord{er::CloseApproachEnd{e.orbit_id, e.body, e.object_id, tdb(e.t), e.body_origin,
                                                  e.distance, e.distance * kKmPerAu}};
        } else if constexpr (std::is_same_v<E, te::AtmosphericEntry>) {
          // The last field, the surface point, is left unset at this stage.
          return EventRecord{er::AtmosphericEntry{e.orbit_id, e.body, e.object_id, tdb(e.t), e.body_origin,
                                                  e.distance, e.relative_position, e.relative_velocity,
                                                  std::nullopt}};
        } else if constexpr (std::is_same_v<E, te::AtmosphericExit>) {
          return EventRecord{er::AtmosphericExit{e.orbit_id, e.body, e.object_id, tdb(e.t), e.body_origin, e.distance,
                                                 e.relative_position, e.relative_velocity}};
        } else if constexpr (std::is_same_v<E, te::Impact>) {
          return EventRecord{er::Impact{e.orbit_id, e.body, e.object_id, tdb(e.t), e.body_origin,
                                        e.relative_position, e.relative_velocity, std::nullopt, e.backward}};
        } else if constexpr (std::is_same_v<E, te::CaptureStart<T>>) {
          // The empty second field is the sigma of the Jacobi constant, which is not filled in
          // here.
          return EventRecord{er::CaptureStart{e.jacobi_constant, std::nullopt, e.jacobi_constant_l1,
                                              e.jacobi_constant_l2, e.orbit_id, e.body, e.object_id, tdb(e.t),
                                              e.body_origin, e.distance, e.distance * kKmPerAu, e.two_body_energy,
                                              e.relative_speed}};
        } else if constexpr (std::is_same_v<E, te::CaptureEnd<T>>) {
          // Unlike the start, the end carries the number of periapses, which
          // reverse_backward_events has to hand over to the other boundary.
          return EventRecord{er::CaptureEnd{e.jacobi_constant, std::nullopt, e.jacobi_constant_l1,
                                            e.jacobi_constant_l2, e.orbit_id, e.body, e.object_id, tdb(e.t),
                                            e.body_origin, e.distance, e.distance * kKmPerAu, e.two_body_energy,
                                            e.relative_speed, e.n_periapses}};
        } else if constexpr (std::is_same_v<E, te::ShadowEntry>) {
          // Shadow fraction and illumination add up to one: a fraction of 0.3 is stored with an
          // illumination of 0.7.
          return EventRecord{er::ShadowEntry{e.orbit_id, e.body, e.object_id, tdb(e.t), e.body_origin, e.fraction,
                                             1.0 - e.fraction, e.shadow_class}};
        } else if constexpr (std::is_same_v<E, te::ShadowExit>) {
          return EventRecord{er::ShadowExit{e.orbit_id, e.body, e.object_id, tdb(e.t), e.body_origin, e.fraction,
                                            1.0 - e.fraction, e.shadow_class}};
        } else if constexpr (std::is_same_v<E, te::EphemerisOverlap>) {
          return EventRecord{er::EphemerisOverlap{e.orbit_id, e.body, e.object_id, tdb(e.t), e.body_origin,
                                                  e.distance, e.relative_speed}};
        } else if constexpr (std::is_same_v<E, te::LagrangePointEntry>) {
          // The body text is the composed label, while the body origin is the secondary, which
          // therefore appears twice among the arguments.
          return EventRecord{er::LagrangePointEntry{e.extra, e.orbit_id,
                                                    lagrange_label(e.primary, e.secondary, e.lagrange_point),
                                                    e.object_id, tdb(e.t), e.secondary, e.primary, e.secondary,
                                                    e.distance, e.lagrange_point}};
        } else if constexpr (std::is_same_v<E, te::LagrangePointExit>) {
          return EventRecord{er::LagrangePointExit{e.extra, e.orbit_id,
                                                   lagrange_label(e.primary, e.secondary, e.lagrange_point),
                                                   e.object_id, tdb(e.t), e.secondary, e.primary, e.secondary,
                                                   e.distance, e.lagrange_point}};
        } else {
          // An event type added to the variant without a branch above lands here and fails to
          // compile, so it cannot be dropped or mistaken for a periapsis unnoticed.
          static_assert(std::is_same_v<E, te::CentralPeriapse>);
          return EventRecord{er::CentralPeriapse{e.orbit_id, e.object_id, tdb(e.t), e.distance,
                                                 e.distance * kKmPerAu}};
        }
      },
      event.value);
}

// A record moves left only past strictly later ones, so equal epochs keep their order: 5, 3a, 3b
// becomes 3a, 5, 3b and then 3a, 3b, 5.
void insertion_sort(std::vector<EventRecord>& records) {
  for (std::size_t i = 1; i < records.size(); ++i) {
    for (std::size_t j = i; j > 0 && compare_event_epochs(records[j], records[j - 1]); --j) {
      std::swap(records[j], records[j - 1]);
    }
  }
}

// Bottom-up merge sort: a right element goes first only when it is strictly
// earlier, so equal epochs (and NaN epochs, which compare false both ways)
// keep their order. Any comparison outcome stays within bounds.
void merge_sort(std::vector<EventRecord>& records) {
  const std::size_t n = records.size();
  std::vector<EventRecord> scratch(n);
  std::vector<EventRecord>* from = &records;
  std::vector<EventRecord>* to = &scratch;
  // Sorted runs double in length each pass while the two buffers swap roles. For 25 records the
  // widths are 1, 2, 4, 8 and 16; five passes is an odd number, so the sorted data ends in scratch
  // and is moved back after the loop.
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      // Both bounds are clamped for a short tail: with 25 records and width 16, the right run is
      // 16 to 25. A run without a partner has mid equal to hi and is still moved across, since the
      // next pass reads only the other buffer.
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo;
      std::size_t j = mid;
      std::size_t k = lo;
      while (i < mid && j < hi) {
        (*to)[k++] = compare_event_epochs((*from)[j], (*from)[i]) ? std::move((*from)[j++]) : std::move((*from)[i++]);
      }
      while (i < mid) (*to)[k++] = std::move((*from)[i++]);
      while (j < hi) (*to)[k++] = std::move((*from)[j++]);
    }
    std::swap(from, to);
  }
  if (from != &records) records = std::move(*from);
}

}  // namespace

template <class T>
void convert_typed_events(std::span<const TypedEvent<T>> events, std::vector<EventRecord>& output) {
  // Records are added behind whatever output already holds, in event order and without sorting.
  for (const TypedEvent<T>& e : events) {
    if (std::optional<EventRecord> r = convert(e)) output.push_back(std::move(*r));
  }
}

// Both epochs are brought to TDB first, so records in different time scales compare correctly. The
// comparison has to stay strict: with "less or equal", records of the same epoch would change
// places in both sorts.
bool compare_event_epochs(const EventRecord& a, const EventRecord& b) {
  return mjd_tdb(event_epoch(a)) < mjd_tdb(event_epoch(b));
}

void sort_event_records(std::vector<EventRecord>& records) {
  if (records.size() <= 1) return;
  // Short lists are sorted in place without the scratch buffer. Both methods are stable, so for
  // ordinary epochs the result does not depend on which side of 20 the size falls.
  if (records.size() <= 20) {
    insertion_sort(records);
  } else {
    merge_sort(records);
  }
}

void sort_event_records_by_tdb(std::vector<EventRecord>& records) { sort_event_records(records); }

void sort_regime_change_records(std::vector<EventRecord>& records) { sort_event_records(records); }

// Seen forward in time, the start met by a backward run is an end and the reverse, so the boundary
// types are exchanged in place. It must be applied once per run, because a second call would
// exchange them back.
void reverse_backward_events(std::span<EventRecord> run) {
  if (run.empty()) return;

  // Capture counts by body in the run's order, and where the starts are.
  std::unordered_map<std::string, std::vector<std::uint32_t>> end_counts;
  // Positions and counts are gathered before the rewrite: afterwards the starts have become ends,
  // and the ends have become starts, which have no periapsis count.
  std::unordered_map<std::string, std::vector<std::size_t>> start_positions;
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (const auto* e = std::get_if<er::CaptureEnd>(&run[i].value)) {
      end_counts[e->body].push_back(e->n_periapses);
    } else if (const auto* s = std::get_if<er::CaptureStart>(&run[i].value)) {
      start_positions[s->body].push_back(i);
    }
  }

  for (EventRecord& record : run) {
    // Each branch builds the new record completely from r before the assignment replaces the
    // variant's content, which ends the life of r; nothing may read r after that. Types without a
    // branch, such as impacts, overlaps and central periapses, stay as they are.
    std::visit(
        [&record](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, er::CloseApproachStart>) {
            record.value = er::CloseApproachEnd{std::move(r.orbit_id), std::move(r.body), std::move(r.object_id),
                                                r.epoch, r.body_origin, r.distance_au, r.distance_km};
          } else if constexpr (std::is_same_v<R, er::CloseApproachEnd>) {
            record.value = er::CloseApproachStart{std::move(r.orbit_id), std::move(r.body), std::move(r.object_id),
                                                  r.epoch, r.body_origin, r.distance_au, r.distance_km};
          } else if constexpr (std::is_same_v<R, er::AtmosphericEntry>) {
            // The crossing's relative state goes along; the surface point is
            // the entry's alone.
            record.value = er::AtmosphericExit{std::move(r.orbit_id), std::move(r.body), std::move(r.object_id),
                                               r.epoch, r.body_origin, r.distance_au, r.relative_position,
                                               r.relative_velocity};
          } else if constexpr (std::is_same_v<R, er::AtmosphericExit>) {
            // NOTE: the entry of forward time takes the exit's real relative
            // state; a zero state would later read as latitude +90 degrees at
            // an altitude of minus the body's polar radius.
            record.value = er::AtmosphericEntry{std::move(r.orbit_id), std::move(r.body), std::move(r.object_id),
                                                r.epoch, r.body_origin, r.distance_au, r.relative_position,
                                                r.relative_velocity, std::nullopt};
          } else if constexpr (std::is_same_v<R, er::CaptureStart>) {
            // The zero holds the place of the periapsis count until the last loop fills it in. It
            // remains if the run has no matching end, as when a capture was still going on where
            // the run stopped.
            record.value = er::CaptureEnd{r.jacobi_constant, r.jacobi_constant_sigma, r.jacobi_constant_l1,
                                          r.jacobi_constant_l2, std::move(r.orbit_id), std::move(r.body),
                                          std::move(r.object_id), r.epoch, r.body_origin, r.distance_au,
                                          r.distance_km, r.two_body_energy, r.relative_speed, 0};
          } else if constexpr (std::is_same_v<R, er::CaptureEnd>) {
            // The periapsis count is dropped from this record and survives only in end_counts.
            record.value = er::CaptureStart{r.jacobi_constant, r.jacobi_constant_sigma, r.jacobi_constant_l1,
                                            r.jacobi_constant_l2, std::move(r.orbit_id), std::move(r.body),
                                            std::move(r.object_id), r.epoch, r.body_origin, r.distance_au,
                                            r.distance_km, r.two_body_energy, r.relative_speed};
          } else if constexpr (std::is_same_v<R, er::ShadowEntry>) {
            // Fraction and illumination describe the crossing itself, so they carry over without
            // being exchanged.
            record.value = er::ShadowExit{std::move(r.orbit_id), std::move(r.body), std::move(r.object_id), r.epoch,
                                          r.body_origin, r.shadow_fraction, r.illumination, r.shadow_class};
          } else if constexpr (std::is_same_v<R, er::ShadowExit>) {
            record.value = er::ShadowEntry{std::move(r.orbit_id), std::move(r.body), std::move(r.object_id), r.epoch,
                                           r.body_origin, r.shadow_fraction, r.illumination, r.shadow_class};
          } else if constexpr (std::is_same_v<R, er::LagrangePointEntry>) {
            record.value = er::LagrangePointExit{r.extra, std::move(r.orbit_id), std::move(r.body),
                                                 std::move(r.object_id), r.epoch, r.body_origin, r.primary,
                                                 r.secondary, r.distance_au, r.lagrange_point};
          } else if constexpr (std::is_same_v<R, er::LagrangePointExit>) {
            record.value = er::LagrangePointEntry{r.extra, std::move(r.orbit_id), std::move(r.body),
                                                  std::move(r.object_id), r.epoch, r.body_origin, r.primary,
                                                  r.secondary, r.distance_au, r.lagrange_point};
          }
        },
        record.value);
  }

  // In forward time a capture's periapsis count belongs to its later boundary:
  // the i-th start of a body (now an end) takes the i-th end's count.
  for (const auto& [body, positions] : start_positions) {
    // Suppose a backward run meets a capture start at day 10, its end at day 8 with 3 periapses,
    // then another start at day 6 and its end at day 5 with 1. The starts sit at positions 0 and 2
    // and the counts are {3, 1}, so the new ends at days 10 and 6 receive 3 and 1.
    const auto counts = end_counts.find(body);
    if (counts == end_counts.end()) continue;
    for (std::size_t i = 0; i < positions.size() && i < counts->second.size(); ++i) {
      // std::get cannot fail here, because each stored position held a CaptureStart and the loop
      // above turned it into a CaptureEnd.
      std::get<er::CaptureEnd>(run[positions[i]].value).n_periapses = counts->second[i];
    }
  }
}

// Keeps at most one open start per body origin. Windows come out in the order of their ends: if
// the Earth opens at 100, the Moon at 101, and they close at 104 and 102, the Moon's window is
// first. A start that never closes gives no window.
std::vector<EncounterWindow> encounter_windows(std::span<const EventRecord> records) {
  std::vector<EncounterWindow> windows;
  std::unordered_map<Origin, double> open;
  for (const EventRecord& record : records) {
    if (const auto* s = std::get_if<er::CloseApproachStart>(&record.value)) {
      open[s->body_origin] = mjd_tdb(s->epoch);  // a later start wins
    } else if (const auto* e = std::get_if<er::CloseApproachEnd>(&record.value)) {
      const auto it = open.find(e->body_origin);
      // An end without an open start, as when the records begin inside an encounter, is passed
      // over.
      if (it == open.end()) continue;
      windows.push_back(EncounterWindow{e->body_origin, it->second, mjd_tdb(e->epoch)});
      // Closing removes the start, so a second end for the same body cannot reuse it.
      open.erase(it);
    }
  }
  return windows;
}

std::vector<std::uint8_t> new_empty_slot_list(std::size_t n) { return std::vector<std::uint8_t>(n, 0); }

// The template body is visible only in this source file, so each scalar type needs an explicit
// instantiation. A type absent from VORNALIS_PROPAGATION_SCALARS compiles for callers elsewhere
// but fails at link time.
#define VORNALIS_CONVERT_INSTANTIATE(T) \
  template void convert_typed_events<T>(std::span<const TypedEvent<T>>, std::vector<EventRecord>&);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_CONVERT_INSTANTIATE)
#undef VORNALIS_CONVERT_INSTANTIATE

}  // namespace vornalis
