#include "vornalis/propagation/monte_carlo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/batch_pool.hpp"
#include "tavik/linalg/generic.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/core/random.hpp"
#include "vornalis/events/collection.hpp"
#include "vornalis/integrators/driver.hpp"
#include "vornalis/integrators/point_masses.hpp"
#include "vornalis/propagation/orbit_task.hpp"

namespace vornalis {
namespace {

using State6 = std::array<double, 6>;

// The impact tally of one body of the nominal close approaches.
struct BodyImpactTally {
  std::int32_t key = 0;  // NAIF id
  std::optional<double> radius;  // AU
  std::string body_name;
  std::vector<double> distances;  // one per sample that approached the body, in sample order
  Epoch epoch;
  Origin body = Origin::SolarSystemBarycenter;
  double miss_distance = 0.0;  // AU
  double speed = 0.0;          // AU/day
  std::uint64_t impacts = 0;
};

bool passes_filter(const std::optional<std::vector<Origin>>& filter, const Origin& body) {
  return !filter || std::find(filter->begin(), filter->end(), body) != filter->end();
}

PropagationError deviate_storage_error(std::uint64_t n_samples) {
  return PropagationError{
      PropagationError::Allocation{fmt::format("cannot hold the deviates of {} Monte Carlo samples", n_samples)}};
}

// Room for the deviates of `n_samples` samples, reserved and empty.
std::expected<std::vector<State6>, PropagationError> deviate_storage(std::uint64_t n_samples) {
  std::vector<State6> z;
  // NOTE: a caller's count sizes this list: a count that overflows or cannot
  // be allocated is an error of the call, not the end of the process.
  if (n_samples > z.max_size()) return std::unexpected(deviate_storage_error(n_samples));
  try {
    z.reserve(static_cast<std::size_t>(n_samples));
  } catch (const std::bad_alloc&) {
    return std::unexpected(deviate_storage_error(n_samples));
  } catch (const std::length_error&) {
    return std::unexpected(deviate_storage_error(n_samples));
  }
  return z;
}

// The n x 6 deviates of the samples, all drawn before any is propagated.
std::expected<std::vector<State6>, PropagationError> draw_deviates(std::uint64_t n_samples,
                                                                   const std::optional<std::uint64_t>& seed) {
  auto z = deviate_storage(n_samples);
  if (!z) return z;
  z->resize(static_cast<std::size_t>(n_samples));  // within the reserved room: allocates nothing
  ChaChaKey key{};
  if (seed) {
    key = pcg32_key(*seed);
  } else if (const std::optional<ChaChaKey> drawn = entropy_key()) {
    key = *drawn;
  } else {
    internal_stop("could not read the kernel's random source");
  }
  ChaChaRng rng(key, 12);
  for (State6& sample : *z)
    for (double& value : sample) value = standard_normal(rng);
  return z;
}

// What the samples leave for the tallies, kept by sample so that they are
// folded in sample order whichever worker ran them: whether a sample was
// propagated, and per tally (in the tallies' order) whether it approached the
// body, whether it hit, and its closest distance.
struct SampleOutcomes {
  enum Approach : std::uint8_t { kNone = 0, kClose = 1, kHit = 2 };
  std::size_t n_tallies = 0;
  std::vector<std::uint8_t> propagated;  // one per sample
  std::vector<std::uint8_t> approach;    // samples x tallies
  std::vector<double> distance;          // samples x tallies, AU

  SampleOutcomes(std::size_t n_samples, std::size_t tallies)
      : n_tallies(tallies), propagated(n_samples), approach(n_samples * tallies), distance(n_samples * tallies) {}
};

// A sample that starts inside the body of a tally: a hit at its distance
// from the centre.
void record_start_inside(std::int32_t key, double distance, std::span<const BodyImpactTally> tallies,
                         std::size_t sample, SampleOutcomes& outcomes) {
  const auto tally =
      std::find_if(tallies.begin(), tallies.end(), [&](const BodyImpactTally& t) { return t.key == key; });
  if (tally == tallies.end()) return;
  const std::size_t at = sample * outcomes.n_tallies + static_cast<std::size_t>(tally - tallies.begin());
  outcomes.distance[at] = distance;
  outcomes.approach[at] = SampleOutcomes::kHit;
}

// One sample's close approaches: per body its closest record, its distance,
// and whether it falls inside the capture radius or crossed the body's
// surface, in the sample's row.
void record_sample(std::span<const TypedEvent<double>> approaches, std::span<const TypedEvent<double>> events,
                   const std::optional<std::vector<Origin>>& filter, std::span<const BodyImpactTally> tallies,
                   std::size_t sample, SampleOutcomes& outcomes) {
  struct Closest {
    std::int32_t key;
    const typed_events::CloseApproach<double>* record;
  };
  // A sample that crossed a body's surface hit it, whatever the distance of
  // the conic that stands for its passage (the surface is an ellipsoid, the
  // radius a sphere); one whose close approach is missing there still counts,
  // at the distance where it crossed.
  const auto hit_of = [&](std::int32_t key) -> const typed_events::Impact* {
    for (const TypedEvent<double>& event : events)
      if (const auto* impact = std::get_if<typed_events::Impact>(&event.value);
          impact != nullptr && impact->body_origin.naif_id() == key)
        return impact;
    return nullptr;
  };
  std::vector<Closest> closest;
  for (const TypedEvent<double>& event : approaches) {
    const auto* ca = std::get_if<typed_events::CloseApproach<double>>(&event.value);
    if (ca == nullptr || !passes_filter(filter, ca->body_origin)) continue;
    const std::int32_t key = ca->body_origin.naif_id();
    auto it = std::find_if(closest.begin(), closest.end(), [&](const Closest& c) { return c.key == key; });
    if (it == closest.end()) {
      closest.push_back({key, ca});
    } else if (ca->distance < it->record->distance) {
      it->record = ca;
    }
  }
  for (const Closest& c : closest) {
    auto tally = std::find_if(tallies.begin(), tallies.end(), [&](const BodyImpactTally& t) { return t.key == c.key; });
    if (tally == tallies.end()) continue;
    const typed_events::CloseApproach<double>& r = *c.record;
    const std::size_t at = sample * outcomes.n_tallies + static_cast<std::size_t>(tally - tallies.begin());
    outcomes.distance[at] = r.distance;
    // NOTE: the sample's closest-approach distance comes from the integrated
    // trajectory, which already holds the body's pull: a sample hits when it
    // passes within the radius itself. Enlarging the radius by gravitational
    // focusing would count the pull twice.
    outcomes.approach[at] =
        (r.radius && r.distance < *r.radius) || hit_of(c.key) != nullptr ? SampleOutcomes::kHit : SampleOutcomes::kClose;
  }
  for (const TypedEvent<double>& event : events) {
    const auto* impact = std::get_if<typed_events::Impact>(&event.value);
    if (impact == nullptr || !passes_filter(filter, impact->body_origin)) continue;
    const std::int32_t key = impact->body_origin.naif_id();
    if (std::any_of(closest.begin(), closest.end(), [&](const Closest& c) { return c.key == key; })) continue;
    auto tally = std::find_if(tallies.begin(), tallies.end(), [&](const BodyImpactTally& t) { return t.key == key; });
    if (tally == tallies.end()) continue;
    const std::size_t at = sample * outcomes.n_tallies + static_cast<std::size_t>(tally - tallies.begin());
    if (outcomes.approach[at] != SampleOutcomes::kNone) continue;
    outcomes.distance[at] = impact->distance;
    outcomes.approach[at] = SampleOutcomes::kHit;
  }
}

// Folds the samples into the tallies in sample order; the number of samples
// that were propagated.
std::uint64_t fold_samples(const SampleOutcomes& outcomes, std::vector<BodyImpactTally>& tallies) {
  std::uint64_t n_propagated = 0;
  for (std::size_t sample = 0; sample < outcomes.propagated.size(); ++sample) {
    if (outcomes.propagated[sample] == 0) continue;
    ++n_propagated;
    for (std::size_t k = 0; k < tallies.size(); ++k) {
      const std::size_t at = sample * outcomes.n_tallies + k;
      if (outcomes.approach[at] == SampleOutcomes::kNone) continue;
      tallies[k].distances.push_back(outcomes.distance[at]);
      if (outcomes.approach[at] == SampleOutcomes::kHit) ++tallies[k].impacts;
    }
  }
  return n_propagated;
}

ImpactRecord impact_record(const BodyImpactTally& t, std::uint64_t n_samples, std::uint64_t n_propagated,
                           std::string_view orbit_id, const std::optional<std::string>& object_id) {
  const auto n = static_cast<double>(t.distances.size());
  // NOTE: the probability is the share of all successfully propagated
  // samples, not of those that came close to the body (a conditional
  // probability); the distance statistics stay over the close samples.
  const auto m = static_cast<double>(n_propagated);
  const double p = static_cast<double>(t.impacts) / m;
  double sum = 0.0;
  for (const double d : t.distances) sum += d;
  const double mean = sum / n;
  double squares = 0.0;
  for (const double d : t.distances) squares += (d - mean) * (d - mean);
  const double sigma = std::sqrt(squares / n);
  const double r_eff = *t.radius;
  ImpactRecord r;
  r.orbit_id = std::string(orbit_id);
  r.object_id = object_id;
  r.body = t.body_name;
  r.body_origin = t.body;
  r.epoch = t.epoch;
  r.miss_distance_au = t.miss_distance;
  r.miss_distance_km = t.miss_distance * kKmPerAu;
  r.effective_radius_au = r_eff;
  r.effective_radius_km = r_eff * kKmPerAu;
  r.sigma_distance_au = sigma;
  r.sigma_distance_km = sigma * kKmPerAu;
  r.ip_linear = p;
  r.relative_velocity_au_day = t.speed;
  r.mean_second_order_au = mean;
  r.ip_mc = p;
  r.ip_mc_half_width_95 = 1.96 * std::sqrt((1.0 - p) * p / m);
  r.mc_n_samples = n_samples;
  r.mc_n_impacts = t.impacts;
  return r;
}

// The factor L with L L^T = a that the samples are drawn with, for a
// covariance that may be only positive semi-definite: a state known exactly
// along some directions (a rank-1, position-only or velocity-only matrix) or
// along all (all zeros). The Cholesky factor where it exists; otherwise the
// same rows in order, with a pivot at or below kSemidefinitePivot of its
// diagonal (a zero left over up to rounding, or a negative one within the
// input's tolerance) taken as zero and its column left zero; the row keeps
// what it shares with the variables before it. The samples keep
// the nominal along every direction without spread: with an all-zero
// covariance each sample is the nominal.
constexpr double kSemidefinitePivot = 1e-12;

Matrix6 sampling_factor(const Matrix6& a) {
  if (const std::optional<Matrix6> l = tavik::cholesky<6>(a)) return *l;
  Matrix6 l{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (l[j * 6 + j] == 0.0) continue;
      double s = a[i * 6 + j];
      for (std::size_t k = 0; k < j; ++k) s -= l[i * 6 + k] * l[j * 6 + k];
      l[i * 6 + j] = s / l[j * 6 + j];
    }
    double d = a[i * 6 + i];
    for (std::size_t k = 0; k < i; ++k) d -= l[i * 6 + k] * l[i * 6 + k];
    if (d > kSemidefinitePivot * a[i * 6 + i]) l[i * 6 + i] = std::sqrt(d);
  }
  return l;
}

}  // namespace

std::optional<Matrix6> cholesky_6x6(const Matrix6& a) { return tavik::cholesky<6>(a); }

std::expected<void, PropagationError> check_monte_carlo_count(std::uint64_t n_samples) {
  if (auto storage = deviate_storage(n_samples); !storage) return std::unexpected(std::move(storage.error()));
  return {};
}

std::expected<OrbitPropagation, PropagationError> propagate_monte_carlo(
    std::string_view orbit_id, const std::optional<std::string>& object_id, const CartesianState<double>& initial,
    const Matrix6& covariance, std::span<const double> forward, std::span<const double> backward,
    PropagationContextBase& context, const PropagationConfig& config) {
  // The nominal legs are the plain legs without dense output or stop condition.
  PropagationConfig nominal = config;
  nominal.events.dense_output = false;
  nominal.cache_integrator_steps = false;
  nominal.stop_condition.reset();
  OrbitPropagation out;
  out.rows.reserve(forward.size() + backward.size());
  out.series.reserve(forward.size() + backward.size());
  PropagationContext<double> plain(context);
  const LegInputs legs{orbit_id, object_id, initial, forward, backward, nominal, nullptr};
  if (auto ran = run_plain_legs(legs, plain, out); !ran) return std::unexpected(std::move(ran.error()));

  const Matrix6 l = sampling_factor(covariance);

  const double t0 = mjd_tdb(initial.epoch);
  double t_far = t0;
  for (const std::span<const double> side : {forward, backward})
    for (const double t : side)
      if (std::fabs(t - t0) >= std::fabs(t_far - t0)) t_far = t;
  const double t_end = t_far < t0 ? t_far - 1.0 : t_far + 1.0;

  const auto& method = std::get<UncertaintyMethod::MonteCarlo>(config.uncertainty_method.value);
  auto deviates = draw_deviates(method.n_samples, method.seed);
  if (!deviates) return std::unexpected(std::move(deviates.error()));

  std::vector<BodyImpactTally> tallies;
  for (const EventRecord& record : out.close_approaches) {
    const auto& p = std::get<event_records::Periapsis>(record.value);
    const std::int32_t key = p.body_origin.naif_id();
    if (std::any_of(tallies.begin(), tallies.end(), [&](const BodyImpactTally& t) { return t.key == key; })) continue;
    BodyImpactTally t;
    t.key = key;
    if (p.radius_km) t.radius = *p.radius_km / kKmPerAu;
    t.body_name = p.body;
    t.epoch = p.epoch;
    t.body = p.body_origin;
    t.miss_distance = p.distance_au;
    t.speed = p.relative_speed;
    tallies.push_back(std::move(t));
  }

  const IntegratorConfig integrator_settings = integrator_config(config);
  const EventConfig events = event_config(config);
  // NOTE: a sample that hits a body is done at the step that takes it below
  // the surface, where the close approach of the passage (its incoming conic)
  // stands; what the integration would find inside and beyond the body is no
  // motion of the object.
  IntegrateOptions options;
  options.impact_end = IntegrateOptions::ImpactEnd::after_closest_approach;
  const State6 m = {initial.position[0], initial.position[1], initial.position[2],
                    initial.velocity[0], initial.velocity[1], initial.velocity[2]};
  // Sample `index`: x + L z, barycentric in the output frame.
  const auto sample_at = [&](std::size_t index) {
    const State6& z = (*deviates)[index];
    CartesianState<double> sample{Epoch{t0, TimeScale::TDB}, Origin::SolarSystemBarycenter, {}, {}, config.frame};
    for (std::size_t i = 0; i < 6; ++i) {
      double x = m[i];
      for (std::size_t j = 0; j <= i; ++j) x += l[i * 6 + j] * z[j];
      (i < 3 ? sample.position[i] : sample.velocity[i - 3]) = x;
    }
    return sample;
  };
  // NOTE: a sample at or above the speed of light is no state a body can
  // have: the orbit is refused, as it is for a sigma point or a start at that
  // speed, before any sample runs (the first such sample in sample order
  // names the speed), rather than that sample being dropped as one whose
  // integration failed.
  for (std::size_t index = 0; index < deviates->size(); ++index) {
    const CartesianState<double> sample = sample_at(index);
    const double v2 = sample.velocity[0] * sample.velocity[0] + sample.velocity[1] * sample.velocity[1] +
                      sample.velocity[2] * sample.velocity[2];
    if (!(v2 * kInverseLightSpeedSquared < 1.0))
      return std::unexpected(PropagationError{PropagationError::Integration{
          std::string(orbit_id), IntegratorError{IntegratorError::FasterThanLight{std::sqrt(v2), t0}}}});
  }
  // The event detectors are immutable and the same for every sample (the
  // same bodies and settings): each worker keeps the set its last sample ran
  // with and gives the next one fresh detector states only. Building the set
  // anew would take an eighth of a 30-day sample's time, in small allocations
  // that several threads then contend for.
  struct KeptDetectors {
    std::optional<EventRegistry<double>> registry;
    bool origin_switches = false;
  };
  // NOTE: the samples spread over a pool like the orbits of a batch. Each
  // worker builds its context once, from the nominal run's; every sample then
  // starts from the cache the nominal run left, so that no sample's rounding
  // depends on the worker it ran on or on the samples before it there (a
  // record kept over from an earlier run can differ in the last bits from the
  // one a fresh look-up takes at a record boundary).
  const std::size_t n_samples = deviates->size();
  std::optional<SampleOutcomes> outcomes;
  std::vector<std::unique_ptr<PropagationContext<double>>> workers;
  std::vector<KeptDetectors> kept;
  try {
    outcomes.emplace(n_samples, tallies.size());
    workers.resize(batch_pool_workers(config.num_threads));
    kept.resize(workers.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(deviate_storage_error(method.n_samples));
  }
  // The lowest-indexed sample that raised, and what it raised: the samples
  // after it are skipped, as the sequence would have stopped there.
  std::mutex failure_lock;
  std::atomic<std::size_t> first_failure{n_samples};
  std::exception_ptr failure;
  auto run_sample = [&](std::size_t index, std::size_t worker) {
    if (index > first_failure.load(std::memory_order_relaxed)) return;
    try {
      if (!workers[worker]) workers[worker] = std::make_unique<PropagationContext<double>>(plain);
      PropagationContext<double>& own = *workers[worker];
      own.cache() = std::as_const(plain).cache();
      const CartesianState<double> sample = sample_at(index);
      // NOTE: every sample starts barycentric, as every leg does, whatever
      // origin the nominal legs or the previous sample left; its settings are
      // restored afterwards, so nothing of one sample reaches the next.
      own.set_origin(std::nullopt);
      // A sample that starts inside a body has hit it at its own epoch,
      // whatever the direction of the run, and goes nowhere else.
      if (const std::optional<StartInsideBody> inside = start_inside_body(own, sample, t0)) {
        outcomes->propagated[index] = 1;
        record_start_inside(inside->body.naif_id(), inside->distance, tallies, index, *outcomes);
        return;
      }
      // A sample whose start the force model cannot evaluate is not
      // propagated, like one whose integration fails.
      const auto start = initial_acceleration(sample, own);
      if (!start) return;
      auto integrator = Integrator<double>::create(integrator_settings, initial.position, initial.velocity);
      if (!integrator) return;
      integrator->set_labels(orbit_id, object_id);
      KeptDetectors& detectors = kept[worker];
      if (detectors.registry) {
        detectors.registry->renew_states();
        integrator->registry = std::move(*detectors.registry);
        detectors.registry.reset();
        integrator->registry_built = true;
        integrator->origin_switches_built = detectors.origin_switches;
      }
      init_events(*integrator, own, events);
      PropagationSettings saved = own.settings;
      auto step = integrate(*integrator, *start, own, options, t_end);
      own.settings = std::move(saved);
      own.set_origin(std::nullopt);
      detectors.registry = std::move(integrator->registry);
      detectors.origin_switches = integrator->origin_switches_built;
      if (!step) return;
      outcomes->propagated[index] = 1;
      record_sample(step->close_approaches, step->events, config.events.body_filter, tallies, index, *outcomes);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(failure_lock);
      if (index < first_failure.load(std::memory_order_relaxed)) {
        first_failure.store(index, std::memory_order_relaxed);
        failure = std::current_exception();
      }
    }
  };
  try {
    run_batch_in_order(config.num_threads, n_samples, run_sample);
  } catch (const std::exception& e) {
    return std::unexpected(PropagationError{PropagationError::ThreadPool{e.what()}});
  }
  workers.clear();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
      return std::unexpected(deviate_storage_error(method.n_samples));
    }
  }
  std::uint64_t n_propagated = 0;
  try {
    n_propagated = fold_samples(*outcomes, tallies);
  } catch (const std::bad_alloc&) {
    return std::unexpected(deviate_storage_error(method.n_samples));
  }

  for (const BodyImpactTally& t : tallies) {
    if (!t.radius || t.distances.empty()) continue;
    out.impacts.push_back(impact_record(t, method.n_samples, n_propagated, orbit_id, object_id));
  }
  return out;
}

}  // namespace vornalis
