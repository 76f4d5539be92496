/*
 * Runs an ephemeris computation by converting orbits, then observers, then options into C records
 * and passing them to the engine in one call. The C arrays are locals that last until the export
 * returns, while the result record lives on the heap and goes to the caller under its deleter.
 * sensitivity_row_from_c reads the engine's sensitivity records; its matrices are spans into
 * engine memory, so the record must outlive the rows made from it.
 */
#include "native/ephemeris_generation.hpp"

#include <algorithm>
#include <cstring>

#include "native/ephemeris_rows.hpp"
#include "native/orbit_batch.hpp"

namespace vornalis::py {

EphemerisSettingsC ephemeris_options_to_c(const EphemerisOptions& options) {
  EphemerisSettingsC out;
  out.propagation = propagation_options_to_c(options.propagation);
  // This copies the propagation record with its pointers, not the arrays behind them. Those belong
  // to out.propagation, so the record must not be used after the EphemerisSettingsC it came from
  // is gone.
  out.record.propagation = out.propagation.record;
  out.record.max_light_time_iterations = options.max_light_time_iterations;
  out.record.light_time_tolerance_days = options.light_time_tolerance_days;
  out.record.compute_diagnostics = options.compute_diagnostics ? 1 : 0;
  return out;
}

EngineResult<VornalisObserverState> observer_row_to_c(const ObserverRow& row) {
  VornalisObserverState out{};
  // The record starts zeroed and at most three bytes are written, so a shorter code is padded with
  // zeros and a longer one is cut: "ABCD" arrives as "ABC".
  std::memcpy(out.obs_code, row.obs_code.data(), std::min<std::size_t>(row.obs_code.size(), 3));
  const auto tdb = reexpress_epoch_as_tdb(row.epoch);
  if (!tdb) return std::unexpected(tdb.error());
  out.epoch = *tdb;
  out.x = row.state[0];
  out.y = row.state[1];
  out.z = row.state[2];
  out.vx = row.state[3];
  out.vy = row.state[4];
  out.vz = row.state[5];
  out.observing_night = row.observing_night;
  return out;
}

EphemerisSensitivityRecord sensitivity_row_from_c(const VornalisEphemerisSensitivity& s) {
  EphemerisSensitivityRecord row;
  if (s.orbit_id != nullptr) row.orbit_id = utf8_lossy(s.orbit_id);
  if (s.object_id != nullptr) row.object_id = utf8_lossy(s.object_id);
  // The code is a fixed-size array that may have no NUL when full, hence the bounded length.
  row.obs_code = utf8_lossy(std::string_view(s.obs_code, strnlen(s.obs_code, sizeof s.obs_code)));
  row.epoch_mjd_tdb = s.epoch_mjd_tdb;
  row.n_params = s.n_params;
  if (s.jacobian != nullptr) row.jacobian = std::span<const double>(s.jacobian, s.jacobian_len);
  if (s.hessian != nullptr) row.hessian = std::span<const double>(s.hessian, s.hessian_len);
  std::memcpy(&row.basis, &s.basis_code, sizeof row.basis);
  return row;
}

void EphemerisResultDeleter::operator()(VornalisEphemerisResult* result) const noexcept {
  // The engine's free needs the record still readable to find what it holds, so delete comes
  // second. delete matches the new in engine_generate_ephemeris.
  vornalis_ephemeris_result_free(result);
  delete result;
}

EngineResult<RetainedEphemerisResult> engine_generate_ephemeris(const VornalisContext* context,
                                                                const std::vector<OrbitRecord>& orbits,
                                                                const std::vector<ObserverRow>& observers,
                                                                const EphemerisOptions& options) {
  // Handed to orbits_to_c along with the orbits and declared at function scope, so that it is
  // still alive when the export reads the C rows.
  KeptStrings kept;
  auto c_orbits = orbits_to_c(orbits, kept);
  if (!c_orbits) return std::unexpected(c_orbits.error());
  std::vector<VornalisObserverState> c_observers;
  c_observers.reserve(observers.size());
  for (const ObserverRow& row : observers) {
    auto record = observer_row_to_c(row);
    if (!record) return std::unexpected(record.error());
    c_observers.push_back(*record);
  }
  const EphemerisSettingsC settings = ephemeris_options_to_c(options);

  // NOTE: the export refuses null arrays even with a count of 0.
  VornalisOrbit no_orbit{};
  VornalisObserverState no_observer{};
  // Owned before the call, so every exit releases it. On a failure the error text is copied out
  // before the deleter calls into the engine again.
  RetainedEphemerisResult result(new VornalisEphemerisResult{});
  const std::int32_t rc = vornalis_generate_ephemeris(
      context, c_orbits->empty() ? &no_orbit : c_orbits->data(), c_orbits->size(),
      c_observers.empty() ? &no_observer : c_observers.data(), c_observers.size(), &settings.record, result.get());
  if (rc != 0) return std::unexpected(last_engine_error(rc));
  return result;
}

}  // namespace vornalis::py
