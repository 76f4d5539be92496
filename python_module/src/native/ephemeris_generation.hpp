// The module's ephemeris call: orbit and observer rows and the ephemeris
// options to the engine's C records, `vornalis_generate_ephemeris`, and the
// entries and sensitivity records read back. Nothing here touches a Python
// object: callers run it with the interpreter lock released.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native/engine_calls.hpp"
#include "native/engine_error.hpp"
#include "native/orbit_record.hpp"
#include "native/propagation.hpp"
#include "native/result_rows.hpp"
#include "vornalis.h"

namespace vornalis::py {

struct EphemerisOptions {
  PropagationOptions propagation;
  std::uint64_t max_light_time_iterations = 0;  // 0: the engine's limit
  double light_time_tolerance_days = 0.0;       // not greater than 0: the engine's tolerance
  bool compute_diagnostics = true;
};

// One sensitivity record of the engine, copied.
struct EphemerisSensitivityRecord {
  std::string orbit_id;
  std::string obs_code;
  std::vector<double> jacobian;  // empty when absent
  std::vector<double> hessian;   // empty when absent
  std::optional<std::string> object_id;
  double epoch_mjd_tdb = 0.0;
  std::uint8_t n_params = 0;
  // The record's basis code and origin, carried but not used.
  std::uint64_t basis = 0;
};

struct EphemerisRows {
  std::vector<EphemerisRecord> rows;
  std::vector<EphemerisSensitivityRecord> sensitivities;
};

// The settings record: the propagation part by `propagation_options_to_c`,
// then the three ephemeris fields unchanged. The NAIF-id arrays the record
// points into live in the returned value.
struct EphemerisSettingsC {
  PropagationSettingsC propagation;
  VornalisEphemerisSettings record{};
};
EphemerisSettingsC ephemeris_options_to_c(const EphemerisOptions& options);

// One observer row as the engine's record: at most the first three bytes of
// the code (the rest zero), the epoch in TDB (re-expressed when UTC).
EngineResult<VornalisObserverState> observer_row_to_c(const ObserverRow& row);

// Each record in order: texts read with invalid UTF-8 replaced, a null
// orbit id as empty, a null object id as absent, a null matrix as empty.
std::vector<EphemerisSensitivityRecord> sensitivity_rows_from_c(std::span<const VornalisEphemerisSensitivity> records);

// Orbits (UTC epochs re-expressed), observers and options to C records, the
// engine call, and both row sequences in the engine's order; the engine's
// result is freed before returning. The first failing conversion returns
// before the engine is called.
EngineResult<EphemerisRows> engine_generate_ephemeris(const VornalisContext* context,
                                                      const std::vector<OrbitRecord>& orbits,
                                                      const std::vector<ObserverRow>& observers,
                                                      const EphemerisOptions& options);

}  // namespace vornalis::py
