// Spherical-harmonic gravity of non-spherical bodies in the force model.
#pragma once

#include "vornalis/ephemeris_data/ephemeris_data.hpp"

namespace vornalis {

// The Earth zonal field that a context assembled from the data directory
// carries: J2, J3, J4 of JGM-3 with its radius and GM.
inline constexpr const char* kBuiltinEarthZonalsName = "Earth zonals (J2-J4, JGM-3 / built-in)";
inline constexpr double kBuiltinEarthRadiusKm = 6378.137;
inline constexpr double kBuiltinEarthGmKm3S2 = 398600.4415;
inline constexpr double kBuiltinEarthJ2 = 0.0010826358;
inline constexpr double kBuiltinEarthJ3 = -2.532e-06;
inline constexpr double kBuiltinEarthJ4 = -1.6199e-06;

// Builds the built-in Earth zonal field and puts it into the data's gravity
// fields under `Origin::Earth`, replacing (and releasing) an Earth field
// already there.
void register_builtin_earth_zonals(EphemerisData& data);

}  // namespace vornalis
