// Gravitational parameters by NAIF id, as a context loads them from a text PCK
// kernel, and their lookup by origin.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <unordered_map>

#include "vornalis/coordinates/origin.hpp"
#include "vornalis/coordinates/transform_error.hpp"

namespace vornalis {

// Turns km^3/s^2 into AU^3/day^2: 86400^2 / 149597870.7^3.
inline constexpr double kGmScaleKm3S2ToAu3Day2 = 2.2297247205467538e-15;
static_assert(kGmScaleKm3S2ToAu3Day2 == 86400.0 * 86400.0 / (149597870.7 * 149597870.7 * 149597870.7));

struct GmTable {
  // GM in km^3/s^2 by NAIF id, exactly as the kernel assigns them.
  std::unordered_map<std::int32_t, double> gm_km3_s2;
  double scale = kGmScaleKm3S2ToAu3Day2;
};

// The GM of an origin in AU^3/day^2: the stored value times the scale, or none
// when the map has no entry for the origin's NAIF id. An observatory has no
// NAIF id: asking is the internal stop of `Origin::naif_id`.
std::optional<double> gm(const GmTable& table, const Origin& origin);

// The GM of an origin, with the solar-system barycentre falling back on the sum
// of the Sun, the planets, the Moon and the planetary-system barycentres, and
// then on the Sun alone. Fails with `MissingGravitationalParameter`.
std::expected<double, TransformError> origin_gm(const GmTable& table, const Origin& origin);

}  // namespace vornalis
