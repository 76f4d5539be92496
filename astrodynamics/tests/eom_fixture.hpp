// Dynamical systems of the force-model tiers 0 and 2 on the made-up kernels
// of force_model_fixture.hpp, with the Earth's built-in zonal field, for the
// tests of the equations of motion and the propagation context.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "force_model_fixture.hpp"
#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"
#include "vornalis/integrators/propagation_context.hpp"
#include "vornalis/integrators/system.hpp"

namespace eom_test {

using namespace vornalis;

// An epoch inside every link's coverage.
inline const double kMjd = force_model_test::mjd_of_day(force_model_test::kFirstDay + 50.3125);

// The barycentric state of a body (a top-level perturber or the Moon) from
// the context's cache at `mjd`.
inline BodyState barycentric(PropagationContextBase& ctx, const Origin& body, double mjd = kMjd) {
  const DynamicalSystem& s = ctx.system();
  if (!ctx.cache().fill(s, mjd)) throw std::runtime_error("epoch outside the test kernels");
  const auto* slot = ctx.cache().find_slot(mjd);
  for (const Perturber& p : s.perturbers) {
    if (p.body == body) return {slot->position[p.cache_column], ctx.cache().velocity(*slot, p.cache_column)};
    for (const Perturber& sat : p.satellites)
      if (sat.body == body) return {slot->position[sat.cache_column], ctx.cache().velocity(*slot, sat.cache_column)};
  }
  throw std::runtime_error("no such body");
}

class EomTest : public ::testing::Test {
 protected:
  EomTest() : gm_(force_model_test::gm_table()), spk_(force_model_test::full_kernel()) {
    fields_.emplace(Origin::Earth, std::make_shared<const GravityField>(
                                       kBuiltinEarthZonalsName,
                                       std::initializer_list<ZonalTerm>{
                                           {2, kBuiltinEarthJ2}, {3, kBuiltinEarthJ3}, {4, kBuiltinEarthJ4}},
                                       kBuiltinEarthRadiusKm, kBuiltinEarthGmKm3S2));
    tier0_ = build(0);
    tier2_ = build(2);
  }

  std::shared_ptr<const DynamicalSystem> build(std::uint8_t tier, bool relativity = true) {
    auto s = build_dynamical_system(spk_, gm_, tier, Frame::ICRF, fields_, nullptr);
    if (!s) throw std::runtime_error(s.error().message());
    s->relativity = relativity;
    return std::make_shared<const DynamicalSystem>(std::move(*s));
  }

  GmTable gm_;
  SpkCollection spk_;
  EphemerisData::GravityFieldMap fields_;
  std::shared_ptr<const DynamicalSystem> tier0_;
  std::shared_ptr<const DynamicalSystem> tier2_;
};

inline std::array<double, 3> plus(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
inline std::array<double, 3> minus(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
inline double norm(const std::array<double, 3>& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

}  // namespace eom_test
