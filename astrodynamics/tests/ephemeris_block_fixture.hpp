// Ephemeris blocks made row by row for the tests of their assembly.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "vornalis/ephemeris_result/ephemeris_result.hpp"

namespace vornalis::ephemeris_block_test {

inline Matrix6x6Blocks::Block filled(double x) {
  Matrix6x6Blocks::Block b;
  b.fill(x);
  return b;
}

// One row of `orbit` seen from `code` (empty: no observer) at a TDB epoch,
// with a Jacobian of `jac` everywhere (none when NaN).
inline void push_row(EphemerisBlock& b, const std::string& orbit, const std::string& code, double epoch, double jac) {
  b.orbit_id.push_back(orbit);
  b.object_id.push_back(std::nullopt);
  CartesianState<double> s;
  s.epoch = Epoch{epoch, TimeScale::TDB};
  b.state.push_back(s);
  b.covariance.push(std::nullopt);
  if (code.empty()) {
    b.observer.push_back(std::nullopt);
  } else {
    Observer o;
    o.code = {static_cast<std::uint8_t>(code[0]), static_cast<std::uint8_t>(code[1]),
              static_cast<std::uint8_t>(code[2])};
    b.observer.push_back(o);
  }
  b.light_time.push_back(0.01);
  for (auto* c : {&b.phase_angle, &b.elongation, &b.heliocentric_distance, &b.mag, &b.mag_sigma, &b.zenith_angle,
                  &b.azimuth, &b.hour_angle, &b.lunar_elongation, &b.position_angle, &b.sky_rate})
    c->push_back(std::nullopt);
  b.retarded_state.push_back(std::nullopt);
  b.retarded_covariance.push(std::nullopt);
  if (std::isnan(jac)) b.sensitivity_rows.jacobian.push(std::nullopt);
  else b.sensitivity_rows.jacobian.push(filled(jac));
  b.sensitivity_rows.jacobian_wide.push(std::nullopt);
  b.sensitivity_rows.hessian.push(std::nullopt);
  b.sensitivity_rows.hessian_wide.push(std::nullopt);
}

}  // namespace vornalis::ephemeris_block_test
