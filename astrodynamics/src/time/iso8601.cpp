// Calendar arithmetic: J. Meeus, Astronomical Algorithms (2nd ed.), ch. 7.
#include "vornalis/time/iso8601.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "time/iso8601_detail.hpp"
#include "vornalis/core/format.hpp"

namespace vornalis {
namespace {

// ---- reading -------------------------------------------------------------

// Unicode White_Space.
bool is_iso_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code point encoded in UTF-8 exactly by `s`, or none when `s` is not one
// well-formed sequence.
std::optional<char32_t> decode_one(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    len = 1;
    cp = b0;
  } else if ((b0 & 0xe0) == 0xc0) {
    len = 2;
    cp = b0 & 0x1fu;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3;
    cp = b0 & 0x0fu;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4;
    cp = b0 & 0x07u;
  } else {
    return std::nullopt;
  }
  if (s.size() != len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3fu);
  }
  constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  return cp;
}

std::size_t sequence_length(unsigned char b0) {
  if (b0 < 0x80) return 1;
  if ((b0 & 0xe0) == 0xc0) return 2;
  if ((b0 & 0xf0) == 0xe0) return 3;
  if ((b0 & 0xf8) == 0xf0) return 4;
  return 1;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    const std::size_t len = std::min(sequence_length(static_cast<unsigned char>(s[0])), s.size());
    const auto cp = decode_one(s.substr(0, len));
    if (!cp || !is_iso_white_space(*cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    const auto cp = decode_one(s.substr(start));
    if (!cp || !is_iso_white_space(*cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      pieces.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits, no white space; `limit` bounds the magnitude.
std::optional<std::uint64_t> parse_magnitude(std::string_view s, std::uint64_t limit) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > limit) return std::nullopt;
  }
  return v;
}

// An optional "+" or "-", then decimal digits, within the signed 32-bit range.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  const auto v = parse_magnitude(s, kMax + (negative ? 1 : 0));
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(*v) : static_cast<std::int64_t>(*v));
}

// An optional "+", then decimal digits, within the unsigned 32-bit range.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  const auto v = parse_magnitude(s, std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

bool equals_ignoring_case(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A decimal floating-point number: [+-] then "inf", "infinity", "nan" (any
// case) or digits with an optional point and an optional exponent, at least
// one digit before or after the point. Correctly rounded; a magnitude beyond
// the double range gives an infinity, one below it a zero.
std::optional<double> parse_f64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  if (equals_ignoring_case(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  const std::size_t int_start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  const std::size_t n_int = i - int_start;
  std::size_t n_frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t frac_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    n_frac = i - frac_start;
  }
  if (n_int + n_frac == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0.0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: the decimal exponent of the leading digit decides.
    std::int64_t lead = -1;  // position of the first nonzero digit relative to the point
    std::int64_t pos = static_cast<std::int64_t>(n_int);
    for (std::size_t k = 0; k < mantissa_end; ++k) {
      if (s[k] == '.') continue;
      --pos;
      if (s[k] != '0') {
        lead = pos;
        break;
      }
    }
    std::int64_t exponent = 0;
    if (mantissa_end < s.size()) {
      std::size_t k = mantissa_end + 1;
      bool exp_negative = false;
      if (s[k] == '+' || s[k] == '-') exp_negative = s[k++] == '-';
      for (; k < s.size(); ++k) exponent = std::min<std::int64_t>(exponent * 10 + (s[k] - '0'), 1'000'000'000);
      if (exp_negative) exponent = -exponent;
    }
    value = lead + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return sign * value;
}

TimeError parse_error(const char* what, std::string_view text) {
  std::string message = what;
  message += " in '";
  message += text;
  message += '\'';
  return TimeError{TimeError::ParseError{std::move(message)}};
}

// ---- printing ------------------------------------------------------------

// Float to signed 64-bit integer, saturating; NaN gives 0.
std::int64_t to_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// Float to 0 .. 4294967295, saturating; NaN gives 0.
std::uint32_t to_u32(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(x);
}

// Two's-complement wrap-around, so that absurd dates print without overflow.
std::int64_t add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

struct CivilDate {
  std::int64_t year, month, day;
};

// Julian calendar before day number 2299161 (1582-10-15), Gregorian from it.
CivilDate civil_date(std::int64_t z) {
  std::int64_t a = z;
  if (z >= 2299161) {
    const std::int64_t alpha = to_i64(std::floor((static_cast<double>(z) - 1867216.25) / 36524.25));
    a = sub(add(add(z, 1), alpha), alpha / 4);
  }
  const std::int64_t b = add(a, 1524);
  const std::int64_t c = to_i64(std::floor((static_cast<double>(b) - 122.1) / 365.25));
  const std::int64_t d = to_i64(std::floor(365.25 * static_cast<double>(c)));
  const std::int64_t e = to_i64(std::floor(static_cast<double>(sub(b, d)) / 30.6001));
  const std::int64_t day = sub(sub(b, d), to_i64(std::floor(30.6001 * static_cast<double>(e))));
  const std::int64_t month = e < 14 ? sub(e, 1) : sub(e, 13);
  const std::int64_t year = month >= 3 ? sub(c, 4716) : sub(c, 4715);
  return {year, month, day};
}

// Zero-padded to `width` digits, the sign in front.
void append_padded(std::string& out, std::int64_t v, std::size_t width) {
  const bool negative = v < 0;
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  const std::string digits = std::to_string(magnitude);
  if (negative) out += '-';
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

}  // namespace

namespace {

struct UtcText {
  double mjd_utc;        // 86400-second days: 23:59:60.5 reads as the next day's 00:00:00.5
  double jd_day_start;   // the midnight that starts the day written in the text
  bool last_minute_60;   // hh:mm:ss is 23:59:60 to 23:59:60.999...
};

std::expected<UtcText, TimeError> read_utc_text(std::string_view text) {
  std::string_view s = trim_white_space(text);
  while (!s.empty() && s.back() == 'Z') s.remove_suffix(1);

  const std::size_t t = s.find('T');
  if (t == std::string_view::npos) return std::unexpected(parse_error("missing 'T' separator", text));
  const std::vector<std::string_view> date = split(s.substr(0, t), '-');
  if (date.size() != 3) return std::unexpected(parse_error("invalid date format", text));
  const auto year = parse_i32(date[0]);
  if (!year) return std::unexpected(parse_error("invalid year", text));
  const auto month = parse_u32(date[1]);
  if (!month) return std::unexpected(parse_error("invalid month", text));
  const auto day = parse_u32(date[2]);
  if (!day) return std::unexpected(parse_error("invalid day", text));

  const std::vector<std::string_view> time = split(s.substr(t + 1), ':');
  if (time.size() != 3) return std::unexpected(parse_error("invalid time format", text));
  const auto hour = parse_u32(time[0]);
  if (!hour) return std::unexpected(parse_error("invalid hour", text));
  const auto minute = parse_u32(time[1]);
  if (!minute) return std::unexpected(parse_error("invalid minute", text));
  const auto second = parse_f64(time[2]);
  if (!second) return std::unexpected(parse_error("invalid second", text));

  // NOTE: 64-bit integers hold every intermediate of the 32-bit fields exactly,
  // so extreme years and months give the true Julian date instead of wrapping.
  std::int64_t y = *year;
  std::int64_t m = *month;
  if (m < 3) {
    y -= 1;
    m += 12;
  }
  const std::int64_t b = 2 - y / 100 + y / 400;
  const double jd_day_start = std::floor(365.25 * static_cast<double>(y + 4716)) +
                              std::floor(30.6001 * static_cast<double>(m + 1)) + static_cast<double>(*day) +
                              static_cast<double>(b) - 1524.5;
  const double jd =
      jd_day_start + (static_cast<double>(*hour) + static_cast<double>(*minute) / 60.0 + *second / 3600.0) / 24.0;
  return UtcText{jd - 2400000.5, jd_day_start, *hour == 23 && *minute == 59 && *second >= 60.0 && *second < 61.0};
}

}  // namespace

std::expected<Epoch, TimeError> parse_iso8601_mjd(std::string_view text) {
  const auto utc = read_utc_text(text);
  if (!utc) return std::unexpected(utc.error());
  return Epoch{utc->mjd_utc, TimeScale::UTC};
}

std::expected<double, TimeError> parse_iso8601_mjd_tdb(std::string_view text) {
  const auto utc = read_utc_text(text);
  if (!utc) return std::unexpected(utc.error());
  // NOTE: the 61st second of a day that ends with a leap second still counts
  // with that day's TAI - UTC; the next day's offset would put it one second
  // late. A second 60 on any other day runs on into the next day as read.
  if (utc->last_minute_60)
    if (const auto leap = tai_minus_utc_before_leap_second(utc->jd_day_start + 1.0))
      return tdb_in_leap_second(utc->mjd_utc, *leap);
  return to_tdb(Epoch{utc->mjd_utc, TimeScale::UTC});
}

namespace detail {

std::string format_day_and_fraction(std::int64_t day_number, double day_fraction) {
  double s = day_fraction * 86400.0;
  std::uint32_t hour = to_u32(std::floor(s / 3600.0));
  s = s - 3600.0 * hour;
  std::uint32_t minute = to_u32(std::floor(s / 60.0));
  const double sec = s - 60.0 * minute;
  std::uint32_t whole = to_u32(std::floor(sec));
  const double frac = sec - whole;

  std::string digits;
  bool carry = false;
  if (frac != 0.0) {
    const std::string fixed = format_fixed(frac, 9);
    if (fixed == "1.000000000") {
      // NOTE: the fraction rounds up to a whole second: print the next second
      // rather than a fraction of "1.", carrying on into the calendar.
      ++whole;
      carry = true;
    } else if (fixed == "-0.000000000") {
      // A rounding of s / 60 or s / 3600 up to the next whole minute or hour.
      carry = true;
    } else {
      std::string_view v = fixed;
      while (!v.empty() && v.front() == '0') v.remove_prefix(1);
      while (!v.empty() && v.front() == '.') v.remove_prefix(1);
      while (!v.empty() && v.back() == '0') v.remove_suffix(1);
      digits = v;
    }
  }
  if (carry && day_fraction >= 0.0 && day_fraction < 1.0) {
    if (whole >= 60) {
      whole -= 60;
      ++minute;
    }
    if (minute >= 60) {
      minute -= 60;
      ++hour;
    }
    if (hour >= 24) {
      hour -= 24;
      day_number = add(day_number, 1);
    }
  }

  const CivilDate date = civil_date(day_number);
  std::string out;
  out.reserve(32);
  append_padded(out, date.year, 4);
  out += '-';
  append_padded(out, date.month, 2);
  out += '-';
  append_padded(out, date.day, 2);
  out += 'T';
  append_padded(out, hour, 2);
  out += ':';
  append_padded(out, minute, 2);
  out += ':';
  append_padded(out, whole, 2);
  if (!digits.empty()) {
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

}  // namespace detail

std::string format_iso8601(double mjd, TimeScale scale) {
  const double m = scale == TimeScale::UTC ? mjd : utc_from_tdb(mjd);
  const double j = m + 2400000.5 + 0.5;
  const std::int64_t z = to_i64(std::floor(j));
  return detail::format_day_and_fraction(z, j - static_cast<double>(z));
}

}  // namespace vornalis
