/*
 * Converts C records into the core's orbits, observers and configuration, runs an ephemeris
 * computation on them and copies the outcome into plain C arrays. The public entry point passes
 * the core generator as a runner to generate_ephemeris_with, which converts orbits, then
 * observers, then settings, and stops at the first refusal. Converters report problems as text,
 * and generate_ephemeris_with turns that text into a status code. The result conversion empties
 * the core result as it goes and hands ownership of the arrays to the caller, who gives them back
 * through vornalis_ephemeris_result_free.
 */
#include "ephemeris/ephemeris_export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/freed_memory.hpp"
#include "lib/context.hpp"
#include "lib/export_frame.hpp"
#include "lib/lossy_strings.hpp"
#include "lib/orbit_records.hpp"
#include "lib/value_checks.hpp"
#include "propagation/propagation_settings.hpp"
#include "propagation/run_propagation.hpp"

namespace vornalis::capi {
namespace {

// Stands in when the settings give 0 iterations.
constexpr std::uint64_t kDefaultLightTimeIterations = 3;
// In days, so about 8.64 microseconds (1e-10 * 86400 s); used when the settings give no positive
// tolerance.
constexpr double kDefaultLightTimeTolerance = 1e-10;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An empty return means the code is accepted. Codes 0 to 2 pass; 3 gives the text of an
// invalid-argument CoreError. ephemeris_config_from_c relies on this check before it casts the
// number to Frame.
std::optional<std::string> frame_refusal(std::uint32_t frame) {
  if (frame <= 2) return std::nullopt;
  return CoreError{CoreError::InvalidArgument{fmt::format("unknown frame code: {}", frame)}}.message();
}

// Photometry only with a finite H and a known system; the record's other
// systems (-1 included) carry none.
std::optional<PhotometricModel> photometry_from_c(const VornalisOrbit& record) {
  // NaN and both infinities count as no photometry, whatever the system code says.
  if (!std::isfinite(record.h_mag)) return std::nullopt;
  PhotometricModel model;
  model.h_mag = record.h_mag;
  model.slope1 = record.slope1;
  switch (record.phot_system) {
    case 0: model.phot_system = PhotometricModel::System::HG; break;
    case 1:
      model.phot_system = PhotometricModel::System::HG1G2;
      // Only this system reads slope2; for the other two the field keeps the model's default, so a
      // value in the record is ignored.
      model.slope2 = record.slope2;
      break;
    case 2: model.phot_system = PhotometricModel::System::HG12; break;
    default: return std::nullopt;
  }
  return model;
}

// The batch of the export: "orbit_<i>", radians, the non-gravitational model
// without its parameter covariance (the export keeps no wide matrices), and
// the photometry.
std::expected<Orbits, std::string> orbits_of(std::span<const VornalisOrbit> records, const EphemerisData& data) {
  Orbits orbits;
  // The first bad orbit ends the whole batch, and its zero-based index prefixes the message, as in
  // "orbit 3: ...". No partial batch is returned.
  for (std::size_t i = 0; i < records.size(); ++i) {
    const VornalisOrbit& record = records[i];
    auto state = state_from_c(record.state);
    if (!state) return std::unexpected(fmt::format("orbit {}: {}", i, state.error().message()));
    if (auto problem = orbit_values_problem(record, /*with_non_grav_covariance=*/false, &data))
      return std::unexpected(fmt::format("orbit {}: {}", i, *problem));
    // The push must come before the two assignments below, because they index row i of the batch,
    // which exists only once the orbit has been added.
    if (auto pushed = orbits.push(fmt::format("orbit_{}", i), state->to_radians()); !pushed)
      return std::unexpected(fmt::format("orbit {}: {}", i, pushed.error().message()));
    orbits.non_grav()[i] = non_grav_from_c(record, /*with_covariance=*/false);
    orbits.photometry()[i] = photometry_from_c(record);
  }
  return orbits;
}

// The C entry has plain doubles and no presence flags, so an absent value travels as NaN. Readers
// must test with isnan, since NaN compares unequal even to itself.
double value_or_nan(const std::optional<double>& x) { return x ? *x : kNaN; }

// Needs k below entry_count(r), since every column is indexed unchecked. The state is read as
// spherical (range, right ascension, declination) and copied with no unit conversion. orbit_id is
// left for the caller to set, because it needs its own allocation.
void fill_entry(const EphemerisResult& r, std::size_t k, VornalisEphemerisEntry& e) {
  const CartesianState<double>& s = r.state[k];
  e.epoch_mjd_tdb = mjd_tdb(s.epoch);
  e.ra_deg = s.position[1];
  e.dec_deg = s.position[2];
  e.rho_au = s.position[0];
  e.vrho_au_day = s.velocity[0];
  e.vra_deg_day = s.velocity[1];
  e.vdec_deg_day = s.velocity[2];
  e.light_time_days = value_or_nan(r.light_time[k]);
  e.phase_angle_deg = value_or_nan(r.phase_angle[k]);
  e.elongation_deg = value_or_nan(r.elongation[k]);
  e.heliocentric_distance_au = value_or_nan(r.heliocentric_distance[k]);
  e.mag = value_or_nan(r.mag[k]);
  e.mag_sigma = value_or_nan(r.mag_sigma[k]);
  e.zenith_angle_deg = value_or_nan(r.zenith_angle[k]);
  e.azimuth_deg = value_or_nan(r.azimuth[k]);
  e.hour_angle_deg = value_or_nan(r.hour_angle[k]);
  e.lunar_elongation_deg = value_or_nan(r.lunar_elongation[k]);
  e.position_angle_deg = value_or_nan(r.position_angle[k]);
  e.sky_rate_deg_day = value_or_nan(r.sky_rate[k]);
  // Zeroing first leaves an all-zero code for a row without an observer, and zero bytes after the
  // three copied ones.
  std::memset(e.obs_code, 0, sizeof e.obs_code);
  if (const auto& observer = r.observer[k]) std::memcpy(e.obs_code, observer->code.data(), 3);
}

// The smallest length among the row columns: a result whose columns disagree
// is cut to the rows that every column describes.
std::size_t entry_count(const EphemerisResult& r) {
  // One empty column gives 0, and ephemeris_result_to_c then allocates no entries array.
  return std::min({r.orbit_id.size(), r.state.size(), r.observer.size(), r.light_time.size(), r.phase_angle.size(),
                   r.elongation.size(), r.heliocentric_distance.size(), r.mag.size(), r.mag_sigma.size(),
                   r.zenith_angle.size(), r.azimuth.size(), r.hour_angle.size(), r.lunar_elongation.size(),
                   r.position_angle.size(), r.sky_rate.size()});
}

// A copy of one block into a new array of exactly its length; a block that
// cannot be allocated is written absent rather than failing the call.
template <std::size_t K>
void copy_block(const std::array<double, K>* block, double*& data, std::size_t& len) {
  // Pointer and length are reset before any early return, so on each path they agree: either null
  // with 0, or an array with K. release_ephemeris_result tests both before freeing.
  data = nullptr;
  len = 0;
  if (block == nullptr) return;
  data = allocate_array<double>(K);
  if (data == nullptr) return;
  std::copy(block->begin(), block->end(), data);
  len = K;
}

// The wide form (9 parameters) when the epoch has any wide block, else the
// narrow form; each matrix NULL where the core has none.
void fill_sensitivity(const EphemerisSensitivity& s, std::size_t k, VornalisEphemerisSensitivity& out) {
  out.epoch_mjd_tdb = s.epochs[k];
  std::memset(out.obs_code, 0, sizeof out.obs_code);
  // At most three bytes are copied; a shorter code keeps zero bytes in the remaining places.
  std::memcpy(out.obs_code, s.obs_code.data(), std::min<std::size_t>(s.obs_code.size(), 3));
  out.basis_code = static_cast<std::uint32_t>(s.frame);
  out.basis_origin = s.origin.naif_id();
  // One wide block decides for both matrices, so n_params describes them together. With a wide
  // Jacobian and only a narrow Hessian, the Hessian is written as null rather than in a different
  // size.
  const bool wide = s.jacobians_wide.has(k) || s.hessians_wide.has(k);
  out.n_params = wide ? 9 : 6;
  if (wide) {
    copy_block(s.jacobians_wide.get(k), out.jacobian, out.jacobian_len);
    copy_block(s.hessians_wide.get(k), out.hessian, out.hessian_len);
  } else {
    copy_block(s.jacobians.get(k), out.jacobian, out.jacobian_len);
    copy_block(s.hessians.get(k), out.hessian, out.hessian_len);
  }
}

// Gives a part of a consumed result its storage back (clearing would keep
// the capacity).
template <class Part>
void release(Part& part) {
  part = Part{};
}

// A partly built record, released unless handed over.
struct PendingResult {
  // Value-initialized to null pointers and zero counts, so the destructor can run before anything
  // has been allocated.
  VornalisEphemerisResult record{};
  ~PendingResult() { release_ephemeris_result(record); }
  // Blanking the record after the copy is what transfers ownership: the destructor then finds
  // nothing to free. Without it the caller would receive pointers to freed arrays.
  VornalisEphemerisResult take() {
    VornalisEphemerisResult out = record;
    record = VornalisEphemerisResult{};
    return out;
  }
};

}  // namespace

// Checks tier, frame and uncertainty method in that order and returns the first problem; no
// configuration is built until all three pass.
std::expected<EphemerisConfig, std::string> ephemeris_config_from_c(const VornalisEphemerisSettings& settings) {
  const VornalisPropagationSettings& p = settings.propagation;
  const auto tier = force_model_tier_from_c(p.force_model);
  if (!tier) return std::unexpected(tier.error());
  if (auto refused = frame_refusal(p.frame)) return std::unexpected(std::move(*refused));
  auto method = uncertainty_method_from_c(p.uncertainty_method, method_parameters_from_c(p));
  if (!method) return std::unexpected(std::move(method.error()));

  EphemerisConfig config;
  config.propagation.force_model = *tier;
  // The cast is sound only because frame_refusal has already limited the number to 0 through 2.
  config.propagation.frame = static_cast<Frame>(p.frame);
  config.propagation.uncertainty_method = std::move(*method);
  config.max_light_time_iterations =
      settings.max_light_time_iterations == 0 ? kDefaultLightTimeIterations : settings.max_light_time_iterations;
  // The comparison is false for NaN as well as for zero and negative values, so all of these take
  // the default.
  config.light_time_tolerance_days =
      settings.light_time_tolerance_days > 0.0 ? settings.light_time_tolerance_days : kDefaultLightTimeTolerance;
  config.compute_diagnostics = settings.compute_diagnostics != 0;
  return config;
}

std::expected<Observer, std::string> observer_from_c(const VornalisObserverState& record) {
  Observer observer;
  for (std::size_t b = 0; b < 3; ++b) {
    const char c = record.obs_code[b];
    // A NUL byte becomes a space, so a two-character code such as "F5" followed by NUL is stored
    // as "F5 ". The replacement applies to each byte, not only to trailing ones.
    observer.code[b] = static_cast<std::uint8_t>(c == '\0' ? ' ' : c);
  }
  // NOTE: the rows and the assembly read the code as text and stop on bytes
  // that are not UTF-8; a bad record is refused here instead of ending the
  // call as an internal stop.
  const std::string_view code(reinterpret_cast<const char*>(observer.code.data()), 3);
  if (auto problem = utf8_problem(code)) return std::unexpected(fmt::format("invalid UTF-8 in obs_code: {}", *problem));
  // The C record carries no time scale, origin or frame, so these are fixed here: the caller must
  // supply a TDB epoch and a barycentric ICRF state. Position and velocity are passed on unscaled.
  observer.state.epoch = Epoch{record.epoch, TimeScale::TDB};
  observer.state.origin = Origin::SolarSystemBarycenter;
  observer.state.frame = Frame::ICRF;
  observer.state.position = {record.x, record.y, record.z};
  observer.state.velocity = {record.vx, record.vy, record.vz};
  // A negative night means none was given and leaves the field at its default; casting it would
  // turn -1 into 4294967295.
  if (record.observing_night >= 0) observer.night = static_cast<std::uint32_t>(record.observing_night);
  return observer;
}

// Drains the result even when it fails, so the caller must not read it afterwards. out is written
// only on success; on an early return or an exception, pending frees whatever was built so far.
std::int32_t ephemeris_result_to_c(EphemerisResult&& result, VornalisEphemerisResult& out) {
  PendingResult pending;
  VornalisEphemerisResult& r = pending.record;
  // NOTE: the result is consumed as the records fill: what they do not carry
  // goes before they are allocated, the rows once the entries hold them, each
  // sensitivity list once its records do. At 10^6 rows with covariances the
  // core's rows are 1.45 GB and the records 0.63 GB; held whole together, they
  // would be the call's peak.
  release(result.object_id);
  release(result.covariance);
  release(result.retarded_state);
  release(result.retarded_covariance);
  release(result.notes);

  const std::size_t n_entries = entry_count(result);
  // An empty result keeps a null pointer and count 0. Asking for a zero-length array could yield
  // null and be mistaken for a failed allocation.
  if (n_entries != 0) {
    r.entries = allocate_array<VornalisEphemerisEntry>(n_entries);
    if (r.entries == nullptr) return fail(kAllocationFailed, "allocation failed for ephemeris entries array");
    // Zeroing comes before the count is set because release_ephemeris_result walks all n_entries
    // entries. If filling stops midway, the entries not yet reached must hold null strings, not
    // uninitialized pointers.
    std::memset(static_cast<void*>(r.entries), 0, n_entries * sizeof(VornalisEphemerisEntry));
    // Set before the loop, since the release skips an array whose count is 0 and would leak it if
    // filling were cut short.
    r.n_entries = n_entries;
    for (std::size_t k = 0; k < n_entries; ++k) {
      fill_entry(result, k, r.entries[k]);
      r.entries[k].orbit_id = string_to_c_lossy(result.orbit_id[k]);
    }
  }
  // The cast limits the reset to the row columns of the base type; the sensitivities are still
  // needed below.
  release(static_cast<EphemerisRows&>(result));

  // The lists are flattened into one record per epoch: lists with 4 and 3 epochs give 7 records,
  // the second list starting at index 4. j therefore runs on across lists while k restarts.
  std::size_t n_records = 0;
  for (const EphemerisSensitivity& s : result.sensitivities) n_records += s.epochs.size();
  if (n_records != 0) {
    r.sensitivities = allocate_array<VornalisEphemerisSensitivity>(n_records);
    if (r.sensitivities == nullptr) return fail(kAllocationFailed, "allocation failed for sensitivity array");
    std::memset(static_cast<void*>(r.sensitivities), 0, n_records * sizeof(VornalisEphemerisSensitivity));
    r.n_sensitivities = n_records;
    std::size_t j = 0;
    for (EphemerisSensitivity& s : result.sensitivities) {
      for (std::size_t k = 0; k < s.epochs.size(); ++k, ++j) {
        VornalisEphemerisSensitivity& record = r.sensitivities[j];
        record.orbit_id = string_to_c_lossy(s.orbit_id);
        // Without an object id the pointer stays null from the zeroing above.
        if (s.object_id) record.object_id = string_to_c_lossy(*s.object_id);
        fill_sensitivity(s, k, record);
      }
      // Must follow the inner loop, which reads the epochs, matrices and ids of s until its last
      // pass.
      release(s);
    }
  }
  release(result.sensitivities);
  out = pending.take();
  return kOk;
}

// Frees the strings and matrices before the arrays that hold their pointers. The counts drive the
// loops, so they must still be those set when the record was filled.
void release_ephemeris_result(VornalisEphemerisResult& r) noexcept {
  if (r.entries != nullptr && r.n_entries != 0) {
    for (std::size_t k = 0; k < r.n_entries; ++k) release_c_string(r.entries[k].orbit_id);
    std::free(r.entries);
  }
  if (r.sensitivities != nullptr && r.n_sensitivities != 0) {
    for (std::size_t k = 0; k < r.n_sensitivities; ++k) {
      VornalisEphemerisSensitivity& s = r.sensitivities[k];
      release_c_string(s.orbit_id);
      release_c_string(s.object_id);
      if (s.jacobian != nullptr && s.jacobian_len != 0) std::free(s.jacobian);
      if (s.hessian != nullptr && s.hessian_len != 0) std::free(s.hessian);
    }
    std::free(r.sensitivities);
  }
  // Resetting the record makes a second release of the same record do nothing.
  r = VornalisEphemerisResult{};
}

// Taking the runner as a parameter keeps argument checks, conversion and memory handling
// independent of the computation itself.
std::int32_t generate_ephemeris_with(const VornalisContext* context, const VornalisOrbit* orbits, std::size_t n_orbits,
                                     const VornalisObserverState* observers, std::size_t n_observers,
                                     const VornalisEphemerisSettings* settings, VornalisEphemerisResult* result_out,
                                     EphemerisRunner runner) {
  return guard("vornalis_generate_ephemeris", kInternalStop, [&]() -> std::int32_t {
    // Null arrays are refused even when their count is 0.
    if (context == nullptr || orbits == nullptr || observers == nullptr || settings == nullptr ||
        result_out == nullptr)
      return fail(kBadArgument, "null pointer argument");
    // The tier and the frame are refused before any record is read; the
    // method only once every orbit and observer has been converted.
    if (auto tier = force_model_tier_from_c(settings->propagation.force_model); !tier)
      return fail(kBadArgument, tier.error());
    if (auto refused = frame_refusal(settings->propagation.frame)) return fail(kBadArgument, *refused);

    auto batch = orbits_of({orbits, n_orbits}, context->data);
    if (!batch) return fail(kBadArgument, batch.error());

    std::vector<Observer> list;
    list.reserve(n_observers);
    for (std::size_t i = 0; i < n_observers; ++i) {
      auto observer = observer_from_c(observers[i]);
      if (!observer) return fail(kBadArgument, fmt::format("observer {}: {}", i, observer.error()));
      list.push_back(std::move(*observer));
    }

    auto config = ephemeris_config_from_c(*settings);
    if (!config) return fail(kBadArgument, config.error());

    auto generated = runner(context->data, *batch, list, *config);
    if (!generated) return fail(kGenerationFailed, generated.error().message());

    // Filled locally first, so result_out stays untouched on every failure.
    VornalisEphemerisResult filled{};
    // The row count is read before the conversion, which empties the result's columns.
    const std::size_t rows = generated->size();
    const std::int32_t code = ephemeris_result_to_c(std::move(*generated), filled);
    // Comes before the status check so that a large result whose conversion failed also has its
    // memory returned.
    if (rows >= kLargeResultRows) return_freed_memory();
    if (code != kOk) return code;
    *result_out = filled;
    return kOk;
  });
}

}  // namespace vornalis::capi

int32_t vornalis_generate_ephemeris(const VornalisContext* context, const VornalisOrbit* orbits, size_t n_orbits,
                                    const VornalisObserverState* observers, size_t n_observers,
                                    const VornalisEphemerisSettings* settings, VornalisEphemerisResult* result_out) {
  auto runner = [](const vornalis::EphemerisData& data, const vornalis::Orbits& batch,
                   std::span<const vornalis::Observer> list, const vornalis::EphemerisConfig& config) {
    return vornalis::generate_ephemeris(data, batch, list, config);
  };
  return vornalis::capi::generate_ephemeris_with(context, orbits, n_orbits, observers, n_observers, settings,
                                                 result_out, runner);
}

// Frees what the record owns, not the record itself, which remains the caller's; a null pointer is
// ignored.
void vornalis_ephemeris_result_free(VornalisEphemerisResult* result) {
  if (result == nullptr) return;
  // The size has to be taken first, because the release sets both counts to 0.
  const bool large = result->n_entries + result->n_sensitivities >= vornalis::capi::kLargeResultRows;
  vornalis::capi::release_ephemeris_result(*result);
  if (large) vornalis::return_freed_memory();
}
