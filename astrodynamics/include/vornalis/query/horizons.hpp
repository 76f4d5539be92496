// JPL Horizons: observer ephemerides of named objects and the barycentric
// state vector of one target, fetched through the query transport and kept in
// the response cache.
//
// NOTE: an answer is stored only after it parsed without failure. A refusal
// in the result text ("No ephemeris for target ...", "Multiple matching ...")
// or an unreadable row is not cached, so a designation asked before the
// service knows it is asked again on the next call instead of failing for good.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornalis/query/query_error.hpp"
#include "vornalis/query/query_transport.hpp"
#include "vornalis/query/response_cache.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

// One row of an observer table. Angles in radians, rates in radians/day,
// distances in au, light time in days.
struct HorizonsEphemerisRow {
  std::optional<double> light_time;
  std::optional<double> phase;       // Sun-target-observer
  std::optional<double> elongation;  // Sun-observer-target
  std::optional<double> heliocentric_distance;
  std::optional<double> magnitude;
  std::string row_id;  // "433 Eros (A898 PA)#659", or the designation as sent
  std::string obs_code;
  std::optional<std::string> target_name;
  Epoch epoch;  // the row's JD - 2400000.5; the service's TT taken as TDB
  double ra = 0.0;
  double dec = 0.0;
  double range = 0.0;
  double range_rate = 0.0;  // au/day
  double ra_rate = 0.0;     // of the right ascension itself, not times cos(dec)
  double dec_rate = 0.0;
};

// The target's name and record number from the head of a result text.
struct HorizonsHeader {
  std::optional<std::string> name;
  std::optional<std::string> record;
};
HorizonsHeader scan_horizons_header(std::string_view result);

// Appends the rows of one object's result text (valid UTF-8). Fails with
// `Api` when the text has no table ("{row_id}: {the refusal line}"), with
// `MissingField` for a missing end marker or a required column.
std::expected<void, JplQueryError> parse_horizons_ephemeris(std::string_view result, std::string_view object_id,
                                                            std::string_view obs_code,
                                                            std::vector<HorizonsEphemerisRow>& rows);

// The epochs as Julian dates with 10 decimals, joined by ",".
std::string horizons_tlist(std::span<const double> epochs_mjd);

// One request per object, in order; rows of all objects in one sequence. The
// first failing object fails the call.
std::expected<std::vector<HorizonsEphemerisRow>, JplQueryError> fetch_horizons_ephemeris(
    const QueryTransport& transport, std::span<const std::string_view> object_ids, std::string_view obs_code,
    std::span<const double> epochs_mjd, const ResponseCache* cache);

// Barycentric position (au) and velocity (au/day).
struct HorizonsStateVector {
  std::array<double, 3> position;
  std::array<double, 3> velocity;
};

// The labelled values between the table markers of a vector answer; a label
// given twice keeps its later value.
std::expected<HorizonsStateVector, JplQueryError> parse_horizons_vectors(std::string_view result);

// One request under the transport's total limit; a cached answer is used
// without any request, whether it parses or not.
std::expected<HorizonsStateVector, JplQueryError> fetch_horizons_vectors(const QueryTransport& transport,
                                                                         std::string_view command,
                                                                         double epoch_mjd_tdb,
                                                                         const ResponseCache* cache);

}  // namespace vornalis
