// The Thrift compact protocol, as far as the Parquet footer and page headers
// use it: zigzag varints, field headers with id deltas, binaries, lists and
// nested structs. Unknown fields are skipped (newer writers add them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/parquet/decode_failure.hpp"

namespace vornalis::parquet::thrift {

// Compact type nibbles.
inline constexpr std::uint8_t kStop = 0;
inline constexpr std::uint8_t kTrue = 1;
inline constexpr std::uint8_t kFalse = 2;
inline constexpr std::uint8_t kByte = 3;
inline constexpr std::uint8_t kI16 = 4;
inline constexpr std::uint8_t kI32 = 5;
inline constexpr std::uint8_t kI64 = 6;
inline constexpr std::uint8_t kDouble = 7;
inline constexpr std::uint8_t kBinary = 8;
inline constexpr std::uint8_t kList = 9;
inline constexpr std::uint8_t kSet = 10;
inline constexpr std::uint8_t kMap = 11;
inline constexpr std::uint8_t kStruct = 12;

// Reads from a bounded span; every fault throws DecodeFailure, which the
// Parquet reader turns into an error value.
class CompactReader {
 public:
  // NOTE: the nesting cap keeps a hostile footer from exhausting the stack
  // through skipped structs; Parquet's own structures nest at most 5 deep.
  static constexpr int kMaxDepth = 64;

  explicit CompactReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }

  // Calls on_field(id, type) for each field of a struct until its stop byte;
  // on_field reads the value or returns false to have it skipped.
  template <class OnField>
  void read_struct(OnField&& on_field) {
    enter();
    std::int16_t last_id = 0;
    for (;;) {
      const std::uint8_t header = byte();
      const std::uint8_t type = header & 0x0F;
      if (type == kStop) break;
      const std::uint8_t delta = header >> 4;
      const std::int16_t id = delta != 0 ? static_cast<std::int16_t>(last_id + delta) : read_i16_raw();
      last_id = id;
      if (!on_field(id, type)) skip(type);
    }
    leave();
  }

  std::int64_t read_int(std::uint8_t type);  // i8, i16, i32 or i64 field value
  std::int32_t read_i32(std::uint8_t type);  // the above, refused when out of the 32-bit range
  bool read_bool(std::uint8_t type);         // a bool field: the value is in the type nibble
  std::string_view read_binary(std::uint8_t type);
  // A list header: the element type and count. The count is checked against
  // the bytes left (every element takes at least one byte).
  std::pair<std::uint8_t, std::size_t> read_list_header(std::uint8_t type);
  bool read_list_bool();  // a bool element of a list takes a whole byte

  void skip(std::uint8_t type);

 private:
  std::uint8_t byte();
  std::uint64_t varint();
  std::int16_t read_i16_raw();
  void enter();
  void leave() noexcept { --depth_; }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

class CompactWriter {
 public:
  explicit CompactWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void begin_struct() { last_ids_.push_back(0); }
  void end_struct() {
    out_.push_back(kStop);
    last_ids_.pop_back();
  }
  void field_i32(std::int16_t id, std::int32_t value);
  void field_i64(std::int16_t id, std::int64_t value);
  void field_i8(std::int16_t id, std::int8_t value);
  void field_bool(std::int16_t id, bool value);
  void field_binary(std::int16_t id, std::string_view value);
  void field_struct(std::int16_t id) {
    field_header(id, kStruct);
    begin_struct();
  }
  void field_list(std::int16_t id, std::uint8_t element_type, std::size_t count);
  // List elements.
  void element_i32(std::int32_t value) { zigzag(value); }
  void element_binary(std::string_view value);
  void element_struct() { begin_struct(); }

 private:
  void field_header(std::int16_t id, std::uint8_t type);
  void varint(std::uint64_t value);
  void zigzag(std::int64_t value) {
    varint((static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63));
  }

  std::vector<std::uint8_t>& out_;
  std::vector<std::int16_t> last_ids_;
};

}  // namespace vornalis::parquet::thrift
