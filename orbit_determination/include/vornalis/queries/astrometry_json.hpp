// The JSON side of the astrometry queries: the radar service's column table
// into row objects and rows, the observation service's answer checks, its
// request body and the mapping of one ADES object onto an observation row.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornalis/observation/observation_row.hpp"
#include "vornalis/query/query_error.hpp"

namespace vornalis {

// A member as a double: any JSON number, or a string whose text, trimmed of
// white space, is a decimal number; nothing otherwise (absent, null, other
// types, unparsable text, or a value that is not an object).
std::optional<double> json_f64_member(const nlohmann::json& object, std::string_view name);

// A member as a signed 64-bit integer: a JSON integer within that range, or a
// string whose trimmed text is an optional sign and decimal digits within
// it; nothing for numbers with a fraction or exponent and anything else.
std::optional<std::int64_t> json_i64_member(const nlohmann::json& object, std::string_view name);

// "2012-01-01 12:00:00" -> "2012-01-01T12:00:00Z": trimmed, the first space
// (only) replaced by "T", "Z" appended; not validated otherwise.
std::string radar_epoch_to_iso(std::string_view epoch);

// The column table of one radar answer: the string elements of "fields",
// in order, name the values of each array element of "data" (up to the
// shorter length; a name given twice takes its later value). Read in place:
// no row object is built unless asked for.
class RadarTable {
 public:
  // Fails with "sb_radar: missing field 'fields'" when the answer is not an
  // object with a "fields" array; no "data" array gives no rows.
  static std::expected<RadarTable, JplQueryError> of(const nlohmann::json& response);

  std::size_t size() const noexcept { return rows_.size(); }
  // The row's value of a column, or null when the row has none.
  const nlohmann::json* value(std::size_t row, std::string_view column) const;
  // The row as the object of its named values.
  nlohmann::json row_object(std::size_t row) const;

 private:
  std::vector<std::string_view> names_;
  std::vector<const nlohmann::json*> rows_;
};

// One row object as a radar row, or nothing when a required column is
// missing or unreadable or a station number is not a radar station's.
std::optional<RadarObservationRow> read_radar_record(const nlohmann::json& row);
// The same for one row of a table, read in place.
std::optional<RadarObservationRow> read_radar_record(const RadarTable& table, std::size_t row);

// The request body of one designation, without white space:
// {"desigs":["<designation>"],"output_format":["ADES_DF"]}.
std::string mpc_request_body(std::string_view designation);

// The "ADES_DF" array of an observation-service answer, after its checks:
// a top-level array, not empty, whose first element is an object with
// members, without "error", holding an "ADES_DF" array. Later elements of
// the top-level array are not read.
std::expected<const nlohmann::json*, MpcQueryError> ades_frame(const nlohmann::json& response,
                                                               std::string_view designation);

// One element of "ADES_DF" as an observation row. Numeric members given as
// text ("ra", "dec", "rmsra", "rmsdec", "rmscorr", "mag", "rmsmag", "pos1",
// "pos2", "pos3", "ctr", "photap", "exp", "seeing") are read when the whole
// text is a number, a non-finite one as absent; "logsnr" only as a number.
// "nstars": an integer cut to its low 32 bits, absent when that is negative
// or for anything else. An element that is not an object gives the empty
// row (no strings, NaN angles, no time).
ObservationRow ades_object_to_row(const nlohmann::json& element);

}  // namespace vornalis
