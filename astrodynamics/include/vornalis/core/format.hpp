// Number forms used inside every message of the engine, so that a value prints
// the same way wherever it appears.
#pragma once

#include <string>

namespace vornalis {

// Shortest decimal digits that read back to the same double, laid out without
// an exponent: 0.000123, 3, 1500000000000000000000, -0. NaN and infinities
// print as "NaN", "inf", "-inf".
std::string format_plain(double x);

// The same digits, but a whole number keeps ".0", and magnitudes below 1e-4 or
// from 1e16 up use an exponent: 3.0, 0.5, 1e-5, 2.5e-7, 1.5e16, -0.0.
std::string format_debug(double x);

// Fixed point with `decimals` digits after the point, correctly rounded from
// the exact binary value (ties to even): format_fixed(60000.1234567, 6) is
// "60000.123457".
std::string format_fixed(double x, int decimals);

// Scientific with `decimals` digits after the point and a bare exponent:
// format_exp(0.000123456, 3) is "1.235e-4".
std::string format_exp(double x, int decimals);

}  // namespace vornalis
