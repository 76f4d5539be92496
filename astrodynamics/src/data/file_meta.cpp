/*
 * Converts download metadata to and from its JSON sidecar text. Writing lays the fields out by
 * hand in a fixed order. Reading drives nlohmann's SAX parser: its events feed a handler that
 * tracks nesting depth, routes top-level values to fields and checks their types. Meanwhile the
 * iterator counts consumed characters in a counter shared with the handler, which gives the
 * handler's own errors a line and column. A callback that returns false stops the parse, having
 * left its reason behind.
 */
#include "vornalis/data/file_meta.hpp"

#include "data/file_io.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <iterator>
#include <variant>

namespace vornalis {
namespace {

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += ch;
    }
  }
  out += '"';
}

// Walks the text one character at a time for the JSON reader and counts what
// it consumed, so that our own failures can name a line and a column.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Copies of an iterator share this counter, which must outlive them; comparison looks at the
  // position only.
  std::size_t* consumed = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    ++*consumed;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p == other.p; }
};

// The order matters: the index constants below, the key lookup and the positions of the array form
// must agree.
constexpr std::array<std::string_view, 5> kFields = {"url", "downloaded_at", "content_length", "last_modified", "md5"};
constexpr int kUrl = 0, kDownloadedAt = 1, kContentLength = 2, kLastModified = 3, kMd5 = 4;

struct Null {};
struct Unexpected {
  std::string what;  // "map", "sequence", "boolean `true`", ...
};
using Scalar = std::variant<Null, std::uint64_t, std::string, Unexpected>;

// Builds a FileMeta from the reader's events: an object with the five keys
// (others skipped whole, known ones at most once) or an array of five values.
class FileMetaReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  FileMetaReader(std::string_view text, const std::size_t& consumed) : text_(text), consumed_(consumed) {}

  FileMeta meta;
  std::optional<std::string> failure;
  // Set when the outermost container closes with the required fields present; a parse error after
  // that means trailing text.
  bool complete = false;

  bool null() override { return value(Null{}); }
  bool boolean(bool v) override { return value(Unexpected{fmt::format("boolean `{}`", v)}); }
  bool number_integer(number_integer_t v) override {
    // Non-negative signed values join the unsigned path. A negative one fails when assigned to a
    // field but is ignored inside a skipped value.
    if (v >= 0) return value(static_cast<std::uint64_t>(v));
    return value(Unexpected{fmt::format("integer `{}`", v)});
  }
  bool number_unsigned(number_unsigned_t v) override { return value(static_cast<std::uint64_t>(v)); }
  bool number_float(number_float_t, const string_t& s) override {
    return value(Unexpected{fmt::format("floating point `{}`", s)});
  }
  bool string(string_t& v) override { return value(std::move(v)); }
  bool binary(binary_t&) override { return value(Unexpected{"byte array"}); }

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    // Deeper keys belong to the skipped value of an unknown key, so a nested `url` cannot count as
    // a duplicate.
    if (depth_ != 1) return true;
    field_ = -1;
    for (int i = 0; i < 5; ++i)
      if (k == kFields[static_cast<std::size_t>(i)]) field_ = i;
    if (field_ >= 0 && seen_[static_cast<std::size_t>(field_)])
      return fail(fmt::format("duplicate field `{}`", k));
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (complete) {
      failure = "trailing characters" + position();
      return false;
    }
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = ex.what();
    if (const auto tag_end = what.find("] "); what.starts_with("[json.exception") && tag_end != std::string_view::npos)
      what.remove_prefix(tag_end + 2);
    // The library's message carries its own position, so none is added here.
    failure = std::string(what);
    return false;
  }

 private:
  std::string_view text_;
  const std::size_t& consumed_;
  int depth_ = 0;
  bool array_ = false;
  int field_ = -1;         // field of the next value at depth 1 (object form)
  std::size_t n_values_ = 0;  // values seen at depth 1 (array form)
  std::array<bool, 5> seen_ = {};

  std::string position() const {
    const std::size_t end = std::min(consumed_, text_.size());
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return fmt::format(" at line {} column {}", line, column);
  }

  bool fail(std::string text) {
    failure = std::move(text) + position();
    return false;
  }

  static std::string describe(const Scalar& v) {
    if (std::holds_alternative<Null>(v)) return "null";
    if (const auto* n = std::get_if<std::uint64_t>(&v)) return fmt::format("integer `{}`", *n);
    if (const auto* s = std::get_if<std::string>(&v)) return fmt::format("string \"{}\"", *s);
    return std::get<Unexpected>(v).what;
  }

  bool open(bool is_array) {
    if (depth_ == 0) {
      array_ = is_array;
    } else if (depth_ == 1) {
      const int field = array_ ? static_cast<int>(n_values_) : field_;
      // No field takes a container, so assign fails here with the message for the expected type.
      // The value of an unknown key gets past this, and its container is entered only to be
      // skipped.
      if (field >= 0 && field < 5) return assign(field, Unexpected{is_array ? "sequence" : "map"});
      if (array_) return fail("trailing characters");
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    // For `{"x":[1,{}],"url":...` the depth runs 1, 2, 3, 2, 1; only back at 1 do values count
    // again.
    if (depth_ == 1) {
      // A skipped container value of an unknown key ends here.
      if (array_) ++n_values_;
      field_ = -1;
    }
    if (depth_ != 0) return true;
    if (array_ && n_values_ < 5)
      return fail(fmt::format("invalid length {}, expected struct FileMeta with 5 elements", n_values_));
    // The two optional fields may be left out of the object form; for the array form the length
    // check above has already asked for all five.
    for (const int required : {kUrl, kDownloadedAt, kMd5})
      if (!seen_[static_cast<std::size_t>(required)])
        return fail(fmt::format("missing field `{}`", kFields[static_cast<std::size_t>(required)]));
    complete = true;
    return true;
  }

  bool value(Scalar v) {
    if (depth_ == 0) return fail("invalid type: " + describe(v) + ", expected struct FileMeta");
    if (depth_ > 1) return true;
    if (!array_) {
      const int field = field_;
      field_ = -1;
      if (field < 0) return true;
      return assign(field, std::move(v));
    }
    if (n_values_ >= 5) return fail("trailing characters");
    // The index doubles as the field number: the third element, index 2, becomes content_length.
    return assign(static_cast<int>(n_values_++), std::move(v));
  }

  bool assign(int field, Scalar v) {
    // Marked before the value is examined, so a null optional field counts as seen and a second
    // occurrence of its key is a duplicate.
    seen_[static_cast<std::size_t>(field)] = true;
    const bool optional = field == kContentLength || field == kLastModified;
    if (optional && std::holds_alternative<Null>(v)) return true;
    const bool wants_number = field == kDownloadedAt || field == kContentLength;
    if (wants_number) {
      if (const auto* n = std::get_if<std::uint64_t>(&v)) {
        (field == kDownloadedAt ? meta.downloaded_at : meta.content_length.emplace()) = *n;
        return true;
      }
      return fail("invalid type: " + describe(v) + ", expected u64");
    }
    if (auto* s = std::get_if<std::string>(&v)) {
      switch (field) {
        case kUrl: meta.url = std::move(*s); break;
        case kLastModified: meta.last_modified = std::move(*s); break;
        default: meta.md5 = std::move(*s); break;
      }
      return true;
    }
    return fail("invalid type: " + describe(v) + ", expected a string");
  }
};

}  // namespace

// Absent optional fields are written as null, which the reader takes as absent again. The text
// ends at the closing brace, with no newline.
std::string write_file_meta(const FileMeta& meta) {
  std::string out = "{\n  \"url\": ";
  append_json_string(out, meta.url);
  out += fmt::format(",\n  \"downloaded_at\": {},\n  \"content_length\": ", meta.downloaded_at);
  out += meta.content_length ? fmt::format("{}", *meta.content_length) : std::string("null");
  out += ",\n  \"last_modified\": ";
  if (meta.last_modified)
    append_json_string(out, *meta.last_modified);
  else
    out += "null";
  out += ",\n  \"md5\": ";
  append_json_string(out, meta.md5);
  out += "\n}";
  return out;
}

std::expected<FileMeta, DataError> parse_file_meta(std::string_view text) {
  // Declared first because the reader keeps a reference to it and both iterators a pointer, so it
  // must outlive them.
  std::size_t consumed = 0;
  FileMetaReader reader(text, consumed);
  const CountingIterator first{text.data(), &consumed};
  const CountingIterator last{text.data() + text.size(), &consumed};
  const bool ok = nlohmann::json::sax_parse(first, last, &reader);
  if (!ok || !reader.complete)
    return std::unexpected(DataError{DataError::Io{reader.failure.value_or("invalid sidecar")}});
  return std::move(reader.meta);
}

std::expected<FileMeta, DataError> read_file_meta(const std::filesystem::path& path) {
  auto text = data_detail::read_whole_file(path);
  if (!text) return std::unexpected(DataError{DataError::Io{text.error()}});
  return parse_file_meta(*text);
}

std::filesystem::path sidecar_path(const std::filesystem::path& file) {
  // The suffix is appended to the full name, not swapped for the extension: `eop.csv` gives
  // `eop.csv.meta.json`, so `eop.csv` and `eop.txt` keep separate sidecars.
  std::filesystem::path p = file;
  p += ".meta.json";
  return p;
}

}  // namespace vornalis
