/*
 * Decodes JSON text into the nlohmann::json type with a fast hand-written cursor, and falls back
 * to the library for whatever the cursor declines. The cursor moves a pointer forward through the
 * text, and its methods return false at the first thing they will not take, leaving the pointer
 * and the output wherever they were. False therefore does not mean malformed: deep nesting and
 * long integers are declined as well. In that case parse_json_document reads the whole text again
 * from the start with the library, which gives the final result or throws.
 */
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

// Limits the recursion of value and skip_value, which call themselves once per level. The
// outermost container has depth 0, so 512 nested containers pass and the 513th is declined.
constexpr int kDeepest = 512;

// Bytes a string holds as they are: all but the quote, the backslash and the
// control characters (DEL is plain, as the library has it). The bytes above
// ASCII are checked as UTF-8 run by run.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x100; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();
// The same set cut off at 0x80, so that a run matched by it needs no UTF-8 check.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> plain = kPlain;
  for (int c = 0x80; c < 0x100; ++c) plain[static_cast<std::size_t>(c)] = false;
  return plain;
}();

}  // namespace

// Compares against the bytes left, checking the length first so that memcmp cannot read past the
// end. It does not look at what follows: in "truex" the word matches, and the stray 'x' is caught
// by the caller's next check.
bool PlainJsonCursor::word(std::string_view w) noexcept {
  if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
  p_ += w.size();
  return true;
}

// Steps over the opening bracket and reports whether the container closes at once. An empty
// container has its closing bracket consumed here, so the caller must then not call `after`.
bool PlainJsonCursor::enter(char open, char close, int depth, bool& empty) noexcept {
  if (!at(open) || depth >= kDeepest) return false;
  ++p_;
  skip_space();
  empty = at(close);
  if (empty) ++p_;
  return true;
}

// Consumes the comma or the closing bracket behind an item; `more` tells which it was. A trailing
// comma as in "[1,]" passes here with `more` true and fails when the next item is read at the ']'.
bool PlainJsonCursor::after(char comma, char close, bool& more) noexcept {
  skip_space();
  more = at(comma);
  if (!more && !at(close)) return false;
  ++p_;
  return true;
}

// The name may point into `scratch`, so it holds only until the next string is read with the same
// buffer.
bool PlainJsonCursor::member_name(std::string_view& name, std::string& scratch) {
  skip_space();
  if (!string(name, scratch)) return false;
  skip_space();
  if (!at(':')) return false;
  ++p_;
  skip_space();
  return true;
}

// Gives a view of the string without its quotes, into the text itself when there is no escape,
// otherwise into `scratch`. The cursor stays at the opening quote until the in-place read
// succeeds, so the slow path can start over from there.
bool PlainJsonCursor::string(std::string_view& out, std::string& scratch) {
  if (!at('"')) return false;
  const char* run = p_ + 1;
  // NOTE: most strings are plain ASCII without an escape: read in place,
  // uncopied, in one pass that needs no UTF-8 check.
  const char* q = run;
  while (q < end_ && kPlainAscii[static_cast<unsigned char>(*q)]) ++q;
  if (q < end_ && static_cast<unsigned char>(*q) >= 0x80) {
    while (q < end_ && kPlain[static_cast<unsigned char>(*q)]) ++q;
    // The check is made here only when the string ends at this quote. If an escape stopped the
    // run, append_string checks the bytes again while copying.
    if (q < end_ && *q == '"' && detail::utf8_error(std::string_view(run, static_cast<std::size_t>(q - run))))
      return false;
  }
  if (q < end_ && *q == '"') {
    p_ = q + 1;
    out = std::string_view(run, static_cast<std::size_t>(q - run));
    return true;
  }
  scratch.clear();
  if (!append_string(scratch)) return false;
  out = scratch;
  return true;
}

// Moves past one value without building it, yet applies the same grammar, depth, UTF-8 and number
// limits as `value`. Names and strings go to throwaway buffers.
bool PlainJsonCursor::skip_value(int depth) {
  skip_space();
  bool empty = false;
  bool more = true;
  std::string_view text;
  std::string scratch;
  switch (peek()) {
    case '{':
      if (!enter_object(depth, empty)) return false;
      while (!empty && more) {
        if (!member_name(text, scratch) || !skip_value(depth + 1) || !after_member(more)) return false;
      }
      return true;
    case '[':
      if (!enter_array(depth, empty)) return false;
      while (!empty && more) {
        if (!skip_value(depth + 1) || !after_element(more)) return false;
      }
      return true;
    case '"': return string(text, scratch);
    case 't': return word("true");
    case 'f': return word("false");
    case 'n': return word("null");
    default: {
      PlainNumber ignored;
      return number(ignored);
    }
  }
}

// Builds the value at the cursor into `out`, filling containers in place through references to
// their storage. After a false return `out` may be partly filled and should be dropped.
bool PlainJsonCursor::value(json& out, int depth) {
  skip_space();
  bool empty = false;
  bool more = true;
  switch (peek()) {
    case '{': {
      if (!enter_object(depth, empty)) return false;
      out = json::object();
      auto& members = out.get_ref<json::object_t&>();
      std::string_view name;
      std::string scratch;
      while (!empty && more) {
        if (!member_name(name, scratch)) return false;
        // A repeated name keeps its later value, as the library's reader does.
        if (!value(members[std::string(name)], depth + 1) || !after_member(more)) return false;
      }
      return true;
    }
    case '[': {
      if (!enter_array(depth, empty)) return false;
      out = json::array();
      auto& items = out.get_ref<json::array_t&>();
      while (!empty && more) {
        // The new element starts as null and is filled where it lies. Its reference stays valid
        // because the nested call grows the element's own contents, never this array.
        if (!value(items.emplace_back(), depth + 1) || !after_element(more)) return false;
      }
      return true;
    }
    case '"': {
      std::string s;
      // The result needs its own copy of the string, so it is decoded straight into one and moved,
      // without going through a view.
      if (!append_string(s)) return false;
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
    default: {
      PlainNumber x;
      if (!number(x)) return false;
      if (x.type == PlainNumber::Type::Float) {
        out = x.d;
      } else if (x.type == PlainNumber::Type::Signed) {
        out = x.i;
      } else {
        out = x.u;
      }
      return true;
    }
  }
}

// At the opening quote: runs of plain bytes copied whole once they are
// well-formed UTF-8 (no overlong form, no surrogate, at most U+10FFFF, as the
// library checks), escapes decoded.
bool PlainJsonCursor::append_string(std::string& out) {
  ++p_;
  while (true) {
    const char* run = p_;
    while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
    // Checking run by run is enough: quote, backslash and control characters are ASCII, so a run
    // can never end in the middle of a well-formed multi-byte sequence.
    const std::string_view bytes(run, static_cast<std::size_t>(p_ - run));
    if (detail::utf8_error(bytes)) return false;
    out.append(bytes);
    if (p_ == end_) return false;
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    // What stops a run, other than a quote, is a backslash or a control character; the latter is
    // refused because JSON requires it to be escaped.
    if (c != '\\' || !escape(out)) return false;
  }
}

// Reads exactly four hex digits of either case, the most significant first: "00e9" goes 0, 0, 14,
// then 14 * 16 + 9 = 233.
bool PlainJsonCursor::hex4(std::uint32_t& code) noexcept {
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

bool PlainJsonCursor::escape(std::string& out) {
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
  // A low surrogate with no high one before it stands for no character.
  if (code >= 0xDC00 && code <= 0xDFFF) return false;
  if (code >= 0xD800 && code <= 0xDBFF) {
    // A high surrogate must be followed by an escaped low one.
    if (!word("\\u")) return false;
    std::uint32_t low = 0;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
  }
  // Encodes the code point as UTF-8 in one to four bytes. For 0xE9 the two-byte form gives 0xC0 |
  // 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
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

bool PlainJsonCursor::digits() noexcept {
  const char* first = p_;
  while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  return p_ != first;
}

// The JSON number grammar; an integer as a signed (negative) or unsigned
// 64-bit number, anything else a double, as the library types them.
bool PlainJsonCursor::number(PlainNumber& out) noexcept {
  const char* start = p_;
  const bool negative = at('-');
  if (negative) ++p_;
  // A leading zero stands alone as the integer part. For "012" the cursor stops behind the 0, and
  // the caller then fails on the '1'.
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
    // At most 18 digits are below 2^63, so the cast and the negation cannot overflow. "-0" becomes
    // a signed 0.
    if (negative) {
      out.type = PlainNumber::Type::Signed;
      out.i = -static_cast<std::int64_t>(v);
    } else {
      out.type = PlainNumber::Type::Unsigned;
      out.u = v;
    }
    return true;
  }
  // Correctly rounded, as the library's strtod is; a result out of range is
  // left to the library.
  double v = 0.0;
  const auto [end, ec] = std::from_chars(start, p_, v);
  if (ec != std::errc{} || end != p_) return false;
  out.type = PlainNumber::Type::Float;
  out.d = v;
  return true;
}

// Accepts a single value with whitespace around it. Anything left after that, such as a second
// value, gives nullopt.
std::optional<nlohmann::json> decode_plain_json(std::string_view text) {
  json out;
  PlainJsonCursor in(text);
  if (!in.value(out, 0)) return std::nullopt;
  in.skip_space();
  if (!in.at_end()) return std::nullopt;
  return out;
}

nlohmann::json parse_json_document(std::string_view text) {
  if (auto decoded = decode_plain_json(text)) return std::move(*decoded);
  // The arguments mean no callback, exceptions on, comments not allowed. Malformed text thus
  // throws the library's parse error, which callers must expect.
  return nlohmann::json::parse(text, nullptr, true, false);
}

}  // namespace vornalis::query_detail
