// Arrow types as the orbit files meet them, and the Arrow IPC schema message
// that Arrow-aware Parquet writers store, base64-encoded, under "ARROW:schema".
// The message is a flatbuffer (Message -> Schema -> Field -> type table);
// encoder and decoder are written here against the published format.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornalis::parquet {

enum class ArrowTypeId : std::uint8_t {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
  Utf8,
  LargeUtf8,
  Binary,
  LargeBinary,
  Dictionary,
  Other,  // any type the orbit files never read as values (dates, lists, ...)
};

struct ArrowType {
  ArrowTypeId id = ArrowTypeId::Null;
  // The type's name as errors show it: "Utf8", "Float64", "Dictionary(Int32, Utf8)".
  std::string name;
  bool nested = false;  // a type with children (list, struct, map, union)

  static ArrowType of(ArrowTypeId id);
  friend bool operator==(const ArrowType& a, const ArrowType& b) { return a.id == b.id && a.name == b.name; }
};

struct ArrowField {
  std::string name;
  ArrowType type;
  bool nullable = true;
};

// The encapsulated IPC message of a schema (continuation marker, length,
// flatbuffer padded to 8 bytes), with no schema or field metadata.
std::vector<std::uint8_t> encode_schema_message(std::span<const ArrowField> fields);

// The fields of a schema message, in either framing (with or without the
// continuation marker). Failure is a text naming the fault.
std::expected<std::vector<ArrowField>, std::string> decode_schema_message(std::span<const std::uint8_t> message);

// Standard base64 with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace vornalis::parquet
