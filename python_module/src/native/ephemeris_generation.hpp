// The module's ephemeris call: orbit and observer rows and the ephemeris
// options to the engine's C records, `vornalis_generate_ephemeris`, and the
// engine's records handed back. Nothing here touches a Python
// object: callers run it with the interpreter lock released.
#pragma once

#include <cstdint>
#include <memory>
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

// One sensitivity record of the engine as the module reads it: the texts
// copied, the matrices seen where the engine's record holds them.
struct EphemerisSensitivityRecord {
  std::string orbit_id;
  std::string obs_code;
  std::span<const double> jacobian;  // empty when absent
  std::span<const double> hessian;   // empty when absent
  std::optional<std::string> object_id;
  double epoch_mjd_tdb = 0.0;
  std::uint8_t n_params = 0;
  // The record's basis code and origin, carried but not used.
  std::uint64_t basis = 0;
};

// Frees the engine's result with `vornalis_ephemeris_result_free` and then
// the record itself.
struct EphemerisResultDeleter {
  void operator()(VornalisEphemerisResult* result) const noexcept;
};
using RetainedEphemerisResult = std::unique_ptr<VornalisEphemerisResult, EphemerisResultDeleter>;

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

// The record read with invalid UTF-8 in its texts replaced, a null orbit id
// as empty, a null object id as absent, a null matrix as empty. The matrices
// stay the record's: the view lives as long as the record.
EphemerisSensitivityRecord sensitivity_row_from_c(const VornalisEphemerisSensitivity& record);

// Orbits (UTC epochs re-expressed), observers and options to C records and
// the engine call; the engine's records are handed over as they are, in the
// engine's order, so that the caller reads them once into its own result.
// The first failing conversion returns before the engine is called.
EngineResult<RetainedEphemerisResult> engine_generate_ephemeris(const VornalisContext* context,
                                                                const std::vector<OrbitRecord>& orbits,
                                                                const std::vector<ObserverRow>& observers,
                                                                const EphemerisOptions& options);

}  // namespace vornalis::py
