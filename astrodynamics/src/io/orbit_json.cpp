// The orbit JSON file: a pretty-printed array of rows, written token by token
// and read through nlohmann-json's SAX interface with our own row rules.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/debug_render.hpp"
#include "io/text_fields.hpp"
#include "io/text_file.hpp"
#include "vornalis/core/format.hpp"
#include "vornalis/io/number_text.hpp"
#include "vornalis/io/orbit_text_files.hpp"

namespace vornalis {
namespace {

// ---- Writer ---------------------------------------------------------------------

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(2 * depth), ' '); }

// One member at depth 2: line feed, indentation, key, ": ".
void member(std::string& out, bool first, std::string_view key) {
  out += first ? "\n" : ",\n";
  indent(out, 2);
  detail::append_json_string(out, key);
  out += ": ";
}

// depth is that of the line holding the opening bracket. The numbers stand one step deeper, one to
// a line, and the closing bracket returns to depth.
void number_array(std::string& out, const double* values, std::size_t n, int depth) {
  out += '[';
  for (std::size_t k = 0; k < n; ++k) {
    out += k == 0 ? "\n" : ",\n";
    indent(out, depth + 1);
    append_json_number(out, values[k]);
  }
  out += '\n';
  indent(out, depth);
  out += ']';
}

// The caller has already indented the line to depth 1; the members stand at depth 2 and the
// closing brace returns to 1. The caller also writes the comma between rows.
void put_json_row(std::string& out, const OrbitRow& row) {
  out += '{';
  member(out, true, "orbit_id");
  detail::append_json_string(out, row.orbit_id);
  member(out, false, "object_id");
  if (row.object_id) detail::append_json_string(out, *row.object_id); else out += "null";
  member(out, false, "epoch_mjd_tdb");
  append_json_number(out, row.epoch_mjd_tdb);
  member(out, false, "elements");
  number_array(out, row.elements.data(), 6, 2);
  member(out, false, "representation");
  detail::append_json_string(out, row.representation);
  member(out, false, "frame");
  detail::append_json_string(out, row.frame);
  member(out, false, "origin");
  out += std::to_string(row.origin);
  // An absent covariance leaves out the whole member, while an absent object_id is written as
  // null. The reader accepts both forms for either field.
  if (row.covariance) {
    member(out, false, "covariance");
    out += '[';
    for (std::size_t i = 0; i < 6; ++i) {
      out += i == 0 ? "\n" : ",\n";
      indent(out, 3);
      // The 36 values lie row after row, so row 2 starts at value 12.
      number_array(out, row.covariance->data() + 6 * i, 6, 3);
    }
    out += '\n';
    indent(out, 2);
    out += ']';
  }
  const std::pair<const char*, double> params[] = {{"a1", row.a1},         {"a2", row.a2},     {"a3", row.a3},
                                                   {"ng_alpha", row.ng_alpha}, {"ng_r0", row.ng_r0}, {"ng_m", row.ng_m},
                                                   {"ng_n", row.ng_n},     {"ng_k", row.ng_k}};
  for (const auto& [key, value] : params) {
    member(out, false, key);
    append_json_number(out, value);
  }
  out += '\n';
  indent(out, 1);
  out += '}';
}

// ---- Reader ---------------------------------------------------------------------

// The kinds of value in "invalid type" messages.
std::string integer_kind(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string unsigned_kind(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string float_kind(double v) { return fmt::format("floating point `{}`", format_debug(v)); }
std::string string_kind(std::string_view s) { return "string " + detail::debug_quoted(s); }

// Fields of a row, in the order of the array form.
enum Field : int {
  // The values index kNames and seen_, so the names must keep this order. The order also carries a
  // rule: in the array form of a row, everything before kCovariance, fields 0 to 6, has to be
  // present.
  kOrbitId, kObjectId, kEpoch, kElements, kRepresentation, kFrame, kOrigin, kCovariance,
  kA1, kA2, kA3, kNgAlpha, kNgR0, kNgM, kNgN, kNgK, kFieldCount,
};
constexpr std::array<std::string_view, kFieldCount> kNames = {
    "orbit_id", "object_id", "epoch_mjd_tdb", "elements", "representation", "frame", "origin", "covariance",
    "a1",       "a2",        "a3",            "ng_alpha", "ng_r0",          "ng_m",  "ng_n",   "ng_k"};

std::string_view expected_of(int field) {
  switch (field) {
    case kOrbitId:
    case kObjectId:
    case kRepresentation:
    case kFrame: return "a string";
    case kElements:
    case kCovariance: return "an array of length 6";
    case kOrigin: return "i32";
    default: return "f64";
  }
}

// A state machine driven by the parser's events. open and close push and pop the level of nesting,
// key picks the field, and scalar stores or refuses a value according to the level on top. A
// handler that returns false stops the parse, with the reason left in error; finished rows gather
// in rows.
class RowReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<OrbitRow> rows;
  std::string error;

  bool null() override { return scalar(Scalar::Null, "null"); }
  bool boolean(bool v) override { return scalar(Scalar::Other, v ? "boolean `true`" : "boolean `false`"); }
  // The value is stored both as a double and as an integer before scalar runs, so that an integer
  // literal can fill either a floating-point field or origin.
  bool number_integer(number_integer_t v) override {
    number_ = static_cast<double>(v);
    integer_ = v;
    return scalar(Scalar::Integer, integer_kind(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    number_ = static_cast<double>(v);
    // A value past the signed 64-bit range leaves integer_ empty, which makes origin refuse it,
    // while a floating-point field can still use number_.
    integer_ = v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::nullopt
                                                                                         : std::optional<std::int64_t>(static_cast<std::int64_t>(v));
    big_ = v;
    return scalar(Scalar::Integer, unsigned_kind(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    number_ = v;
    return scalar(Scalar::Float, float_kind(v));
  }
  bool string(string_t& v) override {
    // Points at the parser's own string, which is good only during this call; scalar copies it
    // before returning.
    text_ = &v;
    return scalar(Scalar::String, string_kind(v));
  }
  bool binary(binary_t&) override { return fail("invalid type: byte array"); }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(false); }

  bool key(string_t& k) override {
    // Keys inside an ignored value must not touch field_ or seen_, or a nested "frame" would count
    // as the row's own.
    if (skip_ > 0) return true;
    field_ = -1;
    for (int f = 0; f < kFieldCount; ++f)
      if (k == kNames[static_cast<std::size_t>(f)]) field_ = f;
    if (field_ < 0) {
      // An unknown key is no fault: the flag makes the next value, whatever its kind, be passed
      // over.
      skipping_member_ = true;
      return true;
    }
    if (seen_[static_cast<std::size_t>(field_)]) return fail(fmt::format("duplicate field `{}`", k));
    seen_[static_cast<std::size_t>(field_)] = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& ex) override {
    // A number past the largest double names its row and field, as the CSV
    // reader's does.
    constexpr int kNumberOverflow = 406;
    if (const int field = pending_number_field(); ex.id == kNumberOverflow && field >= 0) {
      // Only finished rows are in rows, so its size is the index, counted from 0, of the row being
      // read.
      error = fmt::format("number out of range in field `{}` of row {}: {}", kNames[static_cast<std::size_t>(field)],
                          rows.size(), token);
      return false;
    }
    // NOTE: nlohmann's text leads with its own id and position; ours follows.
    std::string_view what = ex.what();
    if (const auto colon = what.find(": "); what.starts_with("[json.exception.") && colon != std::string_view::npos)
      what.remove_prefix(colon + 2);
    error = std::string(what);
    return false;
  }

 private:
  enum class Scalar { Null, Integer, Float, String, Other };
  // The nesting from the outside in: the array of rows, one row as an object or array, then either
  // the six elements or the covariance with its inner arrays.
  enum class Level { Top, Row, Elements, Covariance, CovarianceRow };

  // Returns false every time, so a handler can return the call itself and stop the parser.
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }

  bool type_error(std::string_view kind, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", kind, expected));
  }

  // The value of the current field of the current row.
  bool scalar(Scalar s, const std::string& kind) {
    // The depth is tested before the flag: inside an ignored array or object each value is
    // dropped, while an ignored plain value uses up the flag at once.
    if (skip_ > 0) return true;
    if (skipping_member_) {
      skipping_member_ = false;
      return true;
    }
    if (stack_.empty()) return type_error(kind, "a sequence");
    switch (stack_.back()) {
      case Level::Top: return type_error(kind, "struct OrbitRow");
      case Level::Elements:
      case Level::CovarianceRow: {
        if (s != Scalar::Integer && s != Scalar::Float) return type_error(kind, "f64");
        // Counting goes on past six while storing does not, so the buffer is not overrun and close
        // can report the true length, such as 8.
        if (count_ < 6) numbers_[count_] = number_;
        ++count_;
        return true;
      }
      case Level::Covariance: {
        if (s == Scalar::Null) return type_error(kind, "an array of length 6");
        return type_error(kind, "an array of length 6");
      }
      case Level::Row: break;
    }
    // In the array form no key has set field_, so the field must be moved on before the value is
    // judged against it.
    if (array_row_ && !next_array_field()) return false;
    OrbitRow& row = current_;
    switch (field_) {
      case kOrbitId:
      case kRepresentation:
      case kFrame: {
        if (s != Scalar::String) return type_error(kind, expected_of(field_));
        (field_ == kOrbitId ? row.orbit_id : field_ == kRepresentation ? row.representation : row.frame) = *text_;
        return true;
      }
      case kObjectId:
        if (s == Scalar::Null) {
          row.object_id.reset();
          return true;
        }
        if (s != Scalar::String) return type_error(kind, expected_of(field_));
        row.object_id = *text_;
        return true;
      case kElements: return type_error(kind, expected_of(field_));
      case kCovariance:
        if (s == Scalar::Null) {
          row.covariance.reset();
          return true;
        }
        return type_error(kind, expected_of(field_));
      case kOrigin: {
        // The kind of literal counts and not its value: 10 is accepted, 10.0 is refused as
        // floating point.
        if (s != Scalar::Integer) return type_error(kind, "i32");
        if (!integer_ || *integer_ < std::numeric_limits<std::int32_t>::min() ||
            *integer_ > std::numeric_limits<std::int32_t>::max())
          return fail(fmt::format("invalid value: {}, expected i32", kind));
        row.origin = static_cast<std::int32_t>(*integer_);
        return true;
      }
      default: {
        if (s != Scalar::Integer && s != Scalar::Float) return type_error(kind, "f64");
        // Serves the epoch and the eight parameters. An integer literal is welcome here, since
        // number_ holds it as a double.
        number_field(row, field_) = number_;
        return true;
      }
    }
  }

  // The default stands for ng_k, so this must be called only with a field that holds a single
  // floating-point number.
  static double& number_field(OrbitRow& row, int field) {
    switch (field) {
      case kEpoch: return row.epoch_mjd_tdb;
      case kA1: return row.a1;
      case kA2: return row.a2;
      case kA3: return row.a3;
      case kNgAlpha: return row.ng_alpha;
      case kNgR0: return row.ng_r0;
      case kNgM: return row.ng_m;
      case kNgN: return row.ng_n;
      default: return row.ng_k;
    }
  }

  // The field that the number being read would fill; -1 outside a row's
  // fields (a skipped member, the top level).
  int pending_number_field() const {
    if (skip_ > 0 || skipping_member_ || stack_.empty()) return -1;
    switch (stack_.back()) {
      case Level::Elements: return kElements;
      case Level::Covariance:
      case Level::CovarianceRow: return kCovariance;
      // The fault strikes before the value reaches scalar. In the array form next_array_field has
      // therefore not yet run, and array_index_ still names the field; in the object form key has
      // already set field_.
      case Level::Row: return array_row_ ? (array_index_ < kFieldCount ? array_index_ : -1) : field_;
      case Level::Top: return -1;
    }
    return -1;
  }

  // In the array form of a row, the next value belongs to the next field.
  bool next_array_field() {
    // field_ takes the old index and array_index_ ends as the number of values met, so a
    // seventeenth value gives field 16 and the message "invalid length 17".
    field_ = array_index_++;
    if (field_ >= kFieldCount)
      return fail(fmt::format("invalid length {}, expected struct OrbitRow with 16 elements", array_index_));
    return true;
  }

  bool open(bool object) {
    if (skip_ > 0 || skipping_member_) {
      skipping_member_ = false;
      // Takes over from the flag and counts the nesting inside an ignored value. For an unknown
      // member [[1], 2] it goes 1, 2, 1, 0, and reading resumes after the last bracket.
      ++skip_;
      return true;
    }
    if (stack_.empty()) {
      if (object) return type_error("map", "a sequence");
      stack_.push_back(Level::Top);
      return true;
    }
    switch (stack_.back()) {
      case Level::Top:
        // Clears what the row before left behind, including current_, whose contents close has
        // moved away. Without the reset of seen_, the second row would be full of duplicate
        // fields.
        current_ = OrbitRow{};
        seen_.fill(false);
        array_row_ = !object;
        array_index_ = 0;
        stack_.push_back(Level::Row);
        return true;
      case Level::Elements:
      case Level::CovarianceRow: return type_error(object ? "map" : "sequence", "f64");
      case Level::Covariance:
        if (object) return type_error("map", "an array of length 6");
        // A seventh inner array is refused as it opens, because close would copy it past the end
        // of the 36 values. It is counted first so that the message says 7.
        if (covariance_rows_ >= 6) {
          ++covariance_rows_;
          return fail(fmt::format("invalid length {}, expected an array of length 6", covariance_rows_));
        }
        count_ = 0;
        stack_.push_back(Level::CovarianceRow);
        return true;
      case Level::Row: break;
    }
    if (array_row_ && !next_array_field()) return false;
    if (field_ == kElements && !object) {
      count_ = 0;
      stack_.push_back(Level::Elements);
      return true;
    }
    if (field_ == kCovariance && !object) {
      covariance_rows_ = 0;
      // The array must exist before the inner ones close, as close writes through the optional.
      // The zeros do not last: a covariance is accepted only with six full rows.
      current_.covariance = std::array<double, 36>{};
      stack_.push_back(Level::Covariance);
      return true;
    }
    // Reached by an array or object where the field wants something else: {"epoch_mjd_tdb": [1]}
    // gives "invalid type: sequence, expected f64".
    return type_error(object ? "map" : "sequence", expected_of(field_));
  }

  // Checks that what is ending is complete. The parser pairs each end with a start that open
  // accepted, so outside an ignored value the stack has a level to pop; object matters only for a
  // row.
  bool close(bool object) {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    const Level level = stack_.back();
    stack_.pop_back();
    switch (level) {
      case Level::Top: return true;
      case Level::Elements:
        if (count_ != 6) return fail(fmt::format("invalid length {}, expected an array of length 6", count_));
        std::copy(numbers_.begin(), numbers_.end(), current_.elements.begin());
        return true;
      case Level::CovarianceRow:
        if (count_ != 6) return fail(fmt::format("invalid length {}, expected an array of length 6", count_));
        // covariance_rows_ still counts the rows before this one, so the third inner array fills
        // values 12 to 17. It must be raised only after the copy.
        std::copy(numbers_.begin(), numbers_.end(), current_.covariance->begin() + 6 * covariance_rows_);
        ++covariance_rows_;
        return true;
      case Level::Covariance:
        if (covariance_rows_ != 6)
          return fail(fmt::format("invalid length {}, expected an array of length 6", covariance_rows_));
        return true;
      case Level::Row: break;
    }
    if (!object) {
      // The array form may stop early, but only after origin, which means at least seven values.
      // Fields left off keep what OrbitRow starts with.
      if (array_index_ < kCovariance)
        return fail(fmt::format("invalid length {}, expected struct OrbitRow with 16 elements", array_index_));
    } else {
      // object_id, the covariance and the eight parameters may be missing from an object; they
      // keep what OrbitRow starts with. Of several missing fields the first in this list is named.
      for (const int f : {kOrbitId, kEpoch, kElements, kRepresentation, kFrame, kOrigin})
        if (!seen_[static_cast<std::size_t>(f)]) return fail(fmt::format("missing field `{}`", kNames[static_cast<std::size_t>(f)]));
    }
    rows.push_back(std::move(current_));
    return true;
  }

  std::vector<Level> stack_;
  OrbitRow current_;
  std::array<bool, kFieldCount> seen_{};
  bool array_row_ = false;
  int array_index_ = 0;
  int field_ = -1;
  // True only between an unknown key and the start of its value.
  bool skipping_member_ = false;
  int skip_ = 0;
  // Shared by the elements and the inner covariance arrays. These are never open together, and
  // open sets count_ back to zero for each.
  std::array<double, 6> numbers_{};
  std::size_t count_ = 0;
  std::size_t covariance_rows_ = 0;
  double number_ = 0.0;
  std::optional<std::int64_t> integer_;
  std::uint64_t big_ = 0;
  const std::string* text_ = nullptr;
};

// A character pointer that remembers how far the parser has read, so that a
// fault found by the row rules can be placed as well as a syntax fault.
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p;
  // Points to one variable shared by all copies of the iterator, so the position is known to the
  // caller even though the parser advances a copy of its own.
  const char** furthest;

  reference operator*() const { return *p; }
  TrackingIterator& operator++() {
    ++p;
    *furthest = p;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  // Compares the position alone, which is what lets the parser see the end.
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.p == b.p; }
};

}  // namespace

std::expected<void, std::string> write_orbit_json(const std::string& path, std::span<const OrbitRow> rows) {
  detail::ReplacingFile target(path);
  detail::BufferedWriter file;
  if (auto created = file.create(target, 64 * 1024); !created) return std::unexpected("create: " + created.error());
  // No rows give "[]" on a single line, while the other branch puts the closing bracket on its own
  // line.
  if (rows.empty()) {
    file.put("[]");
  } else {
    file.put("[");
    for (std::size_t i = 0; i < rows.size() && file.failure().empty(); ++i) {
      std::string& out = file.buffer();
      // The comma goes before each row but the first, so no row needs to know whether it is the
      // last.
      out += i == 0 ? "\n" : ",\n";
      indent(out, 1);
      put_json_row(out, rows[i]);
      file.maybe_drain();
    }
    file.put("\n]");
  }
  if (auto closed = file.close(); !closed) return std::unexpected("json write: " + closed.error());
  return detail::commit_file(target, "create: ");
}

std::expected<std::vector<OrbitRow>, std::string> parse_orbit_json(std::string_view text) {
  const char* furthest = text.data();
  RowReader reader;
  const TrackingIterator begin{text.data(), &furthest};
  const TrackingIterator end{text.data() + text.size(), &furthest};
  // The first flag makes the parser refuse anything but white space after the array, and the
  // second makes it treat comments as errors.
  const bool ok = nlohmann::json::sax_parse(begin, end, &reader, nlohmann::json::input_format_t::json, true, false);
  if (ok) return std::move(reader.rows);
  // Line and column of the last character read (column 0 before the first).
  const std::size_t read = static_cast<std::size_t>(furthest - text.data());
  const std::string_view seen = text.substr(0, read);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
  const std::size_t last_newline = seen.rfind('\n');
  const std::size_t column = last_newline == std::string_view::npos ? read : read - last_newline - 1;
  return std::unexpected(fmt::format("{} at line {} column {}", reader.error, line, column));
}

std::expected<std::vector<OrbitRow>, std::string> read_orbit_json(const std::string& path) {
  detail::MappedFile file;
  if (auto opened = file.open(path); !opened) return std::unexpected("open: " + detail::describe_os_error(opened.error()));
  auto rows = parse_orbit_json(file.text());
  // The message builds up from the inside: the row rule's or parser's text, then the line and
  // column, then this prefix in front.
  if (!rows) return std::unexpected("json parse: " + rows.error());
  return rows;
}

}  // namespace vornalis
