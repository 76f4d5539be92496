// The printer's last step, open to the unit tests: its carry of a fraction of a
// second that rounds up to a whole second cannot be reached from a date alone.
#pragma once

#include <cstdint>
#include <string>

namespace vornalis::detail {

// Text of the instant `day_fraction` days after the start of the civil day
// whose Julian day number is `day_number` (the day that holds JD day_number).
std::string format_day_and_fraction(std::int64_t day_number, double day_fraction);

}  // namespace vornalis::detail
