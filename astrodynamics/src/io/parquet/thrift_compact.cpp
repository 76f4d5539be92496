/*
 * Reads and writes the Thrift compact protocol, in which integers are mostly zigzag varints and a
 * field's type shares a byte with its id. The reader moves pos_ through a byte buffer, checks each
 * length against what remains, and reports bad input through fail_decode, which the code relies on
 * not to return. Callers pass the type found in a header to the matching read method, or to skip()
 * for a field they don't want. The writer appends to out_ and keeps the last field id of each open
 * struct, so ids can be stored as differences.
 */
#include "io/parquet/thrift_compact.hpp"

#include <fmt/format.h>

#include <limits>

namespace vornalis::parquet::thrift {

std::uint8_t CompactReader::byte() {
  if (pos_ >= bytes_.size()) fail_decode("Thrift data ends early");
  return bytes_[pos_++];
}

std::uint64_t CompactReader::varint() {
  std::uint64_t value = 0;
  // Seven bits a byte, lowest first: AC 02 gives 44 + (2 << 7) = 300. Shifts 0 to 63 allow ten
  // bytes, enough for 64 bits.
  for (int shift = 0; shift < 64; shift += 7) {
    const std::uint8_t b = byte();
    value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return value;
  }
  fail_decode("Thrift varint longer than 10 bytes");
}

namespace {
// Maps 0, 1, 2, 3 to 0, -1, 1, -2, which keeps small negative numbers short.
std::int64_t unzigzag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }
}  // namespace

std::int16_t CompactReader::read_i16_raw() {
  const std::int64_t v = unzigzag(varint());
  // Checked before narrowing, as 65537 would otherwise turn into id 1.
  if (v < std::numeric_limits<std::int16_t>::min() || v > std::numeric_limits<std::int16_t>::max())
    fail_decode("Thrift field id out of range");
  return static_cast<std::int16_t>(v);
}

void CompactReader::enter() {
  // Bounds the recursion of skip() on nested input, which could otherwise exhaust the stack; each
  // enter() is paired with a leave().
  if (++depth_ > kMaxDepth) fail_decode("Thrift structures nested too deeply");
}

std::int64_t CompactReader::read_int(std::uint8_t type) {
  switch (type) {
    // A single byte is stored raw, not as a zigzag varint. The wider types share one encoding, so
    // read_i32 also accepts an i64 whose value fits.
    case kByte: return static_cast<std::int8_t>(byte());
    case kI16:
    case kI32:
    case kI64: return unzigzag(varint());
    default: fail_decode(fmt::format("Thrift field of type {} where an integer is expected", type));
  }
}

std::int32_t CompactReader::read_i32(std::uint8_t type) {
  const std::int64_t v = read_int(type);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    fail_decode("Thrift i32 out of range");
  return static_cast<std::int32_t>(v);
}

bool CompactReader::read_bool(std::uint8_t type) {
  // The value of a bool field is its type code, so no byte is consumed.
  if (type == kTrue) return true;
  if (type == kFalse) return false;
  fail_decode(fmt::format("Thrift field of type {} where a bool is expected", type));
}

std::string_view CompactReader::read_binary(std::uint8_t type) {
  if (type != kBinary) fail_decode(fmt::format("Thrift field of type {} where a binary is expected", type));
  const std::uint64_t n = varint();
  // Compared before pos_ moves, so a huge length can't wrap it. The result points into the
  // reader's buffer and is good only as long as that is.
  if (n > remaining()) fail_decode("Thrift binary longer than its data");
  const auto* p = reinterpret_cast<const char*>(bytes_.data() + pos_);
  pos_ += n;
  return {p, static_cast<std::size_t>(n)};
}

std::pair<std::uint8_t, std::size_t> CompactReader::read_list_header(std::uint8_t type) {
  if (type != kList && type != kSet) fail_decode(fmt::format("Thrift field of type {} where a list is expected", type));
  const std::uint8_t header = byte();
  std::uint64_t n = header >> 4;
  // A high nibble of 15 means that the real count follows as a varint. Each element takes at least
  // one byte, so a count above remaining() is refused before a caller loops or allocates for it.
  if (n == 15) n = varint();
  if (n > remaining()) fail_decode(fmt::format("Thrift list of {} elements longer than its data", n));
  return {static_cast<std::uint8_t>(header & 0x0F), static_cast<std::size_t>(n)};
}

// Inside a list a bool has a byte of its own, unlike a bool field; skip() makes the same
// distinction for lists and maps.
bool CompactReader::read_list_bool() { return byte() == kTrue; }

void CompactReader::skip(std::uint8_t type) {
  switch (type) {
    case kTrue:
    case kFalse: return;  // field bools live in the header
    case kByte: byte(); return;
    case kI16:
    case kI32:
    case kI64: varint(); return;
    case kDouble:
      if (remaining() < 8) fail_decode("Thrift data ends early");
      pos_ += 8;
      return;
    case kBinary: read_binary(kBinary); return;
    case kList:
    case kSet: {
      enter();
      const auto [element, n] = read_list_header(type);
      for (std::size_t i = 0; i < n; ++i) {
        if (element == kTrue || element == kFalse)
          byte();
        else
          skip(element);
      }
      leave();
      return;
    }
    case kMap: {
      enter();
      const std::uint64_t n = varint();
      if (n > remaining()) fail_decode("Thrift map longer than its data");
      // An empty map ends after its count; only a non-empty one has the byte with the key type
      // (high nibble) and value type (low nibble).
      if (n > 0) {
        const std::uint8_t kinds = byte();
        for (std::uint64_t i = 0; i < n; ++i) {
          for (const std::uint8_t t : {static_cast<std::uint8_t>(kinds >> 4), static_cast<std::uint8_t>(kinds & 0x0F)}) {
            if (t == kTrue || t == kFalse)
              byte();
            else
              skip(t);
          }
        }
      }
      leave();
      return;
    }
    case kStruct: read_struct([](std::int16_t, std::uint8_t) { return false; }); return;
    default: fail_decode(fmt::format("unknown Thrift type {}", type));
  }
}

void CompactWriter::varint(std::uint64_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(value));
}

void CompactWriter::field_header(std::int16_t id, std::uint8_t type) {
  std::int16_t& last = last_ids_.back();
  const int delta = id - last;
  // Id 5 after id 3 stores the difference 2 beside the type in one byte. Ids that go back, repeat
  // or jump by more than 15 take the long form, with the id as a zigzag varint.
  if (delta > 0 && delta <= 15) {
    out_.push_back(static_cast<std::uint8_t>((delta << 4) | type));
  } else {
    out_.push_back(type);
    zigzag(id);
  }
  last = id;
}

void CompactWriter::field_i32(std::int16_t id, std::int32_t value) {
  field_header(id, kI32);
  zigzag(value);
}

void CompactWriter::field_i64(std::int16_t id, std::int64_t value) {
  field_header(id, kI64);
  zigzag(value);
}

void CompactWriter::field_i8(std::int16_t id, std::int8_t value) {
  field_header(id, kByte);
  // Raw byte, matching the kByte case of read_int.
  out_.push_back(static_cast<std::uint8_t>(value));
}

void CompactWriter::field_bool(std::int16_t id, bool value) { field_header(id, value ? kTrue : kFalse); }

void CompactWriter::field_binary(std::int16_t id, std::string_view value) {
  field_header(id, kBinary);
  element_binary(value);
}

void CompactWriter::element_binary(std::string_view value) {
  varint(value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

void CompactWriter::field_list(std::int16_t id, std::uint8_t element_type, std::size_t count) {
  field_header(id, kList);
  // Writes only the header; the caller must follow it with exactly count elements. Counts up to 14
  // share the type's byte, since 15 marks a separate varint.
  if (count < 15) {
    out_.push_back(static_cast<std::uint8_t>((count << 4) | element_type));
  } else {
    out_.push_back(static_cast<std::uint8_t>(0xF0 | element_type));
    varint(count);
  }
}

}  // namespace vornalis::parquet::thrift
