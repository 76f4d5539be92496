// Scanning of text read from data files: white space at the ends of a UTF-8
// text, and decimal numbers by one strict grammar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vornalis::detail {

// The text without leading and trailing white space, white space being the
// Unicode White_Space property (ASCII blanks and controls \t..\r, NEL, NBSP,
// the U+2000 block spaces, line and paragraph separators, ideographic space).
// The text must be valid UTF-8.
std::string_view trim_whitespace(std::string_view text) noexcept;
std::string_view trim_whitespace_start(std::string_view text) noexcept;

// The first white-space code point of a UTF-8 text: its byte offset and its
// length in bytes, or {text.size(), 0} when the text has none.
struct WhitespaceAt {
  std::size_t offset;
  std::size_t length;
};
WhitespaceAt find_whitespace(std::string_view text) noexcept;

// The whole text as a double, or none. Grammar: an optional sign, then either
// "inf", "infinity" or "nan" in any letter case, or digits with an optional
// fraction (at least one digit in all) and an optional exponent (e or E, an
// optional sign, at least one digit). No blanks, no hexadecimal. Correctly
// rounded; magnitudes beyond the double range give an infinity, below it zero.
std::optional<double> parse_float(std::string_view text) noexcept;

}  // namespace vornalis::detail
