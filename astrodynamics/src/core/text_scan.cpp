/*
 * Scans text as UTF-8 code points to cut or find white space, and turns a decimal text into a
 * double. The white-space functions step by the byte lengths that decode_at returns and ask
 * is_whitespace about each code point; they copy nothing, so their results are views or offsets
 * into the caller's text. parse_float works on bytes: it checks the grammar by hand, leaves the
 * rounding to std::from_chars and settles out-of-range results itself.
 */
#include "core/text_scan.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

namespace vornalis::detail {
namespace {

bool is_whitespace(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::uint8_t byte(std::string_view s, std::size_t i) noexcept { return static_cast<std::uint8_t>(s[i]); }

// The code point starting at i and its length in bytes (valid UTF-8 assumed; a
// stray byte counts as one unit that is no white space).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) noexcept {
  const std::uint8_t b = byte(s, i);
  // The lead byte gives the length: 0xC3 lies below 0xE0, so two bytes, and 0xE2 gives three.
  // Continuation bytes (0x80 to 0xBF) also land in the two-byte case, which the next line puts
  // back to one.
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (b >= 0x80 && b < 0xC0) len = 1;
  // A sequence cut short by the end of the text counts as one unit of one byte, so nothing past
  // the view is read and the caller's loop still advances.
  if (i + len > s.size()) return {0xFFFD, 1};
  if (len == 1) return {b < 0x80 ? char32_t{b} : char32_t{0xFFFD}, 1};
  // The mask keeps the payload bits of the lead byte. For E3 80 80 it is 0x0F and leaves 3; two
  // shifts by six bits then give U+3000.
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (byte(s, i + k) & 0x3F);
  return {c, len};
}

// Folds the letters of `a` alone, so `lower` must be given in lower case.
bool ascii_iequals(std::string_view a, std::string_view lower) noexcept {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view trim_whitespace_start(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [c, len] = decode_at(text, i);
    if (!is_whitespace(c)) break;
    i += len;
  }
  return text.substr(i);
}

WhitespaceAt find_whitespace(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [c, len] = decode_at(text, i);
    if (is_whitespace(c)) return {i, len};
    i += len;
  }
  return {text.size(), 0};
}

std::string_view trim_whitespace(std::string_view text) noexcept {
  text = trim_whitespace_start(text);
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the lead byte of the last code point.
    std::size_t start = end - 1;
    while (start > 0 && (byte(text, start) & 0xC0) == 0x80 && end - start < 4) --start;
    const auto [c, len] = decode_at(text, start);
    // Stops as well when the code point found does not end exactly at `end`, as with stray
    // continuation bytes.
    if (start + len != end || !is_whitespace(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::optional<double> parse_float(std::string_view text) noexcept {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (ascii_iequals(body, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }

  // Validate the decimal form first: from_chars alone would accept a prefix.
  std::size_t i = 0;
  std::size_t n_digits = 0;
  // Decimal position of the first non-zero mantissa digit relative to the
  // point, used only to tell overflow from underflow.
  std::int64_t first_nonzero_pos = 0;
  bool seen_nonzero = false;
  std::int64_t int_digits = 0;
  while (i < body.size() && is_digit(body[i])) {
    if (!seen_nonzero && body[i] != '0') {
      seen_nonzero = true;
      first_nonzero_pos = int_digits;
    }
    ++int_digits;
    ++n_digits;
    ++i;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    std::int64_t frac_digits = 0;
    while (i < body.size() && is_digit(body[i])) {
      ++frac_digits;
      if (!seen_nonzero && body[i] != '0') {
        seen_nonzero = true;
        first_nonzero_pos = int_digits + frac_digits - 1;
      }
      ++n_digits;
      ++i;
    }
  }
  if (n_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exp_negative = body[i] == '-';
      ++i;
    }
    std::size_t n_exp = 0;
    while (i < body.size() && is_digit(body[i])) {
      // Later digits are still checked but no longer added, which keeps the exponent below 10^10
      // and free of overflow however long the text is.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
      ++n_exp;
      ++i;
    }
    if (n_exp == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != body.size()) return std::nullopt;

  double value = 0.0;
  // The sign was taken off first because from_chars accepts no leading plus; putting it back at
  // the end also turns "-0" into negative zero.
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // The decimal magnitude is 10^(exponent + int_digits - 1 - first_nonzero_pos).
    const std::int64_t magnitude = exponent + int_digits - 1 - first_nonzero_pos;
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace vornalis::detail
