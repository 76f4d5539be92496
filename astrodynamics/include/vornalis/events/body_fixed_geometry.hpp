// Where an object is relative to a rotating body at an event: its body-fixed
// state and its geodetic place on the body's reference ellipsoid, with rates.
#pragma once

#include <array>
#include <string>

namespace vornalis {

struct BodyFixedGeometry {
  std::array<double, 3> position_km{};    // body-fixed axes
  std::array<double, 3> velocity_km_s{};  // relative to the rotating axes
  std::string model;                      // the reference model: "WGS84" or "IAU2015"
  double latitude_deg = 0.0;              // geodetic
  double longitude_deg = 0.0;             // -180 to 180
  double altitude_km = 0.0;               // above the ellipsoid
  double latitude_rate_deg_s = 0.0;
  double longitude_rate_deg_s = 0.0;
  double vertical_speed_km_s = 0.0;
  friend bool operator==(const BodyFixedGeometry&, const BodyFixedGeometry&) = default;
};

}  // namespace vornalis
