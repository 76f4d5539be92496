// The text fields of the CSV and JSON files, orbit and result files alike.
#pragma once

#include <string>
#include <string_view>

namespace vornalis::detail {

// A CSV field by RFC 4180: enclosed in double quotes (a quote inside doubled)
// only when it holds a comma, a double quote, a carriage return or a line feed.
inline void append_csv_field(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// A JSON string: the quotation mark and backslash escaped, the control
// characters 8, 9, 10, 12, 13 as \b \t \n \f \r, every other byte below 32 as
// \u00xx; all other bytes, non-ASCII UTF-8 included, unchanged.
inline void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace vornalis::detail
