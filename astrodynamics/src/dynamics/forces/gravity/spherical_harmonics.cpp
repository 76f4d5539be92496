#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"

#include <memory>

namespace vornalis {

void register_builtin_earth_zonals(EphemerisData& data) {
  auto field = std::make_shared<const GravityField>(
      kBuiltinEarthZonalsName, std::initializer_list<ZonalTerm>{{2, kBuiltinEarthJ2}, {3, kBuiltinEarthJ3}, {4, kBuiltinEarthJ4}},
      kBuiltinEarthRadiusKm, kBuiltinEarthGmKm3S2);
  data.set_gravity_field(Origin::Earth, std::move(field));
}

}  // namespace vornalis
