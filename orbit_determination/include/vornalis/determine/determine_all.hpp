// Orbit determination of many objects at once: the observation rows are
// grouped by object, every group is determined as one task on a pool built for
// the call, and the outcomes come back in ascending byte order of the object
// key, whatever the thread count or the order in which tasks finish. Also the
// TDB dates of a list of observations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornalis/core/function_ref.hpp"
#include "vornalis/determine/determine_error.hpp"
#include "vornalis/determine/determine_one.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observation/observation_row.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/orbits/orbits.hpp"

namespace vornalis {

// The observations of one object, each list in the caller's order. A group may
// hold radar rows only.
using ObjectGroup = DetermineInput;

// Supplied orbits by orbit identifier, one orbit per batch. `std::less<>`
// compares texts by unsigned bytes, a prefix first: the order of object keys.
using InitialOrbitMap = std::map<std::string, Orbits, std::less<>>;

// `Result` is the successful outcome of one object's determination.
template <class Result>
struct DetermineAllOutput {
  std::vector<std::string> object_ids;  // ascending byte order
  std::vector<std::expected<Result, DetermineError>> results;  // parallel to `object_ids`
  std::vector<std::string> unmatched_orbit_ids;  // map entries that name no object
};

// The per-object determination as `determine_all` calls it: the group (owned
// by the task), the initial orbit under the group's key or null, and the shared
// read-only context and configuration.
template <class Result>
using DetermineOneRef = FunctionRef<std::expected<Result, DetermineError>(ObjectGroup, const Orbits*,
                                                                         const EphemerisData&, const OdConfig&)>;

// The object key of a row: `perm_id`, else `prov_id`, else `trk_sub`; none
// when the row has none of them.
std::optional<std::string_view> object_key(const ObservationRow& row) noexcept;
std::optional<std::string_view> object_key(const RadarObservationRow& row) noexcept;

// The keyed rows moved into their groups, in ascending key order; rows
// without a key are dropped.
std::vector<std::pair<std::string, ObjectGroup>> group_by_object(std::vector<ObservationRow> optical,
                                                                 std::vector<RadarObservationRow> radar);

// The identifiers of `initial_orbits` that are no key of `groups`.
std::vector<std::string> unmatched_orbit_ids(const std::vector<std::pair<std::string, ObjectGroup>>& groups,
                                             const InitialOrbitMap* initial_orbits);

namespace determine_detail {

// Runs `task(i)` for every i in [0, n) on a pool built for this call with
// `threads` workers (0: the pool's default) and returns once all have
// finished; the calling thread runs none of them. A task that throws stores
// its exception; after every task has run, the one of the lowest i is
// rethrown here. A pool that cannot be built is the internal stop
// "failed to build thread pool: <cause>".
void run_object_tasks(std::uint64_t threads, std::size_t n, FunctionRef<void(std::size_t)> task);

}  // namespace determine_detail

// Never fails as a whole: an object's failure is its `DetermineError` in
// `results`. An internal stop in any task ends the call, with no output, after
// all tasks have finished.
template <class Result>
DetermineAllOutput<Result> determine_all(std::vector<ObservationRow> optical, std::vector<RadarObservationRow> radar,
                                         const InitialOrbitMap* initial_orbits, const EphemerisData& context,
                                         const OdConfig& config, DetermineOneRef<Result> determine_one) {
  auto groups = group_by_object(std::move(optical), std::move(radar));
  DetermineAllOutput<Result> out;
  out.unmatched_orbit_ids = unmatched_orbit_ids(groups, initial_orbits);
  std::vector<std::optional<std::expected<Result, DetermineError>>> slots(groups.size());
  auto task = [&](std::size_t i) {
    const Orbits* initial = nullptr;
    if (initial_orbits != nullptr) {
      const auto found = initial_orbits->find(groups[i].first);
      if (found != initial_orbits->end()) initial = &found->second;
    }
    slots[i].emplace(determine_one(std::move(groups[i].second), initial, context, config));
  };
  determine_detail::run_object_tasks(config.num_threads, groups.size(), task);
  out.object_ids.reserve(groups.size());
  out.results.reserve(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    out.object_ids.push_back(std::move(groups[i].first));
    out.results.push_back(std::move(*slots[i]));
  }
  return out;
}

// Each object through `determine_one`.
DetermineAllOutput<DetermineResult> determine_all(std::vector<ObservationRow> optical,
                                                  std::vector<RadarObservationRow> radar,
                                                  const InitialOrbitMap* initial_orbits, const EphemerisData& context,
                                                  const OdConfig& config);

// The TDB date (MJD) of every observation's epoch, in order.
std::vector<double> epochs_to_tdb(std::span<const Observation> observations);

}  // namespace vornalis
