/*
 * Gives each origin its NAIF number and two text forms, and finds an origin again from a NAIF
 * number. The fixed bodies share one table, indexed by the origin's kind code, so a new body must
 * be entered at the place of its code. Asteroids are computed from their number instead, and
 * observatories from their three code bytes. An observatory has no NAIF number, so asking for one
 * ends in internal_stop.
 */
#include "vornalis/coordinates/origin.hpp"

#include <fmt/format.h>

#include <string_view>

#include "core/utf8.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis {
namespace {

constexpr std::int32_t kAsteroidNaifBase = 2000000;

struct FixedOrigin {
  Origin origin;
  std::int32_t naif_id;
  std::string_view debug;
  std::string_view display;
};

// In code order: entry k is the origin of kind k.
constexpr FixedOrigin kFixedOrigins[] = {
    {Origin::SolarSystemBarycenter, 0, "SolarSystemBarycenter", "Solar System Barycenter"},
    {Origin::Sun, 10, "Sun", "Sun"},
    {Origin::Mercury, 199, "Mercury", "Mercury"},
    {Origin::Venus, 299, "Venus", "Venus"},
    {Origin::Earth, 399, "Earth", "Earth"},
    {Origin::Moon, 301, "Moon", "Moon"},
    {Origin::MarsBarycenter, 4, "MarsBarycenter", "Mars Barycenter"},
    {Origin::JupiterBarycenter, 5, "JupiterBarycenter", "Jupiter Barycenter"},
    {Origin::SaturnBarycenter, 6, "SaturnBarycenter", "Saturn Barycenter"},
    {Origin::UranusBarycenter, 7, "UranusBarycenter", "Uranus Barycenter"},
    {Origin::NeptuneBarycenter, 8, "NeptuneBarycenter", "Neptune Barycenter"},
    {Origin::PlutoBarycenter, 9, "PlutoBarycenter", "Pluto Barycenter"},
};

// The sixteen large asteroids that the force model may carry as perturbers.
std::string_view asteroid_name(std::uint32_t number) {
  switch (number) {
    case 1: return "Ceres";
    case 2: return "Pallas";
    case 3: return "Juno";
    case 4: return "Vesta";
    case 7: return "Iris";
    case 10: return "Hygiea";
    case 15: return "Eunomia";
    case 16: return "Psyche";
    case 31: return "Euphrosyne";
    case 52: return "Europa";
    case 65: return "Cybele";
    case 87: return "Sylvia";
    case 88: return "Thisbe";
    case 107: return "Camilla";
    case 511: return "Davida";
    case 704: return "Interamnia";
    default: return "Unknown";
  }
}

}  // namespace

std::string observatory_code_text(const std::array<std::uint8_t, 3>& code) {
  const std::string_view text(reinterpret_cast<const char*>(code.data()), code.size());
  // Bytes that are not valid UTF-8 become a fixed text, so the result can be joined into messages
  // without breaking their encoding.
  if (!detail::utf8_error(text)) return std::string(text);
  return "???";
}

std::int32_t Origin::naif_id() const {
  switch (kind_) {
    case Kind::Asteroid:
      // NAIF numbers asteroids from 2000000; the sum wraps like 32-bit arithmetic.
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(kAsteroidNaifBase) + number_);
    case Kind::Observatory:
      // This call must not return: control would fall through to the table lookup, which has no
      // entry for an observatory.
      internal_stop("Observatory " + observatory_code_text(code_) + " does not have a NAIF ID");
    default:
      return kFixedOrigins[code()].naif_id;
  }
}

std::string Origin::debug_text() const {
  switch (kind_) {
    case Kind::Asteroid: return fmt::format("Asteroid({})", number_);
    // Prints the raw bytes as numbers, so the code W84 reads Observatory([87, 56, 52]) and
    // undecodable codes stay distinct.
    case Kind::Observatory: return fmt::format("Observatory([{}, {}, {}])", code_[0], code_[1], code_[2]);
    default: return std::string(kFixedOrigins[code()].debug);
  }
}

std::string Origin::display_text() const {
  switch (kind_) {
    // Number 4 gives "Asteroid 4 (Vesta)"; a number outside the name list, such as 5, gives
    // "Asteroid 5 (Unknown)".
    case Kind::Asteroid: return fmt::format("Asteroid {} ({})", number_, asteroid_name(number_));
    case Kind::Observatory: return "Observatory(" + observatory_code_text(code_) + ")";
    default: return std::string(kFixedOrigins[code()].display);
  }
}

std::optional<Origin> origin_from_naif_id(std::int32_t naif_id) noexcept {
  for (const FixedOrigin& f : kFixedOrigins)
    if (f.naif_id == naif_id) return f.origin;
  // The base itself is excluded: 2000000 gives no origin, 2000001 gives asteroid 1 and 2999999
  // gives asteroid 999999.
  if (naif_id > kAsteroidNaifBase && naif_id <= 2999999)
    return Origin::asteroid(static_cast<std::uint32_t>(naif_id - kAsteroidNaifBase));
  return std::nullopt;
}

}  // namespace vornalis
