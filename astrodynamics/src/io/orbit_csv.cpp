// The orbit CSV file: RFC 4180 quoting, a header row of the 20 column names,
// the numbers in the CSV variant of the files' number text.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "core/utf8.hpp"
#include "io/text_fields.hpp"
#include "io/text_file.hpp"
#include "vornalis/io/number_text.hpp"
#include "vornalis/io/orbit_text_files.hpp"

namespace vornalis {
namespace {

// A name's position here is the field number that read_row switches on: 3 to 8 are the elements,
// 12 to 19 the parameters from a1 to ng_k. Changing the order means changing put_row and read_row
// with it.
constexpr std::array<std::string_view, 20> kHeader = {
    "orbit_id", "object_id", "epoch_mjd_tdb", "e0", "e1", "e2", "e3", "e4", "e5", "representation",
    "frame",    "origin",    "a1",            "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"};

// The values must go out in the order of kHeader, since nothing but position ties them to their
// column. The covariance of a row has no column and is not written.
void put_row(std::string& out, const OrbitRow& row) {
  detail::append_csv_field(out, row.orbit_id);
  out += ',';
  if (row.object_id) detail::append_csv_field(out, *row.object_id);
  out += ',';
  append_csv_number(out, row.epoch_mjd_tdb);
  for (const double e : row.elements) {
    out += ',';
    append_csv_number(out, e);
  }
  out += ',';
  detail::append_csv_field(out, row.representation);
  out += ',';
  detail::append_csv_field(out, row.frame);
  out += ',';
  out += std::to_string(row.origin);
  for (const double v : {row.a1, row.a2, row.a3, row.ng_alpha, row.ng_r0, row.ng_m, row.ng_n, row.ng_k}) {
    out += ',';
    append_csv_number(out, v);
  }
  out += '\n';
}

// ---- Reader ---------------------------------------------------------------------

// One record: its fields, where it starts, and its index (the header is 0).
// A field is a view of the text, or of the scanner's own copy when quotes had
// to be undone; the views last until the next record is read.
struct Record {
  std::vector<std::string_view> fields;
  std::size_t index = 0;
  std::size_t line = 1;
  std::size_t byte = 0;
  bool ascii = true;  // every byte of the record below 0x80
};

// Splits the text into records; quotes may hold separators and line ends.
class RecordScanner {
 public:
  explicit RecordScanner(std::string_view text) : text_(text) {}

  // The next record, or none at the end. Empty lines are skipped.
  bool next(Record& record) {
    while (pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r')) consume_line_end();
    if (pos_ >= text_.size()) return false;
    // The index counts records alone, while line_ also counts the empty lines skipped above, so
    // the two drift apart in a file with blank lines.
    record.index = index_++;
    record.line = line_;
    record.byte = pos_;
    record.fields.clear();
    // A field is (start, length) in the text, or (npos, k) for the k-th copy.
    spans_.clear();
    std::size_t copies = 0;
    for (;;) {
      if (pos_ < text_.size() && text_[pos_] == '"') {
        // The strings are kept from record to record and cleared on use, so their memory is
        // reused; a new one is added only when a record has more quoted fields than those before
        // it.
        if (unquoted_.size() <= copies) unquoted_.emplace_back();
        std::string& field = unquoted_[copies];
        field.clear();
        ++pos_;
        // The text "a""b" in quotes comes out as a"b: the first quote of a pair adds one quote and
        // both are passed, while a single one ends the quoted part. If the text ends first, the
        // field keeps what it has so far.
        while (pos_ < text_.size()) {
          const char c = text_[pos_];
          if (c == '"') {
            if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
              field += '"';
              pos_ += 2;
              continue;
            }
            ++pos_;
            break;
          }
          // A line feed counts, and so does a carriage return with no line feed after it; a CR LF
          // pair is thus counted once, at its second character.
          if (c == '\n' || (c == '\r' && !(pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n'))) ++line_;
          field += c;
          ++pos_;
        }
        // NOTE: text after a closing quote joins the field, as lenient readers do.
        const std::size_t start = pos_;
        pos_ = field_end(pos_);
        field.append(text_.substr(start, pos_ - start));
        spans_.emplace_back(std::string_view::npos, copies++);
      } else {
        const std::size_t start = pos_;
        pos_ = field_end(pos_);
        spans_.emplace_back(start, pos_ - start);
      }
      // A comma promises another field even when nothing follows it, so "a,b," yields three
      // fields, the last of them empty.
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      break;
    }
    // Tested on the raw text of the record, quotes included, so that utf8_fault can pass over a
    // pure ASCII record without looking at its fields.
    record.ascii = is_ascii(text_.substr(record.byte, pos_ - record.byte));
    // The loop above leaves off only at a line end or at the end of the text, as a comma sends it
    // round again; so whatever stands here is a line end.
    if (pos_ < text_.size()) consume_line_end();
    // The views are made only now, because adding to unquoted_ may move its strings and leave
    // earlier views pointing at freed or moved characters. That is why the spans hold an index for
    // a copy and not a view.
    for (const auto& [start, length] : spans_)
      record.fields.push_back(start == std::string_view::npos ? std::string_view(unquoted_[length])
                                                              : text_.substr(start, length));
    return true;
  }

 private:
  std::size_t field_end(std::size_t p) const noexcept {
    while (p < text_.size() && text_[p] != ',' && text_[p] != '\n' && text_[p] != '\r') ++p;
    return p;
  }
  static bool is_ascii(std::string_view s) noexcept {
    // The high bit of any byte survives the OR, so one comparison at the end answers for the whole
    // record.
    unsigned char any = 0;
    for (const char c : s) any |= static_cast<unsigned char>(c);
    return any < 0x80;
  }
  // Must be called with pos_ on a line feed or a carriage return. CR LF is passed as one line end,
  // so the line number rises by one.
  void consume_line_end() {
    if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
  }

  // The caller's text has to outlive the scanner and its records, since unquoted fields point
  // straight into it.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t index_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
  std::vector<std::string> unquoted_;
};

// Folds only the ASCII letters and so does not depend on the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A decimal literal (sign, digits with an optional point, optional exponent),
// or inf, infinity, nan in any case, optionally signed.
std::expected<double, std::string> parse_float(std::string_view s) {
  if (s.empty()) return std::unexpected("cannot parse float from empty string");
  // The usual literal, a digit or a point first after an optional minus: the
  // conversion alone decides it when it takes the whole field. Anything else
  // (a plus, inf, nan, a value out of range, trailing text) goes the long way.
  const std::size_t lead = s.front() == '-' ? 1 : 0;
  // from_chars would take "inf" and "nan" by itself, so the first character is checked to keep
  // those for the rules below. "-.5" passes here; "1.5x" converts only in part and falls through
  // to be refused.
  if (s.size() > lead && ((s[lead] >= '0' && s[lead] <= '9') || s[lead] == '.')) {
    double v = 0.0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (res.ec == std::errc() && res.ptr == s.data() + s.size()) return v;
  }
  std::string_view body = s;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    // The sign is taken off and put back at the end because from_chars refuses a plus.
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // A sign before nan is accepted but has no effect on the result.
  if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Checks the grammar by hand before converting. Digits on both sides of the point go into one
  // count, so "5." and ".5" pass while "." is refused.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::unexpected("invalid float literal");
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    // Without this, "1e" would slip by: from_chars reads the 1, stops before the e and reports
    // success.
    if (exp_digits == 0) return std::unexpected("invalid float literal");
  }
  if (i != body.size()) return std::unexpected("invalid float literal");
  double v = 0.0;
  const auto res = std::from_chars(body.data(), body.data() + body.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // NOTE: a literal past the largest double is refused, as the JSON reader
    // refuses it, rather than read as infinite; one below the smallest reads
    // as zero in both.
    const auto e = body.find_first_of("eE");
    // The sign of the exponent tells the two ends apart: "1e400" is refused and "1e-400" becomes
    // zero. Reading the character after the e stays in bounds because the check above demanded
    // digits there.
    const bool huge = e == std::string_view::npos || body[e + 1] != '-';
    if (huge) return std::unexpected(fmt::format("number out of range: {}", s));
    v = 0.0;
  }
  // Negating also keeps the sign of a zero, so "-1e-400" gives -0.0.
  return negative ? -v : v;
}

// A decimal integer (optionally signed) or "0x" and hexadecimal digits.
std::expected<std::int32_t, std::string> parse_origin(std::string_view s) {
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  int base = 10;
  bool negative = false;
  std::string_view digits = s;
  // The prefix is looked for before the sign, so a signed hexadecimal number such as "-0x1F" is
  // taken as decimal and refused at its x. An upper-case "0X" is refused in the same way.
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
    if (digits.empty()) return std::unexpected("cannot parse integer from empty string");
  } else if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected("invalid digit found in string");
  }
  std::int64_t v = 0;
  for (const char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::unexpected("invalid digit found in string");
    v = v * base + d;
    // The limit is one above the largest 32-bit value so that -2147483648 gets through while its
    // digits are still unsigned. Testing after each digit keeps v far below the range of 64 bits
    // however long the text is.
    if (v > 2147483648LL)
      return std::unexpected(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  if (negative) v = -v;
  // Catches the one positive value that the loop lets pass, 2147483648.
  if (v > std::numeric_limits<std::int32_t>::max()) return std::unexpected("number too large to fit in target type");
  return static_cast<std::int32_t>(v);
}

std::string position(const Record& r) { return fmt::format("record {} (line: {}, byte: {})", r.index, r.line, r.byte); }

std::string deserialize_error(const Record& r, std::string_view what) {
  return fmt::format("CSV deserialize error: {}: {}", position(r), what);
}

// Fills a row from one record. column_field gives the field number for each column of the file, or
// -1 for a column to ignore, and must be at least as long as the record; parse_orbit_csv_into
// compares the field counts before calling. Columns may come in any order.
std::expected<OrbitRow, std::string> read_row(const Record& record, const std::vector<int>& column_field) {
  OrbitRow row;
  std::array<bool, 20> seen{};
  for (std::size_t k = 0; k < record.fields.size(); ++k) {
    const int f = column_field[k];
    if (f < 0) continue;
    const auto fi = static_cast<std::size_t>(f);
    // A name that stands twice in the header comes to light here, at the first data row, so a file
    // with a header alone does not raise it.
    if (seen[fi]) return std::unexpected(deserialize_error(record, fmt::format("duplicate field `{}`", kHeader[fi])));
    seen[fi] = true;
    const std::string_view text = record.fields[k];
    // The number in the message is the column in the file, counted from 0, and not the field
    // number.
    const auto field_error = [&](const std::string& cause) {
      return std::unexpected(deserialize_error(record, fmt::format("field {}: {}", k, cause)));
    };
    switch (f) {
      case 0: row.orbit_id.assign(text); break;
      case 1:
        // An empty field means no object_id, which is how put_row writes an absent one.
        if (text.empty()) row.object_id.reset(); else row.object_id.emplace(text);
        break;
      case 9: row.representation.assign(text); break;
      case 10: row.frame.assign(text); break;
      case 11: {
        const auto origin = parse_origin(text);
        if (!origin) return field_error(origin.error());
        row.origin = *origin;
        break;
      }
      default: {
        const auto v = parse_float(text);
        if (!v) return field_error(v.error());
        if (f == 2) {
          row.epoch_mjd_tdb = *v;
        } else if (f <= 8) {
          // Field 3 is e0 and goes to element 0; field 8 is e5 and goes to element 5.
          row.elements[fi - 3] = *v;
        } else {
          // Only fields 12 to 19 get here, the others having been taken above, so the index runs
          // from 0 for a1 to 7 for ng_k. The array must keep the order of kHeader.
          double* params[] = {&row.a1, &row.a2, &row.a3, &row.ng_alpha, &row.ng_r0, &row.ng_m, &row.ng_n, &row.ng_k};
          *params[fi - 12] = *v;
        }
      }
    }
  }
  // All 20 columns are required, even those whose value may be empty. The first one missing, in
  // header order, is named.
  for (std::size_t f = 0; f < kHeader.size(); ++f)
    if (!seen[f]) return std::unexpected(deserialize_error(record, fmt::format("missing field `{}`", kHeader[f])));
  return row;
}

// Describes the first field that is not valid UTF-8, or gives nothing. The index in the message
// counts from the start of the field with its quotes undone, while the byte is the offset of the
// record in the text.
std::optional<std::string> utf8_fault(const Record& r) {
  if (r.ascii) return std::nullopt;
  for (std::size_t k = 0; k < r.fields.size(); ++k) {
    if (const auto bad = detail::utf8_error(r.fields[k])) {
      const std::string cause = bad->error_len
                                    ? fmt::format("invalid utf-8 sequence of {} bytes from index {}", *bad->error_len, bad->valid_up_to)
                                    : fmt::format("incomplete utf-8 byte sequence from index {}", bad->valid_up_to);
      return fmt::format("CSV parse error: record {} (line {}, field: {}, byte: {}): {}", r.index, r.line, k, r.byte, cause);
    }
  }
  return std::nullopt;
}

}  // namespace

// Rows gather in the writer's buffer, and a failed write stops the loop before the next row.
// commit_file is reached only when writing and closing have both succeeded; each earlier failure
// returns with a prefix that names its stage.
std::expected<void, std::string> write_orbit_csv(const std::string& path, std::span<const OrbitRow> rows) {
  detail::ReplacingFile target(path);
  detail::BufferedWriter file;
  if (auto created = file.create(target, 8 * 1024); !created) return std::unexpected("csv create: " + created.error());
  for (std::size_t i = 0; i < rows.size() && file.failure().empty(); ++i) {
    std::string& out = file.buffer();
    // The header goes out with the first row, so an empty span gives an empty file. The reader
    // takes such a file as having no rows.
    if (i == 0) {
      for (std::size_t k = 0; k < kHeader.size(); ++k) {
        if (k > 0) out += ',';
        out += kHeader[k];
      }
      out += '\n';
    }
    put_row(out, rows[i]);
    file.maybe_drain();
  }
  if (!file.failure().empty()) return std::unexpected("csv write: " + file.failure());
  if (auto closed = file.close(); !closed) return std::unexpected("csv flush: " + closed.error());
  return detail::commit_file(target, "csv create: ");
}

// Hands each row to the receiver as soon as it is read, so on an error the receiver already holds
// the rows before the faulty one. A caller that wants all or nothing must discard them, as
// parse_orbit_csv does.
std::expected<void, std::string> parse_orbit_csv_into(std::string_view text, OrbitRowReceiver& receiver) {
  // NOTE: a row holds at least 17 numbers and 19 separators before its line
  // end, so this bounds the rows without a pass over the text.
  receiver.expect(text.size() / 37 + 1);
  RecordScanner scanner(text);
  Record header;
  // A text that is empty or holds only line ends is a success with no rows.
  if (!scanner.next(header)) return {};
  if (auto fault = utf8_fault(header)) return std::unexpected(*fault);
  // Columns are matched by exact name, case included. A header that starts "epoch_mjd_tdb,note"
  // gives 2 and -1, and the second column is then ignored in every row.
  std::vector<int> column_field(header.fields.size(), -1);
  for (std::size_t k = 0; k < header.fields.size(); ++k)
    for (std::size_t f = 0; f < kHeader.size(); ++f)
      if (header.fields[k] == kHeader[f]) column_field[k] = static_cast<int>(f);
  const std::size_t n_fields = header.fields.size();
  Record record;
  while (scanner.next(record)) {
    // Has to come before read_row, which indexes column_field by the record's fields. Every record
    // accepted so far had the header's count, so n_fields serves as the count of the previous one.
    if (record.fields.size() != n_fields)
      return std::unexpected(fmt::format("CSV error: {}: found record with {} fields, but the previous record has {} fields",
                                         position(record), record.fields.size(), n_fields));
    if (auto fault = utf8_fault(record)) return std::unexpected(*fault);
    auto row = read_row(record, column_field);
    if (!row) return std::unexpected(row.error());
    receiver.take(std::move(*row));
  }
  return {};
}

// Collects the rows in a local receiver that ignores the size hint; on a fault the rows gathered
// so far go with it.
std::expected<std::vector<OrbitRow>, std::string> parse_orbit_csv(std::string_view text) {
  struct Rows final : OrbitRowReceiver {
    std::vector<OrbitRow> rows;
    void expect(std::size_t) override {}
    void take(OrbitRow&& row) override { rows.push_back(std::move(row)); }
  } rows;
  if (auto parsed = parse_orbit_csv_into(text, rows); !parsed) return std::unexpected(parsed.error());
  // The move is spelled out because a member of a local object is not moved by itself on return.
  return std::move(rows.rows);
}

std::expected<std::vector<OrbitRow>, std::string> read_orbit_csv(const std::string& path) {
  struct Rows final : OrbitRowReceiver {
    std::vector<OrbitRow> rows;
    void expect(std::size_t) override {}
    void take(OrbitRow&& row) override { rows.push_back(std::move(row)); }
  } rows;
  if (auto read = read_orbit_csv_into(path, rows); !read) return std::unexpected(read.error());
  return std::move(rows.rows);
}

// The mapped text need only last for the parse: read_row copies the text fields into the row, so
// nothing handed to the receiver points into the file.
std::expected<void, std::string> read_orbit_csv_into(const std::string& path, OrbitRowReceiver& receiver) {
  detail::MappedFile file;
  if (auto opened = file.open(path); !opened) return std::unexpected("csv open: " + detail::describe_os_error(opened.error()));
  auto parsed = parse_orbit_csv_into(file.text(), receiver);
  if (!parsed) return std::unexpected("csv parse: " + parsed.error());
  return {};
}

}  // namespace vornalis
