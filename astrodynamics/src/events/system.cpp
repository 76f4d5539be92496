/*
 * Assembles the detectors that a propagation checks for events and answers geometric questions
 * about the bodies they watch. Registration order is part of the behaviour: the periapse detector
 * goes in first, then one block per body, with origin switching appended by a separate call. The
 * remaining helpers group neighbouring quiet zones into runs, decide whether distances may be used
 * as bounds, and give a body's surface radius along a direction.
 */
#include "vornalis/events/system.hpp"

#include <algorithm>
#include <cmath>

#include "events/detectors/relative_motion.hpp"
#include "vornalis/events/detectors/atmosphere.hpp"
#include "vornalis/events/detectors/capture.hpp"
#include "vornalis/events/detectors/central_periapse.hpp"
#include "vornalis/events/detectors/close_approach_zone.hpp"
#include "vornalis/events/detectors/origin_switch_zone.hpp"
#include "vornalis/events/detectors/shadow.hpp"
#include "vornalis/events/detectors/surface_impact.hpp"
#include "vornalis/integrators/system.hpp"

namespace vornalis {

namespace {

bool contains(std::span<const Origin> list, const Origin& o) {
  return std::find(list.begin(), list.end(), o) != list.end();
}

}  // namespace

// A body other than the Sun gets five detectors and the Sun four, as it has no capture detector.
template <class T>
void build_detectors(EventRegistry<T>& registry, const EventBody& body, std::uint8_t capture_radius_mode) {
  // The capture detector comes before the zone detector, which looks for its
  // capture starts on the same step.
  if (!(body.body == Origin::Sun)) registry.append(std::make_unique<Capture<T>>(body, capture_radius_mode));
  registry.append(std::make_unique<CloseApproachZone<T>>(body));
  registry.append(std::make_unique<Atmosphere<T>>(body));
  registry.append(std::make_unique<SurfaceImpact<T>>(body));
  registry.append(std::make_unique<Shadow<T>>(body));
}

// The periapse detector is added once, whatever the bodies, so an empty list still leaves one
// entry. The Sun and one planet give 1 + 4 + 5 = 10 entries, in the order of the span.
template <class T>
void build_event_registry(EventRegistry<T>& registry, std::span<const EventBody> bodies,
                          std::uint8_t capture_radius_mode) {
  registry.append(std::make_unique<CentralPeriapse<T>>());
  for (const EventBody& body : bodies) build_detectors(registry, body, capture_radius_mode);
}

std::vector<EventBody> origin_switch_bodies(std::span<const EventBody> bodies,
                                            const std::optional<std::vector<Origin>>& body_filter,
                                            std::span<const Origin> excluded_perturbers) {
  // The allowed set: the filter less the exclusions; without a filter every
  // body less the exclusions. An empty filter allows nothing.
  auto allowed = [&](const Origin& o) {
    if (body_filter) return contains(*body_filter, o) && !contains(excluded_perturbers, o);
    return !contains(excluded_perturbers, o);
  };
  std::vector<EventBody> out;
  for (const EventBody& body : bodies) {
    if (!allowed(body.body)) continue;
    // The Sun is left out even when the filter names it.
    if (body.body == Origin::Sun) continue;
    // Written as a negation so that a gm that is not a number is rejected along with zero,
    // negative and infinite values.
    if (!(body.gm > 0.0 && std::isfinite(body.gm))) continue;
    out.push_back(body);
  }
  return out;
}

template <class T>
void append_origin_switch_detectors(EventRegistry<T>& registry, std::span<const EventBody> bodies,
                                    const EventConfig& config) {
  // The loop runs over a fresh vector of copies that lives until the loop ends, so moving the
  // bodies out leaves the caller's span unchanged.
  for (EventBody& body : origin_switch_bodies(bodies, config.body_filter, config.excluded_perturbers)) {
    registry.append(std::make_unique<OriginSwitchZone<T>>(std::move(body), config.hysteresis));
  }
}

// Call once per entry, in entry order, also for entries without a zone: the position is counted
// from the end of the last run. Runs are half-open index ranges without gaps. Radii 3 and 5 about
// one body followed by an empty zone give [0, 2) with radius 5 and then [2, 3).
void add_to_quiet_runs(std::vector<QuietRun>& runs, const std::optional<QuietZone>& zone) {
  const std::size_t at = runs.empty() ? 0 : runs.back().last;
  // A radius that is not a number is never reached; its entry stays alone,
  // so that no larger radius beside it stands for it.
  const auto distance_only = [](const std::optional<QuietZone>& z) {
    return z && !z->pull && !std::isnan(z->radius);
  };
  // Only the latest run is looked at, so two zones of one body with another entry between them
  // stay apart; merging them would break the contiguous ranges.
  if (!runs.empty() && distance_only(runs.back().zone) && distance_only(zone) && runs.back().zone->body == zone->body) {
    QuietRun& run = runs.back();
    run.last = at + 1;
    // The larger radius stands for both entries. fmax ignores an operand that is not a number,
    // which is why such radii are kept out beforehand.
    run.zone->radius = std::fmax(run.zone->radius, zone->radius);
    return;
  }
  runs.push_back(QuietRun{at, at + 1, zone});
}

DistanceBounds distance_bounds_of(const DynamicalSystem& system) { return DistanceBounds(system.body_columns); }

// Fills bounds only after all checks have passed; on false the caller's object has not been
// touched.
bool distance_bounds_at(const DynamicalSystem& system, const PerturberStateCache& cache,
                        const std::optional<Origin>& origin, const BodyDistances& distances,
                        DistanceBounds& bounds) {
  if (!cache.valid()) return false;
  // The cache's records cover its window; inside it, away from its ends, the
  // kernel reads the same records.
  const double et = (distances.epoch - 51544.5) * 86400.0;
  // Here et counts seconds from J2000, so an epoch of 51545.5 gives 86400. It must lie at least a
  // millisecond inside both ends of the window, and the negation turns down an epoch that is not a
  // number.
  if (!(et - cache.window_start() >= 1e-3 && cache.window_end() - et >= 1e-3)) return false;
  if (origin) {
    const Perturber* o = find_perturber(system, *origin);
    // A given origin must be a perturber of this system with a column in the cache; otherwise the
    // cache cannot supply its position.
    if (o == nullptr || o->cache_column >= PerturberStateCache::kColumns) return false;
  }
  bounds.read(distances);
  return true;
}

// Distance from the centre to the surface of a spheroid along rho, of which only the direction
// matters. The flattening axis is the equatorial z axis, so an ecliptic vector is rotated first:
// (0, 0, 1) becomes about (0, -0.398, 0.917).
double ellipsoid_radius_along(const std::array<double, 3>& rho, double equatorial_radius, double polar_radius,
                              bool equatorial_axes) {
  // Ecliptic to equatorial J2000: a rotation about x by the obliquity.
  constexpr double c = 0.9174820620691818;
  constexpr double s = 0.39777715593191365;
  const double x = rho[0];
  const double y = equatorial_axes ? rho[1] : rho[1] * c - rho[2] * s;
  const double z = equatorial_axes ? rho[2] : rho[1] * s + rho[2] * c;
  const double n = std::sqrt(x * x + y * y + z * z);
  // A vector this short has no usable direction, and dividing by its length would spoil the
  // result.
  if (n < 1e-30) return equatorial_radius;
  const double xn = x / n;
  const double yn = y / n;
  const double zn = z / n;
  // With radii 10 and 8, a direction along the pole has zn = 1 and gives 8, while one in the
  // equator gives 10. Both radii must be non-zero.
  return 1.0 / std::sqrt((xn * xn + yn * yn) / (equatorial_radius * equatorial_radius) +
                         zn * zn / (polar_radius * polar_radius));
}

// Empty when the body has no surface model, which a caller must tell apart from a radius.
std::optional<double> surface_radius_along(const EventBody& body, const std::array<double, 3>& rho) {
  const std::optional<detectors_detail::Surface> surface = detectors_detail::surface_of(body);
  if (!surface) return std::nullopt;
  return surface->radius_along(rho);
}

#define VORNALIS_EVENT_SYSTEM_INSTANTIATE(T)                                                                \
  template void build_detectors<T>(EventRegistry<T>&, const EventBody&, std::uint8_t);                      \
  template void build_event_registry<T>(EventRegistry<T>&, std::span<const EventBody>, std::uint8_t);       \
  template void append_origin_switch_detectors<T>(EventRegistry<T>&, std::span<const EventBody>,            \
                                                  const EventConfig&);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_EVENT_SYSTEM_INSTANTIATE)
#undef VORNALIS_EVENT_SYSTEM_INSTANTIATE

}  // namespace vornalis
