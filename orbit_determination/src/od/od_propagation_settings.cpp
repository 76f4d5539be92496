/*
 * Builds the ephemeris settings for orbit determination: the force model, perturbers, tolerance,
 * origin switching and light-time iteration limit come from the OdConfig, and the rest are fixed
 * here, so a caller cannot change them through the config.
 */
#include "vornalis/od/od_propagation_settings.hpp"

namespace vornalis {

EphemerisConfig od_propagation_settings(const OdConfig& config) {
  EphemerisConfig out;
  PropagationConfig& p = out.propagation;
  p.dt_initial = std::nullopt;
  p.dt_min = std::nullopt;
  p.origin_switching = config.origin_switching;
  p.epsilon = config.epsilon;
  p.encounter_timescale_divisor = 1000.0;
  p.max_steps = 10000000;
  p.max_dense_steps = 100000;
  p.integrator = IntegratorKind::GR15;
  p.cache_integrator_steps = true;
  p.uncertainty_method = UncertaintyMethod{UncertaintyMethod::FirstOrder{}};
  p.excluded_perturbers = config.excluded_perturbers_naif;
  p.num_threads = 0;
  p.compute_stm = true;
  p.ephemeris_overlap_check = false;
  p.force_model = config.force_model;
  p.frame = Frame::EclipticJ2000;
  out.max_light_time_iterations = config.max_light_time_iterations;
  // In days: 1e-10 is about 8.6 microseconds.
  out.light_time_tolerance_days = 1e-10;
  out.compute_diagnostics = false;
  return out;
}

}  // namespace vornalis
