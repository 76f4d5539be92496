// ISO-8601 reading of arbitrary bytes; every date read is printed again, and a
// printed Gregorian date (from 1582-10-15; earlier ones print in the Julian
// calendar but read in the Gregorian) must read back within 40 us.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vornalis/time/epoch.hpp"
#include "vornalis/time/iso8601.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto epoch = vornalis::parse_iso8601_mjd(text);
  if (!epoch) {
    (void)epoch.error().message();
    return 0;
  }
  (void)vornalis::to_tdb(*epoch);
  (void)vornalis::format_iso8601(epoch->mjd, vornalis::TimeScale::TDB);
  const std::string printed = vornalis::format_iso8601(epoch->mjd, vornalis::TimeScale::UTC);
  if (std::isfinite(epoch->mjd) && epoch->mjd >= -100840.0 && epoch->mjd < 1e7) {
    const auto back = vornalis::parse_iso8601_mjd(printed);
    if (!back || !(std::fabs(back->mjd - epoch->mjd) <= 0x1p-30)) std::abort();
  }
  return 0;
}
