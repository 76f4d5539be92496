// Apache Parquet format (parquet.thrift, Encodings.md): footer, column
// chunks, dictionary and data pages (versions 1 and 2), the RLE/bit-packed
// hybrid, and the codecs of Arrow's default writers.
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "io/parquet/decode_failure.hpp"
#include "io/parquet/parquet.hpp"
#include "io/parquet/parquet_format.hpp"
#include "io/parquet/thrift_compact.hpp"

namespace vornalis::parquet {
namespace {

using thrift::CompactReader;

// ---- Footer -------------------------------------------------------------------

struct SchemaElement {
  // Absent on group nodes such as the root. read_parquet refuses a leaf without it, which is why
  // later code dereferences it unchecked.
  std::optional<std::int32_t> type;
  std::int32_t type_length = 0;
  // An absent value is treated as REQUIRED wherever it is read.
  std::optional<std::int32_t> repetition;
  std::string name;
  std::int32_t num_children = 0;
  std::optional<std::int32_t> converted;
  // LogicalType: which union member, and for IntType its width and sign.
  std::int16_t logical = 0;
  // Stays 0 when the integer annotation gives no width; type_from_parquet then falls back to the
  // converted type.
  std::int32_t int_bits = 0;
  bool int_signed = true;
};

// Fields start at -1 so that one missing from the footer fails the checks in read_chunk: a count
// of -1 can't equal a row count, and an offset of -1 lies before the first possible page.
struct ChunkMeta {
  std::int32_t type = -1;
  std::int32_t codec = 0;
  std::int64_t num_values = -1;
  std::int64_t data_page_offset = -1;
  std::optional<std::int64_t> dictionary_page_offset;
  // Covers the whole chunk, page headers and dictionary page included, so it bounds the span that
  // read_chunk walks.
  std::int64_t total_compressed_size = -1;
  bool has_meta = false;
  bool external = false;  // file_path set: data in another file
};

struct RowGroupMeta {
  std::vector<ChunkMeta> columns;
  std::int64_t num_rows = -1;
};

struct FileMeta {
  std::vector<SchemaElement> schema;
  std::vector<RowGroupMeta> row_groups;
  std::vector<std::pair<std::string, std::string>> key_values;
  std::int64_t num_rows = -1;
};

// The callback returns true once it has consumed a field's value and false for a field it leaves
// unread. The other struct readers here follow the same protocol, so a case that returns true
// without reading would put the reader out of step with the bytes.
SchemaElement read_schema_element(CompactReader& r) {
  SchemaElement e;
  r.read_struct([&](std::int16_t id, std::uint8_t t) {
    switch (id) {
      case 1: e.type = r.read_i32(t); return true;
      case 2: e.type_length = r.read_i32(t); return true;
      case 3: e.repetition = r.read_i32(t); return true;
      case 4: e.name = std::string(r.read_binary(t)); return true;
      case 5: e.num_children = r.read_i32(t); return true;
      case 6: e.converted = r.read_i32(t); return true;
      case 10:
        if (t != thrift::kStruct) return false;
        r.read_struct([&](std::int16_t member, std::uint8_t mt) {
          // Recorded before the member is examined, so that a date or timestamp still leaves a
          // nonzero value and type_from_parquet doesn't take the column for plain integers.
          e.logical = member;
          if (member != 10 || mt != thrift::kStruct) return false;
          r.read_struct([&](std::int16_t f, std::uint8_t ft) {
            if (f == 1) {
              e.int_bits = static_cast<std::int32_t>(r.read_int(ft));
              return true;
            }
            // The compact protocol stores a boolean field's value in its type code, so true and
            // false arrive as two different types.
            if (f == 2 && (ft == thrift::kTrue || ft == thrift::kFalse)) {
              e.int_signed = r.read_bool(ft);
              return true;
            }
            return false;
          });
          return true;
        });
        return true;
      default: return false;
    }
  });
  return e;
}

ChunkMeta read_column_chunk(CompactReader& r) {
  ChunkMeta c;
  r.read_struct([&](std::int16_t id, std::uint8_t t) {
    if (id == 1 && t == thrift::kBinary) {
      // An empty path counts as no path; the data is then taken from this file.
      c.external = !r.read_binary(t).empty();
      return true;
    }
    // has_meta is set only when the embedded metadata struct is present. Without it read_chunk has
    // no offsets to work with and refuses the chunk.
    if (id != 3 || t != thrift::kStruct) return false;
    c.has_meta = true;
    r.read_struct([&](std::int16_t f, std::uint8_t ft) {
      switch (f) {
        case 1: c.type = r.read_i32(ft); return true;
        case 4: c.codec = r.read_i32(ft); return true;
        case 5: c.num_values = r.read_int(ft); return true;
        case 7: c.total_compressed_size = r.read_int(ft); return true;
        case 9: c.data_page_offset = r.read_int(ft); return true;
        case 11: c.dictionary_page_offset = r.read_int(ft); return true;
        default: return false;
      }
    });
    return true;
  });
  return c;
}

FileMeta read_file_meta(std::span<const std::uint8_t> footer) {
  CompactReader r(footer);
  FileMeta m;
  r.read_struct([&](std::int16_t id, std::uint8_t t) {
    switch (id) {
      case 2: {
        // The header yields the element type and the count. The type is checked first because the
        // loop then reads each element as a struct.
        const auto [et, n] = r.read_list_header(t);
        if (et != thrift::kStruct) fail_decode("Parquet schema list of non-structs");
        m.schema.reserve(n);
        for (std::size_t k = 0; k < n; ++k) m.schema.push_back(read_schema_element(r));
        return true;
      }
      case 3: m.num_rows = r.read_int(t); return true;
      case 4: {
        const auto [et, n] = r.read_list_header(t);
        if (et != thrift::kStruct) fail_decode("Parquet row-group list of non-structs");
        m.row_groups.reserve(n);
        // Row groups keep their order in the footer, and that order defines the row numbers of the
        // table.
        for (std::size_t k = 0; k < n; ++k) {
          RowGroupMeta g;
          r.read_struct([&](std::int16_t f, std::uint8_t ft) {
            if (f == 1) {
              const auto [ct, nc] = r.read_list_header(ft);
              if (ct != thrift::kStruct) fail_decode("Parquet column-chunk list of non-structs");
              g.columns.reserve(nc);
              // Columns are matched to schema leaves by position, not by name, so their order must
              // be kept.
              for (std::size_t c = 0; c < nc; ++c) g.columns.push_back(read_column_chunk(r));
              return true;
            }
            if (f == 3) {
              g.num_rows = r.read_int(ft);
              return true;
            }
            return false;
          });
          m.row_groups.push_back(std::move(g));
        }
        return true;
      }
      case 5: {
        const auto [et, n] = r.read_list_header(t);
        if (et != thrift::kStruct) fail_decode("Parquet key-value list of non-structs");
        for (std::size_t k = 0; k < n; ++k) {
          std::pair<std::string, std::string> kv;
          r.read_struct([&](std::int16_t f, std::uint8_t ft) {
            if (f == 1) kv.first = std::string(r.read_binary(ft));
            else if (f == 2) kv.second = std::string(r.read_binary(ft));
            else return false;
            return true;
          });
          m.key_values.push_back(std::move(kv));
        }
        return true;
      }
      default: return false;
    }
  });
  return m;
}

// ---- Arrow types of the columns -------------------------------------------------

ArrowType type_from_parquet(const SchemaElement& e) {
  using enum ArrowTypeId;
  // -1 stands for "no converted type"; the real values start at 0, which is UTF8.
  const std::int32_t conv = e.converted.value_or(-1);
  switch (*e.type) {
    case 0: return ArrowType::of(Boolean);
    case 1:
      // The newer logical annotation takes precedence over the converted one. With int_bits 8 and
      // int_signed false the column is UInt8, even if a converted type says otherwise.
      if (e.logical == 10) {
        if (e.int_bits == 8) return ArrowType::of(e.int_signed ? Int8 : UInt8);
        if (e.int_bits == 16) return ArrowType::of(e.int_signed ? Int16 : UInt16);
        if (e.int_bits == 32) return ArrowType::of(e.int_signed ? Int32 : UInt32);
      }
      if (conv == format::kConvertedUint8) return ArrowType::of(UInt8);
      if (conv == format::kConvertedUint16) return ArrowType::of(UInt16);
      if (conv == format::kConvertedUint32) return ArrowType::of(UInt32);
      if (conv == format::kConvertedInt8) return ArrowType::of(Int8);
      if (conv == format::kConvertedInt16) return ArrowType::of(Int16);
      // A remaining annotation, such as date or decimal, gives the integer a meaning that Int32
      // would lose, so the column becomes Other.
      if (e.logical != 0 && e.logical != 10) return ArrowType{Other, "Other", false};
      if (conv != -1 && conv != format::kConvertedInt32) return ArrowType{Other, "Other", false};
      return ArrowType::of(Int32);
    case 2:
      // The physical type already fixes the width at 64 bits, so only the sign is taken from the
      // annotation.
      if ((e.logical == 10 && !e.int_signed) || conv == format::kConvertedUint64) return ArrowType::of(UInt64);
      if ((e.logical != 0 && e.logical != 10) || (conv != -1 && conv != format::kConvertedInt64))
        return ArrowType{Other, "Other", false};
      return ArrowType::of(Int64);
    case 4: return ArrowType::of(Float32);
    case 5: return ArrowType::of(Float64);
    case 6:
      // Logical member 1 is the string type; older writers state the same with the converted type
      // alone.
      if (e.logical == 1 || conv == format::kConvertedUtf8) return ArrowType::of(Utf8);
      // Bytes without any annotation are plain binary. With another one, such as JSON or decimal,
      // they become Other.
      if (e.logical == 0 && conv == -1) return ArrowType::of(Binary);
      return ArrowType{Other, "Other", false};
    default: return ArrowType{Other, "Other", false};
  }
}

// Whether values of the physical type can stand for the Arrow type, for the
// types whose values the orbit files read.
bool physical_fits(ArrowTypeId id, PhysicalType p) {
  using enum ArrowTypeId;
  // Small integers share INT32 because Parquet has no narrower integer. Types not listed pass with
  // whatever physical type they have, so for those the column's physical type is the one to go by.
  switch (id) {
    case Boolean: return p == PhysicalType::Boolean;
    case Int8:
    case Int16:
    case Int32:
    case UInt8:
    case UInt16: return p == PhysicalType::Int32;
    case Float32: return p == PhysicalType::Float;
    case Float64: return p == PhysicalType::Double;
    case Utf8:
    case LargeUtf8:
    case Binary:
    case LargeBinary: return p == PhysicalType::ByteArray;
    default: return true;
  }
}

// ---- Pages ----------------------------------------------------------------------

struct PageHeader {
  // The -1 defaults mark fields the header didn't give. Missing sizes are refused in
  // read_page_header, and a missing count in read_chunk.
  std::int32_t type = -1;
  std::int32_t uncompressed = -1;
  std::int32_t compressed = -1;
  std::int32_t num_values = -1;
  std::int32_t encoding = -1;
  std::int32_t num_nulls = 0;
  std::int32_t def_length = 0;  // version 2
  std::int32_t rep_length = 0;
  bool is_compressed = true;  // version 2
};

PageHeader read_page_header(CompactReader& r) {
  PageHeader h;
  r.read_struct([&](std::int16_t id, std::uint8_t t) {
    switch (id) {
      case 1: h.type = r.read_i32(t); return true;
      case 2: h.uncompressed = r.read_i32(t); return true;
      case 3: h.compressed = r.read_i32(t); return true;
      // Version 1 data pages and dictionary pages number their count and encoding alike, so one
      // reader serves both; the page type tells them apart later.
      case 5:
      case 7:
        if (t != thrift::kStruct) return false;
        r.read_struct([&](std::int16_t f, std::uint8_t ft) {
          if (f == 1) h.num_values = r.read_i32(ft);
          else if (f == 2) h.encoding = r.read_i32(ft);
          else return false;
          return true;
        });
        return true;
      // The version 2 header has its own numbering: field 2 is the null count here, and the
      // encoding moves to field 4.
      case 8:
        if (t != thrift::kStruct) return false;
        r.read_struct([&](std::int16_t f, std::uint8_t ft) {
          switch (f) {
            case 1: h.num_values = r.read_i32(ft); return true;
            case 2: h.num_nulls = r.read_i32(ft); return true;
            case 4: h.encoding = r.read_i32(ft); return true;
            case 5: h.def_length = r.read_i32(ft); return true;
            case 6: h.rep_length = r.read_i32(ft); return true;
            // When the field is absent the default of true stands, which is also the format's
            // default.
            case 7:
              if (ft != thrift::kTrue && ft != thrift::kFalse) return false;
              h.is_compressed = r.read_bool(ft);
              return true;
            default: return false;
          }
        });
        return true;
      default: return false;
    }
  });
  // The sizes are checked here because read_chunk casts both to unsigned; a negative one would
  // turn into a huge length.
  if (h.uncompressed < 0 || h.compressed < 0) fail_decode("page header without its sizes");
  return h;
}

// The largest expansion each codec's format allows, so that a claimed size
// beyond it is refused before anything is allocated.
std::uint64_t max_expansion(std::int32_t codec, std::uint64_t n) {
  // The factors are rounded up, with a constant for small inputs. Snappy's 64/3 is about 21.3 and
  // becomes 24, so 100 bytes may claim at most 2464; zstd's 131072/3 becomes 43691.
  switch (codec) {
    case format::kSnappy: return 24 * n + 64;    // a 3-byte copy yields at most 64 bytes
    case format::kGzip: return 1032 * n + 1024;  // deflate's 258 bytes per 2 bits
    case format::kZstd: return 43691 * n + (1 << 17);  // an RLE block: 3+1 bytes for 128 KiB
    default: return n;
  }
}

// A page body, decompressed when needed.
std::span<const std::uint8_t> decompress(std::int32_t codec, std::span<const std::uint8_t> in, std::size_t size,
                                         std::vector<std::uint8_t>& scratch) {
  // The result is a view into the input and nothing is copied. read_chunk relies on this to
  // recognise values it can leave where they lie in the file.
  if (codec == format::kUncompressed) {
    if (in.size() != size) fail_decode(fmt::format("uncompressed page of {} bytes claims {}", in.size(), size));
    return in;
  }
  if (codec != format::kSnappy && codec != format::kGzip && codec != format::kZstd)
    fail_decode(fmt::format("unsupported compression codec {}", format::codec_name(codec)));
  // Must come before the resize below, which would otherwise allocate whatever size the page
  // header claims.
  if (size > max_expansion(codec, in.size()))
    fail_decode(fmt::format("page claims {} bytes, more than {} can expand to", size, format::codec_name(codec)));
  // For compressed pages the returned span points into scratch, so it holds only until the next
  // page is decompressed into the same buffer.
  scratch.resize(size);
  if (codec == format::kSnappy) {
    std::size_t n = 0;
    // Snappy data starts with its own uncompressed length. Comparing it with the page header's
    // first ensures that the output fits scratch.
    if (snappy_uncompressed_length(reinterpret_cast<const char*>(in.data()), in.size(), &n) != SNAPPY_OK || n != size)
      fail_decode(fmt::format("snappy page does not decompress to its {} bytes", size));
    std::size_t out_n = size;
    if (snappy_uncompress(reinterpret_cast<const char*>(in.data()), in.size(), reinterpret_cast<char*>(scratch.data()),
                          &out_n) != SNAPPY_OK ||
        out_n != size)
      fail_decode("snappy page is damaged");
  } else if (codec == format::kZstd) {
    // ZSTD_decompress returns either the size produced or an error code in the same number, so the
    // error test comes before the comparison.
    const std::size_t n = ZSTD_decompress(scratch.data(), size, in.data(), in.size());
    if (ZSTD_isError(n) || n != size)
      fail_decode(fmt::format("zstd page does not decompress to its {} bytes", size));
  } else {
    z_stream z{};
    // 15 is the largest window, 32 KiB; adding 32 makes zlib detect from the header whether the
    // stream is gzip or zlib.
    if (inflateInit2(&z, 15 + 32) != Z_OK) fail_decode("gzip decoder cannot start");
    z.next_in = const_cast<Bytef*>(in.data());
    // The narrowing loses nothing: both sizes derive from the 32-bit signed sizes in the page
    // header.
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(size);
    // Input and output are given whole, so a single call must reach the end of the stream. Any
    // result but Z_STREAM_END means the data is cut short, damaged or longer than claimed.
    const int rc = inflate(&z, Z_FINISH);
    const std::size_t produced = size - z.avail_out;
    // Runs before the result is judged, because fail_decode throws and the decoder's memory would
    // then not be released.
    inflateEnd(&z);
    if (rc != Z_STREAM_END || produced != size)
      fail_decode(fmt::format("gzip page does not decompress to its {} bytes", size));
  }
  return scratch;
}

// Seven bits per byte, lowest first, with the top bit set when more follow. Bytes 0x96 0x01 give
// 22 + (1 << 7) = 150, and pos moves past both. At most ten bytes are read.
std::uint64_t read_varint(std::span<const std::uint8_t> b, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= b.size()) fail_decode("RLE run header ends early");
    const std::uint8_t x = b[pos++];
    v |= static_cast<std::uint64_t>(x & 0x7F) << shift;
    if ((x & 0x80) == 0) return v;
  }
  fail_decode("RLE run header too long");
}

// `n` values of the RLE/bit-packed hybrid with `bit_width` bits each.
void decode_hybrid(std::span<const std::uint8_t> b, int bit_width, std::size_t n, std::vector<std::uint32_t>& out) {
  // For dictionary indices the width is a byte taken from the page, so it is checked before it is
  // used in shifts. On return `out` holds exactly n values; its previous content is dropped.
  if (bit_width < 0 || bit_width > 32) fail_decode(fmt::format("bit width {}", bit_width));
  out.clear();
  out.reserve(n);
  std::size_t pos = 0;
  // A repeated value takes whole bytes: width 1 needs one, width 9 needs two, and width 0 needs
  // none, since its value can only be 0.
  const std::size_t value_bytes = static_cast<std::size_t>((bit_width + 7) / 8);
  while (out.size() < n) {
    const std::uint64_t header = read_varint(b, pos);
    const std::size_t left = n - out.size();
    // The lowest header bit picks the kind of run. Header 6 repeats one value three times; header
    // 3 announces one bit-packed group of eight values.
    if ((header & 1) == 0) {
      const std::uint64_t count = header >> 1;
      // An RLE run states its exact count, so it may not go past the values left, unlike a
      // bit-packed run, whose last group may be padded.
      if (count == 0 || count > left) fail_decode(fmt::format("RLE run of {} values where {} are left", count, left));
      if (value_bytes > b.size() - pos) fail_decode("RLE run ends early");
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < value_bytes; ++k) v |= static_cast<std::uint32_t>(b[pos + k]) << (8 * k);
      pos += value_bytes;
      // The width is tested first because shifting a 32-bit value by 32 is undefined.
      if (bit_width < 32 && v >> bit_width != 0) fail_decode("RLE value wider than its bit width");
      out.insert(out.end(), static_cast<std::size_t>(count), v);
    } else {
      const std::uint64_t groups = header >> 1;
      // The last group is padded to eight values. With 10 left, two groups are allowed; they hold
      // 16 values, of which the loop below takes 10.
      if (groups == 0 || groups > (left + 7) / 8)
        fail_decode(fmt::format("bit-packed run of {} values where {} are left", groups * 8, left));
      // Eight values of bit_width bits fill exactly bit_width bytes, so each group takes that
      // many.
      const std::size_t bytes = static_cast<std::size_t>(groups) * static_cast<std::size_t>(bit_width);
      if (bytes > b.size() - pos) fail_decode("bit-packed run ends early");
      const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(groups) * 8, left);
      const std::uint64_t mask = bit_width == 32 ? 0xFFFFFFFFull : ((1ull << bit_width) - 1);
      for (std::size_t k = 0; k < take; ++k) {
        const std::size_t bit = k * static_cast<std::size_t>(bit_width);
        std::uint64_t word = 0;
        // A 32-bit value may start at bit 7 of a byte and so span 39 bits, hence five bytes. At
        // width 3, value 2 starts at bit 6 and takes two bits of byte 0 and one of byte 1. The
        // loop stops early at the end of the span.
        for (std::size_t j = 0; j < 5 && pos + bit / 8 + j < b.size(); ++j)
          word |= static_cast<std::uint64_t>(b[pos + bit / 8 + j]) << (8 * j);
        out.push_back(static_cast<std::uint32_t>((word >> (bit % 8)) & mask));
      }
      // Steps over the whole run, padding values included, so that the next header is read from
      // the right byte.
      pos += bytes;
    }
  }
}

// Values of a column in physical form, appended by the page decoders.
struct Values {
  // Fixed-width values lie `width` bytes apart in `fixed`. Byte arrays lie end to end in `bytes`,
  // value k running from offsets[k] to offsets[k + 1]; the leading 0 therefore leaves one more
  // offset than there are values. Nulls have no entry here.
  PhysicalType physical;
  std::size_t width;
  std::vector<std::uint8_t> fixed;
  std::vector<std::uint64_t> offsets{0};
  std::string bytes;
  std::size_t count = 0;
};

// Width of a value in memory, not in the page: a boolean is one bit in PLAIN form but is unpacked
// to a byte. Byte arrays give 0, as their lengths vary. The element must have its type set.
std::size_t fixed_width(const SchemaElement& e) {
  switch (*e.type) {
    case 0: return 1;
    case 1:
    case 4: return 4;
    case 2:
    case 5: return 8;
    case 3: return 12;
    case 7:
      if (e.type_length <= 0) fail_decode("FIXED_LEN_BYTE_ARRAY without a length");
      return static_cast<std::size_t>(e.type_length);
    default: return 0;
  }
}

// Reads `n` PLAIN values from `b` into `out`.
void decode_plain(std::span<const std::uint8_t> b, std::size_t n, Values& out) {
  if (out.physical == PhysicalType::ByteArray) {
    std::size_t pos = 0;
    for (std::size_t k = 0; k < n; ++k) {
      // pos never exceeds b.size(), so the subtraction can't wrap; the same holds for the length
      // check below.
      if (b.size() - pos < 4) fail_decode("PLAIN byte array ends early");
      std::uint32_t len = 0;
      // Copied because the length may start at any byte, so reading it through a pointer could be
      // misaligned. The bytes are taken in host order, which matches the format on little-endian
      // machines.
      std::memcpy(&len, b.data() + pos, 4);
      pos += 4;
      if (len > b.size() - pos) fail_decode("PLAIN byte array longer than its page");
      out.bytes.append(reinterpret_cast<const char*>(b.data() + pos), len);
      // Each offset marks the end of the value just added. Bytes 02 00 00 00 61 62 append "ab"
      // and, in an empty `out`, the offset 2.
      out.offsets.push_back(out.bytes.size());
      pos += len;
    }
  } else if (out.physical == PhysicalType::Boolean) {
    if (b.size() < (n + 7) / 8) fail_decode("PLAIN booleans end early");
    // Booleans are packed lowest bit first: value 10 is bit 2 of byte 1.
    for (std::size_t k = 0; k < n; ++k) out.fixed.push_back((b[k / 8] >> (k % 8)) & 1);
  } else {
    // Dividing the size rather than multiplying n keeps a large count from overflowing. The width
    // is at least 1 for the types that get here.
    if (n > b.size() / out.width) fail_decode("PLAIN values end early");
    out.fixed.insert(out.fixed.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n * out.width));
  }
  out.count += n;
}

void append_from(const Values& dict, std::uint32_t index, Values& out) {
  // Indices come from the page and may name an entry the dictionary doesn't have; the check also
  // covers offsets[index + 1], since offsets holds count + 1 entries.
  if (index >= dict.count) fail_decode(fmt::format("dictionary index {} out of range ({} entries)", index, dict.count));
  if (out.physical == PhysicalType::ByteArray) {
    out.bytes.append(dict.bytes, dict.offsets[index], dict.offsets[index + 1] - dict.offsets[index]);
    out.offsets.push_back(out.bytes.size());
  } else {
    const auto* p = dict.fixed.data() + index * dict.width;
    out.fixed.insert(out.fixed.end(), p, p + dict.width);
  }
  ++out.count;
}

// Decodes the `n` non-null values of a data page body.
void decode_values(std::span<const std::uint8_t> b, std::int32_t encoding, std::size_t n, const Values* dict,
                   Values& out, std::vector<std::uint32_t>& scratch) {
  switch (encoding) {
    case format::kPlain: decode_plain(b, n, out); return;
    case format::kPlainDictionary:
    case format::kRleDictionary: {
      if (!dict) fail_decode("dictionary-encoded page without a dictionary page");
      // A page whose rows are all null may hold no index data at all, not even the width byte, so
      // it is accepted before that byte is asked for.
      if (n == 0) return;
      if (b.empty()) fail_decode("dictionary indices missing");
      // The first byte is the bit width of the indices, and the runs follow without a length
      // prefix. A width of 2 can address four entries.
      decode_hybrid(b.subspan(1), b[0], n, scratch);
      for (const auto index : scratch) append_from(*dict, index, out);
      return;
    }
    case format::kRle:
      if (out.physical == PhysicalType::Boolean) {
        // Unlike dictionary indices, RLE booleans have a four-byte length in front and a fixed
        // width of 1.
        if (b.size() < 4) fail_decode("RLE booleans end early");
        std::uint32_t len = 0;
        std::memcpy(&len, b.data(), 4);
        if (len > b.size() - 4) fail_decode("RLE booleans longer than their page");
        decode_hybrid(b.subspan(4, len), 1, n, scratch);
        // One byte per boolean, the same form that decode_plain produces, so pages of both
        // encodings can follow each other in a column.
        for (const auto v : scratch) out.fixed.push_back(static_cast<std::uint8_t>(v));
        out.count += n;
        return;
      }
      [[fallthrough]];
    default: fail_decode(fmt::format("{} encoding is not supported", format::encoding_name(encoding)));
  }
}

// Appends `n` rows of fixed-width PLAIN values (`present` of them stored, in
// row order) to the column; a null row takes a zero slot. `levels` is null
// for a REQUIRED column.
void append_fixed(Column& column, const std::uint8_t* stored, const std::uint32_t* levels, std::size_t n,
                  std::size_t present) {
  const std::size_t w = column.width;
  const std::size_t at = column.fixed.size();
  column.fixed.resize(at + n * w);
  std::uint8_t* out = column.fixed.data() + at;
  // Also the path for a REQUIRED column, where each row has a value; the loop below, which reads
  // `levels`, is then never reached with a null pointer.
  if (present == n) {
    // An empty page may come with null pointers, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(out, stored, n * w);
    return;
  }
  std::size_t k = 0;
  // Stored values are dense and k walks them, moving on only at a present row. With levels 1, 0, 1
  // and width 8, the second stored value lands at byte 16 and bytes 8 to 15 stay zero.
  for (std::size_t row = 0; row < n; ++row)
    if (levels[row] != 0) std::memcpy(out + row * w, stored + (k++) * w, w);
  // resize() zeroed the null slots already.
}

// Appends `n` rows of one page's decoded values; a null row takes a zero (or
// empty) slot. `levels` is null for a REQUIRED column.
void append_values(Column& column, const Values& values, const std::uint32_t* levels, std::size_t n) {
  if (column.physical == PhysicalType::ByteArray) {
    // The page's offsets count from its own start, so they are shifted by what the column held
    // before; the size must be taken before the bytes are appended.
    const std::uint64_t base = column.bytes.size();
    column.bytes += values.bytes;
    if (levels == nullptr) {
      // Starts at 1 because the column's last offset already equals base; adding entry 0 would
      // insert an extra empty row.
      for (std::size_t k = 1; k < values.offsets.size(); ++k) column.offsets.push_back(base + values.offsets[k]);
      return;
    }
    std::size_t k = 0;
    for (std::size_t row = 0; row < n; ++row) {
      // offsets[k] is the end of the last present value, so a null repeats it and gets length
      // zero. Values "ab" and "c" with levels 1, 0, 1 and base 10 add offsets 12, 12, 13.
      if (levels[row] != 0) ++k;
      column.offsets.push_back(base + values.offsets[k]);
    }
    return;
  }
  append_fixed(column, values.fixed.data(), levels, n, values.count);
}

// Decodes one column chunk, appending its rows to `column` (values and validity).
void read_chunk(std::span<const std::uint8_t> file, std::size_t data_end, const ChunkMeta& meta,
                const SchemaElement& element, std::int64_t num_rows, std::size_t first_row, bool in_pages,
                Column& column) {
  // Chunks must come in row-group order, since rows are appended to the column or recorded from
  // first_row on. A failure throws and may leave the column partly filled; read_parquet then
  // returns an error instead of the table.
  if (!meta.has_meta) fail_decode("column chunk without metadata");
  if (meta.external) fail_decode("column chunk stored in another file");
  if (meta.type != *element.type) fail_decode("column chunk type differs from its schema");
  // num_values counts nulls as well, so in a flat column it must equal the number of rows.
  if (meta.num_values != num_rows)
    fail_decode(fmt::format("column chunk of {} values in a row group of {} rows", meta.num_values, num_rows));
  if (num_rows == 0) return;  // writers give such chunks offsets of their own
  std::int64_t start = meta.data_page_offset;
  // The dictionary page comes before the data pages that use it, so reading starts there. An
  // offset of 0 is taken as no dictionary.
  if (meta.dictionary_page_offset && *meta.dictionary_page_offset > 0 && *meta.dictionary_page_offset < start)
    start = *meta.dictionary_page_offset;
  // No page can start inside the four-byte magic. The size is compared with the room left rather
  // than added to start, so it can't overflow: with data_end 1000 and start 900, a size of 101 is
  // refused.
  if (start < 4 || meta.total_compressed_size < 0 || static_cast<std::uint64_t>(start) > data_end ||
      static_cast<std::uint64_t>(meta.total_compressed_size) > data_end - static_cast<std::uint64_t>(start))
    fail_decode("column chunk outside the file");
  const auto chunk = file.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(meta.total_compressed_size));
  const bool optional = element.repetition.value_or(format::kRequired) == format::kOptional;

  Values values{column.physical, column.width, {}, {0}, {}, 0};
  std::optional<Values> dict;
  // Shared by all pages of the chunk. A dictionary page is copied out into `dict` before the next
  // page overwrites the buffer.
  std::vector<std::uint8_t> scratch;
  std::vector<std::uint32_t> levels;
  std::vector<std::uint32_t> indices;
  std::size_t pos = 0;
  std::size_t rows_read = 0;
  const auto n_rows = static_cast<std::size_t>(num_rows);
  // Rows, not bytes, end the loop, so anything left in the chunk after the last row isn't read.
  while (rows_read < n_rows) {
    if (pos >= chunk.size()) fail_decode("column chunk ends before its values");
    CompactReader r(chunk.subspan(pos));
    const PageHeader h = read_page_header(r);
    // Page headers carry no length of their own; only after parsing is it known where the body
    // begins.
    pos += r.position();
    if (static_cast<std::size_t>(h.compressed) > chunk.size() - pos) fail_decode("page longer than its column chunk");
    const auto raw = chunk.subspan(pos, static_cast<std::size_t>(h.compressed));
    // Advanced before the page type is looked at, so that the branches that skip a page already
    // stand at the next header.
    pos += static_cast<std::size_t>(h.compressed);

    if (h.type == format::kDictionaryPage) {
      // Pages already read used the first dictionary, so a second one would make the meaning of an
      // index depend on its position.
      if (dict) fail_decode("second dictionary page in a column chunk");
      if (h.encoding != format::kPlain && h.encoding != format::kPlainDictionary)
        fail_decode(fmt::format("{} dictionary page is not supported", format::encoding_name(h.encoding)));
      if (h.num_values < 0) fail_decode("dictionary page without a count");
      const auto body = decompress(meta.codec, raw, static_cast<std::size_t>(h.uncompressed), scratch);
      dict = Values{column.physical, column.width, {}, {0}, {}, 0};
      decode_plain(body, static_cast<std::size_t>(h.num_values), *dict);
      continue;
    }
    // The page's body has been stepped over and no rows are counted for it.
    if (h.type != format::kDataPage && h.type != format::kDataPageV2) continue;  // index pages
    // Keeps rows_read from passing n_rows, so the subtraction can't wrap and the page's rows stay
    // inside this row group.
    if (h.num_values < 0 || static_cast<std::size_t>(h.num_values) > n_rows - rows_read)
      fail_decode(fmt::format("page of {} values where {} are left", h.num_values, n_rows - rows_read));
    const auto n = static_cast<std::size_t>(h.num_values);

    std::span<const std::uint8_t> level_bytes;
    std::span<const std::uint8_t> value_bytes;
    if (h.type == format::kDataPage) {
      // In version 1 the levels are compressed together with the values, so the whole body is
      // unpacked before they can be separated.
      const auto body = decompress(meta.codec, raw, static_cast<std::size_t>(h.uncompressed), scratch);
      std::size_t at = 0;
      // A REQUIRED column stores no definition levels, not even their length, so its values start
      // at byte 0.
      if (optional) {
        if (body.size() < 4) fail_decode("definition levels missing");
        std::uint32_t len = 0;
        std::memcpy(&len, body.data(), 4);
        if (len > body.size() - 4) fail_decode("definition levels longer than their page");
        level_bytes = body.subspan(4, len);
        at = 4 + len;
      }
      value_bytes = body.subspan(at);
    } else {
      // The table has one value per row, so repetition levels would mean a list column.
      if (h.rep_length != 0) fail_decode("repetition levels in a flat column");
      if (h.def_length < 0 || static_cast<std::size_t>(h.def_length) > raw.size())
        fail_decode("definition levels longer than their page");
      const auto def = static_cast<std::size_t>(h.def_length);
      level_bytes = raw.subspan(0, def);
      if (static_cast<std::size_t>(h.uncompressed) < def) fail_decode("page smaller than its levels");
      // The header's uncompressed size includes the levels: 1000 bytes with 20 of levels leave 980
      // for the values.
      const std::size_t rest = static_cast<std::size_t>(h.uncompressed) - def;
      // A version 2 page may leave its values uncompressed although the chunk names a codec. Going
      // through kUncompressed still checks that the sizes agree.
      value_bytes = h.is_compressed ? decompress(meta.codec, raw.subspan(def), rest, scratch)
                                    : decompress(format::kUncompressed, raw.subspan(def), rest, scratch);
    }

    // Counted from the decoded levels rather than taken from the header's null count, so that the
    // number of values read agrees with the rows they are spread over.
    std::size_t present = n;
    if (optional) {
      decode_hybrid(level_bytes, 1, n, levels);
      present = static_cast<std::size_t>(std::count(levels.begin(), levels.end(), 1u));
    }
    if (in_pages) {
      // NOTE: a page's PLAIN values without nulls are read where they lie in
      // the file; copying them into the column first would touch as much
      // fresh memory again as the file holds.
      const bool as_stored = h.encoding == format::kPlain && column.physical != PhysicalType::Boolean &&
                             present == n && value_bytes.data() >= file.data() &&
                             value_bytes.data() + value_bytes.size() <= file.data() + file.size();
      // The address test tells values lying in the file from those in scratch, which the next page
      // would overwrite. Booleans are excluded because their bits need unpacking, and nulls
      // because the stored values then have no slots for them.
      if (as_stored) {
        if (n > value_bytes.size() / column.width) fail_decode("PLAIN values end early");
        // The run points straight into `file`, so those bytes must outlive the table. The values
        // may start at any address, aligned or not.
        column.runs.push_back({first_row + rows_read, value_bytes.data(), nullptr});
      } else if (present == 0 && (h.encoding == format::kPlain ||
                                  (dict && (h.encoding == format::kPlainDictionary || h.encoding == format::kRleDictionary)))) {
        // Columns that a file leaves empty (the 9x9 entries of 6x6
        // covariances) are kept as runs without values: zeros in memory would
        // take as much as the values.
        column.runs.push_back({first_row + rows_read, nullptr, nullptr});
      } else {
        // A temporary column gives the page the same layout as a gathered one, null slots
        // included, so row r of the page lies at r times the width.
        Column page;
        page.physical = column.physical;
        page.width = column.width;
        if (h.encoding == format::kPlain && column.physical != PhysicalType::Boolean) {
          if (present > value_bytes.size() / column.width) fail_decode("PLAIN values end early");
          append_fixed(page, value_bytes.data(), optional ? levels.data() : nullptr, n, present);
        } else {
          // Only the fixed-width parts need resetting, because byte-array columns never take the
          // in-pages path.
          values.fixed.clear();
          values.count = 0;
          decode_values(value_bytes, h.encoding, present, dict ? &*dict : nullptr, values, indices);
          append_values(page, values, optional ? levels.data() : nullptr, n);
        }
        // The buffer sits behind a shared pointer, so its address stays the same when `pieces`
        // grows or the table is moved. The run takes the address before `stored` is moved away.
        auto stored = std::make_shared<const std::vector<std::uint8_t>>(std::move(page.fixed));
        PageRun run{first_row + rows_read, stored->data(), nullptr};
        column.pieces.push_back(std::move(stored));
        // A run without nulls keeps a null `valid` pointer and needs no buffer for it.
        if (present != n) {
          auto valid = std::make_shared<const std::vector<std::uint8_t>>(levels.begin(), levels.begin() + n);
          run.valid = valid->data();
          column.pieces.push_back(std::move(valid));
        }
        column.runs.push_back(run);
      }
      rows_read += n;
      continue;
    }
    // NOTE: each page goes straight onto the column's rows; gathering a whole
    // chunk first and scattering it afterwards copied every value twice.
    if (h.encoding == format::kPlain && column.physical != PhysicalType::ByteArray &&
        column.physical != PhysicalType::Boolean) {
      // PLAIN fixed-width values can be copied from the page as they are, without passing through
      // `values`.
      if (present > value_bytes.size() / column.width) fail_decode("PLAIN values end early");
      append_fixed(column, value_bytes.data(), optional ? levels.data() : nullptr, n, present);
    } else {
      values.fixed.clear();
      // Restores the leading 0 that append_values skips; a bare clear() would make it lose the
      // page's first value.
      values.offsets.assign(1, 0);
      values.bytes.clear();
      values.count = 0;
      decode_values(value_bytes, h.encoding, present, dict ? &*dict : nullptr, values, indices);
      append_values(column, values, optional ? levels.data() : nullptr, n);
    }
    if (optional) {
      // With one bit per level, the level itself serves as the validity byte: 1 for present, 0 for
      // null.
      const std::size_t at = column.valid.size();
      column.valid.resize(at + n);
      for (std::size_t k = 0; k < n; ++k) column.valid[at + k] = static_cast<std::uint8_t>(levels[k]);
    }
    rows_read += n;
  }
  // Validity was recorded per run above, so the column's own vector stays empty.
  if (in_pages) return;
  // The Arrow schema may call a column nullable that the file stores as REQUIRED. Its rows are
  // then marked present, which keeps the validity vector as long as the column.
  if (!optional && (!column.valid.empty() || column.field.nullable)) column.valid.insert(column.valid.end(), n_rows, 1);
}

}  // namespace

// Caches the run that holds `row`, covering rows from first_ up to but not including end_. The
// runs must be sorted by first row and not empty, so a table without rows must not be asked.
void FixedRows::locate(std::size_t row) noexcept {
  const auto& runs = column_->runs;
  // Finds the first run that starts after the row; the one before it holds the row. With runs at
  // 0, 1000 and 2500, row 1000 gives the second run and end_ 2500. If an empty page left two runs
  // with the same start, the later one is chosen.
  const auto next = std::upper_bound(runs.begin(), runs.end(), row,
                                     [](std::size_t r, const PageRun& run) { return r < run.first_row; });
  const PageRun& run = *(next - 1);  // the first run starts at row 0
  first_ = run.first_row;
  // The last run has no successor to end it, so its end is the largest possible row number.
  end_ = next == runs.end() ? static_cast<std::size_t>(-1) : next->first_row;
  values_ = run.values;
  valid_ = run.valid;
}

// Works in two passes: the footer is checked in full and the columns are set up, then the pages
// are decoded into them. Decoding failures are thrown as DecodeFailure and turned into a ReadError
// here, of kind Parquet for the first pass and Arrow for the second.
std::expected<Table, ReadError> read_parquet(std::span<const std::uint8_t> file, FixedValues fixed_values) {
  const auto parquet_error = [](std::string text) { return std::unexpected(ReadError{ReadError::Kind::Parquet, std::move(text)}); };
  // 12 bytes are the two magics and the footer length; the subtractions below rely on at least
  // that many.
  if (file.size() < 12) return parquet_error(fmt::format("file of {} bytes is too small to be Parquet", file.size()));
  if (std::memcmp(file.data(), "PAR1", 4) != 0 || std::memcmp(file.data() + file.size() - 4, "PAR1", 4) != 0)
    return parquet_error("not a Parquet file: no PAR1 magic");
  std::uint32_t footer_len = 0;
  std::memcpy(&footer_len, file.data() + file.size() - 8, 4);
  if (footer_len > file.size() - 12)
    return parquet_error(fmt::format("footer of {} bytes is larger than the file", footer_len));
  // The footer starts here and column data must end here: a file of 1000 bytes with a footer of
  // 200 gives 792.
  const std::size_t data_end = file.size() - 8 - footer_len;

  FileMeta meta;
  Table table;
  // Points into meta.schema, so `meta` has to stay alive and its schema unchanged until the last
  // chunk is read.
  std::vector<const SchemaElement*> leaves;
  try {
    meta = read_file_meta(file.subspan(data_end, footer_len));
    if (meta.schema.empty()) fail_decode("Parquet schema is empty");
    // Element 0 is the root and the rest are its columns. The emptiness check above must come
    // first, or the subtraction would wrap.
    const auto n_columns = static_cast<std::size_t>(meta.schema.size() - 1);
    // In a flat schema the root's children account for all other elements; a smaller count means
    // that some lie deeper.
    if (meta.schema[0].num_children < 0 || static_cast<std::size_t>(meta.schema[0].num_children) != n_columns)
      fail_decode("nested columns are not supported");
    for (std::size_t k = 1; k < meta.schema.size(); ++k) {
      const SchemaElement& e = meta.schema[k];
      if (e.num_children != 0 || !e.type) fail_decode(fmt::format("nested column {} is not supported", e.name));
      if (e.repetition.value_or(format::kRequired) == format::kRepeated)
        fail_decode(fmt::format("repeated column {} is not supported", e.name));
      // Checked before the number is cast to PhysicalType further down.
      if (*e.type < 0 || *e.type > 7) fail_decode(fmt::format("column {} has unknown Parquet type {}", e.name, *e.type));
      if (*e.type == 3) fail_decode(fmt::format("column {}: INT96 is not supported", e.name));
      leaves.push_back(&e);
    }
    std::int64_t total_rows = 0;
    for (const auto& g : meta.row_groups) {
      // The decoding pass indexes g.columns by table column, so every row group needs exactly one
      // chunk per column.
      if (g.num_rows < 0 || g.columns.size() != n_columns)
        fail_decode("row group does not match the schema");
      // Compares with the room left before adding, since signed overflow is undefined.
      if (g.num_rows > std::numeric_limits<std::int64_t>::max() - total_rows) fail_decode("row count overflows");
      total_rows += g.num_rows;
    }
    // NOTE: RLE lets a few bytes stand for many rows, so the file size alone
    // does not bound the rows; the cells a file may claim are capped at 1024
    // per byte, far beyond what any writer's page and chunk headers allow.
    const std::uint64_t cells = static_cast<std::uint64_t>(total_rows) * std::max<std::size_t>(n_columns, 1);
    // A file of 10,000 bytes may claim 10,305,536 cells, about a million rows in ten columns. The
    // row limit also covers the case where the product for `cells` wraps.
    if (total_rows > std::numeric_limits<std::int32_t>::max() || cells > 1024ull * file.size() + 65536)
      fail_decode(fmt::format("file claims {} rows, more than its {} bytes can hold", total_rows, file.size()));
    table.num_rows = static_cast<std::size_t>(total_rows);

    std::vector<ArrowField> fields;
    std::optional<std::string_view> stored;
    // If the key occurs more than once the last entry wins. `stored` is a view into
    // meta.key_values, which isn't changed while it is in use.
    for (const auto& [k, v] : meta.key_values)
      if (k == "ARROW:schema") stored = v;
    if (stored) {
      const auto bytes = base64_decode(*stored);
      if (!bytes) fail_decode("ARROW:schema: " + bytes.error());
      auto decoded = decode_schema_message(*bytes);
      if (!decoded) fail_decode("ARROW:schema: " + decoded.error());
      // Arrow fields and Parquet leaves are paired by position, so the counts must agree before
      // the loop indexes both.
      if (decoded->size() != n_columns)
        fail_decode(fmt::format("ARROW:schema has {} fields for {} Parquet columns", decoded->size(), n_columns));
      fields = std::move(*decoded);
      for (std::size_t k = 0; k < n_columns; ++k) {
        if (fields[k].type.nested) fail_decode(fmt::format("nested column {} is not supported", fields[k].name));
        // Parquet stores the values of an Arrow dictionary column, not its indices, so the index
        // type says nothing about the physical type; Other lets it pass.
        const ArrowTypeId id = fields[k].type.id == ArrowTypeId::Dictionary ? ArrowTypeId::Other : fields[k].type.id;
        if (!physical_fits(id, static_cast<PhysicalType>(*leaves[k]->type)))
          fail_decode(fmt::format("column {}: Arrow type {} does not fit Parquet type {}", fields[k].name,
                                  fields[k].type.name, format::physical_name(*leaves[k]->type)));
      }
    } else {
      // Without an Arrow schema the field is derived from the Parquet element, and a column that
      // isn't REQUIRED is nullable.
      for (const SchemaElement* e : leaves)
        fields.push_back({e->name, type_from_parquet(*e), e->repetition.value_or(format::kRequired) != format::kRequired});
    }
    // Room for every row at once: growing by doubling copies the columns
    // again and again and touches twice the memory. A damaged file may claim
    // rows it does not hold, so the room is taken only where the file's own
    // size accounts for it.
    std::uint64_t claimed = 0;
    // Each cell counts as at least 8 bytes, about the size of an offset for byte arrays. A
    // thousand rows of three doubles claim 24,000 bytes, so room is taken if the file has at least
    // 6,000.
    for (std::size_t k = 0; k < n_columns; ++k)
      claimed += table.num_rows * std::max<std::size_t>(8, *leaves[k]->type == 7 ? 0 : fixed_width(*leaves[k]));
    const bool room = claimed <= 4 * static_cast<std::uint64_t>(file.size());
    for (std::size_t k = 0; k < n_columns; ++k) {
      Column c;
      c.field = std::move(fields[k]);
      c.physical = static_cast<PhysicalType>(*leaves[k]->type);
      c.width = c.physical == PhysicalType::ByteArray ? 0 : fixed_width(*leaves[k]);
      if (c.physical == PhysicalType::ByteArray) {
        if (room) c.offsets.reserve(table.num_rows + 1);
        // The first row needs a start offset, and append_values adds only end offsets. The column
        // thus has one more offset than rows.
        c.offsets.push_back(0);
      } else if (fixed_values == FixedValues::InPages) {
        // Takes no room for values or validity, as pages become runs instead of being gathered.
        table.columns.push_back(std::move(c));
        continue;
      } else if (room) {
        c.fixed.reserve(table.num_rows * c.width);
      }
      if (room && (c.field.nullable || leaves[k]->repetition.value_or(format::kRequired) == format::kOptional))
        c.valid.reserve(table.num_rows);
      table.columns.push_back(std::move(c));
    }
    table.key_values = meta.key_values;
  } catch (const DecodeFailure& e) {
    return parquet_error(e.text);
  }

  try {
    // Table-wide number of the current row group's first row, so that runs from different groups
    // sort into one sequence.
    std::size_t first_row = 0;
    for (const auto& g : meta.row_groups) {
      for (std::size_t k = 0; k < table.columns.size(); ++k) {
        // Byte arrays are gathered in either mode, because a run describes only values of a fixed
        // width.
        const bool in_pages =
            fixed_values == FixedValues::InPages && table.columns[k].physical != PhysicalType::ByteArray;
        try {
          read_chunk(file, data_end, g.columns[k], *leaves[k], g.num_rows, first_row, in_pages, table.columns[k]);
        } catch (const DecodeFailure& e) {
          // read_chunk doesn't know which column it fills, so the name is added here and the
          // failure is thrown on to the outer handler.
          fail_decode(fmt::format("column {}: {}", table.columns[k].field.name, e.text));
        }
      }
      // Advanced only after every column of the group is read, since all of them share the same
      // starting row.
      first_row += static_cast<std::size_t>(g.num_rows);
    }
  } catch (const DecodeFailure& e) {
    return std::unexpected(ReadError{ReadError::Kind::Arrow, e.text});
  }
  // A REQUIRED column needs no validity; a nullable one without nulls keeps its all-ones vector.
  return table;
}

}  // namespace vornalis::parquet
