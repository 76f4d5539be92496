// The settings of one propagation call and the types they are built from. The
// record carries no behaviour: the propagator only reads it, and makes
// modified copies for the runs it starts itself (the first pass of the
// automatic method, the sigma-point runs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/integrators/integrator.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

// Completeness of the force model; only handed to the force-model builder.
enum class ForceModelTier : std::uint8_t { Approximate = 0, Basic = 1, Standard = 2, Full = 3 };

// How an orbit's uncertainty is carried. The alternatives are in tag order:
// value.index() is the tag.
struct UncertaintyMethod {
  enum class Tag : std::uint8_t {
    FirstOrder = 0,
    SecondOrder = 1,
    GaussianMixture = 2,
    SigmaPoint = 3,
    MonteCarlo = 4,
    ThirdOrder = 5,
    Auto = 6,
  };
  struct FirstOrder {
    friend bool operator==(const FirstOrder&, const FirstOrder&) = default;
  };
  struct SecondOrder {
    friend bool operator==(const SecondOrder&, const SecondOrder&) = default;
  };
  // No reader of the propagator takes parameters from it; the knobs are the
  // Python module's names, kept for the callers that set them.
  struct GaussianMixture {
    double gm_threshold = 1.0;
    std::uint64_t gm_max_depth = 3;
    std::uint64_t gm_components_per_split = 3;
    friend bool operator==(const GaussianMixture&, const GaussianMixture&) = default;
  };
  struct SigmaPoint {
    double n_sigma = 1.0;
    std::uint64_t samples_per_plane = 8;
    friend bool operator==(const SigmaPoint&, const SigmaPoint&) = default;
  };
  struct MonteCarlo {
    std::uint64_t n_samples = 0;
    std::optional<std::uint64_t> seed;
    friend bool operator==(const MonteCarlo&, const MonteCarlo&) = default;
  };
  struct ThirdOrder {
    friend bool operator==(const ThirdOrder&, const ThirdOrder&) = default;
  };
  struct Auto {
    double threshold_linear = 0.1;
    double threshold_second = 10.0;
    double threshold_mixture = 10.0;
    double ip_threshold_percent = 1e-12;
    std::uint64_t gm_max_depth = 3;
    std::uint64_t gm_components_per_split = 3;
    double n_sigma = 1.0;  // sigma-point fallback
    std::uint64_t samples_per_plane = 8;
    friend bool operator==(const Auto&, const Auto&) = default;
  };
  std::variant<FirstOrder, SecondOrder, GaussianMixture, SigmaPoint, MonteCarlo, ThirdOrder, Auto> value;

  Tag tag() const noexcept { return static_cast<Tag>(value.index()); }

  friend bool operator==(const UncertaintyMethod&, const UncertaintyMethod&) = default;
};

struct EventsConfig {
  bool close_approaches = false;
  bool impacts = false;
  bool atmospheric = false;
  bool possible_impacts = false;
  bool shadow_events = false;
  // Only these bodies' close approaches are kept; absent: all.
  std::optional<std::vector<Origin>> body_filter;
  bool dense_output = false;
  double dense_output_cadence_days = 0.003472222222222222;  // 5 minutes
  bool recenter_encounter_orbits = false;
  // Radius of the capture zones: 0 three Hill radii, 1 three tenths of one,
  // any other value the body's zone radius.
  std::uint8_t capture_radius_mode = 0;
  bool geometry_enabled = true;
  bool geometry_close_approaches = true;
  bool geometry_atmospheric_entries = true;
  bool geometry_impacts = true;
  bool geometry_possible_impacts = true;
  std::optional<std::vector<Origin>> geometry_bodies;
  std::optional<double> geometry_max_distance_radii;
  double geometry_match_tolerance_days = 1e-10;

  friend bool operator==(const EventsConfig&, const EventsConfig&) = default;
};

struct DiagnosticsConfig {
  bool sensitivity = false;
  bool nonlinearity = false;
  bool lyapunov = false;
  bool keyholes = false;
  bool bifurcations = false;
  std::uint64_t sample_stride = 1;
  std::optional<double> sensitivity_threshold;
  std::optional<double> lyapunov_threshold;
  std::optional<double> nonlinearity_threshold;

  friend bool operator==(const DiagnosticsConfig&, const DiagnosticsConfig&) = default;
};

struct OriginSwitchingConfig {
  bool enabled = true;
  double hysteresis = 0.2;
  // The candidate origins; absent: the force model's perturbers less the
  // excluded ones.
  std::optional<std::vector<Origin>> bodies;

  friend bool operator==(const OriginSwitchingConfig&, const OriginSwitchingConfig&) = default;
};

// The event that ends a propagation early.
struct StopCondition {
  enum class Kind : std::uint8_t { Impact = 0, AtmosphericEntry = 1, CloseApproach = 2, ZoneEntry = 3, ZoneExit = 4 };
  // Events at or before this epoch (TDB) are ignored; absent: no limit.
  std::optional<Epoch> earliest_epoch;
  // The body whose event counts; absent: any body.
  std::optional<Origin> body;
  Kind kind = Kind::Impact;

  friend bool operator==(const StopCondition&, const StopCondition&) = default;
};

// Used as given: the external constructors apply the defaults of unset
// fields, the core applies none.
struct PropagationConfig {
  ForceModelTier force_model = ForceModelTier::Standard;
  std::vector<Origin> excluded_perturbers;
  UncertaintyMethod uncertainty_method;
  bool compute_stm = false;
  Frame frame = Frame::EclipticJ2000;
  EventsConfig events;
  DiagnosticsConfig diagnostics;
  std::size_t num_threads = 0;  // 0: the pool's default
  IntegratorKind integrator = IntegratorKind::GR15;
  double epsilon = 1e-9;
  std::optional<double> dt_initial;  // days
  std::optional<double> dt_min;      // days
  double encounter_timescale_divisor = 1000.0;
  std::uint64_t max_steps = 10000000;
  std::uint64_t max_dense_steps = 100000;
  bool cache_integrator_steps = false;
  OriginSwitchingConfig origin_switching;
  std::optional<StopCondition> stop_condition;
  bool ephemeris_overlap_check = true;
  // Off, an orbit's rows end at its impact: for a caller that reads only the
  // run's events, a row at rest on the body would need the body's ephemeris
  // at an epoch that nothing else needs.
  bool rows_beyond_impact = true;

  friend bool operator==(const PropagationConfig&, const PropagationConfig&) = default;
};

// What the integrator and its event initialisation read of the settings.
IntegratorConfig integrator_config(const PropagationConfig& config);
EventConfig event_config(const PropagationConfig& config);

}  // namespace vornalis
