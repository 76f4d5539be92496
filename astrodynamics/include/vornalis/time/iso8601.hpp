// ISO-8601 UTC text: reading into a UTC epoch and printing an epoch as UTC.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vornalis/time/epoch.hpp"

namespace vornalis {

// Reads "YYYY-MM-DDThh:mm:ss[.fff][Z]" into a UTC epoch. White space around the
// text and any number of trailing "Z" are ignored; fields are not range-checked
// (month 13 is the next January, second 60 the next minute). The Gregorian
// calendar applies to every date. Fails with TimeError::ParseError naming the
// first field at fault.
std::expected<Epoch, TimeError> parse_iso8601_mjd(std::string_view text);

// The TDB date of UTC text: parse_iso8601_mjd, then to_tdb, except that an
// instant inside a leap second (23:59:60 to 23:59:60.999... on a day that ends
// with one) converts to its own instant rather than one second later. Every
// path that turns UTC text into TDB goes through here.
std::expected<double, TimeError> parse_iso8601_mjd_tdb(std::string_view text);

// UTC text of a date: "2000-01-01T12:00:00Z", with up to nine digits of the
// second's fraction when it is not whole. A TDB date is first brought to UTC
// (utc_from_tdb). Dates before 1582-10-15 print in the Julian calendar. Never
// fails.
std::string format_iso8601(double mjd, TimeScale scale);

}  // namespace vornalis
