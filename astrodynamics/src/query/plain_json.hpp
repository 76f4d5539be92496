// A fast decoder for the JSON documents the queries read, in front of the
// JSON library's parser.
//
// NOTE: the library's lexer takes its input one character at a time and
// copies every character of a string twice (its token buffer and its error
// context): a Horizons answer of 10^4 rows, one 1.5 MB "result" string, took
// some 40 ms to decode that way. This decoder reads the text as one contiguous
// buffer and copies each run of plain characters of a string at once. It
// decides only what it surely reads as the library would: whenever it
// succeeds, the value equals the library's, member for member and number type
// for number type; anything else (an error of any kind, a number of 19 digits
// or more, a float the conversion cannot hold, nesting deeper than 512, a
// byte-order mark) is left to the library, whose verdict and error text stand.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace vornalis::query_detail {

// The document in `text`, or nothing when the library must decide it.
std::optional<nlohmann::json> decode_plain_json(std::string_view text);

// The document as the library reads it (strict, no comments): the fast
// decoder first, the library's parser when it declines. Throws the library's
// exceptions on text that is not one JSON value.
nlohmann::json parse_json_document(std::string_view text);

}  // namespace vornalis::query_detail
