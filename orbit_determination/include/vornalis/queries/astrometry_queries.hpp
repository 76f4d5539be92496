// Astrometry from the public services: radar delays and Doppler shifts from
// the JPL small-body radar service, optical observations from the Minor
// Planet Center's observation service. One request per designation, in
// order, through the query transport and the response cache; the answers
// come back as the observation rows that the readers of astrometry text
// also produce. Plain types only: the JSON side is astrometry_json.hpp.
//
// A designation given again (the same text) is asked and answered once, at
// its first place: its rows twice would count its observations twice in a
// fit, and each repeat would cost the call another answer's rows.
//
// NOTE: an answer is stored in the cache only once it was read without
// failure: a radar answer after its "fields" check passed and every row was
// read, an observation answer after its shape checks passed. A failing
// answer is not replayed from the cache on every later call (entries never
// expire); the designation is asked again instead.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "vornalis/observation/observation_row.hpp"
#include "vornalis/query/query_error.hpp"
#include "vornalis/query/query_transport.hpp"
#include "vornalis/query/response_cache.hpp"

namespace vornalis {

// A radar row that does not read (a required column missing or unreadable,
// an unknown station number): its 0-based position among all rows of the
// call, counted across designations.
struct UnreadableRadarRecord {
  std::size_t position;
  friend bool operator==(const UnreadableRadarRecord&, const UnreadableRadarRecord&) = default;
};

using RadarQueryFailure = std::variant<JplQueryError, UnreadableRadarRecord>;

// The rows of every designation, in order. Every designation is fetched (or
// looked up) before a row failure is reported, so a failure of the service
// for a later designation wins over an unreadable row of an earlier one.
std::expected<std::vector<RadarObservationRow>, RadarQueryFailure> fetch_radar_astrometry(
    const QueryTransport& transport, std::span<const std::string_view> designations, const ResponseCache* cache);

// The observations of every designation, in order; the first failure ends
// the call.
std::expected<std::vector<ObservationRow>, MpcQueryError> fetch_mpc_observations(
    const QueryTransport& transport, std::span<const std::string_view> designations, const ResponseCache* cache);

}  // namespace vornalis
