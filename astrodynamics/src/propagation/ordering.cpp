/*
 * Orders event and impact records by TDB epoch, folds neighbouring records of one encounter into
 * one, and removes events that lie beyond an orbit's impact. The merges look only at adjacent
 * records, so a list has to be ordered with its duplicates side by side before it is merged. The
 * batch path ends in one list: passages above the surface and possible impacts are added to the
 * given events, the whole is sorted, and then the events cut off by an impact are taken out.
 */
#include "vornalis/propagation/ordering.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/events/collection.hpp"
#include "vornalis/time/epoch.hpp"
#include "vornalis/time/tdb_order.hpp"

namespace vornalis {
namespace {

using event_records::Periapsis;

// After a merge the index stays put, so the survivor meets the next record too: three matching
// records at distances 3, 1 and 2 first leave 1, which then also absorbs 2. Each comparison uses
// the survivor's own epoch, not that of the record it replaced.
template <class R, class Same, class Distance>
void merge_duplicates(std::vector<R>& records, Same same, Distance distance) {
  // Testing i + 1 against the size, rather than i against size - 1, keeps an empty list from
  // wrapping the unsigned subtraction.
  std::size_t i = 0;
  while (i + 1 < records.size()) {
    if (!same(records[i], records[i + 1])) {
      ++i;
      continue;
    }
    // The nearer one takes place i; a tie or a NaN keeps record i.
    if (distance(records[i]) > distance(records[i + 1])) records[i] = std::move(records[i + 1]);
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(i + 1));
  }
}

// The reference points into the record, so it must not outlive it or be held across a change to
// the list.
const Periapsis& periapsis_of(const EventRecord& record) {
  const auto* p = std::get_if<Periapsis>(&record.value);
  if (p == nullptr) internal_stop("close-approach list holds an event that is not a close approach");
  return *p;
}

}  // namespace

void sort_close_approaches_by_epoch(std::vector<EventRecord>& close_approaches) {
  stable_sort_by_tdb(
      close_approaches, [](const EventRecord& r) { return mjd_tdb(event_epoch(r)); },
      "NaN epoch while ordering close approaches");
}

void sort_impact_records_by_epoch(std::vector<ImpactRecord>& impacts) {
  stable_sort_by_tdb(
      impacts, [](const ImpactRecord& r) { return mjd_tdb(r.epoch); }, "NaN epoch while ordering impact records");
}

void sort_events_by_epoch(std::vector<EventRecord>& events) {
  stable_sort_by_tdb(
      events, [](const EventRecord& r) { return mjd_tdb(event_epoch(r)); }, "NaN epoch while ordering events");
}

void merge_close_approach_duplicates(std::vector<EventRecord>& close_approaches) {
  merge_duplicates(
      close_approaches,
      [](const EventRecord& a, const EventRecord& b) {
        const Periapsis &x = periapsis_of(a), &y = periapsis_of(b);
        // The tolerance of 1e-6 day is about 0.086 s. A NaN epoch makes the comparison false, so
        // such records stay separate.
        return x.body_origin == y.body_origin && x.orbit_id == y.orbit_id &&
               std::fabs(mjd_tdb(x.epoch) - mjd_tdb(y.epoch)) < 1e-6;
      },
      [](const EventRecord& r) { return periapsis_of(r).distance_au; });
}

void merge_impact_record_duplicates(std::vector<ImpactRecord>& impacts) {
  merge_duplicates(
      impacts,
      [](const ImpactRecord& a, const ImpactRecord& b) {
        return a.body_origin == b.body_origin && a.orbit_id == b.orbit_id &&
               std::fabs(mjd_tdb(a.epoch) - mjd_tdb(b.epoch)) < 1e-6;
      },
      [](const ImpactRecord& r) { return r.miss_distance_au; });
}

// Keeps the order of the events and one entry per impact event, NaN epochs included, because
// replace_states_after_impact pairs entries with events by position.
std::vector<ImpactEpoch> impact_epochs(std::span<const EventRecord> events) {
  std::vector<ImpactEpoch> out;
  for (const EventRecord& e : events)
    if (const auto* i = std::get_if<event_records::Impact>(&e.value))
      out.push_back(ImpactEpoch{i->orbit_id, mjd_tdb(i->epoch), i->backward});
  return out;
}

void drop_events_after_impact(std::vector<EventRecord>& events) {
  const auto impacts = impact_epochs(events);
  if (impacts.empty()) return;
  std::erase_if(events, [&](const EventRecord& e) {
    // Possible impacts stay whatever their epoch; the other kinds are tested against the impacts
    // of their own orbit only.
    if (e.kind() == EventKind::possible_impact) return false;
    const double t = mjd_tdb(event_epoch(e));
    const std::string& id = event_orbit_id(e);
    return std::any_of(impacts.begin(), impacts.end(),
                       [&](const ImpactEpoch& impact) { return impact.orbit_id == id && impact.beyond(t); });
  });
}

std::vector<EventRecord> batch_events(std::vector<EventRecord> events, std::span<const EventRecord> close_approaches,
                                      std::span<const ImpactRecord> impacts) {
  // An upper bound, since passages below the surface are skipped further down.
  events.reserve(events.size() + close_approaches.size() + impacts.size());
  for (const EventRecord& ca : close_approaches) {
    // NOTE: a passage below the surface is not copied: the impact stands for
    // it. Its record lies at the surface crossing, so comparing its distance
    // with a radius would keep or drop it by a rounding error (and drop a
    // pass above a high latitude's surface but inside the equatorial radius).
    if (periapsis_of(ca).below_surface) continue;
    events.push_back(clone_event_record(ca));
  }
  for (const ImpactRecord& r : impacts) events.push_back(EventRecord{event_records::PossibleImpact(r)});
  sort_event_records_by_tdb(events);
  // Erasing keeps the relative order of what remains, so the list needs no second sort.
  drop_events_after_impact(events);
  return events;
}

}  // namespace vornalis
