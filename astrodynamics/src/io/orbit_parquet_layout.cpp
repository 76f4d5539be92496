/*
 * Builds the 72-column field list for one representation, and translates frames and origins
 * between their values in the program and the texts in the columns. The schema function takes its
 * six element names from the representation, so only those names differ from file to file. An
 * origin text is tried against the fixed names, then the "Asteroid(n)" form, then the three-byte
 * observatory form; writing goes by the origin's kind and uses the same name table. A text that
 * fits no form gives an empty optional, which leaves the error wording to the caller.
 */
#include "io/orbit_parquet_layout.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/utf8.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/io/orbit_parquet.hpp"

namespace vornalis::orbit_parquet {
namespace {

// Order matters here: `origin_wire_name` indexes this table by `origin.code()`, while the reader
// searches it by text. An entry must sit at the index equal to its code.
constexpr std::array<std::pair<std::string_view, Origin>, 12> kNamedOrigins = {{
    {"SolarSystemBarycenter", Origin::SolarSystemBarycenter},
    {"Sun", Origin::Sun},
    {"Mercury", Origin::Mercury},
    {"Venus", Origin::Venus},
    {"Earth", Origin::Earth},
    {"Moon", Origin::Moon},
    {"MarsBarycenter", Origin::MarsBarycenter},
    {"JupiterBarycenter", Origin::JupiterBarycenter},
    {"SaturnBarycenter", Origin::SaturnBarycenter},
    {"UranusBarycenter", Origin::UranusBarycenter},
    {"NeptuneBarycenter", Origin::NeptuneBarycenter},
    {"PlutoBarycenter", Origin::PlutoBarycenter},
}};

}  // namespace

std::array<std::string_view, 6> element_names(Representation representation) noexcept {
  switch (representation) {
    case Representation::Keplerian: return {"a", "e", "i", "raan", "ap", "ma"};
    case Representation::Cometary: return {"q", "e", "i", "raan", "ap", "tp"};
    case Representation::Spherical: return {"r", "lon", "lat", "vr", "vlon", "vlat"};
    case Representation::Cartesian: break;
  }
  return {"x", "y", "z", "vx", "vy", "vz"};
}

std::string_view lower_name(Representation representation) noexcept {
  switch (representation) {
    case Representation::Keplerian: return "keplerian";
    case Representation::Cometary: return "cometary";
    case Representation::Spherical: return "spherical";
    case Representation::Cartesian: break;
  }
  return "cartesian";
}

// The order of the pushes is the file layout, and the position constants in the header must agree
// with it: moving one push shifts every later column.
std::vector<parquet::ArrowField> orbit_parquet_schema(Representation representation) {
  using parquet::ArrowType;
  using parquet::ArrowTypeId;
  const ArrowType utf8 = ArrowType::of(ArrowTypeId::Utf8);
  const ArrowType f64 = ArrowType::of(ArrowTypeId::Float64);
  std::vector<parquet::ArrowField> fields;
  fields.reserve(kColumns);
  fields.push_back({"orbit_id", utf8, false});
  fields.push_back({"object_id", utf8, true});
  fields.push_back({"t", f64, false});
  fields.push_back({"time_scale", utf8, false});
  for (const auto name : element_names(representation)) fields.push_back({std::string(name), f64, false});
  fields.push_back({"frame", utf8, false});
  fields.push_back({"origin", utf8, false});
  fields.push_back({"cov_dim", ArrowType::of(ArrowTypeId::UInt8), true});
  // Row by row through the lower triangle, the order `covariance_offset` computes: entry (2, 1)
  // has offset 2 * 3 / 2 + 1 = 4, so "cov_21" is column 13 + 4 = 17.
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j <= i; ++j) fields.push_back({fmt::format("cov_{}{}", i, j), f64, true});
  fields.push_back({"covariance_representation", utf8, true});
  for (const char* name : {"a1", "a2", "a3", "non_grav_dt", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"})
    fields.push_back({name, f64, true});
  fields.push_back({"phot_system", utf8, true});
  for (const char* name : {"h_mag", "slope1", "slope2"}) fields.push_back({name, f64, true});
  return fields;
}

std::string_view frame_name(Frame frame) noexcept { return debug_text(frame); }

// Compares with the same `debug_text` that `frame_name` writes, so the two directions cannot drift
// apart.
std::optional<Frame> frame_from_name(std::string_view text) noexcept {
  for (const Frame f : {Frame::ICRF, Frame::EclipticJ2000, Frame::ITRF93, Frame::Galactic})
    if (text == debug_text(f)) return f;
  return std::nullopt;
}

std::optional<Origin> origin_from_wire_name(std::string_view text) noexcept {
  for (const auto& [name, origin] : kNamedOrigins)
    if (text == name) return origin;
  constexpr std::string_view prefix = "Asteroid(";
  // The size test demands at least one byte between the parentheses, which makes `digits.front()`
  // below valid; "Asteroid()" falls through and ends as no origin.
  if (text.size() > prefix.size() + 1 && text.starts_with(prefix) && text.back() == ')') {
    std::string_view digits = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // A sign with no digits after it.
    if (digits.empty()) return std::nullopt;
    std::int64_t n = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
      // Checked after each digit, so `n` cannot overflow however long the text is. 2147483648 must
      // pass here because it is a valid magnitude after a minus sign; the range test below refuses
      // it when positive.
      if (n > 2147483648LL) return std::nullopt;
    }
    if (negative) n = -n;
    if (n < -2147483648LL || n > 2147483647LL) return std::nullopt;
    // NOTE: the column holds a signed number and the core an unsigned one; a
    // negative number keeps its bits, so that it writes back as it was read.
    return Origin::asteroid(static_cast<std::uint32_t>(static_cast<std::int32_t>(n)));
  }
  // Comes after the name table, so "Sun" is the named origin and not an observatory code.
  if (text.size() == 3 && static_cast<unsigned char>(text[0]) < 0x80 && static_cast<unsigned char>(text[1]) < 0x80 &&
      static_cast<unsigned char>(text[2]) < 0x80)
    return Origin::observatory(text[0], text[1], text[2]);
  return std::nullopt;
}

}  // namespace vornalis::orbit_parquet

namespace vornalis {

std::string origin_wire_name(const Origin& origin) {
  switch (origin.kind()) {
    case Origin::Kind::Asteroid:
      // Printed as signed to mirror the reader: number 4294967295 is written as "Asteroid(-1)" and
      // reads back to the same bits.
      return fmt::format("Asteroid({})", static_cast<std::int32_t>(origin.asteroid_number()));
    case Origin::Kind::Observatory: {
      const auto code = origin.observatory_code();
      std::string text(code.begin(), code.end());
      // The origin column is declared Utf8, so the code's bytes are checked before they become
      // column text.
      if (detail::utf8_error(text)) internal_stop("observatory code is valid UTF-8");
      return text;
    }
    default: return std::string(orbit_parquet::kNamedOrigins[origin.code()].first);
  }
}

}  // namespace vornalis
