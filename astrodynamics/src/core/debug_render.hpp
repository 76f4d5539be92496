// Pieces of the debug forms of the error types: a case name with named fields
// ("Case { a: 1, b: 2 }"), one unnamed value ("Case(x)"), texts in double quotes.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace vornalis::detail {

// The visitor of a closed error type: one lambda per case.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A text in double quotes with quotes, reverse solidi and control characters
// escaped ("a\"b\n", "\u{1}"). NOTE: bytes that are not UTF-8 cannot occur in
// the texts this renders for well-formed input; should one occur it is shown as
// U+FFFD rather than passed through.
inline std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    const auto bad = utf8_error(rest);
    const std::size_t good = bad ? bad->valid_up_to : rest.size();
    for (std::size_t k = 0; k < good;) {
      const auto b = static_cast<unsigned char>(rest[k]);
      if (b >= 0x80) {
        // A C1 control (U+0080..U+009F, encoded C2 80..C2 9F) is escaped too; a
        // lead byte C2 inside the valid run always has its continuation byte.
        if (b == 0xC2 && static_cast<unsigned char>(rest[k + 1]) <= 0x9F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(rest[k + 1]));
          k += 2;
        } else {
          out += rest[k];
          ++k;
        }
        continue;
      }
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (b < 0x20 || b == 0x7F)
            out += fmt::format("\\u{{{:x}}}", b);
          else
            out += static_cast<char>(b);
      }
      ++k;
    }
    i += good;
    if (bad) {
      out += "\xEF\xBF\xBD";
      i += bad->error_len.value_or(rest.size() - good);
    }
  }
  out += '"';
  return out;
}

}  // namespace vornalis::detail
