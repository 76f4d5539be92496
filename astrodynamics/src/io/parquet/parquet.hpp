// A small Parquet container for flat tables: the orbit and result files.
//
// Writer: "PAR1" framing, a Thrift compact footer, a flat schema, PLAIN
// values, RLE/bit-packed definition levels, version-1 data pages of about
// 1 MiB, no compression, and the Arrow schema under "ARROW:schema".
// Reader: any number of row groups; PLAIN and dictionary pages; data pages of
// both versions; codecs none, SNAPPY, GZIP and ZSTD. Anything else, and nested
// or repeated columns, is an error that names it. Damaged input is an error
// value, never a crash: every length and offset is checked, and no allocation
// exceeds what the file's bytes can expand to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/parquet/arrow_schema.hpp"

namespace vornalis::parquet {

enum class PhysicalType : std::uint8_t {
  Boolean = 0,
  Int32 = 1,
  Int64 = 2,
  Int96 = 3,
  Float = 4,
  Double = 5,
  ByteArray = 6,
  FixedLenByteArray = 7,
};

// Rows of a fixed-width column that lie together, from `first_row` up to the
// next run's: in a data page of the file itself or in memory of the column.
struct PageRun {
  std::size_t first_row = 0;
  const std::uint8_t* values = nullptr;  // `width` bytes per row, little-endian, zero where null; null when no row has a value
  const std::uint8_t* valid = nullptr;   // one byte per row, 1 = has a value; null when every row or no row has one
};

// One column: its Arrow field and its values in Parquet's physical form.
struct Column {
  ArrowField field;
  PhysicalType physical = PhysicalType::Double;
  std::size_t width = 8;               // bytes per value of a fixed-width column (a boolean takes 1)
  std::vector<std::uint8_t> fixed;     // `width` bytes per row, little-endian; zero where null
  std::vector<std::uint64_t> offsets;  // byte arrays: start of each row's bytes, and one past the last
  std::string bytes;                   // byte arrays: the rows' bytes back to back
  std::vector<std::uint8_t> valid;     // one per row, 1 = has a value; empty when every row has one
  // Read with `FixedValues::InPages`: the rows of a fixed-width column, by
  // page, instead of `fixed` and `valid` (which stay empty); read them with
  // `FixedRows`. `pieces` holds the pages that had to be decoded.
  std::vector<PageRun> runs;
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> pieces;

  bool is_valid(std::size_t row) const noexcept { return valid.empty() || valid[row] != 0; }
  double f64(std::size_t row) const noexcept {
    double v;
    std::memcpy(&v, fixed.data() + row * 8, 8);
    return v;
  }
  std::int32_t i32(std::size_t row) const noexcept {
    std::int32_t v;
    std::memcpy(&v, fixed.data() + row * 4, 4);
    return v;
  }
  std::string_view text(std::size_t row) const noexcept {
    return std::string_view(bytes).substr(offsets[row], offsets[row + 1] - offsets[row]);
  }
  // Room for `n_rows` more values of this column's type.
  void reserve(std::size_t n_rows);
  // No rows, keeping the room taken, so that a writer can refill it.
  void clear();
  // `n_rows` null rows (values zero), for a writer that sets each row's
  // value by its index: fixed-width rows in any order, text rows in order.
  void null_rows(std::size_t n_rows);
};

struct Table {
  std::vector<Column> columns;
  std::size_t num_rows = 0;
  std::vector<std::pair<std::string, std::string>> key_values;  // the file's key-value metadata
};

// The physical type our writer stores an Arrow type as.
PhysicalType physical_type_of(ArrowTypeId type) noexcept;

// Empty columns of the writer's Arrow types (Utf8, Float64, UInt8, Int32,
// Boolean) with room for `n_rows` values; fill them with the push helpers.
Column make_column(ArrowField field, std::size_t n_rows);
// NOTE: inline, because a survey-sized table takes tens of millions of them.
inline void mark_valid(Column& c) {
  if (c.field.nullable) c.valid.push_back(1);
}
inline void push_fixed(Column& c, const void* v) {
  const auto* p = static_cast<const std::uint8_t*>(v);
  c.fixed.insert(c.fixed.end(), p, p + c.width);
}
inline void push_text(Column& c, std::string_view text) {
  c.bytes.append(text);
  c.offsets.push_back(c.bytes.size());
  mark_valid(c);
}
inline void push_f64(Column& c, double v) {
  push_fixed(c, &v);
  mark_valid(c);
}
inline void push_i32(Column& c, std::int32_t v) {
  push_fixed(c, &v);
  mark_valid(c);
}
inline void push_bool(Column& c, bool v) {
  c.fixed.push_back(v ? 1 : 0);
  mark_valid(c);
}
// The value slot of the type, marked null.
inline void push_null(Column& c) {
  if (c.physical == PhysicalType::ByteArray)
    c.offsets.push_back(c.bytes.size());
  else
    c.fixed.resize(c.fixed.size() + c.width, 0);
  c.valid.push_back(0);
}

// Row-indexed filling of a column made by `Column::null_rows`; a row not
// set stays null. Each row is set once.
inline void set_f64(Column& c, std::size_t row, double v) {
  std::memcpy(c.fixed.data() + row * 8, &v, 8);
  if (c.field.nullable) c.valid[row] = 1;
}
inline void set_i32(Column& c, std::size_t row, std::int32_t v) {
  std::memcpy(c.fixed.data() + row * 4, &v, 4);
  if (c.field.nullable) c.valid[row] = 1;
}
// Text rows go in order: every row of a text column is set, a null one by
// `set_null_text`.
inline void set_text(Column& c, std::size_t row, std::string_view text) {
  c.bytes.append(text);
  c.offsets[row + 1] = c.bytes.size();
  if (c.field.nullable) c.valid[row] = 1;
}
inline void set_null_text(Column& c, std::size_t row) { c.offsets[row + 1] = c.bytes.size(); }

// Where a read failed: the file structure (footer, metadata, schema) or the
// data pages.
struct ReadError {
  enum class Kind : std::uint8_t { Parquet, Arrow };
  Kind kind;
  std::string text;
};

// Writes a flat table to a descriptor through a buffer, one row group at a
// time, so that a caller holds no more than one group's columns. The groups'
// columns are those of `fields`, in their order.
class ParquetWriter {
 public:
  // Writes the leading magic.
  ParquetWriter(int fd, std::vector<ArrowField> fields);
  ~ParquetWriter();
  ParquetWriter(const ParquetWriter&) = delete;
  ParquetWriter& operator=(const ParquetWriter&) = delete;

  // A group of `n_rows` rows (none is written for zero rows).
  void write_row_group(std::span<const Column> columns, std::size_t n_rows);
  // The footer. Failure is the system's description of the first failed write.
  std::expected<void, std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes the table as one row group to the descriptor, through a buffer.
// Failure is the system's description of a failed write.
std::expected<void, std::string> write_parquet(int fd, const Table& table);

// Where a read puts the values of fixed-width columns: copied into `fixed`
// and `valid`, or left in the file's pages where they can be read as they
// lie (uncompressed PLAIN pages without nulls) and listed in `runs`; the file
// must then outlive the table.
enum class FixedValues : std::uint8_t { Copied, InPages };

// Reads a whole file held in memory. The Arrow types come from the stored
// Arrow schema when there is one, else from the Parquet types.
std::expected<Table, ReadError> read_parquet(std::span<const std::uint8_t> file,
                                             FixedValues fixed_values = FixedValues::Copied);

// The rows of a fixed-width column in either form, best read in ascending
// order (a step back searches the runs again).
class FixedRows {
 public:
  explicit FixedRows(const Column& column) noexcept : column_(&column) {
    if (column.runs.empty()) {
      first_ = 0;
      end_ = static_cast<std::size_t>(-1);
      values_ = column.fixed.data();
      valid_ = column.valid.empty() ? nullptr : column.valid.data();
    }
  }
  [[gnu::always_inline]] bool is_valid(std::size_t row) noexcept {
    seek(row);
    if (valid_ != nullptr) return valid_[row - first_] != 0;
    return values_ != nullptr;
  }
  // Asks for the cache line of a row `ahead` rows on, in the run of `row`
  // (a later run starts no earlier than its data, so nothing is read there).
  [[gnu::always_inline]] void prefetch(std::size_t row, std::size_t ahead) const noexcept {
    if (values_ != nullptr && row >= first_ && row + ahead < end_)
      __builtin_prefetch(values_ + (row + ahead - first_) * column_->width);
  }
  // A null row reads as zero.
  [[gnu::always_inline]] double f64(std::size_t row) noexcept {
    seek(row);
    if (values_ == nullptr) return 0.0;
    double v;
    std::memcpy(&v, values_ + (row - first_) * 8, 8);
    return v;
  }
  [[gnu::always_inline]] std::int32_t i32(std::size_t row) noexcept {
    seek(row);
    if (values_ == nullptr) return 0;
    std::int32_t v;
    std::memcpy(&v, values_ + (row - first_) * 4, 4);
    return v;
  }

 private:
  [[gnu::always_inline]] void seek(std::size_t row) noexcept {
    if (row >= end_ || row < first_) locate(row);
  }
  void locate(std::size_t row) noexcept;

  const Column* column_;
  std::size_t first_ = 0;
  std::size_t end_ = 0;  // nothing located yet
  const std::uint8_t* values_ = nullptr;
  const std::uint8_t* valid_ = nullptr;
};

}  // namespace vornalis::parquet
