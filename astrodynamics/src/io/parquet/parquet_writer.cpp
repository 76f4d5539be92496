// Apache Parquet format (parquet.thrift): file layout, page headers and the
// RLE/bit-packed hybrid encoding of definition levels.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "io/parquet/parquet.hpp"
#include "io/parquet/parquet_format.hpp"
#include "io/parquet/thrift_compact.hpp"

namespace vornalis::parquet {
namespace {

using thrift::CompactWriter;

// NOTE: the page-size goal of Arrow's writer; pages end at the first row that
// reaches it, so a single long text may make a larger page.
constexpr std::size_t kPageBytes = 1 << 20;
// The release comes from the build (the public header's version numbers).
constexpr std::string_view kCreatedBy = "vornalis version " VORNALIS_RELEASE_VERSION;

// Append-only byte sink over a descriptor: small writes gather in buf_, and position() gives the
// offset of the next byte without a system call. Nothing is flushed on destruction and the
// descriptor is not closed here, so the owner has to call flush() and then look at error().
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) { buf_.reserve(kCapacity); }

  void write(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // Flushing first keeps the bytes in order: a block of kCapacity or more goes straight to the
    // descriptor and must not overtake what is still buffered.
    if (buf_.size() + n > kCapacity) flush();
    if (n >= kCapacity) {
      raw_write(p, n);
    } else {
      buf_.insert(buf_.end(), p, p + n);
    }
    // Advances even when a write has failed, so a failure shows only through error(), not through
    // the offsets.
    position_ += n;
  }
  void write(std::string_view s) { write(s.data(), s.size()); }
  void write(const std::vector<std::uint8_t>& v) { write(v.data(), v.size()); }

  void flush() {
    raw_write(buf_.data(), buf_.size());
    buf_.clear();
  }
  std::uint64_t position() const noexcept { return position_; }
  const std::string& error() const noexcept { return error_; }

 private:
  static constexpr std::size_t kCapacity = 1 << 20;

  void raw_write(const std::uint8_t* p, std::size_t n) {
    // The first error is kept and stops this loop for good, so later calls drop their bytes. A
    // short write moves p on and goes round again; EINTR retries with nothing consumed.
    while (n > 0 && error_.empty()) {
      const ssize_t k = ::write(fd_, p, n);
      if (k < 0) {
        if (errno == EINTR) continue;
        error_ = std::system_category().message(errno);
      } else if (k == 0) {
        error_ = "failed to write whole buffer";
      } else {
        p += k;
        n -= static_cast<std::size_t>(k);
      }
    }
  }

  int fd_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t position_ = 0;
  std::string error_;
};

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Least significant byte first, whatever the host's byte order: 300 becomes 2C 01 00 00.
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low seven bits, and the top bit says that more bytes follow: 300 gives AC
    // 02.
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Definition levels (bit width 1) of rows [begin, end), with their 4-byte
// length: one RLE run when all agree, else one bit-packed run.
void put_levels(std::vector<std::uint8_t>& out, const Column& c, std::size_t begin, std::size_t end) {
  // Reads c.valid directly, so it must not be empty here; write_chunk handles that case itself.
  // The length goes in as zero and is patched at the end, once the size of the run is known.
  const std::size_t at = out.size();
  put_u32(out, 0);
  const std::size_t n = end - begin;
  bool same = true;
  for (std::size_t r = begin + 1; r < end && same; ++r) same = c.valid[r] == c.valid[begin];
  if (same) {
    // The low bit of the run header is 0 for a repeated value and 1 for bit-packed groups of
    // eight. The repeated level is the validity byte itself, so those bytes have to be exactly 0
    // or 1.
    put_varint(out, static_cast<std::uint64_t>(n) << 1);
    out.push_back(n > 0 ? c.valid[begin] : 0);
  } else {
    // Ten rows that differ need (10 + 7) / 8 = 2 groups: header 5, two bytes of bits, and a stored
    // length of 3. Spare bits in the last group stay zero.
    const std::size_t groups = (n + 7) / 8;
    put_varint(out, (static_cast<std::uint64_t>(groups) << 1) | 1);
    const std::size_t first = out.size();
    out.resize(first + groups, 0);
    for (std::size_t r = 0; r < n; ++r)
      if (c.valid[begin + r] != 0) out[first + r / 8] |= static_cast<std::uint8_t>(1u << (r % 8));
  }
  const auto length = static_cast<std::uint32_t>(out.size() - at - 4);
  for (int k = 0; k < 4; ++k) out[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(length >> (8 * k));
}

// PLAIN values of the valid rows in [begin, end).
void put_values(std::vector<std::uint8_t>& out, const Column& c, std::size_t begin, std::size_t end) {
  if (c.physical == PhysicalType::ByteArray) {
    for (std::size_t r = begin; r < end; ++r) {
      // Null rows leave nothing among the values; a reader puts them back from the definition
      // levels.
      if (!c.is_valid(r)) continue;
      const std::string_view t = c.text(r);
      put_u32(out, static_cast<std::uint32_t>(t.size()));
      out.insert(out.end(), t.begin(), t.end());
    }
  } else if (c.physical == PhysicalType::Boolean) {
    // Counts values present, not rows, so nulls leave no gap in the bits. Rows true, null, false,
    // true pack as bits 1, 0, 1 from the lowest up, which is the byte 05.
    std::size_t k = 0;
    const std::size_t first = out.size();
    for (std::size_t r = begin; r < end; ++r) {
      if (!c.is_valid(r)) continue;
      if (k % 8 == 0) out.push_back(0);
      if (c.fixed[r] != 0) out[first + k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
      ++k;
    }
  } else {
    // Runs of rows with values go in one copy each; the rows of a page are
    // mostly all present or all null.
    const std::size_t w = c.width;
    std::size_t r = begin;
    while (r < end) {
      if (!c.is_valid(r)) {
        ++r;
        continue;
      }
      std::size_t run_end = r + 1;
      while (run_end < end && c.is_valid(run_end)) ++run_end;
      const std::size_t at = out.size();
      out.resize(at + (run_end - r) * w);
      std::memcpy(out.data() + at, c.fixed.data() + r * w, (run_end - r) * w);
      r = run_end;
    }
  }
}

// The end of the page that starts at `begin`.
std::size_t page_end(const Column& c, std::size_t begin, std::size_t n_rows) {
  if (c.physical != PhysicalType::ByteArray) {
    // Eight-byte values give 1048576 / 8 = 131072 rows a page. The inner max avoids dividing by
    // zero, and the outer one makes every page advance, without which write_chunk would loop
    // forever.
    const std::size_t per_page = std::max<std::size_t>(1, kPageBytes / std::max<std::size_t>(c.width, 1));
    return std::min(n_rows, begin + per_page);
  }
  std::size_t r = begin;
  std::size_t bytes = 0;
  // The size is tested before a row is added, so at least one row is taken however long its text.
  // Null rows count their 4 length bytes too, although put_values writes none for them.
  while (r < n_rows && bytes < kPageBytes) {
    bytes += 4 + (c.offsets[r + 1] - c.offsets[r]);
    ++r;
  }
  return r;
}

// Byte range of one column chunk, page headers included, kept until finish() records it in the
// footer.
struct ChunkInfo {
  std::uint64_t start;
  std::uint64_t size;
};

// Writes one column as a series of uncompressed data pages, each a Thrift header followed by
// levels and values. Both scratch vectors are reused from page to page. A column that is not
// nullable gets no levels at all, so its readers take every row as having a value.
ChunkInfo write_chunk(BufferedFile& file, const Column& c, std::size_t n_rows) {
  const std::uint64_t start = file.position();
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> header;
  const bool optional = c.field.nullable;
  for (std::size_t begin = 0; begin < n_rows;) {
    const std::size_t end = page_end(c, begin, n_rows);
    body.clear();
    if (optional) {
      if (c.valid.empty()) {
        // Every row has a value: one RLE run of level 1.
        put_u32(body, 0);
        put_varint(body, static_cast<std::uint64_t>(end - begin) << 1);
        body.push_back(1);
        // The length can be patched at index 0 because body was just cleared and the levels come
        // first in the page.
        const auto length = static_cast<std::uint32_t>(body.size() - 4);
        for (int k = 0; k < 4; ++k) body[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(length >> (8 * k));
      } else {
        put_levels(body, c, begin, end);
      }
    }
    // NOTE: fixed-width values go from the column to the file as they are;
    // only the levels and the text and boolean values are laid out first.
    const bool in_place = c.physical != PhysicalType::ByteArray && c.physical != PhysicalType::Boolean;
    std::size_t in_place_bytes = 0;
    if (in_place) {
      // The header precedes the values and holds their size, so the valid rows are counted before
      // any value is written. Five Int32 rows with three valid take 12 bytes, plus 6 for mixed
      // levels, giving a page of 18.
      std::size_t present = end - begin;
      if (!c.valid.empty()) present = static_cast<std::size_t>(std::count(c.valid.begin() + static_cast<std::ptrdiff_t>(begin),
                                                                          c.valid.begin() + static_cast<std::ptrdiff_t>(end), 1));
      in_place_bytes = present * c.width;
    } else {
      put_values(body, c, begin, end);
    }
    const auto page_bytes = static_cast<std::int32_t>(body.size() + in_place_bytes);
    header.clear();
    CompactWriter w(header);
    w.begin_struct();
    // Fields 2 and 3 are the sizes before and after compression, equal here because nothing is
    // compressed. Neither includes this header.
    w.field_i32(1, format::kDataPage);
    w.field_i32(2, page_bytes);
    w.field_i32(3, page_bytes);
    w.field_struct(5);
    // Counts rows with nulls included, unlike the values that follow; it has to match the number
    // of definition levels.
    w.field_i32(1, static_cast<std::int32_t>(end - begin));
    w.field_i32(2, format::kPlain);
    w.field_i32(3, format::kRle);
    w.field_i32(4, format::kRle);
    w.end_struct();
    w.end_struct();
    file.write(header);
    file.write(body);
    if (in_place) {
      // Has to write exactly the in_place_bytes announced in the header, so it passes over the
      // same null rows that the count left out. Each run of valid rows is a single write.
      for (std::size_t r = begin; r < end;) {
        if (!c.is_valid(r)) {
          ++r;
          continue;
        }
        std::size_t run_end = r + 1;
        while (run_end < end && c.is_valid(run_end)) ++run_end;
        file.write(c.fixed.data() + r * c.width, (run_end - r) * c.width);
        r = run_end;
      }
    }
    begin = end;
  }
  return {start, file.position() - start};
}

void write_schema_element(CompactWriter& w, const ArrowField& f) {
  w.element_struct();
  w.field_i32(1, static_cast<std::int32_t>(physical_type_of(f.type.id)));
  w.field_i32(3, f.nullable ? format::kOptional : format::kRequired);
  w.field_binary(4, f.name);
  // The physical type alone would lose information, since UInt8 and Int32 are both stored as
  // Int32. Field 6 is the older converted type and field 10 the logical type, so old and new
  // readers both find the annotation; other types need none.
  switch (f.type.id) {
    case ArrowTypeId::Utf8:
      w.field_i32(6, format::kConvertedUtf8);
      w.field_struct(10);
      w.field_struct(1);  // StringType
      w.end_struct();
      w.end_struct();
      break;
    case ArrowTypeId::UInt8:
    case ArrowTypeId::Int32:
      w.field_i32(6, f.type.id == ArrowTypeId::UInt8 ? format::kConvertedUint8 : format::kConvertedInt32);
      w.field_struct(10);
      w.field_struct(10);  // IntType
      // Bit width, then the signed flag: 8 and false for UInt8, 32 and true for Int32.
      w.field_i8(1, f.type.id == ArrowTypeId::UInt8 ? 8 : 32);
      w.field_bool(2, f.type.id == ArrowTypeId::Int32);
      w.end_struct();
      w.end_struct();
      break;
    default: break;
  }
  w.end_struct();
}

}  // namespace

Column make_column(ArrowField field, std::size_t n_rows) {
  Column c;
  // Physical type, width and field are all set before reserve() and clear(), which read them to
  // decide which vectors the column uses.
  c.physical = physical_type_of(field.type.id);
  switch (c.physical) {
    case PhysicalType::ByteArray: c.width = 0; break;
    case PhysicalType::Int32: c.width = 4; break;
    // Booleans take a whole byte each in memory and are packed into bits only by put_values.
    case PhysicalType::Boolean: c.width = 1; break;
    default: c.width = 8; break;
  }
  c.field = std::move(field);
  c.reserve(n_rows);
  c.clear();
  return c;
}

void Column::reserve(std::size_t n_rows) {
  // One more offset than rows, because the text of row r lies between offsets[r] and offsets[r +
  // 1]. The text bytes themselves are not reserved.
  if (physical == PhysicalType::ByteArray) offsets.reserve(n_rows + 1);
  fixed.reserve(n_rows * width);
  if (field.nullable) valid.reserve(n_rows);
}

void Column::null_rows(std::size_t n_rows) {
  // For text, clear() leaves a single 0 and the resize adds n_rows more, so every row is an empty
  // string. A column that is not nullable keeps valid empty and holds zeros or empty texts instead
  // of nulls.
  clear();
  if (physical == PhysicalType::ByteArray)
    offsets.resize(n_rows + 1, 0);
  else
    fixed.resize(n_rows * width, 0);
  if (field.nullable) valid.resize(n_rows, 0);
}

void Column::clear() {
  fixed.clear();
  offsets.clear();
  // The leading 0 has to be there before the first row is added, since each row is read as a pair
  // of offsets. Clearing keeps the vectors' capacity, so a column can be refilled cheaply.
  if (physical == PhysicalType::ByteArray) offsets.push_back(0);
  bytes.clear();
  valid.clear();
}

PhysicalType physical_type_of(ArrowTypeId type) noexcept {
  switch (type) {
    case ArrowTypeId::Utf8: return PhysicalType::ByteArray;
    case ArrowTypeId::UInt8:
    case ArrowTypeId::Int32: return PhysicalType::Int32;
    case ArrowTypeId::Boolean: return PhysicalType::Boolean;
    // Any type without a case of its own is written as an 8-byte double, so a new ArrowTypeId of
    // another layout needs a case here.
    default: return PhysicalType::Double;
  }
}

// What finish() needs for the footer: the fields, and for each row group its chunks in column
// order. Chunk k is described by fields[k].
struct ParquetWriter::State {
  explicit State(int fd) : file(fd) {}
  BufferedFile file;
  std::vector<ArrowField> fields;
  struct Group {
    std::vector<ChunkInfo> chunks;
    std::size_t n_rows;
  };
  std::vector<Group> groups;
  std::size_t n_rows = 0;
};

ParquetWriter::ParquetWriter(int fd, std::vector<ArrowField> fields) : state_(std::make_unique<State>(fd)) {
  state_->fields = std::move(fields);
  // Offsets are counted from this write, so the descriptor should stand at the start of the file;
  // the first chunk then begins at offset 4.
  state_->file.write("PAR1");
}

// Defined here because State has to be complete for unique_ptr to delete it. Destroying a writer
// without finish() leaves buffered bytes unwritten and the file without a footer.
ParquetWriter::~ParquetWriter() = default;

void ParquetWriter::write_row_group(std::span<const Column> columns, std::size_t n_rows) {
  // An empty group is not recorded, so finish() sees only groups with rows. The columns must come
  // in the order and number of the constructor's fields, which nothing here checks. Write errors
  // surface only in finish().
  if (n_rows == 0) return;
  State::Group group{{}, n_rows};
  group.chunks.reserve(columns.size());
  for (const Column& c : columns) group.chunks.push_back(write_chunk(state_->file, c, n_rows));
  state_->groups.push_back(std::move(group));
  state_->n_rows += n_rows;
}

// Writes the footer from the recorded offsets, then the closing bytes. Call it once, after the
// last row group.
std::expected<void, std::string> ParquetWriter::finish() {
  BufferedFile& file = state_->file;
  const std::vector<ArrowField>& fields = state_->fields;
  const std::string arrow_schema = base64_encode(encode_schema_message(fields));

  std::vector<std::uint8_t> footer;
  CompactWriter w(footer);
  w.begin_struct();
  w.field_i32(1, 2);
  // The schema is a flattened tree: a root element naming its child count, then the columns, so
  // three fields make four elements.
  w.field_list(2, thrift::kStruct, fields.size() + 1);
  w.element_struct();
  w.field_binary(4, "schema");
  w.field_i32(5, static_cast<std::int32_t>(fields.size()));
  w.end_struct();
  for (const ArrowField& f : fields) write_schema_element(w, f);
  w.field_i64(3, static_cast<std::int64_t>(state_->n_rows));
  w.field_list(4, thrift::kStruct, state_->groups.size());
  for (const State::Group& group : state_->groups) {
    std::uint64_t total = 0;
    for (const auto& ch : group.chunks) total += ch.size;
    w.element_struct();
    w.field_list(1, thrift::kStruct, group.chunks.size());
    for (std::size_t k = 0; k < group.chunks.size(); ++k) {
      const ArrowField& f = fields[k];
      const ChunkInfo& chunk = group.chunks[k];
      w.element_struct();
      w.field_i64(2, static_cast<std::int64_t>(chunk.start));
      w.field_struct(3);
      w.field_i32(1, static_cast<std::int32_t>(physical_type_of(f.type.id)));
      w.field_list(2, thrift::kI32, 2);
      w.element_i32(format::kPlain);
      w.element_i32(format::kRle);
      w.field_list(3, thrift::kBinary, 1);
      w.element_binary(f.name);
      w.field_i32(4, format::kUncompressed);
      w.field_i64(5, static_cast<std::int64_t>(group.n_rows));
      // Fields 6 and 7 are the uncompressed and compressed totals, the same number here. Field 9
      // is the first data page, which is where the chunk starts because no dictionary page
      // precedes it.
      w.field_i64(6, static_cast<std::int64_t>(chunk.size));
      w.field_i64(7, static_cast<std::int64_t>(chunk.size));
      w.field_i64(9, static_cast<std::int64_t>(chunk.start));
      w.end_struct();
      w.end_struct();
    }
    w.field_i64(2, static_cast<std::int64_t>(total));
    w.field_i64(3, static_cast<std::int64_t>(group.n_rows));
    // The group starts where its first chunk does, so a recorded group must have at least one
    // column.
    w.field_i64(5, static_cast<std::int64_t>(group.chunks.front().start));
    w.field_i64(6, static_cast<std::int64_t>(total));
    w.end_struct();
  }
  w.field_list(5, thrift::kStruct, 1);
  w.element_struct();
  // Lets Arrow readers restore the original Arrow types; the message is binary, hence the base64
  // text.
  w.field_binary(1, "ARROW:schema");
  w.field_binary(2, arrow_schema);
  w.end_struct();
  w.field_binary(6, kCreatedBy);
  w.end_struct();

  file.write(footer);
  std::vector<std::uint8_t> tail;
  // A reader starts from the end of the file: closing mark, then this length, then back to the
  // footer. The length therefore covers the footer alone.
  put_u32(tail, static_cast<std::uint32_t>(footer.size()));
  file.write(tail);
  file.write("PAR1");
  // The flush has to come before the error test, or a failure on the last buffered bytes would go
  // unreported.
  file.flush();
  if (!file.error().empty()) return std::unexpected(file.error());
  return {};
}

// Puts the whole table in a single row group. A table with no rows still gives a file with its
// schema, but with no group.
std::expected<void, std::string> write_parquet(int fd, const Table& table) {
  std::vector<ArrowField> fields;
  fields.reserve(table.columns.size());
  for (const Column& c : table.columns) fields.push_back(c.field);
  ParquetWriter writer(fd, std::move(fields));
  writer.write_row_group(table.columns, table.num_rows);
  return writer.finish();
}

}  // namespace vornalis::parquet
