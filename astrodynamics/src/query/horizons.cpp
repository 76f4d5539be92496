/*
 * Asks the JPL Horizons service for observer tables or a single state vector and turns its
 * plain-text answers into typed rows and vectors. Both fetch functions follow the same path: build
 * a cache key, look it up if a cache is given, otherwise send the request, then take the "result"
 * string from the JSON and hand it to a parser. The parsers work on text alone and find the data
 * between the $$SOE and $$EOE markers. A fetched answer is stored only after it has parsed, so a
 * refusal never enters the cache from here. Failures travel back as JplQueryError values.
 */
#include "vornalis/query/horizons.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <utility>

#include "core/text_scan.hpp"
#include "vornalis/query/query_json.hpp"

namespace vornalis {
namespace {

using detail::parse_float;
using detail::trim_whitespace;

// Factors from the units of the reply to radians, AU and days. The angular rate factor is 24 h /
// 3600 arcsec times kDegToRad, the speed factor is 86400 s over the kilometres in one AU, and the
// minute factor is 1/1440.
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kArcsecPerHourToRadPerDay = 0.00011635528346628864;
constexpr double kKmPerSecToAuPerDay = 0.0005775483273639938;
constexpr double kMinutesToDays = 0.0006944444444444445;
constexpr std::string_view kApiPath = "/api/horizons.api";

JplQueryError missing(std::string field) {
  return JplQueryError{JplQueryError::MissingField{"horizons", std::move(field)}};
}

// Calls `on_line` for every line split at "\n" with one trailing "\r" removed,
// until it returns false.
template <class F>
void for_each_line(std::string_view text, F&& on_line) {
  // The text after the last "\n" counts as a line too, so text that ends in "\n" yields a final
  // empty line and empty text yields one empty line. Callbacks have to tolerate empty lines.
  while (true) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!on_line(line) || end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The text after the first `marker`, up to its second occurrence if any.
std::string_view after_marker(std::string_view line, std::size_t at, std::string_view marker) {
  std::string_view rest = line.substr(at + marker.size());
  return rest.substr(0, rest.find(marker));
}

// Takes a target name from either of two header forms. The banner form is tried first and settles
// the line: if it yields no name, the "Target body name:" form is not tried on that line.
std::optional<std::string> name_in_line(std::string_view line) {
  constexpr std::string_view kBanner = "JPL/HORIZONS";
  constexpr std::string_view kTarget = "Target body name:";
  if (const auto at = line.find(kBanner); at != std::string_view::npos) {
    // Trimming has to come before the search for the two-space gap, or the padding after the
    // banner would be taken for the gap and leave an empty name. Single spaces inside the name
    // survive, so "12 Abc   2024" gives "12 Abc".
    const std::string_view text = trim_whitespace(after_marker(line, at, kBanner));
    if (const auto gap = text.find("  "); gap != std::string_view::npos) {
      const std::string_view name = trim_whitespace(text.substr(0, gap));
      if (!name.empty()) return std::string(name);
    }
    return std::nullopt;
  }
  if (const auto at = line.find(kTarget); at != std::string_view::npos) {
    std::string_view text = after_marker(line, at, kTarget);
    // A '{' ends the name even when a two-space gap comes earlier; the trim below then removes the
    // padding before the brace. With neither, the whole remainder is the name.
    if (const auto brace = text.find('{'); brace != std::string_view::npos)
      text = text.substr(0, brace);
    else if (const auto gap = text.find("  "); gap != std::string_view::npos)
      text = text.substr(0, gap);
    text = trim_whitespace(text);
    if (!text.empty()) return std::string(text);
  }
  return std::nullopt;
}

std::optional<std::string> record_in_line(std::string_view line) {
  const auto at = line.find("JPL#");
  if (at == std::string_view::npos) return std::nullopt;
  // Collects the digits right after the four characters of "JPL#", so "JPL#659," gives "659". With
  // no digit there the line has no record, even if a second "JPL#" follows.
  std::size_t end = at + 4;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  if (end == at + 4) return std::nullopt;
  return std::string(line.substr(at + 4, end - at - 4));
}

// Picks the message for an answer without a table: the first line that holds one of the known
// refusal phrases, returned whole, or a fixed text when no line matches.
std::string refusal_line(std::string_view result) {
  std::optional<std::string_view> found;
  for_each_line(result, [&](std::string_view line) {
    for (const std::string_view word : {"No ephemeris", "Cannot interpret", "Multiple matching"}) {
      if (line.find(word) != std::string_view::npos) {
        found = line;
        return false;
      }
    }
    return true;
  });
  return found ? std::string(*found) : std::string("No ephemeris data in response");
}

// A used field: trimmed, absent when empty or "n.a"/"n.a.", or when it does
// not read as a number.
std::optional<double> field_value(std::string_view field) {
  field = trim_whitespace(field);
  if (field.empty() || field == "n.a" || field == "n.a.") return std::nullopt;
  return parse_float(field);
}

JplQueryError horizons_not_finite(std::string_view field, std::string_view text) {
  return JplQueryError{JplQueryError::NotFinite{"horizons", std::string(field), std::string(text)}};
}

// The used columns of a table line by index, the names their failures carry
// and whether a row needs them.
struct HorizonsTableColumn {
  // The index is the zero-based position in the comma-separated line. It depends on the QUANTITIES
  // list and the output flags sent by fetch_horizons_ephemeris, so a change there must be matched
  // in this table. Positions not listed are never read.
  std::size_t index;
  std::string_view name;
  bool required;
};
constexpr std::array<HorizonsTableColumn, 12> kHorizonsTableColumns{{
    {0, "JDTT", true},
    {3, "RA", true},
    {4, "DEC", true},
    {5, "dRA*cosD", false},
    {6, "d(DEC)/dt", false},
    {7, "APmag", false},
    {9, "r", false},
    {11, "delta", true},
    {12, "deldot", false},
    {13, "1-way_down_LT", false},
    {14, "S-O-T", false},
    {16, "S-T-O", false},
}};

// Converts one split table line to a row. The caller must pass at least 17 fields, because the
// highest index read is 16 and there is no bounds check here.
std::expected<HorizonsEphemerisRow, JplQueryError> parse_row(std::span<const std::string_view> fields) {
  // In column order, so that the first failing column is the one reported.
  std::array<std::optional<double>, 17> v;
  for (const HorizonsTableColumn& column : kHorizonsTableColumns) {
    v[column.index] = field_value(fields[column.index]);
    if (!v[column.index]) {
      // An absent optional column simply stays empty, but a value that is present and not finite
      // fails the row whether the column is required or not.
      if (column.required) return std::unexpected(missing(std::string(column.name)));
    } else if (!std::isfinite(*v[column.index])) {
      return std::unexpected(horizons_not_finite(column.name, trim_whitespace(fields[column.index])));
    }
  }
  HorizonsEphemerisRow row;
  // Julian Date to Modified Julian Date: 2460000.5 becomes 60000.0. The required columns can be
  // dereferenced without a test because the loop above has returned if one was absent.
  row.epoch = Epoch{*v[0] - 2400000.5, TimeScale::TDB};
  row.ra = *v[3] * kDegToRad;
  row.dec = *v[4] * kDegToRad;
  // The column holds the rate already multiplied by cos(dec), so it is divided out below. At dec =
  // 60 degrees the cosine is 0.5, and 10 arcsec/h in the column becomes a right ascension rate of
  // 20 arcsec/h, in rad/day.
  const double ra_rate_cos_dec = v[5].value_or(0.0) * kArcsecPerHourToRadPerDay;
  // NOTE: at a pole the rate of right ascension has no finite value; 0 there.
  const double cos_dec = std::cos(row.dec);
  row.ra_rate = std::abs(cos_dec) > 1e-12 ? ra_rate_cos_dec / cos_dec : 0.0;
  row.dec_rate = v[6].value_or(0.0) * kArcsecPerHourToRadPerDay;
  row.magnitude = v[7];
  row.heliocentric_distance = v[9];
  row.range = *v[11];
  // An absent rate reads as 0, as for the angular rates above, while magnitude, heliocentric
  // distance, light time, elongation and phase stay unset when absent. A caller therefore cannot
  // tell a missing rate from a true zero.
  row.range_rate = v[12].value_or(0.0) * kKmPerSecToAuPerDay;
  if (v[13]) row.light_time = *v[13] * kMinutesToDays;
  if (v[14]) row.elongation = *v[14] * kDegToRad;
  if (v[16]) row.phase = *v[16] * kDegToRad;
  return row;
}

// The "result" string of a decoded answer.
std::expected<std::string_view, JplQueryError> result_text(const nlohmann::json& response, std::string field) {
  // The returned view points into the string held by `response`, so the JSON value must outlive
  // it. `field` is just the name the error carries, which lets the vector fetch mark a bad cached
  // answer apart from a fresh one.
  if (response.is_object()) {
    const auto it = response.find("result");
    if (it != response.end() && it->is_string()) return std::string_view(it->get_ref<const std::string&>());
  }
  return std::unexpected(missing(std::move(field)));
}

}  // namespace

// Name and record may stand on different lines. The first hit for each is kept, and the scan stops
// as soon as both are known, so it usually need not walk the whole table.
HorizonsHeader scan_horizons_header(std::string_view result) {
  HorizonsHeader header;
  for_each_line(result, [&](std::string_view line) {
    if (!header.name) header.name = name_in_line(line);
    if (!header.record) header.record = record_in_line(line);
    return !(header.name && header.record);
  });
  return header;
}

// Appends the rows of one answer to `rows`, leaving rows from earlier objects in place. On failure
// the vector has the same contents as before the call.
std::expected<void, JplQueryError> parse_horizons_ephemeris(std::string_view result, std::string_view object_id,
                                                            std::string_view obs_code,
                                                            std::vector<HorizonsEphemerisRow>& rows) {
  const HorizonsHeader header = scan_horizons_header(result);
  // Rows are identified as "name#record" when the header gives both parts. If either is missing,
  // the id the caller asked for is used instead.
  const std::string row_id = header.name && header.record ? fmt::format("{}#{}", *header.name, *header.record)
                                                          : std::string(object_id);
  // Without a start marker there is no table, so the service's own refusal line is reported,
  // prefixed with the row id.
  const auto soe = result.find("$$SOE");
  if (soe == std::string_view::npos)
    return std::unexpected(JplQueryError{JplQueryError::Api{fmt::format("{}: {}", row_id, refusal_line(result))}});
  const auto eoe = result.find("$$EOE");
  // An end marker before the table's start cuts no table: as if it were missing.
  if (eoe == std::string_view::npos || eoe < soe + 5) return std::unexpected(missing("$$EOE marker"));

  // Rows go straight to the end of `rows`, which is cut back to its length
  // before this object on a failure.
  const std::size_t rows_before = rows.size();
  // The view starts right behind the five characters of "$$SOE", so its first line is what is left
  // of the marker line; when blank, it is skipped below. If the end marker follows at once, the
  // table is empty and the call succeeds with no rows.
  const std::string_view table = result.substr(soe + 5, eoe - soe - 5);
  // NOTE: room for every line at once: a vector grown row by row moves its
  // rows a dozen times for an answer of 10^4, and most of the time goes to
  // the fresh pages of each move. A row's line holds at least 21 bytes (16
  // commas, four numbers, its end), so a text of short lines reserves no more
  // than its rows could need.
  const auto lines = static_cast<std::size_t>(std::count(table.begin(), table.end(), '\n')) + 1;
  // The smaller of two bounds: a table of 2100 bytes in 500 lines reserves min(501, 101) = 101
  // rows.
  const std::size_t needed = rows_before + std::min(lines, table.size() / 21 + 1);
  // Reserving the exact need would reallocate on nearly every object when many are appended to one
  // vector. Going to at least twice the old capacity keeps the moves rare.
  if (needed > rows.capacity()) rows.reserve(std::max(needed, 2 * rows.capacity()));
  std::vector<std::string_view> fields;
  std::optional<JplQueryError> failure;
  for_each_line(table, [&](std::string_view line) {
    line = trim_whitespace(line);
    if (line.empty()) return true;
    // The vector is reused between lines to keep its storage. Its views point into `result` and
    // are read by parse_row before the next line replaces them.
    fields.clear();
    for (std::size_t start = 0;;) {
      const auto comma = line.find(',', start);
      fields.push_back(line.substr(start, comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // A line with fewer than 16 commas is not treated as a row and is passed over without an
    // error.
    if (fields.size() < 17) return true;
    auto row = parse_row(fields);
    if (!row) {
      failure = std::move(row.error());
      return false;
    }
    row->row_id = row_id;
    row->obs_code = std::string(obs_code);
    row->target_name = header.name;
    rows.push_back(std::move(*row));
    return true;
  });
  if (failure) {
    // Drops the rows this call added before the failing line, so the caller never sees half a
    // table.
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(rows_before), rows.end());
    return std::unexpected(std::move(*failure));
  }
  return {};
}

// Writes the epochs as comma-separated Julian Dates with ten decimals: 60000.0 becomes
// "2460000.5000000000". The same text goes into the ephemeris cache key, so any change of format
// also changes the keys.
std::string horizons_tlist(std::span<const double> epochs_mjd) {
  std::string tlist;
  for (std::size_t i = 0; i < epochs_mjd.size(); ++i) {
    if (i != 0) tlist += ',';
    fmt::format_to(std::back_inserter(tlist), "{:.10f}", epochs_mjd[i] + 2400000.5);
  }
  return tlist;
}

std::expected<std::vector<HorizonsEphemerisRow>, JplQueryError> fetch_horizons_ephemeris(
    const QueryTransport& transport, std::span<const std::string_view> object_ids, std::string_view obs_code,
    std::span<const double> epochs_mjd, const ResponseCache* cache) {
  const std::string tlist = horizons_tlist(epochs_mjd);
  const std::string center = fmt::format("'{}'", obs_code);
  std::vector<HorizonsEphemerisRow> rows;
  // Objects are asked for one at a time and their rows are appended in input order. The first
  // failure ends the call and discards the rows of the objects before it.
  for (const std::string_view id : object_ids) {
    // The key text covers the object, the observatory and the epochs, but not the fixed parameters
    // below. Changing QUANTITIES or a format flag leaves this text the same, so entries stored
    // earlier would still be looked up for the new request.
    const std::string key = cache_key(CacheService::Horizons, fmt::format("{}|{}|{}", id, obs_code, tlist));
    std::optional<nlohmann::json> response;
    bool from_cache = false;
    if (cache) {
      response = cache_lookup(*cache, key);
      from_cache = response.has_value();
    }
    if (!response) {
      // These settings fix the layout parse_row relies on: commas between fields, angles in
      // degrees, Julian Dates in the first column, and the quantities whose order gives the column
      // indices.
      const QueryParam params[] = {
          {"format", "json"},        {"COMMAND", fmt::format("'{}'", id)},
          {"OBJ_DATA", "NO"},        {"MAKE_EPHEM", "YES"},
          {"EPHEM_TYPE", "OBSERVER"}, {"CENTER", center},
          {"TLIST", tlist},          {"TLIST_TYPE", "JD"},
          {"CAL_FORMAT", "JD"},      {"TIME_TYPE", "TT"},
          {"ANG_FORMAT", "DEG"},     {"EXTRA_PREC", "YES"},
          {"CSV_FORMAT", "YES"},     {"QUANTITIES", "'1,3,9,19,20,21,23,24'"},
      };
      auto fetched = fetch_json(transport, QueryRequest{transport.horizons_api, kApiPath, params, std::nullopt,
                                                        std::nullopt});
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      response = std::move(*fetched);
    }
    const auto text = result_text(*response, "result");
    if (!text) return std::unexpected(text.error());
    if (auto parsed = parse_horizons_ephemeris(*text, id, obs_code, rows); !parsed)
      return std::unexpected(std::move(parsed.error()));
    // An answer that came from the cache is not written back.
    if (cache && !from_cache) cache_store(*cache, key, *response);
  }
  return rows;
}

// Reads "label = value" pairs from the table into a map, then picks the six components. When a
// label occurs more than once, the last readable value wins, so a table with several epochs gives
// the last one.
std::expected<HorizonsStateVector, JplQueryError> parse_horizons_vectors(std::string_view result) {
  // Each label's value and its text.
  std::map<std::string, std::pair<double, std::string_view>, std::less<>> values;
  bool in_table = false;
  for_each_line(result, [&](std::string_view line) {
    if (!in_table) {
      // The marker line itself carries no values and is skipped. If it never appears, the map
      // stays empty and the call fails with a missing vector component.
      in_table = line.find("$$SOE") != std::string_view::npos;
      return true;
    }
    if (line.find("$$EOE") != std::string_view::npos) return false;
    if (trim_whitespace(line).empty()) return true;
    // Each '=' has its label on the left and its value on the right, and the text between two
    // signs holds both a value and the next label. For "X = 1.5 Y =-2.0" the first piece is " 1.5
    // Y ": its first word is the value of X, and as `previous` its last word becomes the label of
    // -2.0. A line without '=' skips the loop.
    std::string_view previous = line.substr(0, line.find('='));
    std::size_t at = previous.size();
    while (at < line.size()) {
      const std::size_t next = line.find('=', at + 1);
      const std::string_view piece = line.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
      // The label: the last word of the piece before; the value: the first word of this one.
      const std::string_view before = trim_whitespace(previous);
      std::string_view label = before;
      // Drops leading words until no whitespace is left, which leaves the last word. The trim
      // before it matters, since trailing whitespace would leave an empty label.
      for (auto ws = detail::find_whitespace(label); ws.length != 0; ws = detail::find_whitespace(label))
        label.remove_prefix(ws.offset + ws.length);
      const std::string_view after = trim_whitespace(piece);
      const std::string_view value = after.substr(0, detail::find_whitespace(after).offset);
      if (const auto v = parse_float(value)) values.insert_or_assign(std::string(label), std::pair{*v, value});
      previous = piece;
      if (next == std::string_view::npos) break;
      at = next;
    }
    return true;
  });
  HorizonsStateVector state{};
  static constexpr std::string_view kLabels[] = {"X", "Y", "Z", "VX", "VY", "VZ"};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto it = values.find(kLabels[i]);
    if (it == values.end()) return std::unexpected(missing("vector component"));
    const auto [value, text] = it->second;
    if (!std::isfinite(value)) return std::unexpected(horizons_not_finite(kLabels[i], text));
    (i < 3 ? state.position[i] : state.velocity[i - 3]) = value;
  }
  return state;
}

std::expected<HorizonsStateVector, JplQueryError> fetch_horizons_vectors(const QueryTransport& transport,
                                                                         std::string_view command,
                                                                         double epoch_mjd_tdb,
                                                                         const ResponseCache* cache) {
  // Eight decimals match the precision of TLIST below, so epochs closer than that, about a
  // millisecond, can share one entry.
  const std::string key = cache_key(CacheService::HorizonsVectors, fmt::format("{}|{:.8f}", command, epoch_mjd_tdb));
  if (cache) {
    // A hit is final: if the cached answer cannot be read, its error is returned and no request is
    // sent.
    if (const auto hit = cache_lookup(*cache, key)) {
      const auto text = result_text(*hit, "result (cached)");
      if (!text) return std::unexpected(text.error());
      return parse_horizons_vectors(*text);
    }
  }
  // The parser needs labelled output that is not comma-separated, and it converts no units, so the
  // AU and day setting decides the units of the returned state.
  const QueryParam params[] = {
      {"format", "json"},       {"COMMAND", fmt::format("'{}'", command)},
      {"OBJ_DATA", "NO"},       {"MAKE_EPHEM", "YES"},
      {"EPHEM_TYPE", "VECTORS"}, {"CENTER", "@0"},
      {"REF_PLANE", "FRAME"},   {"VEC_TABLE", "2"},
      {"TLIST", fmt::format("{:.8f}", epoch_mjd_tdb + 2400000.5)},
      {"VEC_LABELS", "YES"},    {"CSV_FORMAT", "NO"},
      {"OUT_UNITS", "AU-D"},
  };
  auto response = fetch_json(transport, QueryRequest{transport.horizons_api, kApiPath, params, std::nullopt,
                                                     transport.vectors_total_timeout_s});
  if (!response) return std::unexpected(std::move(response.error()));
  const auto text = result_text(*response, "result");
  if (!text) return std::unexpected(text.error());
  auto state = parse_horizons_vectors(*text);
  if (state && cache) cache_store(*cache, key, *response);
  return state;
}

}  // namespace vornalis
