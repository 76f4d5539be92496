// Enumeration values of parquet.thrift that the container reads and writes.
#pragma once

#include <cstdint>
#include <string>

namespace vornalis::parquet::format {

// FieldRepetitionType
inline constexpr std::int32_t kRequired = 0;
// The one repetition for which the reader decodes definition levels, one bit per row: 1 for a
// stored value, 0 for a null.
inline constexpr std::int32_t kOptional = 1;
// Refused by read_parquet: a repeated column can hold several values per row, while a table column
// has one slot per row.
inline constexpr std::int32_t kRepeated = 2;

// ConvertedType
inline constexpr std::int32_t kConvertedUtf8 = 0;
inline constexpr std::int32_t kConvertedUint8 = 11;
inline constexpr std::int32_t kConvertedUint16 = 12;
inline constexpr std::int32_t kConvertedUint32 = 13;
inline constexpr std::int32_t kConvertedUint64 = 14;
inline constexpr std::int32_t kConvertedInt8 = 15;
inline constexpr std::int32_t kConvertedInt16 = 16;
inline constexpr std::int32_t kConvertedInt32 = 17;
inline constexpr std::int32_t kConvertedInt64 = 18;

// Encoding
inline constexpr std::int32_t kPlain = 0;
// On data pages this means the same as kRleDictionary, indices into the chunk's dictionary; on a
// dictionary page it means the entries themselves are PLAIN.
inline constexpr std::int32_t kPlainDictionary = 2;
inline constexpr std::int32_t kRle = 3;
inline constexpr std::int32_t kBitPacked = 4;
inline constexpr std::int32_t kRleDictionary = 8;

// CompressionCodec
inline constexpr std::int32_t kUncompressed = 0;
inline constexpr std::int32_t kSnappy = 1;
inline constexpr std::int32_t kGzip = 2;
inline constexpr std::int32_t kZstd = 6;

// PageType
inline constexpr std::int32_t kDataPage = 0;
inline constexpr std::int32_t kIndexPage = 1;
inline constexpr std::int32_t kDictionaryPage = 2;
// Unlike kDataPage, it keeps its levels uncompressed in front of the values and states their
// length in the page header.
inline constexpr std::int32_t kDataPageV2 = 3;

// Covers encodings the decoder refuses too, since the name goes into the error text: 5 gives
// DELTA_BINARY_PACKED, while an unknown 10 gives "encoding 10".
inline std::string encoding_name(std::int32_t e) {
  switch (e) {
    case 0: return "PLAIN";
    case 2: return "PLAIN_DICTIONARY";
    case 3: return "RLE";
    case 4: return "BIT_PACKED";
    case 5: return "DELTA_BINARY_PACKED";
    case 6: return "DELTA_LENGTH_BYTE_ARRAY";
    case 7: return "DELTA_BYTE_ARRAY";
    case 8: return "RLE_DICTIONARY";
    case 9: return "BYTE_STREAM_SPLIT";
    default: return "encoding " + std::to_string(e);
  }
}

// Names every codec of the format, including the four that decompress() refuses, so that its
// message can say which one a file uses.
inline std::string codec_name(std::int32_t c) {
  switch (c) {
    case 0: return "UNCOMPRESSED";
    case 1: return "SNAPPY";
    case 2: return "GZIP";
    case 3: return "LZO";
    case 4: return "BROTLI";
    case 5: return "LZ4";
    case 6: return "ZSTD";
    case 7: return "LZ4_RAW";
    default: return "codec " + std::to_string(c);
  }
}

// The numbers are those of the schema element's type field, which the reader also casts to
// PhysicalType, so both must keep the same order.
inline std::string physical_name(std::int32_t t) {
  switch (t) {
    case 0: return "BOOLEAN";
    case 1: return "INT32";
    case 2: return "INT64";
    case 3: return "INT96";
    case 4: return "FLOAT";
    case 5: return "DOUBLE";
    case 6: return "BYTE_ARRAY";
    case 7: return "FIXED_LEN_BYTE_ARRAY";
    default: return "type " + std::to_string(t);
  }
}

}  // namespace vornalis::parquet::format
