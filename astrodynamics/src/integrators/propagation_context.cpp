/*
 * Answers questions about the bodies around a small body at one epoch: how far each is, how short
 * a step an encounter calls for, and which body dominates. Queries that need states fill the cache
 * first and then look up the slot; a failed fill gives an empty result, while a missing slot after
 * a good fill is an internal stop. Positions and velocities come in relative to the origin body
 * and are shifted by that body's cached state before they meet the slot's. The encounter limits
 * run in stages: `body_distances`, then `encounter_times`, then a division by the system's
 * `encounter_divisor`.
 */
#include "vornalis/integrators/propagation_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <stdexcept>
#include <utility>

#include "vornalis/core/format.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis {
namespace {

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) noexcept {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

// A second kind of error would need its own branch here, since std::get throws for an alternative
// other than the one it names.
std::string ThrustArcError::message() const {
  const auto& e = std::get<EndBeforeStart>(value);
  return fmt::format("Thrust arc {} ends before it starts (start MJD TDB {}, end MJD TDB {})", e.arc,
                     format_plain(e.start), format_plain(e.end));
}

// Reports the first offending arc by its zero-based index: arcs 10 to 20 and 30 to 25 give index
// 1, start 30, end 25. An arc of zero length passes, and arcs are not compared with one another.
std::expected<void, ThrustArcError> check_thrust_arcs(const std::vector<ThrustArc>& arcs) {
  for (std::size_t i = 0; i < arcs.size(); ++i)
    if (arcs[i].end < arcs[i].start)
      return std::unexpected(ThrustArcError{ThrustArcError::EndBeforeStart{i, arcs[i].start, arcs[i].end}});
  return {};
}

PropagationContextBase::PropagationContextBase(std::shared_ptr<const DynamicalSystem> system,
                                               std::optional<Origin> origin)
    : system_(std::move(system)), origin_(origin) {
  // The member is tested because the move has emptied the parameter, and it is tested before the
  // lanes are formed from `*system_`.
  if (!system_) throw std::invalid_argument("A propagation context needs a dynamical system");
  set_origin(origin);
  point_mass_lanes_ = vornalis::point_mass_lanes(*system_);
}

std::vector<EventBody> PropagationContextBase::event_bodies() const {
  std::vector<EventBody> bodies;
  for (const Perturber& p : system_->perturbers) collect_event_bodies(p, bodies);
  // The flag depends on the system's frame alone, so one pass after the collection sets it alike
  // for perturbers and whatever bodies they brought with them.
  for (EventBody& b : bodies) b.equatorial_axes = system_->frame == Frame::ICRF;
  return bodies;
}

std::optional<EventBody> PropagationContextBase::origin_body() const {
  if (!origin_) return std::nullopt;
  return origin_event_body(*system_, *origin_);
}

std::optional<BodyState> PropagationContextBase::body_state_relative_to_origin(const Origin& body,
                                                                               double epoch_mjd_tdb) {
  return vornalis::body_state_relative_to_origin(*system_, origin_, cache_, body, epoch_mjd_tdb);
}

// Gives the perturber's own `gm`, not the total that the relativistic sources use. A body that is
// no perturber gives none, which differs from a GM of 0.
std::optional<double> PropagationContextBase::gm_of(const Origin& body) const {
  const Perturber* p = find_perturber(*system_, body);
  if (p == nullptr) return std::nullopt;
  return p->gm;
}

// On failure `out` is left untouched. On success only the columns of this system's perturbers and
// satellites are written, so the other entries keep what they held.
bool PropagationContextBase::body_distances(const std::array<double, 3>& position, double epoch_mjd_tdb,
                                            BodyDistances& out) {
  const DynamicalSystem& system = *system_;
  // The perturbers' states come from one fill; when it fails no body has a
  // distance.
  if (!cache_.fill(system, epoch_mjd_tdb)) return false;
  const PerturberStateCache::Slot* slot = cache_.find_slot(epoch_mjd_tdb);
  if (slot == nullptr) internal_stop("Perturber-state cache holds no slot for the epoch it was filled at");
  // Slot positions share one centre, so the small body is moved there first: 0.01 along x from an
  // origin body at x = 1 becomes 1.01.
  std::array<double, 3> x = position;
  if (const Perturber* o = origin_perturber_)
    for (std::size_t k = 0; k < 3; ++k) x[k] += slot->position[o->cache_column][k];
  const auto measure = [&](const Perturber& p) {
    // A column past the cache has no slot entry and no place in `out.au`; `encounter_times` passes
    // over satellites with such a column for the same reason.
    if (p.cache_column < kMaxCacheColumns) out.au[p.cache_column] = distance(x, slot->position[p.cache_column]);
  };
  for (const Perturber& p : system.perturbers) {
    measure(p);
    for (const Perturber& s : p.satellites) measure(s);
  }
  out.epoch = epoch_mjd_tdb;
  // Read after the fill, so the count includes whatever that fill added.
  out.evaluations = cache_.n_record_evaluations();
  return true;
}

// Finds the shortest orbital period, 2 pi sqrt(d^3 / GM), over the bodies and, given a velocity,
// the shortest passage time. With d = 2 and GM = 4 the cube is 8 / 4 = 2 and the period about
// 8.89; a relative speed of 1 crosses d in 2, so the passage is 2. Without a velocity the passage
// stays at the largest double and must not be read.
std::optional<PropagationContextBase::EncounterTimes> PropagationContextBase::encounter_times(
    const BodyDistances& distances, const std::array<double, 3>* velocity) {
  const DynamicalSystem& system = *system_;
  // An infinite divisor means no encounter limit; dividing by it later would give a step of 0
  // instead.
  if (std::isinf(system.encounter_divisor)) return std::nullopt;
  const bool with_passage = velocity != nullptr;
  // The crossing times read the perturbers' velocities at the distances'
  // epoch, whose states the cache holds or reads again.
  const PerturberStateCache::Slot* slot = nullptr;
  std::array<double, 3> u{};
  if (with_passage) {
    if (!cache_.fill(system, distances.epoch)) return std::nullopt;
    slot = cache_.find_slot(distances.epoch);
    if (slot == nullptr) internal_stop("Perturber-state cache holds no slot for the epoch it was filled at");
    // The bodies' velocities do not refer to the origin, so the origin body's own velocity is
    // added before differences are taken.
    u = *velocity;
    if (const Perturber* o = origin_perturber_) {
      const std::array<double, 3>& w = cache_.velocity(*slot, o->cache_column);
      for (std::size_t k = 0; k < 3; ++k) u[k] += w[k];
    }
  }
  constexpr double kLargest = std::numeric_limits<double>::max();
  EncounterTimes best{kLargest, kLargest};
  // NOTE: the periods alone take one root, of the least d^3 / GM: the root
  // and the factor 2 pi, each rounded, keep the order of their arguments, so
  // the period of the least is the least of the periods to the bit. The
  // quotients are never NaN (d and GM are positive), so `<` takes the least.
  double least_cube = std::numeric_limits<double>::infinity();
  const auto period_of = [](double cube) { return 2.0 * std::numbers::pi * std::sqrt(cube); };
  const auto take = [&](double d, double gm, std::size_t column) {
    const double cube = d * d * d / gm;
    if (cube < least_cube) least_cube = cube;
    // A speed of 0 gives an infinite crossing time and a NaN one is passed
    // over: the period stands.
    if (with_passage)
      best.passage =
          std::fmin(best.passage, std::fmin(period_of(cube), d / distance(u, cache_.velocity(*slot, column))));
  };
  const std::span<const Origin> excluded(settings.excluded_perturbers);
  for (const Perturber& p : system.perturbers) {
    // Excluding a perturber skips its satellites too, as the loop over them is never reached.
    if (!excluded.empty() && std::find(excluded.begin(), excluded.end(), p.body) != excluded.end()) continue;
    const double d = distances.au[p.cache_column];
    // Written as a negation so that a NaN distance or GM is dropped as well; this upholds the
    // positive values the cube comparison relies on.
    if (!(d > 0.0 && p.gm > 0.0)) continue;
    take(d, p.gm, p.cache_column);
    for (const Perturber& s : p.satellites) {
      if (s.cache_column >= kMaxCacheColumns) continue;
      const double ds = distances.au[s.cache_column];
      if (ds > 0.0 && s.gm > 0.0) take(ds, s.gm, s.cache_column);
    }
  }
  // If no body was taken, the least cube is still infinite and fmin keeps the largest double,
  // which the next test turns into none.
  best.period = std::fmin(best.period, period_of(least_cube));
  if (!(best.period < kLargest)) return std::nullopt;
  return best;
}

// The velocity plays no part here: the limit comes from the periods alone. A period of 8.89 with a
// divisor of 100 allows a step of about 0.089.
std::optional<double> PropagationContextBase::encounter_step_limit(const std::array<double, 3>& position,
                                                                   const std::array<double, 3>& /*velocity*/,
                                                                   double epoch_mjd_tdb) {
  BodyDistances distances;
  if (!body_distances(position, epoch_mjd_tdb, distances)) return std::nullopt;
  return encounter_step_limit(distances);
}

std::optional<double> PropagationContextBase::encounter_step_limit(const BodyDistances& distances) {
  const std::optional<EncounterTimes> times = encounter_times(distances, nullptr);
  if (!times) return std::nullopt;
  return times->period / system_->encounter_divisor;
}

std::optional<double> PropagationContextBase::encounter_passage_limit(const std::array<double, 3>& position,
                                                                      const std::array<double, 3>& velocity,
                                                                      double epoch_mjd_tdb) {
  BodyDistances distances;
  if (!body_distances(position, epoch_mjd_tdb, distances)) return std::nullopt;
  return encounter_passage_limit(distances, velocity);
}

// Each body's passage time is capped by its period, so for the same distances and a positive
// divisor this limit is never longer than the one from the periods.
std::optional<double> PropagationContextBase::encounter_passage_limit(const BodyDistances& distances,
                                                                      const std::array<double, 3>& velocity) {
  const std::optional<EncounterTimes> times = encounter_times(distances, &velocity);
  if (!times) return std::nullopt;
  return times->passage / system_->encounter_divisor;
}

std::optional<DominantBody> PropagationContextBase::dominant_body(const std::array<double, 3>& position,
                                                                  const std::array<double, 3>& /*velocity*/,
                                                                  double epoch_mjd_tdb) {
  const DynamicalSystem& system = *system_;
  if (!cache_.fill(system, epoch_mjd_tdb)) return std::nullopt;
  const PerturberStateCache::Slot* slot = cache_.find_slot(epoch_mjd_tdb);
  if (slot == nullptr) internal_stop("Perturber-state cache holds no slot for the epoch it was filled at");

  std::array<double, 3> x = position;
  if (const Perturber* o = origin_perturber_)
    for (std::size_t k = 0; k < 3; ++k) x[k] += slot->position[o->cache_column][k];
  const Perturber* chosen = nullptr;
  double chosen_distance = 0.0;
  for (const Perturber& p : system.perturbers) {
    // A GM that is not a number counts as positive.
    if (p.gm <= 0.0 || !std::isfinite(p.hill_radius)) continue;
    const double d = distance(x, slot->position[p.cache_column]);
    if (!(d > 0.0 && d < 0.5 * p.hill_radius)) continue;
    // The strict comparison keeps the earlier perturber in the list when two are equally near.
    if (chosen == nullptr || d < chosen_distance) {
      chosen = &p;
      chosen_distance = d;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  return DominantBody{chosen->name,
                      chosen->body,
                      chosen->gm,
                      slot->position[chosen->cache_column],
                      cache_.velocity(*slot, chosen->cache_column),
                      chosen->hill_radius};
}

// Replaces the whole settings object, so no single setting survives from before.
void drop_propagation_settings(PropagationContextBase& context) noexcept { context.settings = PropagationSettings{}; }

PropagationSettings clone_propagation_settings(const PropagationContextBase& context) { return context.settings; }

}  // namespace vornalis
