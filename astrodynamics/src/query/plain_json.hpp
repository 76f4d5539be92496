// A fast decoder for the JSON documents the queries read, in front of the
// JSON library's parser.
//
// NOTE: the library's lexer takes its input one character at a time and
// copies every character of a string twice (its token buffer and its error
// context): a Horizons answer of 10^4 rows, one 1.5 MB "result" string, takes
// some 40 ms to decode that way. This decoder reads the text as one contiguous
// buffer and copies each run of plain characters of a string at once. It
// decides only what it surely reads as the library would: whenever it
// succeeds, the value equals the library's, member for member and number type
// for number type; anything else (an error of any kind, a number of 19 digits
// or more, a float the conversion cannot hold, nesting deeper than 512, a
// byte-order mark) is left to the library, whose verdict and error text stand.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornalis::query_detail {

// The document in `text`, or nothing when the library must decide it.
std::optional<nlohmann::json> decode_plain_json(std::string_view text);

// The document as the library reads it (strict, no comments): the fast
// decoder first, the library's parser when it declines. Throws the library's
// exceptions on text that is not one JSON value.
nlohmann::json parse_json_document(std::string_view text);

// A number as the library types it: an integer as a signed (negative) or
// unsigned 64-bit number, anything else a double.
struct PlainNumber {
  enum class Type : std::uint8_t { Signed, Unsigned, Float };
  Type type = Type::Unsigned;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0.0;

  // The value as the library's conversion to double gives it.
  double as_double() const noexcept {
    return type == Type::Float ? d : type == Type::Signed ? static_cast<double>(i) : static_cast<double>(u);
  }
};

// The fast decoder one step at a time, for readers that take a document
// straight into their own values instead of building it. Every step returns
// false where the decoder declines (any malformed text among it): the reader
// then leaves the whole text to `parse_json_document`. A text read to its end
// without a false step is one the decoder reads, value for value. `depth` is
// the nesting of the value about to be read, the document's own being 0.
class PlainJsonCursor {
 public:
  explicit PlainJsonCursor(std::string_view text) noexcept : p_(text.data()), end_(text.data() + text.size()) {}

  void skip_space() noexcept {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // The next byte, or 0 at the end: '"' before a string, '{' or '[' before an
  // object or an array (white space skipped first).
  char peek() const noexcept { return p_ < end_ ? *p_ : '\0'; }
  bool at_end() const noexcept { return p_ == end_; }
  // Bytes of the text not read yet.
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }

  // The opening bracket of an object or an array; `empty` when it closes at once.
  bool enter_object(int depth, bool& empty) noexcept { return enter('{', '}', depth, empty); }
  bool enter_array(int depth, bool& empty) noexcept { return enter('[', ']', depth, empty); }
  // A member's name and its colon; white space after it is skipped. The name
  // is a view of the text, or of `scratch` when it holds escapes.
  bool member_name(std::string_view& name, std::string& scratch);
  // After a member or an element: a comma (`more`) or the closing bracket.
  bool after_member(bool& more) noexcept { return after(',', '}', more); }
  bool after_element(bool& more) noexcept { return after(',', ']', more); }

  // A string value, a view of the text or of `scratch` as for names.
  bool string(std::string_view& out, std::string& scratch);
  bool number(PlainNumber& out) noexcept;
  // Any value, read and thrown away.
  bool skip_value(int depth);
  // Any value, built.
  bool value(nlohmann::json& out, int depth);

 private:
  const char* p_;
  const char* end_;

  bool at(char c) const noexcept { return p_ < end_ && *p_ == c; }
  bool word(std::string_view w) noexcept;
  bool enter(char open, char close, int depth, bool& empty) noexcept;
  bool after(char comma, char close, bool& more) noexcept;
  bool append_string(std::string& out);
  bool hex4(std::uint32_t& code) noexcept;
  bool escape(std::string& out);
  bool digits() noexcept;
};

}  // namespace vornalis::query_detail
