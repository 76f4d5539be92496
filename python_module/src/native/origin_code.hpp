// The module's code of a centre or body: NAIF ids both ways, accepted names
// and display names.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/engine_error.hpp"

namespace vornalis::py {

struct OriginCode {
  enum Tag : std::uint32_t {
    SolarSystemBarycenter = 0,
    Sun = 1,
    Mercury = 2,
    Venus = 3,
    Earth = 4,
    Moon = 5,
    MarsBarycenter = 6,
    JupiterBarycenter = 7,
    SaturnBarycenter = 8,
    UranusBarycenter = 9,
    NeptuneBarycenter = 10,
    PlutoBarycenter = 11,
    Asteroid = 12,
  };
  std::uint32_t tag = SolarSystemBarycenter;
  std::uint32_t number = 0;  // tag 12 only

  // 2000000 + n for an asteroid; callers build asteroids only from numbers
  // whose id fits 32 bits (see `parse_origin_name`).
  std::int32_t naif_id() const noexcept;
  // "SSB", "Sun", ..., "Pluto Barycenter", "asteroid_433".
  std::string display_name() const;

  friend bool operator==(const OriginCode&, const OriginCode&) = default;
};

// The code of a NAIF id, or none (ids 1, 2, 3, asteroids outside 2000001 to
// 2999999, everything else not in the table).
std::optional<OriginCode> maybe_origin_from_naif_id(std::int32_t naif_id) noexcept;

// The failure of a NAIF id that does not map: a ValueError's text.
struct OriginIdError {
  std::string message;
};

// "unknown NAIF id for origin: {}".
std::expected<OriginCode, OriginIdError> origin_from_naif_id(std::int32_t naif_id);

// The collecting steps over NAIF id lists; the first id that does not map
// ends the collection with its list's text.
std::expected<std::vector<OriginCode>, OriginIdError> origin_codes(std::span<const std::int32_t> ids);
std::expected<std::vector<OriginCode>, OriginIdError> excluded_perturber_codes(std::span<const std::int32_t> ids);
std::expected<std::vector<OriginCode>, OriginIdError> body_filter_codes(std::span<const std::int32_t> ids);

// A body or origin name: Unicode white space trimmed, lower-cased, then one
// of the accepted spellings or "asteroid_" and a signed 32-bit decimal.
EngineResult<OriginCode> parse_origin_name(std::string_view name);

// A body name read back from an engine record that is no known name: "C ABI
// returned unrecognized body name: {}" (code -1); the parser's own error is
// dropped.
EngineError unrecognized_body_name_error(std::string_view name);

}  // namespace vornalis::py
