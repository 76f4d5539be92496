/*
 * Collects radar astrometry for a list of designations, taking each answer from the cache or else
 * from the service. An answer is a table of column names and rows of values; `RadarTable` finds
 * values by column name, and `read_radar_values` converts one row's units, station numbers and
 * epoch. A failed request, a malformed table or a non-finite number ends the whole call at once. A
 * row that cannot be read is only remembered, so the remaining answers are still checked, and the
 * first such row is reported at the end in place of the results.
 */
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/text_scan.hpp"
#include "vornalis/queries/astrometry_json.hpp"
#include "vornalis/queries/astrometry_queries.hpp"
#include "vornalis/query/query_json.hpp"

namespace vornalis {
namespace {

using nlohmann::json;

constexpr std::string_view kRadarPath = "/sb_radar.api";

// The service's station numbers of the radar observatories.
struct Station {
  std::int64_t number;
  std::string_view code;
};
constexpr std::array<Station, 7> kStations{{{-1, "251"},
                                            {-2, "254"},
                                            {-9, "256"},
                                            {-13, "252"},
                                            {-14, "253"},
                                            {-25, "257"},
                                            {-38, "255"}}};

// Gives null both for an absent member and for a value that is not an object, so callers need no
// type check of their own.
const json* json_member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Accepts a JSON number or a text holding one, with spaces around it allowed. The result may be
// nan or infinite; `non_finite_radar_number` looks for that separately.
std::optional<double> f64_value(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return detail::parse_float(detail::trim_whitespace(v->get_ref<const std::string&>()));
  return std::nullopt;
}

// The first of a row's numbers that reads but is not finite (nan, inf, a
// text past the double's range), named with its text; none when all are finite.
template <class At>
std::optional<JplQueryError> non_finite_radar_number(At&& at) {
  for (const std::string_view name : {"value", "sigma", "freq"}) {
    const json* v = at(name);
    const auto number = f64_value(v);
    // A value that is absent or does not read as a number is passed over here, and
    // `read_radar_values` then makes the row unreadable.
    if (!number || std::isfinite(*number)) continue;
    // A text is quoted as it was sent, so "1e999" is reported as such and not as inf.
    const std::string text = v->is_string() ? std::string(detail::trim_whitespace(v->get_ref<const std::string&>()))
                                            : fmt::format("{}", *number);
    return JplQueryError{JplQueryError::NotFinite{"sb_radar", std::string(name), text}};
  }
  return std::nullopt;
}

std::optional<std::int64_t> i64_value(const json* v) {
  if (!v) return std::nullopt;
  // The unsigned test must come first, because `is_number_integer` is also true for unsigned
  // values and would let one above the signed maximum wrap to a negative number.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // A JSON float is refused even when it is whole, so -14.0 gives no number.
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (!v->is_string()) return std::nullopt;
  std::string_view text = detail::trim_whitespace(v->get_ref<const std::string&>());
  // from_chars takes a "-" but no "+".
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // Without this, "+-5" would lose its plus and be read as -5.
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be used: "-14" reads, while "-14x", an empty text and a number beyond 64
  // bits do not.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Maps a station number, sent as a number or as text, to its observatory code: "-14" becomes
// "253". A number outside the table gives nothing, which makes the row unreadable.
std::optional<std::string_view> station_code(const json* value) {
  const auto number = i64_value(value);
  if (!number) return std::nullopt;
  for (const Station& s : kStations)
    if (s.number == *number) return s.code;
  return std::nullopt;
}

// The reading of one row, whatever holds it: `at(name)` gives the row's value
// of a column or null.
template <class At>
std::optional<RadarObservationRow> read_radar_values(At&& at) {
  const json* units = at("units");
  if (!units || !units->is_string()) return std::nullopt;
  const std::string& unit = units->template get_ref<const std::string&>();
  // The unit alone decides between delay and Doppler, so a row with any other unit cannot be read.
  if (unit != "us" && unit != "Hz") return std::nullopt;
  const auto value = f64_value(at("value"));
  if (!value) return std::nullopt;
  const auto sigma = f64_value(at("sigma"));
  if (!sigma) return std::nullopt;
  RadarObservationRow out;
  if (unit == "us") {
    out.observable = RadarObservable::Delay;
    out.value = *value * 1e-6;  // microseconds to seconds; the sigma stays in microseconds
  } else {
    out.observable = RadarObservable::Doppler;
    out.value = *value;
  }
  out.sigma = *sigma;
  // The designation is optional: a row without it is still read, unlike one that lacks a station,
  // an epoch or a frequency.
  if (const json* des = at("des"); des && des->is_string())
    out.perm_id = des->template get_ref<const std::string&>();
  const auto trx = station_code(at("xmit"));
  if (!trx) return std::nullopt;
  const auto rcv = station_code(at("rcvr"));
  if (!rcv) return std::nullopt;
  out.trx = std::string(*trx);
  out.rcv = std::string(*rcv);
  const json* epoch = at("epoch");
  if (!epoch || !epoch->is_string()) return std::nullopt;
  out.obs_time = radar_epoch_to_iso(epoch->template get_ref<const std::string&>());
  const auto frq = f64_value(at("freq"));
  if (!frq) return std::nullopt;
  out.frq = *frq;
  // Also optional. Any flag other than "C" or "P" leaves `com` as it was constructed.
  if (const json* bp = at("bp"); bp && bp->is_string()) {
    const std::string& flag = bp->template get_ref<const std::string&>();
    if (flag == "C") out.com = true;
    if (flag == "P") out.com = false;
  }
  return out;
}


// The "code" value as compact JSON: a number as its digits, a string quoted.
std::string api_failure_text(std::string_view designation, const json& response, const json& code) {
  const json* message = json_member(response, "message");
  const std::string_view text =
      message && message->is_string() ? std::string_view(message->get_ref<const std::string&>()) : "unknown API error";
  // The replace handler keeps a code holding invalid UTF-8 from throwing while the error text is
  // being built.
  return fmt::format("{}: {} (code {})", designation, text,
                     code.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

std::optional<double> json_f64_member(const json& object, std::string_view name) {
  return f64_value(json_member(object, name));
}

std::optional<std::int64_t> json_i64_member(const json& object, std::string_view name) {
  return i64_value(json_member(object, name));
}

// Rewrites "2005-01-02 03:04" as "2005-01-02T03:04Z". Only the first inner space is changed, and
// the date itself is not checked.
std::string radar_epoch_to_iso(std::string_view epoch) {
  std::string out(detail::trim_whitespace(epoch));
  if (const auto space = out.find(' '); space != std::string::npos) out[space] = 'T';
  out += 'Z';
  return out;
}

// The table keeps pointers to the rows inside `response`, so the response must outlive it and stay
// unchanged. Missing "fields" is an error, but missing "data" is a valid table with no rows.
std::expected<RadarTable, JplQueryError> RadarTable::of(const json& response) {
  const json* fields = json_member(response, "fields");
  if (!fields || !fields->is_array())
    return std::unexpected(JplQueryError{JplQueryError::MissingField{"sb_radar", "fields"}});
  RadarTable table;
  table.names_.reserve(fields->size());
  for (const json& f : *fields)
    if (f.is_string()) table.names_.emplace_back(f.get_ref<const std::string&>());
  const json* data = json_member(response, "data");
  if (!data || !data->is_array()) return table;
  table.rows_.reserve(data->size());
  // Entries that are not arrays are left out, so row indices count only the arrays.
  for (const json& values : *data)
    if (values.is_array()) table.rows_.push_back(&values);
  return table;
}

// `row` must be below the table's size; it is not checked. A row shorter than the list of names
// gives null for the columns it lacks.
const json* RadarTable::value(std::size_t row, std::string_view column) const {
  const json& values = *rows_[row];
  // The later of two equal names wins: the search runs backwards.
  for (std::size_t k = std::min(names_.size(), values.size()); k-- > 0;)
    if (names_[k] == column) return &values[k];
  return nullptr;
}

json RadarTable::row_object(std::size_t row) const {
  json object = json::object();
  const json& values = *rows_[row];
  // Going forwards, a later equal name overwrites the earlier one, which agrees with the backward
  // search in `value`.
  for (std::size_t k = 0; k < std::min(names_.size(), values.size()); ++k) object[std::string(names_[k])] = values[k];
  return object;
}

std::optional<RadarObservationRow> read_radar_record(const json& row) {
  return read_radar_values([&](std::string_view name) { return json_member(row, name); });
}

std::optional<RadarObservationRow> read_radar_record(const RadarTable& table, std::size_t row) {
  return read_radar_values([&](std::string_view name) { return table.value(row, name); });
}

std::expected<std::vector<RadarObservationRow>, RadarQueryFailure> fetch_radar_astrometry(
    const QueryTransport& transport, std::span<const std::string_view> designations, const ResponseCache* cache) {
  std::vector<RadarObservationRow> rows;
  std::optional<std::size_t> unreadable;
  std::size_t position = 0;  // of the next row object, across designations
  std::unordered_set<std::string_view> asked;
  for (const std::string_view designation : designations) {
    // A repeated designation is skipped entirely: it is not requested again, adds no rows and does
    // not advance `position`. The set holds views into the caller's texts.
    if (!asked.insert(designation).second) continue;
    const std::string key = cache_key(CacheService::SbRadar, designation);
    std::optional<json> response = cache ? cache_lookup(*cache, key) : std::nullopt;
    const bool from_cache = response.has_value();
    if (!response) {
      const QueryParam params[] = {{"des", std::string(designation)}};
      auto fetched =
          fetch_json(transport, QueryRequest{transport.small_body_api, kRadarPath, params, std::nullopt, std::nullopt});
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      // An object with a "code" member is the service reporting a failure. Returning here keeps
      // such an answer out of the cache.
      if (fetched->is_object() && !fetched->empty()) {
        if (const auto code = fetched->find("code"); code != fetched->end())
          return std::unexpected(
              JplQueryError{JplQueryError::Api{api_failure_text(designation, *fetched, *code)}});
      }
      response = std::move(*fetched);
    }
    // The table points into `response`, which must not be reassigned for the rest of this pass.
    const auto table = RadarTable::of(*response);
    if (!table) return std::unexpected(table.error());
    bool all_read = true;
    for (std::size_t i = 0; i < table->size(); ++i) {
      // Tested before the row is read, so a non-finite number is reported even when an earlier row
      // was already found unreadable.
      if (auto fault = non_finite_radar_number([&](std::string_view name) { return table->value(i, name); }))
        return std::unexpected(std::move(*fault));
      auto row = read_radar_record(*table, i);
      if (!row) {
        // Only the first position is kept, counted over all designations: if the first answer has
        // 3 rows and the second row of the next one fails, this is 4.
        if (!unreadable) unreadable = position;
        all_read = false;
      } else if (!unreadable) {
        // Once a row has failed the result will be an error, so later rows are read only to check
        // them and are not kept.
        rows.push_back(std::move(*row));
      }
      ++position;
    }
    // An answer with an unreadable row is not stored, so the next call asks the service again.
    // Answers stored for earlier designations stay cached even if a later one fails.
    if (all_read && cache && !from_cache) cache_store(*cache, key, *response);
  }
  if (unreadable) return std::unexpected(UnreadableRadarRecord{*unreadable});
  return rows;
}

}  // namespace vornalis
