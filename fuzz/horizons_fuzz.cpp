// libFuzzer target of the Horizons result-text readers: the bytes, when they
// are UTF-8 (as every decoded JSON string is), are read as an observer answer
// (header and table) and as a state-vector answer. A query error is a valid
// outcome; a crash, a sanitizer report or a row that breaks its own rules is
// not.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"
#include "vornalis/query/horizons.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (vornalis::detail::utf8_error(text)) return 0;
  (void)vornalis::scan_horizons_header(text);
  std::vector<vornalis::HorizonsEphemerisRow> rows;
  const auto read = vornalis::parse_horizons_ephemeris(text, "433", "F51", rows);
  if (!read) {
    (void)read.error().message();
    if (!rows.empty()) __builtin_trap();  // a failed object adds nothing
  }
  for (const auto& row : rows) {
    if (row.obs_code != "F51") __builtin_trap();
    if (std::abs(std::cos(row.dec)) <= 1e-12 && row.ra_rate != 0.0) __builtin_trap();
  }
  const auto state = vornalis::parse_horizons_vectors(text);
  if (!state) (void)state.error().message();
  return 0;
}
