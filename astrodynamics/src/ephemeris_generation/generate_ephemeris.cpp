#include "vornalis/ephemeris_generation/generate_ephemeris.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/batch_pool.hpp"
#include "core/freed_memory.hpp"
#include "vornalis/coordinates/state_transforms.hpp"
#include "vornalis/core/format.hpp"
#include "vornalis/ephemeris/ephemeris_row.hpp"
#include "vornalis/orbits/sun_gm.hpp"
#include "vornalis/propagation/propagate.hpp"

namespace vornalis {

namespace {

constexpr double kSunGmSquared = GM_SUN_GAUSSIAN * GM_SUN_GAUSSIAN;
constexpr double kDistanceMarginAu = 1.5;
constexpr double kLightTimeFactor = 3.0;
constexpr double kUnboundMarginAu = 10.0;
constexpr double kMinimumPadDays = 0.05;

EphemerisError propagation_failure(PropagationError error) {
  return EphemerisError{EphemerisError::Propagation{std::move(error)}};
}

EphemerisError aberration_message(std::string text) {
  return EphemerisError{EphemerisError::Aberration{LightTimeError{LightTimeError::Propagation{std::move(text)}}}};
}

template <std::size_t K, class F>
void scale_blocks(OptionalBlocks<K>& column, F&& scale_block) {
  for (std::size_t i = 0; i < column.size(); ++i)
    if (auto* b = column.get(i)) scale_block(*b);
}

void scale(std::optional<double>& x, double d) {
  if (x) *x *= d;
}

}  // namespace

std::expected<OrbitState, TransformError> cartesian_input_state(const OrbitState& state, const SpkCollection& spk,
                                                                const GmTable& gm) {
  auto t = transform_state(state, state.frame, state.origin, spk, gm);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::move(t->state);
}

std::expected<OrbitState, TransformError> cartesian_input_state(const OrbitState& state,
                                                                const EphemerisData& data) {
  return cartesian_input_state(state, data.spk(), data.gm_table());
}

PropagationConfig ephemeris_propagation_config(const EphemerisConfig& config) {
  const PropagationConfig& from = config.propagation;
  PropagationConfig c;
  c.uncertainty_method = from.uncertainty_method;
  c.force_model = from.force_model;
  c.frame = Frame::EclipticJ2000;
  c.compute_stm = from.compute_stm;
  c.excluded_perturbers = from.excluded_perturbers;
  c.integrator = from.integrator;
  c.epsilon = from.epsilon;
  c.dt_initial = from.dt_initial;
  c.dt_min = from.dt_min;
  c.encounter_timescale_divisor = from.encounter_timescale_divisor;
  c.max_steps = from.max_steps;
  c.max_dense_steps = from.max_dense_steps;
  c.num_threads = from.num_threads;
  c.events.close_approaches = true;
  c.events.impacts = true;
  c.events.atmospheric = true;
  c.events.possible_impacts = true;
  c.events.shadow_events = true;
  c.events.body_filter = std::nullopt;
  c.events.dense_output = false;
  c.events.dense_output_cadence_days = 1.0 / 288.0;
  c.diagnostics = DiagnosticsConfig{};
  c.cache_integrator_steps = true;
  return c;
}

PropagationConfig ephemeris_propagation_config(const EphemerisConfig& config, std::size_t n_epochs) {
  PropagationConfig c = ephemeris_propagation_config(config);
  const std::uint64_t extra = 2 * static_cast<std::uint64_t>(n_epochs) + 2;
  c.max_dense_steps = c.max_dense_steps > std::numeric_limits<std::uint64_t>::max() - extra
                          ? std::numeric_limits<std::uint64_t>::max()
                          : c.max_dense_steps + extra;
  return c;
}

double light_time_pad(const std::array<double, 3>& r, const std::array<double, 3>& v, double span_days) {
  const double rn = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  const double v2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  const double energy = v2 / 2.0 - GM_SUN_GAUSSIAN / rn;
  double q = rn + kUnboundMarginAu;
  if (energy < 0.0) {
    const std::array<double, 3> h = {r[1] * v[2] - r[2] * v[1], r[2] * v[0] - r[0] * v[2], r[0] * v[1] - r[1] * v[0]};
    const double h2 = h[0] * h[0] + h[1] * h[1] + h[2] * h[2];
    const double e = std::sqrt(std::max(0.0, 1.0 + 2.0 * energy * h2 / kSunGmSquared));
    q = (1.0 + e) * (-GM_SUN_GAUSSIAN / (2.0 * energy));
  }
  // NOTE: the energy keeps the speed at or below |v| wherever the distance
  // exceeds r, so the distance grows by at most |v| a day beyond it.
  const double reached = rn + std::sqrt(v2) * std::fabs(span_days);
  if (reached < q) q = reached;
  return std::max((q + kDistanceMarginAu) * kLightTimeFactor / kSpeedOfLightAuPerDay, kMinimumPadDays);
}

double epochs_span_days(std::span<const double> epochs_tdb, double t0) {
  double span = 0.0;
  for (const double t : epochs_tdb) span = std::max(span, std::fabs(t - t0));
  return span;
}

std::vector<std::size_t> epoch_index_map(std::span<const double> epochs_tdb, std::size_t n_observers, double t0) {
  std::vector<std::size_t> forward, backward;
  for (std::size_t k = 0; k < epochs_tdb.size(); ++k) (epochs_tdb[k] >= t0 ? forward : backward).push_back(k);
  std::stable_sort(forward.begin(), forward.end(),
                   [&](std::size_t a, std::size_t b) { return epochs_tdb[a] < epochs_tdb[b]; });
  std::stable_sort(backward.begin(), backward.end(),
                   [&](std::size_t a, std::size_t b) { return epochs_tdb[a] > epochs_tdb[b]; });
  std::vector<std::size_t> map(n_observers, 0);
  std::size_t position = 0;
  for (const auto* list : {&forward, &backward})
    for (const std::size_t k : *list) {
      if (k < n_observers) map[k] = position;
      ++position;
    }
  return map;
}

std::expected<std::vector<double>, std::string> observer_epochs_tdb(std::span<const Observer> observers) {
  std::vector<double> out;
  out.reserve(observers.size() + 1);
  for (std::size_t k = 0; k < observers.size(); ++k) {
    const double t = mjd_tdb(observers[k].state.epoch);
    if (!std::isfinite(t))
      return std::unexpected("observer " + std::to_string(k) + " has a non-finite epoch (MJD TDB " +
                             format_plain(t) + ")");
    // NOTE: an infinite velocity would pass the light-time solution and come
    // back as infinite rates in a successful result.
    const CartesianState<double>& s = observers[k].state;
    for (std::size_t i = 0; i < 3; ++i)
      if (!std::isfinite(s.position[i]) || !std::isfinite(s.velocity[i]))
        return std::unexpected("observer " + std::to_string(k) + " has a non-finite position or velocity");
    // NOTE: a finite speed at or above that of light (DBL_MAX, say) would come
    // back as infinite rates too; the aberration of such an observer is no
    // number.
    const double speed = std::hypot(s.velocity[0], s.velocity[1], s.velocity[2]);
    if (!(speed < kSpeedOfLightAuPerDay))
      return std::unexpected("observer " + std::to_string(k) + " moves at or above the speed of light: " +
                             format_debug(speed) + " AU/day");
    out.push_back(t);
  }
  return out;
}

std::expected<Orbits, PropagationError> single_orbit_batch(const Orbits& orbits, std::size_t i,
                                                           const OrbitState& cartesian) {
  auto batch = Orbits::create({orbits.ids()[i]}, {cartesian});
  if (!batch) return std::unexpected(PropagationError{PropagationError::Orbits{batch.error()}});
  batch->non_grav()[0] = orbits.non_grav()[i];
  batch->thrust()[0] = orbits.thrust()[i];
  return std::move(*batch);
}

SecondOrderFlags second_order_flags(const PropagationResult& result) {
  SecondOrderFlags flags;
  flags.size = result.states.size();
  flags.values = std::make_unique<bool[]>(flags.size);
  if (!result.sensitivity.empty()) {
    const SensitivityTables& tables = result.sensitivity.front();
    const std::size_t n = std::min(flags.size, tables.stts.size());
    for (std::size_t k = 0; k < n; ++k) flags.values[k] = tables.stts[k].has_value();
  }
  return flags;
}

namespace {

// Rows of one orbit from which on the memory that the workers released is
// handed back to the system once the batch is complete (10^5 rows of one
// orbit are 60 MB, its propagation about as much), and an orbit's optional
// matrices from which on theirs is as they are merged (10^5 rows of one orbit
// with covariances hold 86 MB of them): a hand-back costs tens of
// milliseconds.
constexpr std::size_t kLargeOrbitRows = std::size_t{1} << 16;
constexpr std::size_t kLargeMatrixBytes = std::size_t{32} << 20;

// NOTE: the rows of an orbit are items of a batch of their own, in runs of
// consecutive observers: at 10^5 observer epochs of one orbit the rows are
// most of the work, and they read the trajectory only.
constexpr std::size_t kRowsPerRun = 1024;

std::size_t runs_of_rows(std::size_t rows) { return (rows + kRowsPerRun - 1) / kRowsPerRun; }

// What a run of rows, or an orbit, keeps apart from the result's dense
// columns: its optional matrix columns, whose sizes are known only once its
// rows are made, and its notes.
struct SparseRows {
  Matrix6x6Blocks covariance;
  Matrix6x6Blocks retarded_covariance;
  RowSensitivities sensitivities;
  std::vector<DiagnosticNote> notes;

  std::size_t size() const noexcept { return covariance.size(); }
  std::size_t matrix_bytes() const noexcept {
    return (covariance.n_present() + retarded_covariance.n_present()) * sizeof(Matrix6x6Blocks::Block) +
           sensitivities.jacobian.n_present() * sizeof(Matrix6x6Blocks::Block) +
           sensitivities.jacobian_wide.n_present() * sizeof(Matrix6x9Blocks::Block) +
           sensitivities.hessian.n_present() * sizeof(Tensor6x6x6Blocks::Block) +
           sensitivities.hessian_wide.n_present() * sizeof(Tensor6x9x9Blocks::Block);
  }
};

// One run's or one orbit's outcome in its own slot: nothing escapes a task
// into the pool, which would cancel the others.
using RowsSlot = std::variant<std::monostate, SparseRows, EphemerisError, std::exception_ptr>;

// The slots' optional matrix columns and notes, in order, appended to `into`:
// the columns are sized for every row first, so that each block is copied
// once, and each slot is released as soon as it is copied.
// NOTE: the memory of a slot with many matrices is handed back as it goes:
// the slots are built in the workers' arenas and the merged columns are new
// mappings, so that memory released only at the end, kept by the allocator,
// would stay under the merged rows (10^6 rows: a merge peak of 1.36 GB on 4
// threads for 0.6 GB of rows).
void merge_sparse_rows(std::vector<RowsSlot>& slots, SparseRows& into) {
  std::size_t rows = into.size(), notes = into.notes.size();
  std::array<std::size_t, 6> present = {into.covariance.n_present(),
                                        into.retarded_covariance.n_present(),
                                        into.sensitivities.jacobian.n_present(),
                                        into.sensitivities.jacobian_wide.n_present(),
                                        into.sensitivities.hessian.n_present(),
                                        into.sensitivities.hessian_wide.n_present()};
  for (const RowsSlot& slot : slots) {
    const SparseRows& part = std::get<SparseRows>(slot);
    rows += part.size();
    notes += part.notes.size();
    present[0] += part.covariance.n_present();
    present[1] += part.retarded_covariance.n_present();
    present[2] += part.sensitivities.jacobian.n_present();
    present[3] += part.sensitivities.jacobian_wide.n_present();
    present[4] += part.sensitivities.hessian.n_present();
    present[5] += part.sensitivities.hessian_wide.n_present();
  }
  into.covariance.reserve(rows, present[0]);
  into.retarded_covariance.reserve(rows, present[1]);
  into.sensitivities.jacobian.reserve(rows, present[2]);
  into.sensitivities.jacobian_wide.reserve(rows, present[3]);
  into.sensitivities.hessian.reserve(rows, present[4]);
  into.sensitivities.hessian_wide.reserve(rows, present[5]);
  into.notes.reserve(notes);
  for (RowsSlot& slot : slots) {
    SparseRows& part = std::get<SparseRows>(slot);
    const bool large = part.matrix_bytes() >= kLargeMatrixBytes;
    into.covariance.append(part.covariance);
    into.retarded_covariance.append(part.retarded_covariance);
    into.sensitivities.append(part.sensitivities);
    std::move(part.notes.begin(), part.notes.end(), std::back_inserter(into.notes));
    slot = std::monostate{};
    if (large) return_freed_memory();
  }
}

// The runs of rows of every orbit, moved into the result's columns in order
// as they are handed over, by whichever worker finds the way free, while the
// others go on: nothing of the whole result is moved after the pool but the
// runs that end it, and the columns, reserved for every row at first, are
// written only as the rows arrive, each run's block released at once (and
// its memory taken again by the workers' next runs).
// NOTE: one mover at a time keeps the order and leaves the columns to one
// thread; a worker that hands a run over while another moves leaves it to
// that one, which looks for the next run again before it stops.
class RowsInOrder {
 public:
  RowsInOrder(EphemerisRows& into, std::size_t n_runs) : into_(into), runs_(n_runs) {}

  // Run k's rows, or null when it failed: nothing from a failed run on is
  // moved (the batch fails).
  void hand_over(std::size_t k, std::unique_ptr<EphemerisBlock> rows) {
    std::unique_lock<std::mutex> hold(lock_);
    if (rows) runs_[k] = std::move(rows);
    else runs_[k] = Failed{};
    if (moving_ || stop_) return;
    moving_ = true;
    while (next_ < runs_.size() && std::holds_alternative<std::unique_ptr<EphemerisBlock>>(runs_[next_])) {
      const std::unique_ptr<EphemerisBlock> next = std::move(std::get<std::unique_ptr<EphemerisBlock>>(runs_[next_]));
      runs_[next_] = std::monostate{};
      ++next_;
      hold.unlock();
      std::exception_ptr stop;
      try {
        for_each_dense_row_column(
            [](auto& to, auto& from) { std::move(from.begin(), from.end(), std::back_inserter(to)); }, into_,
            *next);
        *next = EphemerisBlock{};
      } catch (...) {
        stop = std::current_exception();
      }
      hold.lock();
      if (stop) {
        stop_ = stop;
        break;
      }
    }
    moving_ = false;
  }

  // After the batch: a failure of the moves, thrown; then every run must have
  // been moved.
  void check_complete() const {
    if (stop_) std::rethrow_exception(stop_);
    if (next_ != runs_.size()) internal_stop("ephemeris rows missing from the result");
  }

 private:
  struct Failed {};

  EphemerisRows& into_;
  std::mutex lock_;
  // A pointer each: a batch of 10^5 short orbits has as many runs.
  std::vector<std::variant<std::monostate, std::unique_ptr<EphemerisBlock>, Failed>> runs_;
  std::size_t next_ = 0;
  bool moving_ = false;
  std::exception_ptr stop_;
};

// The rows of orbit i of the batch, in observer order, angles in degrees: its
// runs of rows are handed to `order` as runs `first_run` on (each run's
// optional matrix columns kept apart); the optional matrix columns and the
// notes of the orbit's propagation are returned. Runs the orbit's own
// propagation with `system`, on the calling thread (the propagation may build
// a nested pool).
std::expected<SparseRows, EphemerisError> orbit_rows(const Orbits& orbits, std::size_t i,
                                                     std::span<const Observer> observers,
                                                     const std::shared_ptr<const DynamicalSystem>& system,
                                                     const EphemerisConfig& config, RowsInOrder& order,
                                                     std::size_t first_run) {
  const std::string& id = orbits.ids()[i];
  const OrbitState& input = orbits.states()[i];
  OrbitState cartesian = input;
  if (input.representation != Representation::Cartesian) {
    auto converted = cartesian_input_state(input, *system->spk, *system->gm_table);
    if (!converted)
      return std::unexpected(propagation_failure(PropagationError{PropagationError::Transform{id, converted.error()}}));
    cartesian = std::move(*converted);
  }

  SparseRows kept;
  // No observer, no row: the propagation would have no finite span.
  if (observers.empty()) return kept;
  auto observer_tdb = observer_epochs_tdb(observers);
  if (!observer_tdb) return std::unexpected(aberration_message(std::move(observer_tdb.error())));

  auto batch = single_orbit_batch(orbits, i, cartesian);
  if (!batch) return std::unexpected(propagation_failure(std::move(batch.error())));
  const PropagationConfig propagation = ephemeris_propagation_config(config, observers.size() + 1);

  const std::array<double, 3> r = {cartesian.elements[0], cartesian.elements[1], cartesian.elements[2]};
  const std::array<double, 3> v = {cartesian.elements[3], cartesian.elements[4], cartesian.elements[5]};
  const double t_min = *std::min_element(observer_tdb->begin(), observer_tdb->end());
  std::vector<Epoch> epochs;
  epochs.reserve(observers.size() + 1);
  for (const Observer& o : observers) epochs.push_back(o.state.epoch);
  epochs.push_back(
      Epoch{t_min - light_time_pad(r, v, epochs_span_days(*observer_tdb, mjd_tdb(cartesian.epoch))), TimeScale::TDB});
  std::vector<double>& epochs_tdb = *observer_tdb;
  epochs_tdb.push_back(mjd_tdb(epochs.back()));

  auto result = propagate_batch(*batch, epochs, system, propagation);
  if (!result) return std::unexpected(propagation_failure(std::move(result.error())));
  for (PropagationNote& note : result->notes)
    kept.notes.push_back(
        DiagnosticNote{DiagnosticNote::Propagation{std::make_shared<const PropagationNote>(std::move(note))}});

  const std::vector<std::size_t> map = epoch_index_map(epochs_tdb, observers.size(), mjd_tdb(cartesian.epoch));
  if (!result->dense) return std::unexpected(aberration_message("ephemeris propagation produced no dense trajectory cache"));
  const SecondOrderFlags flags = second_order_flags(*result);
  const ImpactRest rest = ImpactRest::of(result->events, propagation.frame, system->orientation.get());
  const DenseOrbitView view(result->dense->trajectory, *system->spk, result->dense->dense_output.get(), flags.view(),
                            &rest);

  const std::optional<std::string>& object_id = orbits.object_ids()[i];
  const std::optional<PhotometricModel>& photometry = orbits.photometry()[i];
  const EphemerisOrbit orbit{id, object_id ? std::optional<std::string_view>(*object_id) : std::nullopt, input.frame,
                             cartesian.covariance ? &*cartesian.covariance : nullptr,
                             photometry ? &*photometry : nullptr};
  const EphemerisRowSettings settings{config.max_light_time_iterations, config.light_time_tolerance_days,
                                      config.compute_diagnostics};
  // Each run stops at its first failing row; the lowest run's failure is the
  // lowest row's, as in a sequence of rows. A run builds its rows in a block
  // of its own, turns them into degrees and hands them over to be moved into
  // the result.
  const std::size_t n_runs = runs_of_rows(observers.size());
  std::vector<RowsSlot> runs(n_runs);
  auto run = [&](std::size_t part) {
    std::unique_ptr<EphemerisBlock> handed;
    try {
      const std::size_t first = part * kRowsPerRun, end = std::min(first + kRowsPerRun, observers.size());
      EphemerisBlock rows;
      rows.reserve(end - first);
      for (std::size_t k = first; k < end; ++k) {
        auto row = compute_ephemeris_row(observers[k], orbit, view, map[k], settings, *system->spk, rows);
        if (!row) {
          runs[part] = std::move(row.error());
          order.hand_over(first_run + part, nullptr);
          return;
        }
      }
      convert_rows_to_degrees(rows);
      runs[part] = SparseRows{std::move(rows.covariance), std::move(rows.retarded_covariance),
                              std::move(rows.sensitivity_rows), {}};
      handed = std::make_unique<EphemerisBlock>(std::move(rows));
    } catch (...) {
      runs[part] = std::current_exception();
    }
    order.hand_over(first_run + part, std::move(handed));
  };
  try {
    run_batch_in_order(propagation.num_threads, n_runs, run);
  } catch (const std::exception& e) {
    return std::unexpected(EphemerisError{EphemerisError::ThreadPool{e.what()}});
  }
  for (RowsSlot& slot : runs) {
    if (auto* stop = std::get_if<std::exception_ptr>(&slot)) std::rethrow_exception(*stop);
    if (auto* error = std::get_if<EphemerisError>(&slot)) return std::unexpected(std::move(*error));
  }
  merge_sparse_rows(runs, kept);
  return kept;
}

}  // namespace

void convert_rows_to_degrees(EphemerisBlock& rows) {
  constexpr double d = kDegreesPerRadian;
  for (CartesianState<double>& s : rows.state) {
    s.position[1] *= d;
    s.position[2] *= d;
    s.velocity[1] *= d;
    s.velocity[2] *= d;
  }
  // (rho, ra, dec, vrho, vra, vdec): the angles and their rates.
  constexpr std::array<double, 6> f = {1.0, d, d, 1.0, d, d};
  scale_blocks(rows.covariance, [&](std::array<double, 36>& c) {
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) c[i * 6 + j] *= f[i] * f[j];
  });
  for (auto* column : {&rows.phase_angle, &rows.elongation, &rows.zenith_angle, &rows.azimuth, &rows.hour_angle,
                       &rows.lunar_elongation, &rows.position_angle, &rows.sky_rate})
    for (std::optional<double>& x : *column) scale(x, d);
  // Output index first: the rows of ra, dec, vra and vdec.
  const auto angle_rows = [&](auto& column) {
    using Block = typename std::remove_reference_t<decltype(column)>::Block;
    constexpr std::size_t per_row = std::tuple_size_v<Block> / 6;
    scale_blocks(column, [&](Block& b) {
      for (std::size_t i = 0; i < 6; ++i)
        if (f[i] != 1.0)
          for (std::size_t k = 0; k < per_row; ++k) b[i * per_row + k] *= d;
    });
  };
  angle_rows(rows.sensitivity_rows.jacobian);
  angle_rows(rows.sensitivity_rows.jacobian_wide);
  angle_rows(rows.sensitivity_rows.hessian);
  angle_rows(rows.sensitivity_rows.hessian_wide);
}

std::expected<EphemerisResult, CoreError> generate_ephemeris(const EphemerisData& data, const Orbits& orbits,
                                                             std::span<const Observer> observers,
                                                             const EphemerisConfig& config) {
  const auto failed = [](const EphemerisError& e) {
    return std::unexpected(CoreError{CoreError::Propagation{e.message()}});
  };
  if (auto checked = observer_epochs_tdb(observers); !checked)
    return std::unexpected(CoreError{CoreError::InvalidArgument{std::move(checked.error())}});

  const PropagationConfig propagation = ephemeris_propagation_config(config);
  auto built = build_dynamical_system(data, static_cast<std::uint8_t>(propagation.force_model), propagation.frame);
  if (!built) return failed(propagation_failure(std::move(built.error())));
  built->encounter_divisor = propagation.encounter_timescale_divisor;
  const auto system = std::make_shared<const DynamicalSystem>(std::move(*built));

  // NOTE: every orbit that does not fail has one row per observer, in the
  // same number of runs, so each run's rows have their place in the result
  // before any is made: the workers move them into the result's columns as
  // they come, in order, and no block of the whole result is built and moved
  // again after the pool (that merge, on the calling thread, would be about
  // 4 % of the batch of 64 orbits x 2000 epochs on 8 threads).
  const std::size_t n = orbits.size(), m = observers.size(), runs_per_orbit = runs_of_rows(m);
  EphemerisBlock rows;
  rows.reserve(n * m);
  RowsInOrder order(rows, n * runs_per_orbit);
  std::vector<RowsSlot> slots(n);
  auto run = [&](std::size_t i) {
    const std::size_t first_run = i * runs_per_orbit;
    try {
      auto kept = orbit_rows(orbits, i, observers, system, config, order, first_run);
      if (kept) slots[i] = std::move(*kept);
      else slots[i] = std::move(kept.error());
    } catch (...) {
      slots[i] = std::current_exception();
    }
    // An orbit that failed before its rows hands over none of them.
    if (runs_per_orbit > 0 && !std::holds_alternative<SparseRows>(slots[i]))
      order.hand_over(first_run, nullptr);
  };
  try {
    run_batch_in_order(propagation.num_threads, n, run);
  } catch (const std::exception& e) {
    return failed(EphemerisError{EphemerisError::ThreadPool{e.what()}});
  }

  for (RowsSlot& slot : slots)
    if (auto* stop = std::get_if<std::exception_ptr>(&slot)) std::rethrow_exception(*stop);
  for (RowsSlot& slot : slots)
    if (auto* error = std::get_if<EphemerisError>(&slot)) return failed(*error);
  order.check_complete();
  SparseRows kept;
  merge_sparse_rows(slots, kept);
  slots.clear();
  rows.covariance = std::move(kept.covariance);
  rows.retarded_covariance = std::move(kept.retarded_covariance);
  rows.sensitivity_rows = std::move(kept.sensitivities);
  rows.notes = std::move(kept.notes);
  if (m >= kLargeOrbitRows) return_freed_memory();
  return assemble_ephemeris_result(std::move(rows), orbits);
}

}  // namespace vornalis
