// Arrow columnar format, Schema.fbs and Message.fbs (metadata version V5);
// FlatBuffers binary layout (vtables, uoffsets relative to their own slot).
#include "io/parquet/arrow_schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "io/parquet/decode_failure.hpp"

namespace vornalis::parquet {
namespace {

// Type union of Schema.fbs.
enum TypeCode : std::uint8_t {
  // Only the codes that `type_code` writes are named; `decode_type` matches the remaining ones by
  // number.
  kTypeNull = 1,
  kTypeInt = 2,
  kTypeFloatingPoint = 3,
  kTypeBinary = 4,
  kTypeUtf8 = 5,
  kTypeBool = 6,
  kTypeLargeBinary = 19,
  kTypeLargeUtf8 = 20,
};

constexpr std::uint8_t kHeaderSchema = 1;
// The format counts metadata versions from V1 = 0, so V5 is stored as 4.
constexpr std::int16_t kMetadataV5 = 4;
// Stands before the length in the newer framing; the older framing starts with the length itself,
// and the decoder tells them apart by this value.
constexpr std::uint32_t kContinuation = 0xFFFFFFFFu;

// A forward flatbuffer builder: a table is written before the objects it
// points to, so every uoffset is positive; ref slots are patched afterwards.
class FlatBuilder {
 public:
  // One field of a table to be written. `id` is its index in the vtable, and `value` is ignored
  // for a ref, whose slot stays zero until `patch` fills it.
  struct Slot {
    int id;
    int size;  // 1, 2, 4 or 8; refs are 4
    std::uint64_t value;
    bool ref;
  };

  FlatBuilder() { put(0, 4); }  // root offset, patched by `root`

  // Moves the buffer out, so it has to be the last call, after every ref is patched.
  std::vector<std::uint8_t> take() { return std::move(buf_); }
  void root(std::size_t table) { patch(0, table); }

  struct Written {
    std::size_t at;                 // the table
    std::vector<std::size_t> refs;  // its ref slots, in the order given
  };

  // Writes a vtable and its table.
  Written table(std::vector<Slot> slots) {
    // The vtable reaches up to the highest id used. An id left out in between keeps a zero entry,
    // which readers take as an absent field.
    int n_fields = 0;
    for (const auto& s : slots) n_fields = std::max(n_fields, s.id + 1);
    std::vector<std::size_t> order(slots.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Widest fields first keeps padding small. The Message slots of 2, 1, 4 and 8 bytes land at
    // offsets 20, 22, 16 and 8, for a table of 23 bytes.
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return slots[a].size > slots[b].size; });
    std::vector<std::size_t> offset(slots.size());
    std::size_t cursor = 4;  // after the soffset to the vtable
    for (const auto i : order) {
      const auto size = static_cast<std::size_t>(slots[i].size);
      // Rounds up to a multiple of the field's own size. The offset is relative to the table, so
      // it gives true alignment only because the table itself starts 8-aligned.
      cursor = (cursor + size - 1) / size * size;
      offset[i] = cursor;
      cursor += size;
    }
    align(2);
    const std::size_t vtable = buf_.size();
    // The vtable opens with its own size in bytes and the table's size, then holds one 2-byte
    // offset per field id.
    put(static_cast<std::uint64_t>(4 + 2 * n_fields), 2);
    put(cursor, 2);
    std::vector<std::uint16_t> entries(static_cast<std::size_t>(n_fields), 0);
    for (std::size_t i = 0; i < slots.size(); ++i) entries[static_cast<std::size_t>(slots[i].id)] = static_cast<std::uint16_t>(offset[i]);
    for (const auto e : entries) put(e, 2);
    // NOTE: tables start 8-aligned so that 8-byte fields are aligned in the
    // buffer, as the FlatBuffers verifier that Arrow runs demands.
    align(8);
    const std::size_t table_at = buf_.size();
    // The zero fill covers the padding and the ref slots that are patched later.
    buf_.resize(table_at + cursor, 0);
    // A table starts with the distance back to its vtable, which the reader subtracts from the
    // table's position.
    write_at(table_at, table_at - vtable, 4);
    std::vector<std::size_t> refs;
    // Goes through the slots in the caller's order, not the sorted one, so `refs[k]` is the k-th
    // ref of the list passed in.
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].ref)
        refs.push_back(table_at + offset[i]);
      else
        write_at(table_at + offset[i], slots[i].value, static_cast<std::size_t>(slots[i].size));
    }
    return {table_at, std::move(refs)};
  }

  std::size_t string(std::string_view text) {
    align(4);
    const std::size_t at = buf_.size();
    put(text.size(), 4);
    buf_.insert(buf_.end(), text.begin(), text.end());
    // FlatBuffers strings end in a zero byte that the stored length does not count.
    buf_.push_back(0);
    return at;
  }

  // A vector of n refs; element k is at the returned position + 4 + 4k.
  std::size_t ref_vector(std::size_t n) {
    align(4);
    const std::size_t at = buf_.size();
    put(n, 4);
    buf_.resize(buf_.size() + 4 * n, 0);
    return at;
  }

  // The offset counts from the slot itself and is unsigned, so `target` must lie after `slot`;
  // this is why parents are written before what they point to.
  void patch(std::size_t slot, std::size_t target) { write_at(slot, target - slot, 4); }

 private:
  void align(std::size_t a) {
    while (buf_.size() % a != 0) buf_.push_back(0);
  }
  void put(std::uint64_t value, std::size_t size) {
    buf_.resize(buf_.size() + size);
    write_at(buf_.size() - size, value, size);
  }
  void write_at(std::size_t at, std::uint64_t value, std::size_t size) {
    // Lowest byte first, whatever the byte order of the machine.
    for (std::size_t k = 0; k < size; ++k) buf_[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
  }

  std::vector<std::uint8_t> buf_;
};

// Dictionary and Other have no code here and give 0, so the encoder is for the plain types listed.
std::uint8_t type_code(ArrowTypeId id) {
  switch (id) {
    case ArrowTypeId::Null: return kTypeNull;
    case ArrowTypeId::Boolean: return kTypeBool;
    case ArrowTypeId::Int8:
    case ArrowTypeId::Int16:
    case ArrowTypeId::Int32:
    case ArrowTypeId::Int64:
    case ArrowTypeId::UInt8:
    case ArrowTypeId::UInt16:
    case ArrowTypeId::UInt32:
    case ArrowTypeId::UInt64: return kTypeInt;
    case ArrowTypeId::Float16:
    case ArrowTypeId::Float32:
    case ArrowTypeId::Float64: return kTypeFloatingPoint;
    case ArrowTypeId::Utf8: return kTypeUtf8;
    case ArrowTypeId::LargeUtf8: return kTypeLargeUtf8;
    case ArrowTypeId::Binary: return kTypeBinary;
    case ArrowTypeId::LargeBinary: return kTypeLargeBinary;
    default: return 0;
  }
}

// The fields of each type's own table, in the form `decode_type` reads back: for integers, id 0 is
// the bit width and id 1 the sign flag; for floats, id 0 is the precision (0 half, 1 single, 2
// double). Types without parameters get an empty table, which is still written.
std::vector<FlatBuilder::Slot> type_slots(ArrowTypeId id) {
  switch (id) {
    case ArrowTypeId::Int8: return {{0, 4, 8, false}, {1, 1, 1, false}};
    case ArrowTypeId::Int16: return {{0, 4, 16, false}, {1, 1, 1, false}};
    case ArrowTypeId::Int32: return {{0, 4, 32, false}, {1, 1, 1, false}};
    case ArrowTypeId::Int64: return {{0, 4, 64, false}, {1, 1, 1, false}};
    case ArrowTypeId::UInt8: return {{0, 4, 8, false}, {1, 1, 0, false}};
    case ArrowTypeId::UInt16: return {{0, 4, 16, false}, {1, 1, 0, false}};
    case ArrowTypeId::UInt32: return {{0, 4, 32, false}, {1, 1, 0, false}};
    case ArrowTypeId::UInt64: return {{0, 4, 64, false}, {1, 1, 0, false}};
    case ArrowTypeId::Float16: return {{0, 2, 0, false}};
    case ArrowTypeId::Float32: return {{0, 2, 1, false}};
    case ArrowTypeId::Float64: return {{0, 2, 2, false}};
    default: return {};
  }
}

// Bounds-checked reading of a flatbuffer.
class FlatView {
 public:
  // Made by `table` after its checks; `field` relies on both sizes already being inside the
  // buffer.
  struct Table {
    std::size_t at;
    std::size_t vtable;
    std::size_t vtable_size;
    std::size_t object_size;
  };

  // Keeps only a view: the bytes must outlive it and any string view it returns.
  explicit FlatView(std::span<const std::uint8_t> buf) : buf_(buf) {}

  std::uint64_t scalar(std::size_t at, std::size_t size) const {
    // Tests `at` first so that the subtraction cannot wrap; `at + size` is avoided because it
    // could overflow.
    if (at > buf_.size() || size > buf_.size() - at) fail_decode("flatbuffer offset out of range");
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < size; ++k) v |= static_cast<std::uint64_t>(buf_[at + k]) << (8 * k);
    return v;
  }

  // Follows an offset stored relative to its own slot. The result lies inside the buffer, but what
  // is read there still needs its own check.
  std::size_t deref(std::size_t slot) const {
    const std::uint64_t target = slot + scalar(slot, 4);
    if (target >= buf_.size()) fail_decode("flatbuffer offset out of range");
    return static_cast<std::size_t>(target);
  }

  Table table(std::size_t at) const {
    // The distance is signed, so a vtable may lie before or after its table; the sum is done in
    // signed 64 bits to catch a position below zero.
    const auto soffset = static_cast<std::int32_t>(static_cast<std::uint32_t>(scalar(at, 4)));
    const std::int64_t vtable = static_cast<std::int64_t>(at) - soffset;
    if (vtable < 0 || static_cast<std::uint64_t>(vtable) + 4 > buf_.size()) fail_decode("flatbuffer vtable out of range");
    const auto vt = static_cast<std::size_t>(vtable);
    const std::size_t vt_size = scalar(vt, 2);
    const std::size_t object_size = scalar(vt + 2, 2);
    // The size includes the 4-byte vtable header, and entries are 2 bytes each, so a smaller or
    // odd size is damage.
    if (vt_size < 4 || vt_size % 2 != 0 || vt + vt_size > buf_.size()) fail_decode("flatbuffer vtable out of range");
    if (object_size < 4 || at + object_size > buf_.size()) fail_decode("flatbuffer table out of range");
    return {at, vt, vt_size, object_size};
  }

  // Position of field `id` with `size` bytes, or none when absent.
  std::optional<std::size_t> field(const Table& t, int id, std::size_t size) const {
    const std::size_t entry = 4 + 2 * static_cast<std::size_t>(id);
    // A vtable may stop before this id, as when the writer did not set the last fields; that means
    // absent, just as a zero entry does.
    if (entry + 2 > t.vtable_size) return std::nullopt;
    const std::size_t off = scalar(t.vtable + entry, 2);
    if (off == 0) return std::nullopt;
    // `table` has checked that the whole object is in the buffer, so staying within the object is
    // enough here.
    if (off + size > t.object_size) fail_decode("flatbuffer field out of its table");
    return t.at + off;
  }

  // Writers may omit a field that equals its schema default, so `fallback` must be that default.
  std::uint64_t field_scalar(const Table& t, int id, std::size_t size, std::uint64_t fallback) const {
    const auto at = field(t, id, size);
    return at ? scalar(*at, size) : fallback;
  }

  std::optional<Table> field_table(const Table& t, int id) const {
    const auto at = field(t, id, 4);
    if (!at) return std::nullopt;
    return table(deref(*at));
  }

  std::optional<std::string_view> field_string(const Table& t, int id) const {
    const auto at = field(t, id, 4);
    if (!at) return std::nullopt;
    const std::size_t s = deref(*at);
    const std::uint64_t n = scalar(s, 4);
    // The subtraction cannot wrap, because the read of the length above already proved that `s +
    // 4` is within the buffer.
    if (n > buf_.size() - s - 4) fail_decode("flatbuffer string out of range");
    return std::string_view(reinterpret_cast<const char*>(buf_.data() + s + 4), static_cast<std::size_t>(n));
  }

  // A vector of refs: its position and element count, or none when absent.
  std::optional<std::pair<std::size_t, std::size_t>> field_vector(const Table& t, int id) const {
    const auto at = field(t, id, 4);
    if (!at) return std::nullopt;
    const std::size_t v = deref(*at);
    const std::uint64_t n = scalar(v, 4);
    // Divides the bytes left instead of multiplying `n`. The bound also limits what
    // `decode_flatbuffer` reserves from this count.
    if (n > (buf_.size() - v - 4) / 4) fail_decode("flatbuffer vector out of range");
    return std::pair{v, static_cast<std::size_t>(n)};
  }

 private:
  std::span<const std::uint8_t> buf_;
};

// An absent width arrives as 0 and fails like any other unsupported width.
ArrowType int_type(std::uint64_t bit_width, bool is_signed) {
  switch (bit_width) {
    case 8: return ArrowType::of(is_signed ? ArrowTypeId::Int8 : ArrowTypeId::UInt8);
    case 16: return ArrowType::of(is_signed ? ArrowTypeId::Int16 : ArrowTypeId::UInt16);
    case 32: return ArrowType::of(is_signed ? ArrowTypeId::Int32 : ArrowTypeId::UInt32);
    case 64: return ArrowType::of(is_signed ? ArrowTypeId::Int64 : ArrowTypeId::UInt64);
    default: fail_decode(fmt::format("Arrow integer of {} bits", bit_width));
  }
}

// A type kept by name only, for error texts; `nested` tells callers that it has children.
ArrowType other(std::string name, bool nested) {
  ArrowType t;
  t.id = ArrowTypeId::Other;
  t.name = std::move(name);
  t.nested = nested;
  return t;
}

ArrowType decode_type(const FlatView& view, const FlatView::Table& field) {
  // Ids 2 and 3 of a Field are the union's tag and its table. Only the integer and floating-point
  // cases look into the table.
  const auto code = static_cast<std::uint8_t>(view.field_scalar(field, 2, 1, 0));
  const auto type = view.field_table(field, 3);
  switch (code) {
    case kTypeNull: return ArrowType::of(ArrowTypeId::Null);
    case kTypeInt: {
      if (!type) fail_decode("Arrow Int type without its table");
      return int_type(view.field_scalar(*type, 0, 4, 0), view.field_scalar(*type, 1, 1, 0) != 0);
    }
    case kTypeFloatingPoint: {
      // A missing table or precision reads as 0, the format's default, and so gives Float16.
      const auto precision = type ? view.field_scalar(*type, 0, 2, 0) : 0;
      if (precision == 0) return ArrowType::of(ArrowTypeId::Float16);
      if (precision == 1) return ArrowType::of(ArrowTypeId::Float32);
      if (precision == 2) return ArrowType::of(ArrowTypeId::Float64);
      fail_decode(fmt::format("Arrow floating-point precision {}", precision));
    }
    case kTypeBinary: return ArrowType::of(ArrowTypeId::Binary);
    case kTypeUtf8: return ArrowType::of(ArrowTypeId::Utf8);
    case kTypeBool: return ArrowType::of(ArrowTypeId::Boolean);
    case kTypeLargeBinary: return ArrowType::of(ArrowTypeId::LargeBinary);
    case kTypeLargeUtf8: return ArrowType::of(ArrowTypeId::LargeUtf8);
    // Known types that are not read as values still decode, so one such column does not make the
    // whole schema fail; only an unknown code does.
    case 7: return other("Decimal", false);
    case 8: return other("Date", false);
    case 9: return other("Time", false);
    case 10: return other("Timestamp", false);
    case 11: return other("Interval", false);
    case 12: return other("List", true);
    case 13: return other("Struct", true);
    case 14: return other("Union", true);
    case 15: return other("FixedSizeBinary", false);
    case 16: return other("FixedSizeList", true);
    case 17: return other("Map", true);
    case 18: return other("Duration", false);
    case 21: return other("LargeList", true);
    case 22: return other("RunEndEncoded", true);
    case 23: return other("BinaryView", false);
    case 24: return other("Utf8View", false);
    case 25: return other("ListView", true);
    case 26: return other("LargeListView", true);
    default: fail_decode(fmt::format("unknown Arrow type code {}", code));
  }
}

// Walks from root to Message, Schema and each Field. Faults leave as a thrown `DecodeFailure`, so
// this may only be called where that is caught, as in `decode_schema_message`.
std::vector<ArrowField> decode_flatbuffer(std::span<const std::uint8_t> fb) {
  const FlatView view(fb);
  const auto message = view.table(view.deref(0));
  // The tag has to be checked before the header is followed, since it decides what kind of table
  // the header is.
  if (view.field_scalar(message, 1, 1, 0) != kHeaderSchema) fail_decode("Arrow message is not a schema");
  const auto schema = view.field_table(message, 2);
  if (!schema) fail_decode("Arrow message without its schema");
  const auto fields = view.field_vector(*schema, 1);
  if (!fields) fail_decode("Arrow schema without fields");
  std::vector<ArrowField> out;
  out.reserve(fields->second);
  for (std::size_t k = 0; k < fields->second; ++k) {
    const auto field = view.table(view.deref(fields->first + 4 + 4 * k));
    ArrowField f;
    if (const auto name = view.field_string(field, 0)) f.name = std::string(*name);
    // An absent flag means not nullable, the opposite of the default in `ArrowField`, so it is set
    // in every case.
    f.nullable = view.field_scalar(field, 1, 1, 0) != 0;
    f.type = decode_type(view, field);
    // Children mark the field as nested whatever its type code says.
    if (const auto children = view.field_vector(field, 5); children && children->second > 0) f.type.nested = true;
    // For a dictionary-encoded field the type decoded above is that of the values, and the index
    // type is stored here; when absent it is a signed 32-bit integer. Utf8 values with no index
    // table become "Dictionary(Int32, Utf8)".
    if (const auto dictionary = view.field_table(field, 4)) {
      const auto index_table = view.field_table(*dictionary, 1);
      const ArrowType index = index_table ? int_type(view.field_scalar(*index_table, 0, 4, 0),
                                                     view.field_scalar(*index_table, 1, 1, 0) != 0)
                                          : ArrowType::of(ArrowTypeId::Int32);
      ArrowType dict;
      dict.id = ArrowTypeId::Dictionary;
      dict.name = fmt::format("Dictionary({}, {})", index.name, f.type.name);
      dict.nested = f.type.nested;
      f.type = std::move(dict);
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

ArrowType ArrowType::of(ArrowTypeId id) {
  // Indexed by the enum's value: the names must follow the order of `ArrowTypeId`, and a new id
  // needs its name at the same place.
  static constexpr std::array<std::string_view, 19> names = {
      "Null",    "Boolean", "Int8",    "Int16",   "Int32", "Int64",     "UInt8",  "UInt16",      "UInt32", "UInt64",
      "Float16", "Float32", "Float64", "Utf8",    "LargeUtf8", "Binary", "LargeBinary", "Dictionary", "Other"};
  ArrowType t;
  t.id = id;
  t.name = std::string(names[static_cast<std::size_t>(id)]);
  return t;
}

// Each table is written before its targets, and its refs are patched once those have a position.
// The decoder's field ids must match the ones used here.
std::vector<std::uint8_t> encode_schema_message(std::span<const ArrowField> fields) {
  FlatBuilder b;
  // Message: version, header_type (Schema), header, bodyLength 0.
  const auto message = b.table({{0, 2, static_cast<std::uint64_t>(kMetadataV5), false},
                                {1, 1, kHeaderSchema, false},
                                {2, 4, 0, true},
                                {3, 8, 0, false}});
  b.root(message.at);
  // Schema: endianness little (0), fields.
  const auto schema = b.table({{0, 2, 0, false}, {1, 4, 0, true}});
  b.patch(message.refs[0], schema.at);
  // The vector is sized before the fields exist; each pass of the loop fills one element.
  const std::size_t vector = b.ref_vector(fields.size());
  b.patch(schema.refs[0], vector);
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const ArrowField& f = fields[k];
    // Field: name, nullable, type_type, type, children (Arrow wants the vector even when empty).
    const auto field = b.table({{0, 4, 0, true},
                                {1, 1, f.nullable ? 1u : 0u, false},
                                {2, 1, type_code(f.type.id), false},
                                {3, 4, 0, true},
                                {5, 4, 0, true}});
    b.patch(vector + 4 + 4 * k, field.at);
    // Refs 0, 1 and 2 are name, type and children, in the order of the slots above. Id 4, the
    // dictionary, is never given and so reads as absent.
    b.patch(field.refs[0], b.string(f.name));
    b.patch(field.refs[1], b.table(type_slots(f.type.id)).at);
    b.patch(field.refs[2], b.ref_vector(0));
  }
  // The padding counts in the stored length: 100 bytes become 104, and the message 112 with its
  // 8-byte prefix.
  std::vector<std::uint8_t> flat = b.take();
  while (flat.size() % 8 != 0) flat.push_back(0);
  const auto n = static_cast<std::uint32_t>(flat.size());
  std::vector<std::uint8_t> out(8 + flat.size());
  for (std::size_t k = 0; k < 4; ++k) {
    out[k] = 0xFF;
    out[4 + k] = static_cast<std::uint8_t>(n >> (8 * k));
  }
  std::memcpy(out.data() + 8, flat.data(), flat.size());
  return out;
}

std::expected<std::vector<ArrowField>, std::string> decode_schema_message(std::span<const std::uint8_t> message) {
  try {
    std::size_t at = 0;
    auto u32 = [&](std::size_t p) {
      if (p + 4 > message.size()) fail_decode("Arrow schema message ends early");
      std::uint32_t v;
      std::memcpy(&v, message.data() + p, 4);
      return v;
    };
    // `at` is the position of the length: 4 behind a marker, otherwise 0.
    if (u32(0) == kContinuation) at = 4;
    const std::uint32_t length = u32(at);
    at += 4;
    // `at` is within the message because the length was read just before it, so the subtraction
    // cannot wrap. Bytes after the stated length are ignored.
    if (length > message.size() - at) fail_decode("Arrow schema message longer than its data");
    return decode_flatbuffer(message.subspan(at, length));
  } catch (const DecodeFailure& e) {
    // Only decoding faults become an error value; other exceptions, such as a failed allocation,
    // pass through.
    return std::unexpected(e.text);
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact output size, each started group of 3 bytes giving 4 characters: 4 bytes give 6 / 3 *
  // 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left: its 8 bits fill two characters, the second padded with zero bits. 0x4D gives
  // indices 19 and 16, hence "TQ==".
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two bytes left: 16 bits fill three characters, the last with two zero bits, so 0x4D 0x61
    // gives "TWE=".
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Unpadded text is refused here, while empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("base64 text of {} characters", text.size()));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      // Padding counts only as the third or fourth character of the last group; anywhere else "="
      // reaches `value` and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // After a "=" only another "=" may follow, so "TQ=A" fails at position 3.
      if (pad > 0 || (v[k] = value(c)) < 0)
        return std::unexpected(fmt::format("invalid base64 character at {}", i + static_cast<std::size_t>(k)));
    }
    const std::uint32_t w = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    // Each "=" stands for one byte fewer: "TQ==" gives w = 0x4D0000 and keeps just 0x4D.
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(w));
  }
  return out;
}

}  // namespace vornalis::parquet
