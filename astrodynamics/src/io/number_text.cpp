/*
 * Turns doubles into the decimal text of the JSON and CSV files. Each public function first
 * settles the values that are not finite in its own way, then hands the rest to one shared layout
 * routine, which appends to the caller's string. The digits are the fewest that read back as the
 * same double.
 */
#include "vornalis/io/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vornalis {
namespace {

// Shortest digits d1..dn with the decimal point after kk of them (the value
// is 0.d1..dn times ten to the power kk), laid out by the files' rules.
void append_finite(std::string& out, double x, bool exponent_plus) {
  if (x == 0.0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int n = 0;
  const char* e = p;
  while (*e != 'e') {
    if (*e != '.') digits[n++] = *e;
    ++e;
  }
  int exp10 = 0;
  // from_chars takes a leading minus but no plus, so the plus of "1.5e+03" is stepped over.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), res.ptr, exp10);
  const int kk = exp10 + 1;
  if (kk >= 1 && kk <= 16) {
    // 1500 has digits 15 and kk 4, so two zeros pad it to "1500.0"; 12.5 has digits 125 and kk 2.
    if (n <= kk) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(kk - n), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<std::size_t>(kk));
      out += '.';
      out.append(digits + kk, static_cast<std::size_t>(n - kk));
    }
  } else if (kk >= -4 && kk <= 0) {
    // 0.00012 has digits 12 and kk -3, which gives "0." then "000" then "12".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += 'e';
    const int shown = kk - 1;
    if (shown < 0) out += '-'; else if (exponent_plus) out += '+';
    char ebuf[8];
    const auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, std::abs(shown));
    out.append(ebuf, er.ptr);
  }
}

}  // namespace

void append_json_number(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  append_finite(out, x, true);
}

void append_csv_number(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
  } else if (std::isinf(x)) {
    out += x > 0 ? "inf" : "-inf";
  } else {
    append_finite(out, x, false);
  }
}

}  // namespace vornalis
