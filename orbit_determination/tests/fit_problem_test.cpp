#include <gtest/gtest.h>

#include <optional>
#include <variant>
#include <vector>

#include "vornalis/od/od_config.hpp"
#include "vornalis/od/od_propagation_settings.hpp"

namespace vornalis {
namespace {

TEST(OdPropagationSettings, DefaultsAndFixedValues) {
  const EphemerisConfig d = od_propagation_settings(OdConfig{});
  const PropagationConfig& p = d.propagation;
  EXPECT_FALSE(p.dt_initial.has_value());
  EXPECT_FALSE(p.dt_min.has_value());
  EXPECT_FALSE(p.origin_switching.bodies.has_value());
  EXPECT_EQ(p.origin_switching.hysteresis, 0.2);
  EXPECT_FALSE(p.origin_switching.enabled);
  EXPECT_EQ(p.epsilon, 1e-9);
  EXPECT_EQ(p.encounter_timescale_divisor, 1000.0);
  EXPECT_EQ(p.max_steps, 10000000u);
  EXPECT_EQ(p.max_dense_steps, 100000u);
  EXPECT_EQ(p.integrator, IntegratorKind::GR15);
  EXPECT_TRUE(p.cache_integrator_steps);
  EXPECT_TRUE(std::holds_alternative<UncertaintyMethod::FirstOrder>(p.uncertainty_method.value));
  EXPECT_TRUE(p.excluded_perturbers.empty());
  EXPECT_EQ(p.num_threads, 0u);
  EXPECT_TRUE(p.compute_stm);
  EXPECT_FALSE(p.ephemeris_overlap_check);
  EXPECT_EQ(p.force_model, ForceModelTier::Standard);
  EXPECT_EQ(p.frame, Frame::EclipticJ2000);
  EXPECT_EQ(d.max_light_time_iterations, 3u);
  EXPECT_EQ(d.light_time_tolerance_days, 1e-10);
  EXPECT_FALSE(d.compute_diagnostics);
}

TEST(OdPropagationSettings, CopiesTheConfigurationWhateverItHolds) {
  OdConfig c;
  c.force_model = ForceModelTier::Basic;
  c.epsilon = 1e-12;
  c.max_light_time_iterations = 7;
  c.excluded_perturbers_naif = {Origin::JupiterBarycenter, Origin::Moon};
  c.origin_switching = OriginSwitchingConfig{true, 0.5, std::vector<Origin>{Origin::Earth}};
  const EphemerisConfig d = od_propagation_settings(c);
  EXPECT_EQ(d.propagation.force_model, ForceModelTier::Basic);
  EXPECT_EQ(d.propagation.epsilon, 1e-12);
  EXPECT_EQ(d.max_light_time_iterations, 7u);
  EXPECT_EQ(d.propagation.excluded_perturbers, c.excluded_perturbers_naif);
  EXPECT_EQ(d.propagation.origin_switching, c.origin_switching);
  // Never derived from the configuration.
  EXPECT_EQ(d.propagation.frame, Frame::EclipticJ2000);
  EXPECT_TRUE(std::holds_alternative<UncertaintyMethod::FirstOrder>(d.propagation.uncertainty_method.value));
  EXPECT_EQ(d.propagation.integrator, IntegratorKind::GR15);
}

}  // namespace
}  // namespace vornalis
