/*
 * Writes doubles as text, either with the fewest digits that read back as the same value or with a
 * given number of decimals. The shortest forms first split the number into sign, digits and
 * decimal exponent, then lay these out with or without an exponent. Infinities and NaN are
 * answered before any digit work, which relies on a finite value.
 */
#include "vornalis/core/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace vornalis {
namespace {

// Shortest round-trip digits of a finite double: x = 0.d1d2d3... * 10^(exponent + 1),
// i.e. digits "d1d2d3..." with the decimal exponent of d1.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

// Takes to_chars's scientific form apart: -1234.5 arrives as "-1.2345e+03" and leaves as negative,
// "12345" and 3. Zero gives the digit "0" with exponent 0.
ShortestDigits shortest_digits(double x) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string text(buf, res.ptr);
  ShortestDigits d;
  std::size_t pos = 0;
  if (text[pos] == '-') {
    d.negative = true;
    ++pos;
  }
  const std::size_t e = text.find('e');
  for (std::size_t i = pos; i < e; ++i)
    if (text[i] != '.') d.digits.push_back(text[i]);
  d.exponent = std::atoi(text.c_str() + e + 1);
  return d;
}

std::string non_finite(double x) {
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "inf" : "-inf";
}

std::string fixed_layout(const ShortestDigits& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent >= 0) {
    const int int_len = d.exponent + 1;
    // All digits lie before the point: 1500 has digits "15" and int_len 4, so two zeros follow and
    // no point is written.
    if (n <= int_len) {
      out += d.digits;
      out.append(static_cast<std::size_t>(int_len - n), '0');
    } else {
      out += d.digits.substr(0, static_cast<std::size_t>(int_len));
      out += '.';
      out += d.digits.substr(static_cast<std::size_t>(int_len));
    }
  } else {
    out += "0.";
    // 0.00123 has digits "123" and exponent -3, hence two zeros after the point.
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

}  // namespace

std::string format_plain(double x) {
  if (!std::isfinite(x)) return non_finite(x);
  return fixed_layout(shortest_digits(x));
}

std::string format_debug(double x) {
  if (!std::isfinite(x)) return non_finite(x);
  const double mag = std::fabs(x);
  const ShortestDigits d = shortest_digits(x);
  // Zero is kept out of the exponent form, which its magnitude would otherwise select. 1e-4 still
  // prints as "0.0001", while 1e16 prints as "1e16".
  if (mag != 0.0 && (mag < 1e-4 || mag >= 1e16)) {
    std::string out = d.negative ? "-" : "";
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(d.exponent);
    return out;
  }
  std::string out = fixed_layout(d);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string format_fixed(double x, int decimals) {
  if (!std::isfinite(x)) return non_finite(x);
  // Correctly rounded from the exact binary value, ties to even, as printf does.
  std::string out(static_cast<std::size_t>(decimals) + 330, '\0');
  // The 330 spare characters cover the sign, the point and the at most 309 digits a double has
  // before it.
  const auto res = std::to_chars(out.data(), out.data() + out.size(), x, std::chars_format::fixed, decimals);
  out.resize(static_cast<std::size_t>(res.ptr - out.data()));
  return out;
}

std::string format_exp(double x, int decimals) {
  if (!std::isfinite(x)) return non_finite(x);
  std::string text(static_cast<std::size_t>(decimals) + 16, '\0');
  const auto res =
      std::to_chars(text.data(), text.data() + text.size(), x, std::chars_format::scientific, decimals);
  text.resize(static_cast<std::size_t>(res.ptr - text.data()));
  const std::size_t e = text.find('e');
  // to_chars writes an exponent sign and at least two digits; going through an int turns
  // "1.50e+03" into "1.50e3" and "1.50e-05" into "1.50e-5".
  return text.substr(0, e + 1) + std::to_string(std::atoi(text.c_str() + e + 1));
}

}  // namespace vornalis
