/*
 * Writes tables of results to CSV, JSON or Parquet, in each case to a temporary file that is
 * renamed over the target only after it has been closed without error. The CSV and JSON writers
 * ask the caller's callback for rows piece by piece and send them through a BufferedWriter, so
 * only one piece is held at a time. The Parquet writer takes a complete table and moves its column
 * buffers into the Parquet structure. Callers fill a table column by column, and every column must
 * end up with the same number of rows.
 */
#include "vornalis/io/result_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/utf8.hpp"
#include "io/parquet/parquet.hpp"
#include "io/text_fields.hpp"
#include "io/text_file.hpp"
#include "vornalis/io/number_text.hpp"

namespace vornalis {
namespace {

namespace pq = parquet;

std::string describe(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// Two spaces a level: depth 1 for a row object, depth 2 for its members.
void put_indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(2 * depth), ' '); }

void put_csv_value(std::string& out, const ResultTable& table, std::size_t k, std::size_t row) {
  switch (table.columns()[k].spec.type) {
    case ResultColumnType::Text: detail::append_csv_field(out, table.text(k, row)); break;
    case ResultColumnType::Int32: fmt::format_to(std::back_inserter(out), "{}", table.i32(k, row)); break;
    case ResultColumnType::Double: append_csv_number(out, table.f64(k, row)); break;
    case ResultColumnType::Boolean: out += table.boolean(k, row) ? "true" : "false"; break;
  }
}

void put_json_value(std::string& out, const ResultTable& table, std::size_t k, std::size_t row) {
  switch (table.columns()[k].spec.type) {
    case ResultColumnType::Text: detail::append_json_string(out, table.text(k, row)); break;
    case ResultColumnType::Int32: fmt::format_to(std::back_inserter(out), "{}", table.i32(k, row)); break;
    case ResultColumnType::Double: append_json_number(out, table.f64(k, row)); break;
    case ResultColumnType::Boolean: out += table.boolean(k, row) ? "true" : "false"; break;
  }
}

// Double falls under the default, so a column type added without a case here would be written as
// Float64.
pq::ArrowTypeId arrow_type(ResultColumnType type) {
  switch (type) {
    case ResultColumnType::Text: return pq::ArrowTypeId::Utf8;
    case ResultColumnType::Int32: return pq::ArrowTypeId::Int32;
    case ResultColumnType::Boolean: return pq::ArrowTypeId::Boolean;
    default: return pq::ArrowTypeId::Float64;
  }
}

}  // namespace

// Only capacity is set here; the columns start without values. A text column starts with offset 0,
// so n values leave n + 1 offsets: pushing "ab", "" and "c" gives 0, 2, 2, 3. The 16 bytes a row
// are a guess at the text length, not a limit.
ResultTable::ResultTable(std::span<const ResultColumnSpec> columns, std::size_t n_rows) {
  columns_.reserve(columns.size());
  for (const ResultColumnSpec& spec : columns) {
    Column& c = columns_.emplace_back();
    c.spec = spec;
    if (spec.type == ResultColumnType::Text) {
      c.offsets.reserve(n_rows + 1);
      c.offsets.push_back(0);
      c.bytes.reserve(16 * n_rows);
    } else {
      c.fixed.reserve(n_rows * width(spec.type));
    }
  }
}

// The end offset is read after the append because replacing invalid bytes can change the length,
// so text.size() would not do. Column k must be a Text column; nothing here checks it.
void ResultTable::push_text_lossy(std::size_t k, std::string_view text) {
  Column& c = columns_[k];
  detail::append_utf8_lossy(c.bytes, text);
  c.offsets.push_back(c.bytes.size());
}

std::expected<void, std::string> write_result_csv(const std::string& path, std::size_t n_rows,
                                                  const ResultRowPieces& rows) {
  detail::ReplacingFile target(path);
  detail::BufferedWriter file;
  if (auto created = file.create(target, 8 * 1024); !created) return std::unexpected("csv create: " + created.error());
  // The last piece may be short: with pieces of P rows, 2P + 5 rows arrive as P, P and 5. After a
  // failed write no further piece is requested. With no rows the callback is not called and the
  // file stays empty, without a header.
  for (std::size_t begin = 0; begin < n_rows && file.failure().empty(); begin += kResultPieceRows) {
    const ResultTable table = rows(begin, std::min(kResultPieceRows, n_rows - begin));
    const auto& columns = table.columns();
    for (std::size_t row = 0; row < table.n_rows() && file.failure().empty(); ++row) {
      std::string& out = file.buffer();
      // The column names are known only once the first piece exists. Later pieces must keep the
      // same columns in the same order, since their values go under this header unchecked.
      if (begin == 0 && row == 0) {
        for (std::size_t k = 0; k < columns.size(); ++k) {
          if (k > 0) out += ',';
          detail::append_csv_field(out, columns[k].spec.name);
        }
        out += '\n';
      }
      for (std::size_t k = 0; k < columns.size(); ++k) {
        if (k > 0) out += ',';
        put_csv_value(out, table, k, row);
      }
      out += '\n';
      // Checked once a row, so the buffer can pass its capacity by up to one row before it is
      // written.
      file.maybe_drain();
    }
  }
  // Tested before close so that a failure while writing rows reads "csv write", while one in the
  // last drain or in the close itself reads "csv flush".
  if (!file.failure().empty()) return std::unexpected("csv write: " + file.failure());
  if (auto closed = file.close(); !closed) return std::unexpected("csv flush: " + closed.error());
  return detail::commit_file(target, "csv create: ");
}

std::expected<void, std::string> write_result_json(const std::string& path, std::size_t n_rows,
                                                   const ResultRowPieces& rows) {
  detail::ReplacingFile target(path);
  detail::BufferedWriter file;
  // NOTE: a bounded buffer instead of one write per token, as the orbit JSON
  // files do.
  if (auto created = file.create(target, 64 * 1024); !created) return std::unexpected("create: " + created.error());
  // Handled apart because the general path would put a line break between the brackets.
  if (n_rows == 0) {
    file.put("[]");
  } else {
    file.put("[");
    for (std::size_t begin = 0; begin < n_rows && file.failure().empty(); begin += kResultPieceRows) {
      const ResultTable table = rows(begin, std::min(kResultPieceRows, n_rows - begin));
      const auto& columns = table.columns();
      for (std::size_t row = 0; row < table.n_rows() && file.failure().empty(); ++row) {
        std::string& out = file.buffer();
        // The separator goes before each row, not after it, so no comma trails the last one, and a
        // new piece continues the list with a comma.
        out += begin == 0 && row == 0 ? "\n" : ",\n";
        put_indent(out, 1);
        out += '{';
        for (std::size_t k = 0; k < columns.size(); ++k) {
          out += k == 0 ? "\n" : ",\n";
          put_indent(out, 2);
          detail::append_json_string(out, columns[k].spec.name);
          out += ": ";
          put_json_value(out, table, k, row);
        }
        out += '\n';
        put_indent(out, 1);
        out += '}';
        file.maybe_drain();
      }
    }
    // Runs after a failed write too; the text is then discarded and close reports the stored
    // failure.
    file.put("\n]");
  }
  if (auto closed = file.close(); !closed) return std::unexpected("json write: " + closed.error());
  return detail::commit_file(target, "create: ");
}

std::expected<void, std::string> write_result_parquet(const std::string& path, ResultTable table) {
  pq::Table out;
  out.num_rows = table.n_rows();
  for (ResultTable::Column& c : table.columns()) {
    // Checked for all columns before the file is created, so a table of uneven columns leaves the
    // target untouched.
    if (c.size() != table.n_rows())
      return std::unexpected(fmt::format("record batch: column {} has {} values, expected {}", c.spec.name, c.size(),
                                         table.n_rows()));
    pq::Column& column = out.columns.emplace_back(
        pq::make_column(pq::ArrowField{std::string(c.spec.name), pq::ArrowType::of(arrow_type(c.spec.type)), false}, 0));
    // Text columns carry offsets and bytes, the other types only fixed; the buffers are moved, so
    // the table must not be read for values after this.
    column.fixed = std::move(c.fixed);
    column.offsets = std::move(c.offsets);
    column.bytes = std::move(c.bytes);
  }
  detail::ReplacingFile target(path);
  const auto fd = target.create_new();
  if (!fd) return std::unexpected("create: " + describe(fd.error()));
  // Closes the descriptor on the way out of a writer that throws (an
  // allocation failure) as well.
  struct ClosedResultFile {
    int fd;
    ~ClosedResultFile() {
      if (fd >= 0) ::close(fd);
    }
  } file{*fd};
  const auto written = pq::write_parquet(file.fd, out);
  // The member becomes -1 before the close, so the destructor cannot close the same number again.
  // errno is saved next, before building a message can change it.
  const int closed = ::close(std::exchange(file.fd, -1));
  const int close_errno = errno;
  // A write failure takes precedence over a close failure, being the earlier cause.
  if (!written) return std::unexpected("parquet write: " + written.error());
  if (closed != 0) return std::unexpected("parquet close: " + describe(close_errno));
  return detail::commit_file(target, "create: ");
}

}  // namespace vornalis
