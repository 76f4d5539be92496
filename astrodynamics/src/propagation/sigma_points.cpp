#include "vornalis/propagation/sigma_points.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vornalis/coordinates/state_transforms.hpp"
#include "vornalis/integrators/system.hpp"
#include "vornalis/propagation/monte_carlo.hpp"
#include "vornalis/propagation/orbit_task.hpp"
#include "vornalis/propagation/propagate.hpp"

namespace vornalis {
namespace {

constexpr std::size_t kPlanes = 15;

PropagationError sigma_point_storage_error(std::uint64_t samples_per_plane) {
  return PropagationError{PropagationError::Allocation{
      fmt::format("cannot hold 15 x {} sigma-point samples per orbit", samples_per_plane)}};
}

// An orbit's rows in the batch result: the first row and the count.
struct RowSpan {
  std::size_t first = 0;
  std::size_t count = 0;
};

std::vector<RowSpan> orbit_rows(const PropagationResult& r) {
  std::vector<RowSpan> spans;
  spans.reserve(r.orbit_chains.size());
  std::size_t first = 0;
  for (const OrbitChainSlice& slice : r.orbit_chains) {
    spans.push_back({first, slice.n_epochs});
    first += slice.n_epochs;
  }
  return spans;
}

// Each row of a span keyed by its TDB epoch and the number of earlier rows of
// the span with the same epoch, sorted for lookup.
struct EpochKey {
  double epoch;
  std::size_t repeat;
  std::size_t row;
};

bool key_less(const EpochKey& a, const EpochKey& b) {
  return a.epoch < b.epoch || (a.epoch == b.epoch && a.repeat < b.repeat);
}

// The keys of a span's rows, sorted by epoch and repeat.
std::vector<EpochKey> epoch_keys(const PropagationResult& r, RowSpan span) {
  std::vector<EpochKey> keys;
  keys.reserve(span.count);
  for (std::size_t k = 0; k < span.count; ++k)
    keys.push_back({mjd_tdb(r.states.coordinates[span.first + k].epoch), 0, span.first + k});
  std::stable_sort(keys.begin(), keys.end(), [](const EpochKey& a, const EpochKey& b) { return a.epoch < b.epoch; });
  for (std::size_t k = 1; k < keys.size(); ++k)
    if (keys[k].epoch == keys[k - 1].epoch) keys[k].repeat = keys[k - 1].repeat + 1;
  return keys;
}

// The samples of one orbit: identifiers "{id}__sigma_{j}", states
// x + n_sigma L d(j) of its Cartesian state in its own epoch, origin and
// frame, the orbit's
// non-gravitational and thrust values without their covariances (the samples
// run on plain numbers, under the same forces as their orbit). Storage for
// all 15 n samples is taken first, so that a count that cannot be held fails
// at once (std::bad_alloc, std::length_error).
std::expected<Orbits, PropagationError> sample_orbits(const Orbits& orbits, std::size_t i, const OrbitState& state,
                                                      const Matrix6& l, double n_sigma, std::uint64_t n) {
  const std::size_t total = kPlanes * static_cast<std::size_t>(n);
  std::vector<std::string> ids;
  std::vector<OrbitState> states;
  ids.reserve(total);
  states.reserve(total);
  const auto n_f = static_cast<double>(n);
  for (std::size_t a = 0; a < 6; ++a)
    for (std::size_t b = a + 1; b < 6; ++b)
      for (std::uint64_t k = 0; k < n; ++k) {
        const double theta = static_cast<double>(k) * 6.283185307179586 / n_f;
        const double ca = std::cos(theta), sb = std::sin(theta);
        OrbitState s;
        s.representation = Representation::Cartesian;
        s.epoch = state.epoch;
        s.origin = state.origin;
        s.frame = state.frame;
        for (std::size_t r = 0; r < 6; ++r)
          s.elements[r] = state.elements[r] + n_sigma * (l[r * 6 + a] * ca + l[r * 6 + b] * sb);
        ids.push_back(fmt::format("{}__sigma_{}", orbits.ids()[i], ids.size()));
        states.push_back(s);
      }
  auto samples = Orbits::create(std::move(ids), std::move(states));
  if (!samples) return std::unexpected(PropagationError{PropagationError::NotImplemented{samples.error().message()}});
  std::optional<NonGravModel> non_grav = orbits.non_grav()[i];
  if (non_grav) non_grav->covariance.reset();
  std::optional<ThrustRecord> thrust = orbits.thrust()[i];
  if (thrust)
    for (ThrustCorrection& c : thrust->corrections) c.covariance.reset();
  for (std::size_t j = 0; j < samples->size(); ++j) {
    samples->non_grav()[j] = non_grav;
    samples->thrust()[j] = thrust;
  }
  return std::move(*samples);
}

// The sample covariance of the matched sample states, weighted so that a
// full ring set reproduces the initial covariance under a linear map.
Covariance6 sample_covariance(std::span<const std::array<double, 6>> x, double n_sigma) {
  Covariance6 c{};
  const std::size_t n = x.size();
  if (n < 2 || n_sigma == 0.0) return c;
  std::array<double, 6> m{};
  for (const auto& s : x)
    for (std::size_t r = 0; r < 6; ++r) m[r] += s[r];
  for (double& v : m) v /= static_cast<double>(n);
  for (const auto& s : x)
    for (std::size_t r = 0; r < 6; ++r)
      for (std::size_t q = 0; q < 6; ++q) c[r * 6 + q] += (s[r] - m[r]) * (s[q] - m[q]);
  const double w = 6.0 / (n_sigma * n_sigma * static_cast<double>(n));
  for (double& v : c) v *= w;
  return c;
}

struct Pending {
  std::size_t orbit;
  Orbits samples;
};

// The sample batch of each orbit the expansion samples (one with a
// covariance that is positive definite as a Cartesian covariance), in orbit
// order.
std::expected<std::vector<Pending>, PropagationError> sample_batches(const Orbits& orbits,
                                                                     const UncertaintyMethod::SigmaPoint& method,
                                                                     const EphemerisData& ephemeris) {
  const std::uint64_t n = method.samples_per_plane;
  std::vector<Pending> pending;
  try {
    for (std::size_t i = 0; i < orbits.size(); ++i) {
      if (!orbits.states()[i].covariance || n == 0) continue;
      // NOTE: elements (Keplerian, Cometary, spherical) are sampled as the
      // Cartesian state and covariance the engine's transform gives them in
      // their own frame about their own origin: the answer is that of the
      // same orbit given as that Cartesian record, never the first-order
      // covariance of the nominal run in the samples' place.
      auto cartesian = transform_state(orbits.states()[i], orbits.states()[i].frame, orbits.states()[i].origin,
                                       ephemeris);
      if (!cartesian)
        return std::unexpected(
            PropagationError{PropagationError::Transform{std::string(orbits.ids()[i]), std::move(cartesian.error())}});
      const OrbitState& state = cartesian->state;
      const std::optional<Matrix6> l = cholesky_6x6(*state.covariance);
      if (!l) continue;
      // NOTE: a count whose batch cannot be allocated is an error of the
      // call, not of the process.
      auto samples = sample_orbits(orbits, i, state, *l, method.n_sigma, n);
      if (!samples) return std::unexpected(std::move(samples.error()));
      pending.push_back({i, std::move(*samples)});
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(sigma_point_storage_error(n));
  } catch (const std::length_error&) {
    return std::unexpected(sigma_point_storage_error(n));
  }
  return pending;
}

}  // namespace

std::expected<void, PropagationError> check_sigma_point_count(std::uint64_t samples_per_plane) {
  // NOTE: a caller's count sizes the sample batch: a count whose batch no
  // list can hold, or whose storage cannot be allocated, is an error of the
  // call, and of every call that asks for it, whether or not its orbits are
  // sampled (an orbit without a covariance, or without a positive-definite
  // one, is not); the nominal run is not begun for it. The storage is only
  // reserved here, never touched.
  if (samples_per_plane > std::numeric_limits<std::size_t>::max() / kPlanes / sizeof(OrbitState))
    return std::unexpected(sigma_point_storage_error(samples_per_plane));
  try {
    std::vector<OrbitState> states;
    std::vector<std::string> ids;
    states.reserve(kPlanes * static_cast<std::size_t>(samples_per_plane));
    ids.reserve(kPlanes * static_cast<std::size_t>(samples_per_plane));
  } catch (const std::bad_alloc&) {
    return std::unexpected(sigma_point_storage_error(samples_per_plane));
  } catch (const std::length_error&) {
    return std::unexpected(sigma_point_storage_error(samples_per_plane));
  }
  return {};
}

std::expected<void, PropagationError> check_sigma_point_samples(const Orbits& orbits, const EphemerisData& ephemeris,
                                                                const PropagationConfig& config) {
  const auto& method = std::get<UncertaintyMethod::SigmaPoint>(config.uncertainty_method.value);
  auto pending = sample_batches(orbits, method, ephemeris);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (pending->empty()) return {};
  auto system = build_dynamical_system(ephemeris, static_cast<std::uint8_t>(config.force_model), config.frame);
  if (!system) return std::unexpected(std::move(system.error()));
  for (const Pending& p : *pending)
    for (std::size_t j = 0; j < p.samples.size(); ++j)
      if (auto started = starting_state(p.samples.ids()[j], p.samples.states()[j], *system, config.frame); !started)
        return std::unexpected(std::move(started.error()));
  return {};
}

PropagationConfig sigma_point_settings(const PropagationConfig& config) {
  PropagationConfig copy = config;
  copy.uncertainty_method = UncertaintyMethod{UncertaintyMethod::FirstOrder{}};
  copy.diagnostics = DiagnosticsConfig{};
  copy.cache_integrator_steps = false;
  copy.compute_stm = false;
  return copy;
}

std::expected<PropagationResult, PropagationError> expand_sigma_points(const Orbits& orbits,
                                                                       std::span<const Epoch> epochs,
                                                                       const EphemerisData& ephemeris,
                                                                       const PropagationConfig& config) {
  const auto& method = std::get<UncertaintyMethod::SigmaPoint>(config.uncertainty_method.value);
  const std::uint64_t n = method.samples_per_plane;
  if (auto held = check_sigma_point_count(n); !held) return std::unexpected(std::move(held.error()));
  const PropagationConfig first_order = sigma_point_settings(config);
  auto nominal = propagate(orbits, epochs, ephemeris, first_order);
  if (!nominal) return nominal;
  PropagationResult& r = *nominal;
  auto pending = sample_batches(orbits, method, ephemeris);
  if (!pending) return std::unexpected(std::move(pending.error()));

  // The samples give their states at the targets and nothing else: their
  // dense output is not kept. Kept, every sample would hold its trajectory
  // and have its encounters sampled on the cadence until the batch ends, 120
  // copies of the nominal's at the defaults (gigabytes over a long span).
  PropagationConfig sample_settings = first_order;
  sample_settings.events.dense_output = false;
  const std::vector<RowSpan> nominal_rows = orbit_rows(r);
  for (Pending& p : *pending) {
    auto run = propagate(p.samples, epochs, ephemeris, sample_settings);
    if (!run) return std::unexpected(std::move(run.error()));
    // NOTE: rows are paired by epoch (the k-th row of an epoch with the k-th
    // of the same epoch), not by position: a dropped target, or a sample that
    // ends early, shifts positions.
    std::vector<std::vector<EpochKey>> sample_keys;
    const std::vector<RowSpan> spans = orbit_rows(*run);
    sample_keys.reserve(spans.size());
    for (const RowSpan& span : spans) {
      std::vector<EpochKey> keys = epoch_keys(*run, span);
      std::sort(keys.begin(), keys.end(), key_less);
      sample_keys.push_back(std::move(keys));
    }
    std::vector<std::array<double, 6>> matched;
    matched.reserve(spans.size());
    for (const EpochKey& key : epoch_keys(r, nominal_rows[p.orbit])) {
      matched.clear();
      for (const std::vector<EpochKey>& keys : sample_keys) {
        const auto it = std::lower_bound(keys.begin(), keys.end(), key, key_less);
        if (it == keys.end() || it->epoch != key.epoch || it->repeat != key.repeat) continue;
        const CartesianState<double>& s = run->states.coordinates[it->row];
        matched.push_back({s.position[0], s.position[1], s.position[2], s.velocity[0], s.velocity[1], s.velocity[2]});
      }
      if (matched.empty()) continue;
      r.states.covariances[key.row] = sample_covariance(matched, method.n_sigma);
    }
  }
  return nominal;
}

}  // namespace vornalis
