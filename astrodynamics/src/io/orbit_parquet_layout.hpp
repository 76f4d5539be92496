// The one place that fixes the orbit Parquet layout, for its reader and
// writer: 72 columns (names, positions, Arrow types, nullability), the frame
// and origin texts, and where each covariance entry sits.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/parquet/arrow_schema.hpp"
#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/coordinates/representation.hpp"

namespace vornalis::orbit_parquet {

inline constexpr std::size_t kColumns = 72;
inline constexpr std::size_t kFirstElement = 4;        // positions 4 to 9
inline constexpr std::size_t kCovDim = 12;
inline constexpr std::size_t kFirstCovariance = 13;    // positions 13 to 57
inline constexpr std::size_t kCovarianceEntries = 45;  // lower triangle of 9x9
inline constexpr std::size_t kCovarianceRepresentation = 58;
inline constexpr std::size_t kFirstNonGrav = 59;  // a1, a2, a3, non_grav_dt, ng_alpha .. ng_k
inline constexpr std::size_t kPhotSystem = 68;    // phot_system, h_mag, slope1, slope2

// Offset of entry (i, j), j <= i, among the 45 covariance columns.
constexpr std::size_t covariance_offset(std::size_t i, std::size_t j) noexcept { return i * (i + 1) / 2 + j; }

// `x` .. `vz`, `a` .. `ma`, `q` .. `tp`, `r` .. `vlat`.
std::array<std::string_view, 6> element_names(Representation representation) noexcept;

// "cartesian", "keplerian", "cometary", "spherical".
std::string_view lower_name(Representation representation) noexcept;

// The 72 fields of a file of this representation, no metadata.
std::vector<parquet::ArrowField> orbit_parquet_schema(Representation representation);

// "ICRF", "EclipticJ2000", "ITRF93", "Galactic", and back (exact bytes).
std::string_view frame_name(Frame frame) noexcept;
std::optional<Frame> frame_from_name(std::string_view text) noexcept;

// The origin texts, and back: the twelve names, "Asteroid(" + a signed 32-bit
// number + ")", and any other three ASCII bytes as an observatory code.
std::optional<Origin> origin_from_wire_name(std::string_view text) noexcept;

}  // namespace vornalis::orbit_parquet
