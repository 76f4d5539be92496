// Result files: ephemerides, events and residuals written as CSV, JSON and
// Parquet. A kind is a table of typed columns; the three writers share how
// each column type is written in each format. These files are only written.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornalis {

enum class ResultColumnType : std::uint8_t { Text, Int32, Double, Boolean };

struct ResultColumnSpec {
  std::string_view name;  // the CSV header, the JSON key and the Parquet field name
  ResultColumnType type;
};

// The rows of a result file, held column by column: the form the Parquet
// writer takes over without a copy and the CSV and JSON writers read row by
// row. Fill a row by pushing one value into every column, then `end_row`.
class ResultTable {
 public:
  struct Column {
    ResultColumnSpec spec;
    std::vector<std::uint8_t> fixed;     // little-endian: 8 bytes a double, 4 an int32, 1 a boolean
    std::vector<std::uint64_t> offsets;  // texts: where each row's bytes start, and one past the last
    std::string bytes;                   // texts, back to back
    std::size_t size() const noexcept {
      return spec.type == ResultColumnType::Text ? offsets.size() - 1 : fixed.size() / width(spec.type);
    }
  };

  static constexpr std::size_t width(ResultColumnType type) noexcept {
    switch (type) {
      case ResultColumnType::Double: return 8;
      case ResultColumnType::Int32: return 4;
      default: return 1;
    }
  }

  // Empty columns with room for `n_rows` values each (texts: 16 bytes a row).
  ResultTable(std::span<const ResultColumnSpec> columns, std::size_t n_rows);

  void push_text(std::size_t k, std::string_view text) {
    Column& c = columns_[k];
    c.bytes.append(text);
    c.offsets.push_back(c.bytes.size());
  }
  // The text with every invalid UTF-8 sequence replaced by U+FFFD.
  void push_text_lossy(std::size_t k, std::string_view text);
  void push_i32(std::size_t k, std::int32_t v) { push_fixed(k, &v, 4); }
  void push_f64(std::size_t k, double v) { push_fixed(k, &v, 8); }
  void push_bool(std::size_t k, bool v) { columns_[k].fixed.push_back(v ? 1 : 0); }
  void end_row() noexcept { ++n_rows_; }

  std::size_t n_rows() const noexcept { return n_rows_; }
  const std::vector<Column>& columns() const noexcept { return columns_; }
  std::vector<Column>& columns() noexcept { return columns_; }

  std::string_view text(std::size_t k, std::size_t row) const noexcept {
    const Column& c = columns_[k];
    return std::string_view(c.bytes).substr(c.offsets[row], c.offsets[row + 1] - c.offsets[row]);
  }
  std::int32_t i32(std::size_t k, std::size_t row) const noexcept {
    std::int32_t v;
    std::memcpy(&v, columns_[k].fixed.data() + 4 * row, 4);
    return v;
  }
  double f64(std::size_t k, std::size_t row) const noexcept {
    double v;
    std::memcpy(&v, columns_[k].fixed.data() + 8 * row, 8);
    return v;
  }
  bool boolean(std::size_t k, std::size_t row) const noexcept { return columns_[k].fixed[row] != 0; }

 private:
  void push_fixed(std::size_t k, const void* v, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(v);
    columns_[k].fixed.insert(columns_[k].fixed.end(), p, p + n);
  }

  std::vector<Column> columns_;
  std::size_t n_rows_ = 0;
};

// The writers return the whole message of a failure, which names the step:
// "csv create: ...", "csv write: ...", "csv flush: ...", "create: ...",
// "json write: ...", "record batch: ...", "parquet write: ...",
// "parquet close: ...". The file is created or replaced (permission bits 0666
// before the umask); after a failure it may be partly written.

// The CSV and JSON writers take their `n_rows` rows in pieces, rows [begin,
// begin + count) at a time from `rows`, so that a long array of records never
// becomes one table in memory. Every piece has the same columns.
using ResultRowPieces = std::function<ResultTable(std::size_t begin, std::size_t count)>;
inline constexpr std::size_t kResultPieceRows = 1 << 16;

// A header record of the column names, then one record per row, each ended by
// a line feed, through an 8 KiB buffer; no rows give an empty file.
std::expected<void, std::string> write_result_csv(const std::string& path, std::size_t n_rows,
                                                  const ResultRowPieces& rows);

// A pretty-printed array of one object per row (the orbit JSON layout); no
// rows give exactly "[]".
std::expected<void, std::string> write_result_json(const std::string& path, std::size_t n_rows,
                                                   const ResultRowPieces& rows);

// One row group of non-nullable columns, uncompressed, with the Arrow schema;
// takes over the table's storage.
std::expected<void, std::string> write_result_parquet(const std::string& path, ResultTable table);

}  // namespace vornalis
