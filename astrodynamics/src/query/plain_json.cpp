#include "query/plain_json.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "core/utf8.hpp"

namespace vornalis::query_detail {
namespace {

using json = nlohmann::json;

constexpr int kDeepest = 512;

// Bytes a string holds as they are: all but the quote, the backslash and the
// control characters (DEL is plain, as the library has it). The bytes above
// ASCII are checked as UTF-8 run by run.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x100; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool document(json& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  const char* p_;
  const char* end_;

  bool at(char c) const { return p_ < end_ && *p_ == c; }

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  bool value(json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        if (!word("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!word("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!word("null")) return false;
        out = nullptr;
        return true;
      default: return number(out);
    }
  }

  bool object(json& out, int depth) {
    if (depth >= kDeepest) return false;
    ++p_;
    out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    skip_space();
    if (at('}')) {
      ++p_;
      return true;
    }
    std::string key;
    while (true) {
      skip_space();
      if (!at('"')) return false;
      key.clear();
      if (!string(key)) return false;
      skip_space();
      if (!at(':')) return false;
      ++p_;
      skip_space();
      // A repeated name keeps its later value, as the library's reader does.
      if (!value(members[key], depth + 1)) return false;
      skip_space();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at('}')) return false;
      ++p_;
      return true;
    }
  }

  bool array(json& out, int depth) {
    if (depth >= kDeepest) return false;
    ++p_;
    out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    skip_space();
    if (at(']')) {
      ++p_;
      return true;
    }
    while (true) {
      skip_space();
      if (!value(items.emplace_back(), depth + 1)) return false;
      skip_space();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at(']')) return false;
      ++p_;
      return true;
    }
  }

  // After the opening quote: runs of plain bytes copied whole once they are
  // well-formed UTF-8 (no overlong form, no surrogate, at most U+10FFFF, as
  // the library checks), escapes decoded.
  bool string(std::string& out) {
    ++p_;
    while (true) {
      const char* run = p_;
      while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      const std::string_view bytes(run, static_cast<std::size_t>(p_ - run));
      if (detail::utf8_error(bytes)) return false;
      out.append(bytes);
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\' || !escape(out)) return false;
    }
  }

  bool hex4(std::uint32_t& code) {
    if (end_ - p_ < 4) return false;
    code = 0;
    for (int k = 0; k < 4; ++k, ++p_) {
      const char c = *p_;
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      code = code * 16 + digit;
    }
    return true;
  }

  bool escape(std::string& out) {
    ++p_;
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A high surrogate must be followed by an escaped low one.
      if (!word("\\u")) return false;
      std::uint32_t low = 0;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return true;
  }

  bool digits() {
    const char* first = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != first;
  }

  // The JSON number grammar; an integer as a signed (negative) or unsigned
  // 64-bit number, anything else a double, as the library types them.
  bool number(json& out) {
    const char* start = p_;
    const bool negative = at('-');
    if (negative) ++p_;
    if (at('0')) {
      ++p_;
    } else if (p_ == end_ || *p_ < '1' || *p_ > '9' || !digits()) {
      return false;
    }
    bool integer = true;
    if (at('.')) {
      integer = false;
      ++p_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      integer = false;
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (!digits()) return false;
    }
    if (integer) {
      // 18 digits fit either type; longer ones (and their overflow) are the library's.
      const char* first = start + (negative ? 1 : 0);
      if (p_ - first > 18) return false;
      std::uint64_t v = 0;
      for (const char* d = first; d < p_; ++d) v = v * 10 + static_cast<std::uint64_t>(*d - '0');
      if (negative) {
        out = -static_cast<std::int64_t>(v);
      } else {
        out = v;
      }
      return true;
    }
    // Correctly rounded, as the library's strtod is; a result out of range is
    // left to the library.
    double v = 0.0;
    const auto [end, ec] = std::from_chars(start, p_, v);
    if (ec != std::errc{} || end != p_) return false;
    out = v;
    return true;
  }
};

}  // namespace

std::optional<nlohmann::json> decode_plain_json(std::string_view text) {
  json out;
  if (!Reader(text).document(out)) return std::nullopt;
  return out;
}

nlohmann::json parse_json_document(std::string_view text) {
  if (auto decoded = decode_plain_json(text)) return std::move(*decoded);
  return nlohmann::json::parse(text, nullptr, true, false);
}

}  // namespace vornalis::query_detail
