// Damaged Parquet input: every case is an error value, never a crash (these
// tests also run under AddressSanitizer and UndefinedBehaviorSanitizer).
// Interoperation with pyarrow is checked in tests/test_parquet_container.py.
#include <gtest/gtest.h>
#include <snappy-c.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/parquet/parquet.hpp"
#include "io/parquet/parquet_format.hpp"
#include "io/parquet/thrift_compact.hpp"

namespace vornalis::parquet {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Our writer's bytes for a small table, through an in-memory file.
Bytes written(const Table& table) {
  // The file lives only in memory and goes away when the descriptor is closed, so parallel tests
  // cannot collide on a path.
  const int fd = ::memfd_create("parquet_test", MFD_CLOEXEC);
  EXPECT_TRUE(write_parquet(fd, table).has_value());
  // The size is taken from the end of the file through the same descriptor, so it must still be
  // open after the write. The read below gives its own offset of 0 and does not depend on where
  // this seek leaves the position.
  const off_t size = ::lseek(fd, 0, SEEK_END);
  Bytes out(static_cast<std::size_t>(size));
  EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), size);
  ::close(fd);
  return out;
}

// Covers a required column and two nullable ones with different null patterns: x is null in rows 1
// and 3, cov_dim in row 3 only. The UInt8 column is filled through the 32-bit push.
Table small_table() {
  Table t;
  t.num_rows = 5;
  Column id = make_column({"orbit_id", ArrowType::of(ArrowTypeId::Utf8), false}, 5);
  Column x = make_column({"x", ArrowType::of(ArrowTypeId::Float64), true}, 5);
  Column dim = make_column({"cov_dim", ArrowType::of(ArrowTypeId::UInt8), true}, 5);
  for (int k = 0; k < 5; ++k) {
    push_text(id, "id" + std::to_string(k));
    if (k % 2) push_null(x); else push_f64(x, k * 0.5);
    if (k == 3) push_null(dim); else push_i32(dim, 6);
  }
  t.columns = {id, x, dim};
  return t;
}

// A one-column file (DOUBLE "x") assembled by hand, for faults our writer never makes.
struct Page {
  std::int32_t type = format::kDataPage;
  Bytes body;
  std::optional<std::int32_t> uncompressed;  // default: the body's size
  std::int32_t num_values = 0;
  std::int32_t encoding = format::kPlain;
};

// Lays out the leading magic, the pages with their headers, a footer for one row group of one
// column, the footer length and the closing magic. Values go in unchecked: rows, codec and the
// page fields can contradict the page bodies, which is how the cases below make their damage.
Bytes hand_file(const std::vector<Page>& pages, std::int32_t codec, bool optional, std::int64_t rows,
                std::optional<std::string> arrow_schema = std::nullopt) {
  Bytes file;
  file.reserve(64);
  for (const char ch : std::string_view("PAR1")) file.push_back(static_cast<std::uint8_t>(ch));
  const std::int64_t start = 4;
  for (const Page& p : pages) {
    Bytes header;
    thrift::CompactWriter w(header);
    w.begin_struct();
    w.field_i32(1, p.type);
    // The claimed size falls back to the body's size, which is right only for an uncompressed
    // page. A Snappy page must set it, since its body is the compressed form.
    w.field_i32(2, p.uncompressed.value_or(static_cast<std::int32_t>(p.body.size())));
    w.field_i32(3, static_cast<std::int32_t>(p.body.size()));
    // Field ids follow the Parquet page header: 7 holds the dictionary header, 5 the data page
    // header. Both begin with the value count and the encoding, so the next two lines serve
    // either.
    w.field_struct(p.type == format::kDictionaryPage ? 7 : 5);
    w.field_i32(1, p.num_values);
    w.field_i32(2, p.encoding);
    w.end_struct();
    w.end_struct();
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), p.body.begin(), p.body.end());
  }
  // Must be computed before the footer is appended. It counts page headers as well as bodies, and
  // is 0 when there are no pages.
  const auto chunk_size = static_cast<std::int64_t>(file.size()) - start;
  Bytes footer;
  thrift::CompactWriter w(footer);
  w.begin_struct();
  w.field_i32(1, 1);
  // The schema is a flat list of two elements: a root that announces one child, then the leaf
  // column x.
  w.field_list(2, thrift::kStruct, 2);
  w.element_struct();
  w.field_binary(4, "schema");
  w.field_i32(5, 1);
  w.end_struct();
  w.element_struct();
  w.field_i32(1, 5);
  w.field_i32(3, optional ? format::kOptional : format::kRequired);
  w.field_binary(4, "x");
  w.end_struct();
  w.field_i64(3, rows);
  w.field_list(4, thrift::kStruct, 1);
  w.element_struct();
  w.field_list(1, thrift::kStruct, 1);
  w.element_struct();
  // The chunk starts at the first page whatever its type, so with a dictionary this offset and
  // field 9 below point at the dictionary page.
  w.field_i64(2, start);
  w.field_struct(3);
  w.field_i32(1, 5);
  w.field_list(2, thrift::kI32, 1);
  w.element_i32(0);
  w.field_list(3, thrift::kBinary, 1);
  w.element_binary("x");
  w.field_i32(4, codec);
  w.field_i64(5, rows);
  // Both totals receive the stored size, even for a Snappy page. Size mismatches are therefore
  // expressed in the page header alone.
  w.field_i64(6, chunk_size);
  w.field_i64(7, chunk_size);
  w.field_i64(9, start);
  w.end_struct();
  w.end_struct();
  w.field_i64(2, chunk_size);
  w.field_i64(3, rows);
  w.end_struct();
  // Key-value metadata is written only on request, so files without it exercise reading from the
  // Parquet schema alone.
  if (arrow_schema) {
    w.field_list(5, thrift::kStruct, 1);
    w.element_struct();
    w.field_binary(1, "ARROW:schema");
    w.field_binary(2, *arrow_schema);
    w.end_struct();
  }
  w.end_struct();
  file.insert(file.end(), footer.begin(), footer.end());
  const auto n = static_cast<std::uint32_t>(footer.size());
  // Writes the length in little-endian order: a footer of 300 bytes (0x012C) gives 2C 01 00 00.
  for (int k = 0; k < 4; ++k) file.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
  for (const char ch : std::string_view("PAR1")) file.push_back(static_cast<std::uint8_t>(ch));
  return file;
}

// Copies the values in the host's byte order, which equals Parquet's PLAIN layout on a
// little-endian machine. Two values give 16 bytes, the size the mismatch cases below rely on.
Bytes doubles(std::initializer_list<double> values) {
  Bytes out;
  for (const double v : values) {
    out.resize(out.size() + 8);
    std::memcpy(out.data() + out.size() - 8, &v, 8);
  }
  return out;
}

// A file with `footer` as its footer and nothing else.
Bytes with_footer(const Bytes& footer) {
  Bytes file;
  file.reserve(64);
  for (const char ch : std::string_view("PAR1")) file.push_back(static_cast<std::uint8_t>(ch));
  file.insert(file.end(), footer.begin(), footer.end());
  const auto n = static_cast<std::uint32_t>(footer.size());
  for (int k = 0; k < 4; ++k) file.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
  for (const char ch : std::string_view("PAR1")) file.push_back(static_cast<std::uint8_t>(ch));
  return file;
}

// A file that reads without error gives an empty string, so a search for the expected message then
// fails and the case is reported.
std::string read_error(const Bytes& file) {
  const auto t = read_parquet(file);
  return t ? std::string() : t.error().text;
}

TEST(ParquetContainer, HandFileReadsAsBuilt) {
  // The hand-built file is itself valid, so that the faults below are the only ones.
  const auto t = read_parquet(hand_file({{format::kDataPage, doubles({1.5, -2.0}), {}, 2}}, 0, false, 2));
  ASSERT_TRUE(t.has_value()) << t.error().text;
  EXPECT_EQ(t->columns[0].f64(1), -2.0);
}

TEST(ParquetContainer, DamagedInputIsAnError) {
  const Bytes good = written(small_table());
  ASSERT_TRUE(read_parquet(good).has_value());

  Bytes bad_magic = good;
  bad_magic[1] = 'X';
  Bytes long_footer = good;
  // The last eight bytes are the footer length and the magic, so this is the length's highest
  // byte. It raises the length to at least 0x7F000000, about 2.1 billion, and leaves both magics
  // intact.
  long_footer[long_footer.size() - 5] = 0x7F;

  // A Thrift list that claims 2^31 elements.
  Bytes huge_list = {0x29, 0xFC, 0x80, 0x80, 0x80, 0x80, 0x08};
  // Struct fields nested far beyond any Parquet structure.
  Bytes deep;
  // In Thrift's compact form 0x1C opens a struct as the next field, so each byte goes one level
  // deeper. A reader that recursed without a limit could exhaust its stack.
  for (int k = 0; k < 100000; ++k) deep.push_back(0x1C);

  // A schema message whose root offset points outside it.
  const std::vector<ArrowField> fields = {{"x", ArrowType::of(ArrowTypeId::Float64), false}};
  Bytes message = encode_schema_message(fields);
  // The root offset follows two 4-byte words, the continuation marker and the length. Setting its
  // two low bytes makes it at least 0xFFF0 (65520), far past the end of this one-field message.
  message[8] = 0xF0;
  message[9] = 0xFF;
  const std::string bad_offsets = base64_encode(message);

  // Snappy page whose content is one byte shorter than its header says.
  const Bytes plain = doubles({1.0, 2.0});
  // Snappy needs room for its worst case. The size argument carries the capacity in and the
  // compressed length out, so the buffer is trimmed afterwards; otherwise the leftover bytes would
  // become part of the page body.
  Bytes packed(snappy_max_compressed_length(plain.size()));
  std::size_t packed_size = packed.size();
  snappy_compress(reinterpret_cast<const char*>(plain.data()), plain.size(), reinterpret_cast<char*>(packed.data()),
                  &packed_size);
  packed.resize(packed_size);

  // Dictionary of two values; the data page's RLE run points at entry 5.
  const Page dictionary{format::kDictionaryPage, doubles({1.0, 2.0}), {}, 2, format::kPlain};
  // The body is a bit width of 3, a run header of 4 (low bit 0 means RLE, 4 >> 1 = 2 repeats) and
  // the value 5. Three bits can hold 5, so only the check against the dictionary's size can reject
  // it.
  const Page bad_index{format::kDataPage, {3, 0x04, 0x05}, {}, 2, format::kRleDictionary};
  // Optional column: 4-byte level length, then an RLE run of 9 levels in a page of 2 values.
  const Page long_levels{format::kDataPage, {2, 0, 0, 0, 0x12, 0x01, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, {}, 2, format::kPlain};

  // Each expected text is a fragment of the message, which ties a case to its own check and keeps
  // an unrelated earlier error from passing.
  const struct {
    const char* name;
    Bytes file;
    const char* expected;
  } cases[] = {
      {"wrong magic", bad_magic, "no PAR1 magic"},
      {"footer length beyond the file", long_footer, "larger than the file"},
      {"list of 2^31 elements", with_footer(huge_list), "longer than its data"},
      {"deep nesting", with_footer(deep), "nested too deeply"},
      {"bad base64", hand_file({}, 0, false, 0, "not*base64!!"), "ARROW:schema: invalid base64"},
      {"flatbuffer offsets out of range", hand_file({}, 0, false, 0, bad_offsets), "ARROW:schema: flatbuffer"},
      {"decompressed size differs", hand_file({{format::kDataPage, packed, 17, 2}}, format::kSnappy, false, 2),
       "snappy page does not decompress to its 17 bytes"},
      {"uncompressed size differs", hand_file({{format::kDataPage, plain, 15, 2}}, 0, false, 2),
       "uncompressed page of 16 bytes claims 15"},
      {"dictionary index out of range", hand_file({dictionary, bad_index}, 0, false, 2),
       "dictionary index 5 out of range (2 entries)"},
      {"level run longer than the page", hand_file({long_levels}, 0, true, 2), "RLE run of 9 values where 2 are left"},
      {"values missing", hand_file({{format::kDataPage, doubles({1.0}), {}, 2}}, 0, false, 2), "PLAIN values end early"},
      {"rows beyond the file", hand_file({}, 0, false, 1LL << 40), "more than its"},
  };
  for (const auto& c : cases) EXPECT_NE(read_error(c.file).find(c.expected), std::string::npos) << c.name << ": " << read_error(c.file);
}

TEST(ParquetContainer, TruncatedOrFlippedFilesNeverCrash) {
  const Bytes good = written(small_table());
  // Tries every proper prefix, from the empty file to the one that lacks just its last byte.
  for (std::size_t n = 0; n < good.size(); ++n) {
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(read_parquet(cut).has_value()) << "truncated at " << n;
  }
  std::uint32_t footer_len = 0;
  std::memcpy(&footer_len, good.data() + good.size() - 8, 4);
  int errors = 0;
  // Starts at the footer's first byte and runs through the length and the closing magic. Page data
  // before it is left alone.
  for (std::size_t at = good.size() - 8 - footer_len; at < good.size(); ++at) {
    // Flips the lowest bit, the highest bit (in a varint, the continuation flag) and then all
    // eight, always on a fresh copy so that damage does not add up.
    for (const int mask : {0x01, 0x80, 0xFF}) {
      Bytes flipped = good;
      flipped[at] = static_cast<std::uint8_t>(flipped[at] ^ mask);
      // A flip inside a name or an unread field may leave a valid file; all
      // that matters is an answer without a crash.
      errors += read_parquet(flipped).has_value() ? 0 : 1;
    }
  }
  // Guards against a loop that proves nothing: if no flip were noticed, the damaged bytes would
  // not be reaching the parser.
  EXPECT_GT(errors, 0);
}

TEST(ParquetContainer, Base64RoundTripAndStrictness) {
  // Lengths 0 to 7 cover each remainder modulo 3, and so zero, one and two padding characters.
  for (std::size_t n = 0; n < 8; ++n) {
    Bytes data;
    // The bytes run 3, 250, 241, 232 and so on; values above 127 would expose a sign extension
    // mistake.
    for (std::size_t k = 0; k < n; ++k) data.push_back(static_cast<std::uint8_t>(0xF7 * k + 3));
    const auto text = base64_encode(data);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(base64_decode(text).value(), data);
  }
  EXPECT_EQ(base64_encode(Bytes{'M', 'a'}), "TWE=");
  // In order: missing padding, padding inside the text, padding before a character, data after
  // padding, and a line break. The last four have a length divisible by 4, so a length check alone
  // would not reject them.
  for (const char* bad : {"TWE", "T=E=", "TW=E", "TWE=TWE=", "TW\n="}) EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace vornalis::parquet
