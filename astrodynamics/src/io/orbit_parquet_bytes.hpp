// The orbit Parquet readers on a whole file already in memory: the public
// readers map the file and call these.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "vornalis/io/orbit_parquet.hpp"

namespace vornalis::orbit_parquet {

std::expected<void, OrbitsError> read_orbits_into(std::span<const std::uint8_t> file, OrbitRowSink& sink);
std::expected<Orbits, OrbitsError> read_orbits(std::span<const std::uint8_t> file);

}  // namespace vornalis::orbit_parquet
