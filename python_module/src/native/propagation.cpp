/*
 * Turns propagation options into the engine's C settings record, runs the engine, and copies what
 * it returns into C++ values. In `engine_propagate` the orbits, options and epochs are converted
 * first, so an orbit or epoch that fails returns before the engine is called. States are then
 * copied into columns and events into records, while the engine's own result stays owned by the
 * outcome. `tagged_covariance_series` reads from such a result, so it has to run while that result
 * is still held. An unknown code in a state or covariance record is an error, but in an event it
 * only leaves the field without a value.
 */
#include "native/propagation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <limits>

namespace vornalis::py {
namespace {

// The quiet NaN whose bits the engine's C records document for "absent".
constexpr double kAbsent = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});

// A present 0.0 passes through as a real setting; only an empty optional becomes the NaN.
double or_absent(const std::optional<double>& v) { return v ? *v : kAbsent; }

// Keeps order and duplicates, so the count handed to the engine equals the length of the option
// list.
std::vector<std::int32_t> naif_ids(const std::vector<OriginCode>& codes) {
  std::vector<std::int32_t> out;
  out.reserve(codes.size());
  for (const OriginCode& c : codes) out.push_back(c.naif_id());
  return out;
}

// Building a std::string from a null pointer is undefined, hence the test. The text is copied, so
// it does not depend on the engine's memory afterwards.
std::string text_of(const char* s) { return s == nullptr ? std::string() : std::string(s); }

// Kinds 0 to 4 pass unchanged, 0 being a real kind; 5 and above give no value.
std::optional<std::uint8_t> kind_of(std::uint8_t byte) {
  return byte <= 4 ? std::optional<std::uint8_t>(byte) : std::nullopt;
}

}  // namespace

// The id vectors are filled before their pointers go into the record and must not grow afterwards,
// since a reallocation would leave the record pointing at freed memory. Copying the returned value
// is no good either: the copy's record would still point into the source's arrays.
PropagationSettingsC propagation_options_to_c(const PropagationOptions& o) {
  PropagationSettingsC out;
  out.excluded_perturbers_naif = naif_ids(o.excluded_perturbers);
  out.body_filter_naif = naif_ids(o.body_filter);
  VornalisPropagationSettings& s = out.record;
  s.force_model = o.force_model;
  s.n_excluded_perturbers = out.excluded_perturbers_naif.size();
  s.excluded_perturbers_naif = out.excluded_perturbers_naif.empty() ? nullptr : out.excluded_perturbers_naif.data();
  const UncertaintySpec& m = o.uncertainty_method;
  s.uncertainty_method = static_cast<std::uint8_t>(m.tag);
  // Writes only the fields of the chosen method. The others keep the zeros that `record{}` gave
  // them, so this relies on the record being fresh.
  put_method_parameters(m, s);
  s.compute_stm = o.compute_stm;
  s.frame = o.frame;
  s.close_approaches = o.close_approaches;
  s.impacts = o.impacts;
  s.atmospheric = o.atmospheric;
  s.possible_impacts = o.possible_impacts;
  s.shadow_events = o.shadow_events;
  s.n_body_filter = out.body_filter_naif.size();
  s.body_filter_naif = out.body_filter_naif.empty() ? nullptr : out.body_filter_naif.data();
  s.dense_output = o.dense_output;
  s.dense_output_cadence_days = o.dense_output_cadence_days;
  s.sensitivity = o.sensitivity;
  s.nonlinearity = o.nonlinearity;
  s.lyapunov = o.lyapunov;
  s.keyholes = o.keyholes;
  s.bifurcations = o.bifurcations;
  s.sample_stride = o.sample_stride;
  s.sensitivity_threshold = or_absent(o.sensitivity_threshold);
  s.lyapunov_threshold = or_absent(o.lyapunov_threshold);
  s.nonlinearity_threshold = or_absent(o.nonlinearity_threshold);
  s.num_threads = o.num_threads;
  s.integrator = o.integrator;
  s.epsilon = o.epsilon;
  s.dt_initial = or_absent(o.dt_initial);
  s.dt_min = or_absent(o.dt_min);
  s.encounter_timescale_divisor = o.encounter_timescale_divisor;
  s.max_steps = o.max_steps;
  s.max_dense_steps = o.max_dense_steps;
  s.cache_integrator_steps = o.cache_integrator_steps;
  // Off is written as 2, not 0, so this field cannot be assigned straight from the bool like its
  // neighbours.
  s.origin_switching = o.origin_switching_enabled ? 1 : 2;
  s.hysteresis = o.hysteresis;
  return out;
}

// The checks of one state, in their order; the origin's code when it passes.
EngineResult<OriginCode> checked_state(const VornalisPropagatedState& c) {
  const auto origin = maybe_origin_from_naif_id(c.origin);
  if (!origin) return engine_failure(fmt::format("C ABI returned unknown NAIF id for origin: {}", c.origin));
  // Codes 0, 1 and 2 pass and 3 is the first refused. This check also keeps the later cast of the
  // frame to a signed 32-bit column in range.
  if (c.frame > 2) return engine_failure(fmt::format("unknown frame code: {}", c.frame));
  if (c.resolved_kind > 4)
    return engine_failure(fmt::format("C ABI returned unknown covariance kind tag: {}", c.resolved_kind));
  return *origin;
}

// Reads one state into a self-contained record. The checks have the same order and messages as
// those in `checked_state`, so a change to one belongs in the other too.
EngineResult<PropagatedStateRecord> propagated_state_from_c(const VornalisPropagatedState& c) {
  const auto origin = maybe_origin_from_naif_id(c.origin);
  if (!origin) return engine_failure(fmt::format("C ABI returned unknown NAIF id for origin: {}", c.origin));
  if (c.frame > 2) return engine_failure(fmt::format("unknown frame code: {}", c.frame));
  PropagatedStateRecord out;
  out.epoch = Epoch{c.epoch_mjd_tdb, kScaleTdb};
  out.origin = *origin;
  out.state = {c.x, c.y, c.z, c.vx, c.vy, c.vz};
  out.frame = c.frame;
  // `emplace()` makes a zeroed array inside the optional and returns it, so the copy lands in
  // place. With the flag off, the optional stays empty and the C matrix is not read.
  if (c.has_covariance) std::copy_n(c.covariance, 36, out.covariance.emplace().begin());
  if (c.has_stm) std::copy_n(c.stm, 36, out.stm.emplace().begin());
  if (c.has_stt) std::copy_n(c.stt, 216, out.stt.emplace().begin());
  if (c.resolved_kind > 4)
    return engine_failure(fmt::format("C ABI returned unknown covariance kind tag: {}", c.resolved_kind));
  out.resolved_kind = c.resolved_kind;
  return out;
}

// All columns are sized before the loop, and each record then writes its own row by index.
// Matrices lie end to end: row 2 owns covariance values 72 to 107 and STT values 432 to 647. An
// error drops every column, so the caller gets no partial result.
EngineResult<PropagatedStateColumns> propagated_state_columns_from_c(std::span<const VornalisPropagatedState> records) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::size_t n = records.size();
  PropagatedStateColumns out;
  out.epoch.resize(n);
  for (auto& column : out.state) column.resize(n);
  out.frame.resize(n);
  out.origin.resize(n);
  // These fills are the values for rows without a matrix, so the loop writes only where a flag is
  // set.
  out.covariance.assign(36 * n, 0.0);
  out.stm.assign(36 * n, kNaN);
  out.stt.assign(216 * n, kNaN);
  // `resize` zeroes the flag columns, which is why the loop below only ever stores 1.
  out.has_covariance.resize(n);
  out.has_stm.resize(n);
  out.has_stt.resize(n);
  out.resolved_kind.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    const VornalisPropagatedState& c = records[r];
    // Checked before any column of this row is written; the first bad record decides the error.
    const auto origin = checked_state(c);
    if (!origin) return std::unexpected(origin.error());
    out.epoch[r] = c.epoch_mjd_tdb;
    const double values[6] = {c.x, c.y, c.z, c.vx, c.vy, c.vz};
    for (std::size_t k = 0; k < 6; ++k) out.state[k][r] = values[k];
    out.frame[r] = static_cast<std::int32_t>(c.frame);
    out.origin[r] = origin->naif_id();
    if (c.has_covariance) {
      out.has_covariance[r] = 1;
      std::copy_n(c.covariance, 36, out.covariance.begin() + static_cast<std::ptrdiff_t>(36 * r));
    }
    if (c.has_stm) {
      out.has_stm[r] = 1;
      std::copy_n(c.stm, 36, out.stm.begin() + static_cast<std::ptrdiff_t>(36 * r));
    }
    if (c.has_stt) {
      out.has_stt[r] = 1;
      std::copy_n(c.stt, 216, out.stt.begin() + static_cast<std::ptrdiff_t>(216 * r));
    }
    out.resolved_kind[r] = c.resolved_kind;
  }
  return out;
}

PropagationEventRecord propagation_event_from_c(const VornalisEvent& e) {
  PropagationEventRecord out;
  out.event_type = text_of(e.event_type);
  out.orbit_id = text_of(e.orbit_id);
  out.object_id = text_of(e.object_id);
  // A count of 0 is kept as a count; only negative values mean there is none.
  if (e.n_periapses >= 0) out.n_periapses = e.n_periapses;
  out.epoch = Epoch{e.epoch_mjd_tdb, kScaleTdb};
  // An unknown id leaves the body empty here, whereas the same lookup fails a state or a tagged
  // covariance.
  out.body = maybe_origin_from_naif_id(e.body_naif_id);
  out.distance_au = e.distance_au;
  out.distance_km = e.distance_km;
  out.relative_velocity_au_day = e.relative_velocity_au_day;
  // The 27 values are known only by position. `events_to_c` writes them back from the same order,
  // so a change here must be made in its field table as well.
  out.quantities = {e.two_body_energy,     e.jacobi_constant,      e.jacobi_constant_sigma, e.jacobi_constant_l1,
                    e.jacobi_constant_l2,  e.impact_latitude_deg,  e.impact_longitude_deg,  e.impact_altitude_km,
                    e.shadow_fraction,     e.illumination,         e.relative_x,            e.relative_y,
                    e.relative_z,          e.relative_vx,          e.relative_vy,           e.relative_vz,
                    e.effective_radius_au, e.effective_radius_km,  e.sigma_distance_au,     e.ip_linear,
                    e.ip_second_order,     e.nonlinearity,         e.ip_agm,                e.ip_mc,
                    e.kappa,               e.threshold_below,      e.threshold_above};
  out.ip_agm_error = e.ip_agm_error;
  out.agm_status = e.agm_status;
  out.previous_kind = kind_of(e.previous_kind).value_or(PropagationEventRecord::kNoKind);
  out.resolved_kind = kind_of(e.resolved_kind).value_or(PropagationEventRecord::kNoKind);
  return out;
}

// Every check comes before the first copy, so a refused record costs no matrix work.
EngineResult<TaggedCovarianceRecord> tagged_covariance_from_c(const VornalisTaggedCovariance& c) {
  const auto origin = maybe_origin_from_naif_id(c.origin);
  if (!origin)
    return engine_failure(fmt::format("C ABI returned unknown NAIF id for tagged-covariance origin: {}", c.origin));
  if (c.frame > 2) return engine_failure(fmt::format("unknown frame code: {}", c.frame));
  if (c.quality > 2) return engine_failure(fmt::format("C ABI returned unknown covariance quality tag: {}", c.quality));
  if (c.target_functional > 1)
    return engine_failure(fmt::format("C ABI returned unknown target functional tag: {}", c.target_functional));
  if (c.kind > 4) return engine_failure(fmt::format("C ABI returned unknown covariance kind tag: {}", c.kind));
  TaggedCovarianceRecord out;
  out.epoch = Epoch{c.epoch_mjd_tdb, kScaleTdb};
  std::copy_n(c.state, 6, out.state.begin());
  std::copy_n(c.matrix, 36, out.matrix.begin());
  out.kind = c.kind;
  // The flag decides, not the value: a seed of 0 with the flag set is kept as a seed.
  if (c.has_mc_seed) out.mc_seed = c.mc_seed;
  if (c.has_mean_shift_prop) std::copy_n(c.mean_shift_prop, 6, out.mean_shift_prop.emplace().begin());
  if (c.has_mean_shift_input) std::copy_n(c.mean_shift_input, 6, out.mean_shift_input.emplace().begin());
  out.quality = c.quality;
  // For quality 0 the C value is ignored and the field stays 0.0.
  if (c.quality != 0) out.quality_min_eig = c.quality_min_eig;
  out.origin = *origin;
  out.frame = c.frame;
  out.thrust_segments = c.thrust_segments;
  out.solved_width = c.solved_width;
  out.non_grav = {c.extra_param_1 != 0, c.extra_param_2 != 0, c.extra_param_3 != 0};
  out.target_functional = c.target_functional;
  return out;
}

// "orbit_12" gives 12, "orbit_+7" gives 7 and "orbit_007" gives 7, while "orbit_", "orbit_-1" and
// "orbit_++1" give nothing.
std::optional<std::uint64_t> orbit_index_from_name(std::string_view name) {
  constexpr std::string_view kPrefix = "orbit_";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = name.substr(kPrefix.size());
  // `std::from_chars` accepts no leading plus sign, so one is removed by hand.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Only digits reach this point, so what is left to catch is overflow: 18446744073709551615
  // passes and 18446744073709551616 is refused.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The free call needs the record still in existence, so `delete` comes second. It matches the
// `new` in `engine_propagate`; a record obtained in another way must not be given to this deleter.
void PropagationResultDeleter::operator()(VornalisPropagationResult* result) const noexcept {
  vornalis_propagation_result_free(result);
  delete result;
}

EngineResult<PropagationOutcome> engine_propagate(const VornalisContext* context,
                                                  const std::vector<OrbitRecord>& orbits,
                                                  std::span<const Epoch> epochs, const PropagationOptions& options) {
  // Declared before `rows` and so destroyed after them; both stay alive through the engine call.
  KeptStrings kept;
  auto rows = orbits_to_c(orbits, kept);
  if (!rows) return std::unexpected(rows.error());
  const PropagationSettingsC settings = propagation_options_to_c(options);
  std::vector<double> dates;
  dates.reserve(epochs.size() + 1);
  for (const Epoch& e : epochs) {
    const auto tdb = reexpress_epoch_as_tdb(e);
    if (!tdb) return std::unexpected(tdb.error());
    dates.push_back(*tdb);
  }
  // NOTE: the export refuses null arrays even with a count of 0.
  static const VornalisOrbit kNoOrbit{};
  static constexpr double kNoDate = 0.0;
  // Only the pointer is replaced for an empty list. The count passed below is still 0.
  const VornalisOrbit* orbit_rows = rows->empty() ? &kNoOrbit : rows->data();
  const double* date_rows = dates.empty() ? &kNoDate : dates.data();

  PropagationOutcome out;
  // The record is zeroed and owned before the call, so every return below, failed or not, releases
  // it through the deleter.
  out.retained.reset(new VornalisPropagationResult{});
  const std::int32_t rc = vornalis_propagate(context, orbit_rows, rows->size(), date_rows, dates.size(),
                                             &settings.record, out.retained.get());
  // The error is fetched while `out` is still alive, before the deleter's free call runs.
  if (rc != 0) return std::unexpected(last_engine_error(rc));

  const VornalisPropagationResult& r = *out.retained;
  // Null states leave the columns empty, with a size of 0, and are not an error.
  if (r.states != nullptr) {
    auto states = propagated_state_columns_from_c(std::span<const VornalisPropagatedState>(r.states, r.n_states));
    if (!states) return std::unexpected(states.error());
    out.states = std::move(*states);
  }
  if (r.events != nullptr) {
    out.events.reserve(r.n_events);
    for (std::uint64_t k = 0; k < r.n_events; ++k) out.events.push_back(propagation_event_from_c(r.events[k]));
  }
  return out;
}

std::optional<std::vector<TaggedCovarianceRecord>> tagged_covariance_series(const VornalisPropagationResult& result,
                                                                          std::uint64_t orbit_index) {
  VornalisTaggedCovarianceSeries* series = nullptr;
  if (vornalis_propagation_covariance_series_cartesian(&result, orbit_index, &series) != 0) {
    // The message is read and dropped: a failed orbit keeps empty rows.
    (void)last_engine_error(-1);
    return std::nullopt;
  }
  // Ownership is taken before any record is read, so the early returns below free the series too.
  // A null series is not passed to the free function, because `unique_ptr` skips its deleter for
  // null.
  std::unique_ptr<VornalisTaggedCovarianceSeries, decltype(&vornalis_tagged_covariance_series_free)> owned(
      series, &vornalis_tagged_covariance_series_free);
  std::vector<TaggedCovarianceRecord> out;
  // No items gives an empty list, which callers can tell apart from the `nullopt` of a failure.
  if (series == nullptr || series->items == nullptr) return out;
  out.reserve(series->count);
  for (std::uint64_t k = 0; k < series->count; ++k) {
    auto record = tagged_covariance_from_c(series->items[k]);
    // One refused record discards those already read; a shortened series is not returned.
    if (!record) return std::nullopt;
    out.push_back(*record);
  }
  return out;
}

}  // namespace vornalis::py
