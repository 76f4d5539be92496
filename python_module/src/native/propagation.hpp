// The module's propagation settings, the engine's propagation call and the
// readers of its result: propagated states, events and the tagged covariance
// series of the retained result. Nothing here touches a Python object.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "native/engine_error.hpp"
#include "native/orbit_record.hpp"
#include "native/origin_code.hpp"
#include "native/result_rows.hpp"
#include "vornalis.h"

namespace vornalis::py {

// How uncertainty is carried; the tags are the C interface's.
struct UncertaintySpec {
  enum Tag : std::uint64_t { FirstOrder = 0, SecondOrder = 1, SigmaPoint = 2, MonteCarlo = 3, Auto = 4 };
  std::uint64_t tag = FirstOrder;
  double sigma_n_sigma = 0.0;                  // SigmaPoint
  std::uint64_t sigma_samples_per_plane = 0;   // SigmaPoint
  std::uint64_t mc_n_samples = 0;              // MonteCarlo
  std::optional<std::uint64_t> mc_seed;        // MonteCarlo
  std::array<double, 3> auto_thresholds{};     // Auto
  std::array<std::uint64_t, 2> auto_depths{};  // Auto

  static UncertaintySpec first_order() { return {}; }
  static UncertaintySpec second_order() {
    UncertaintySpec out;
    out.tag = SecondOrder;
    return out;
  }
  // The module's one automatic method: always these five values.
  static UncertaintySpec automatic() {
    UncertaintySpec out;
    out.tag = Auto;
    out.auto_thresholds = {0.1, 10.0, 1e-12};
    out.auto_depths = {3, 3};
    return out;
  }
};

// The parameters of the method `m` names into a C record that carries the
// method fields (the propagation settings or an impact method record); the
// fields of the other methods are left as they are.
template <class Record>
void put_method_parameters(const UncertaintySpec& m, Record& r) {
  if (m.tag == UncertaintySpec::SigmaPoint) {
    r.sigma_n_sigma = m.sigma_n_sigma;
    r.sigma_samples_per_plane = m.sigma_samples_per_plane;
  } else if (m.tag == UncertaintySpec::MonteCarlo) {
    r.mc_n_samples = m.mc_n_samples;
    r.has_mc_seed = m.mc_seed ? 1 : 0;
    r.mc_seed = m.mc_seed.value_or(0);
  } else if (m.tag == UncertaintySpec::Auto) {
    r.auto_low_threshold = m.auto_thresholds[0];
    r.auto_high_threshold = m.auto_thresholds[1];
    r.auto_ip_threshold = m.auto_thresholds[2];
    r.auto_max_depth = m.auto_depths[0];
    r.auto_components_per_split = m.auto_depths[1];
  }
}

// The settings both propagation callers fill, with the starting values they
// share; `force_model`, `uncertainty_method` and `frame` are the caller's.
struct PropagationOptions {
  std::optional<double> sensitivity_threshold;
  std::optional<double> lyapunov_threshold;
  std::optional<double> nonlinearity_threshold;
  std::uint64_t sample_stride = 0;
  bool sensitivity = false;
  bool nonlinearity = false;
  bool lyapunov = false;
  bool keyholes = false;
  bool bifurcations = false;
  std::optional<double> dt_initial;
  std::optional<double> dt_min;
  double hysteresis = 0.2;
  bool origin_switching_enabled = true;
  double epsilon = 1e-9;
  double encounter_timescale_divisor = 1000.0;
  std::uint64_t max_steps = 10000000;
  std::uint64_t max_dense_steps = 100000;
  std::uint8_t integrator = 0;  // 0 GR15, 1 DOP853
  bool cache_integrator_steps = false;
  UncertaintySpec uncertainty_method;
  std::vector<OriginCode> excluded_perturbers;
  std::vector<OriginCode> body_filter;
  double dense_output_cadence_days = 0.003472222222222222;  // 1/288 day
  bool close_approaches = true;
  bool impacts = true;
  bool atmospheric = true;
  bool possible_impacts = true;
  bool shadow_events = true;
  bool dense_output = false;
  std::uint64_t num_threads = 0;
  std::uint32_t force_model = 0;
  std::uint32_t frame = 0;
  bool compute_stm = false;
};

// The C settings record and the two NAIF-id arrays it points into. The
// arrays live on the heap, so the value may be moved; it must outlive the
// export call that reads the record.
struct PropagationSettingsC {
  VornalisPropagationSettings record{};
  std::vector<std::int32_t> excluded_perturbers_naif;
  std::vector<std::int32_t> body_filter_naif;
};

// Absent optional values become the quiet NaN 0x7FF8000000000000, empty
// lists a null pointer with count 0, the method's unused parameters 0.
PropagationSettingsC propagation_options_to_c(const PropagationOptions& options);

struct PropagatedStateRecord {
  Epoch epoch;  // TDB
  OriginCode origin;
  std::array<double, 6> state{};
  std::uint32_t frame = 0;
  std::optional<std::array<double, 36>> covariance;
  std::optional<std::array<double, 36>> stm;
  std::optional<std::array<double, 216>> stt;
  std::uint8_t resolved_kind = 0;
};

// Checks, in this order: the origin ("C ABI returned unknown NAIF id for
// origin: {}"), the frame ("unknown frame code: {}"), the resolved kind ("C
// ABI returned unknown covariance kind tag: {}"); code -1 each.
EngineResult<PropagatedStateRecord> propagated_state_from_c(const VornalisPropagatedState& state);

// Never fails: an unknown body id is no body, a kind byte outside 0 to 4 no
// kind, a negative periapsis count none; null texts read as empty.
PropagationEventRecord propagation_event_from_c(const VornalisEvent& event);

struct TaggedCovarianceRecord {
  Epoch epoch;  // TDB
  std::array<double, 6> state{};
  std::array<double, 36> matrix{};
  std::uint8_t kind = 0;
  std::optional<std::uint64_t> mc_seed;
  std::optional<std::array<double, 6>> mean_shift_prop;
  std::optional<std::array<double, 6>> mean_shift_input;
  std::uint8_t quality = 0;
  double quality_min_eig = 0.0;  // read only for quality 1 and 2
  OriginCode origin;
  std::uint32_t frame = 0;
  std::uint32_t thrust_segments = 0;
  std::uint32_t solved_width = 0;
  std::array<bool, 3> non_grav{};
  std::uint8_t target_functional = 0;
};

// Checks, in this order: the origin ("C ABI returned unknown NAIF id for
// tagged-covariance origin: {}"), the frame, the quality ("C ABI returned
// unknown covariance quality tag: {}"), the target functional ("C ABI
// returned unknown target functional tag: {}"), the kind; code -1 each.
EngineResult<TaggedCovarianceRecord> tagged_covariance_from_c(const VornalisTaggedCovariance& record);

// The orbit index of an engine orbit name "orbit_{i}": a decimal number in
// the unsigned 64-bit range, optionally led by one "+", and nothing else.
std::optional<std::uint64_t> orbit_index_from_name(std::string_view name);

// The states as the result dict takes them over: one column per field, the
// matrices of a row without them zeros (covariance) or NaN (STM, STT).
// NOTE: columns rather than a list of records: a record per state holds its
// 36 + 36 + 216 values whether flagged or not, and the copy through them
// cost the call about a third of the engine's own time.
struct PropagatedStateColumns {
  std::vector<double> epoch;                 // MJD TDB
  std::array<std::vector<double>, 6> state;  // x, y, z, vx, vy, vz
  std::vector<std::int32_t> frame;
  std::vector<std::int32_t> origin;  // NAIF ids of known origins
  std::vector<double> covariance;    // 36 a row
  std::vector<double> stm;           // 36 a row
  std::vector<double> stt;           // 216 a row
  std::vector<std::uint8_t> has_covariance, has_stm, has_stt, resolved_kind;

  std::size_t size() const { return epoch.size(); }
};

// Each record in order, checked as `propagated_state_from_c` checks it; the
// first refused record ends the reading with its error.
EngineResult<PropagatedStateColumns> propagated_state_columns_from_c(std::span<const VornalisPropagatedState> records);

// Frees the engine's result with `vornalis_propagation_result_free` and then
// the record itself.
struct PropagationResultDeleter {
  void operator()(VornalisPropagationResult* result) const noexcept;
};
using RetainedPropagationResult = std::unique_ptr<VornalisPropagationResult, PropagationResultDeleter>;

// What the engine returned, held until the result dict is built: dropping
// it is `drop_propagation_outcome` (the engine's result first).
struct PropagationOutcome {
  RetainedPropagationResult retained;
  PropagatedStateColumns states;
  std::vector<PropagationEventRecord> events;
};

// Orbits to C rows (UTC epochs re-expressed), the options to the settings
// record, the epochs to MJD TDB, then `vornalis_propagate`; the states and
// events read back in the engine's order. The first failing state frees the
// engine's result and gives its error.
EngineResult<PropagationOutcome> engine_propagate(const VornalisContext* context,
                                                  const std::vector<OrbitRecord>& orbits,
                                                  std::span<const Epoch> epochs, const PropagationOptions& options);

// The engine's Cartesian covariance series of orbit `orbit_index`, or none
// when the export fails or one of its records is refused (the error is
// dropped); a delivered series is freed in both cases.
std::optional<std::vector<TaggedCovarianceRecord>> tagged_covariance_series(const VornalisPropagationResult& result,
                                                                          std::uint64_t orbit_index);

}  // namespace vornalis::py
