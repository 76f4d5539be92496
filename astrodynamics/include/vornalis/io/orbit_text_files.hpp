// Orbit rows as JSON and CSV files. Failures are the whole message that the
// file exports report ("create: ...", "json parse: ... at line 3 column 7",
// "csv parse: CSV deserialize error: record 1 (line: 2, byte: 140): ...").
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornalis/io/orbit_row.hpp"

namespace vornalis {

// A pretty-printed JSON array of rows (two-space indentation, no final line
// feed), sent to the file through a bounded buffer.
std::expected<void, std::string> write_orbit_json(const std::string& path, std::span<const OrbitRow> rows);
std::expected<std::vector<OrbitRow>, std::string> read_orbit_json(const std::string& path);

// RFC 4180 text with a header row of the 20 column names; no covariance.
std::expected<void, std::string> write_orbit_csv(const std::string& path, std::span<const OrbitRow> rows);
std::expected<std::vector<OrbitRow>, std::string> read_orbit_csv(const std::string& path);

// Takes the rows of a file one by one as they are read, for a caller that
// keeps them in a form of its own. `expect` comes first, once, with a bound
// of the row count; a failed read may stop after any row.
class OrbitRowReceiver {
 public:
  virtual ~OrbitRowReceiver() = default;
  virtual void expect(std::size_t at_most) = 0;
  virtual void take(OrbitRow&& row) = 0;
};
// `read_orbit_csv` without holding the rows: the same rows and messages.
std::expected<void, std::string> read_orbit_csv_into(const std::string& path, OrbitRowReceiver& receiver);

// The reading halves on text in memory, for the fuzz targets; the messages
// are those after "json parse: " and "csv parse: ".
std::expected<std::vector<OrbitRow>, std::string> parse_orbit_json(std::string_view text);
std::expected<std::vector<OrbitRow>, std::string> parse_orbit_csv(std::string_view text);
std::expected<void, std::string> parse_orbit_csv_into(std::string_view text, OrbitRowReceiver& receiver);

}  // namespace vornalis
