// Steps of straight-line motion shown to a detector directly: the object moves
// on a line, the bodies on lines of their own (at rest by default), so that
// every crossing and minimum has a closed form. Each step's dense segment is
// the exact straight-line series.
#pragma once

#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "vornalis/events/system.hpp"
#include "vornalis/integrators/perturber.hpp"

namespace vornalis::test_steps {

using Vec3d = std::array<double, 3>;

inline constexpr double kAuKm = 149597870.7;

// Position p0 at t0, constant velocity v.
struct Line {
  Vec3d p0{};
  Vec3d v{};
  double t0 = 0.0;
  Vec3d at(double t) const {
    const double dt = t - t0;
    return {p0[0] + v[0] * dt, p0[1] + v[1] * dt, p0[2] + v[2] * dt};
  }
};

struct BodyLine {
  Origin origin;
  Line line;
};

// The spacing of doubles at x.
inline double ulp(double x) { return std::nextafter(std::fabs(x), INFINITY) - std::fabs(x); }

inline double dot(const Vec3d& a, const Vec3d& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline double norm(const Vec3d& a) { return std::sqrt(dot(a, a)); }

// The Earth's event body: 6378.137 km sphere, the ellipsoid with the
// 6356.752314245179 km polar radius, the atmosphere 100 km above the equator.
inline EventBody earth_body(double zone_radius = 0.03) {
  EventBody b;
  b.has_radius = true;
  b.radius = 6378.137 / kAuKm;
  b.is_earth = true;
  b.atmosphere_radius = 6478.137 / kAuKm;
  b.has_hill_radius = true;
  b.hill_radius = 0.01;
  b.equatorial_radius = 6378.137 / kAuKm;
  b.polar_radius = 6356.752314245179 / kAuKm;
  b.name = "Earth";
  b.body = Origin::Earth;
  b.gm = 8.887692445125634e-10;
  b.zone_radius = zone_radius;
  return b;
}

// A body with a sphere only (no ellipsoid, no atmosphere).
inline EventBody sphere_body(const Origin& origin, double radius, double zone_radius, double gm = 1e-12) {
  EventBody b;
  b.has_radius = true;
  b.radius = radius;
  b.name = origin.display_text();
  b.body = origin;
  b.gm = gm;
  b.zone_radius = zone_radius;
  return b;
}

template <class T>
struct Track {
  explicit Track(const Line& line) : object(line) {}

  Line object;
  std::vector<BodyLine> bodies;  // a body not listed is at rest at the origin
  std::vector<std::pair<Origin, double>> gms;
  std::vector<Origin> unavailable;  // bodies without a state
  std::function<bool(double)> available = [](double) { return true; };  // epochs with body states
  // When set, answers every body-state question instead.
  std::function<std::optional<BodyState>(const Origin&, double)> body_override;
  // Bodies whose distances at each step end the detector is shown as
  // distance bounds (none: no bounds at all).
  std::vector<Origin> bounded;
  // With bounds, leave out the calls the driver leaves out (a detector at rest
  // beyond its quiet zone), counting them.
  bool quiet = false;
  mutable int skipped = 0;

  std::optional<BodyState> body_state(const Origin& o, double t) const {
    if (body_override) return body_override(o, t);
    if (!available(t)) return std::nullopt;
    for (const Origin& u : unavailable)
      if (u == o) return std::nullopt;
    for (const BodyLine& b : bodies)
      if (b.origin == o) return BodyState{b.line.at(t), b.line.v};
    return BodyState{};
  }

  IntegratorState<T> state_at(double t) const {
    IntegratorState<T> s;
    s.t = t;
    const Vec3d p = object.at(t);
    for (std::size_t k = 0; k < 3; ++k) {
      s.position[k] = T(p[k]);
      s.velocity[k] = T(object.v[k]);
    }
    return s;
  }

  // Calls f with the context of the step from t0 to t1 and the step's
  // distance bounds (none without bounded bodies).
  template <class F>
  decltype(auto) on_step(double t0, double t1, std::span<const DetectorOutcome<T>> before, F&& f) const {
    const IntegratorState<T> start = state_at(t0);
    const IntegratorState<T> end = state_at(t1);
    Gr15Series<T> series;
    series.start = t0;
    series.step = t1 - t0;
    series.p0 = start.position;
    series.v0 = start.velocity;
    const DenseSegment<T> segment{series};
    auto bs = [this](const Origin& o, double t) { return body_state(o, t); };
    auto gm = [this](const Origin& o) -> std::optional<double> {
      for (const auto& [origin, value] : gms)
        if (origin == o) return value;
      return std::nullopt;
    };
    BodyColumns columns_of_bounded;
    std::optional<DistanceBounds> bounds;
    BodyDistances distances;
    if (!bounded.empty()) {
      bounds.emplace(columns_of_bounded);
      std::size_t column = 0;
      for (const Origin& o : bounded) {
        if (const std::optional<BodyState> b = body_state(o, t1)) {
          const Vec3d p = object.at(t1);
          distances.au[column] = norm({p[0] - b->position[0], p[1] - b->position[1], p[2] - b->position[2]});
          columns_of_bounded.add(o, column++);
        }
      }
      bounds->read(distances);
    }
    StepContext<T> ctx{std::nullopt, start, end, segment, BodyStateFn(bs), GmFn(gm), before, t0, t1,
                       t1 > t0 ? 1.0 : -1.0, 0.0, bounds ? &*bounds : nullptr};
    return f(ctx);
  }

  // Shows the detector the step from t0 to t1.
  DetectorOutcome<T> step(const EventDetector<T>& detector, DetectorState& state, double t0, double t1,
                          std::span<const DetectorOutcome<T>> before = {}) const {
    return on_step(t0, t1, before, [&](const StepContext<T>& ctx) {
      if (quiet && ctx.bounds != nullptr) {
        // The driver's rule: a detector at rest in its quiet zone is not called.
        const std::optional<QuietZone> zone = detector.quiet_zone(std::nullopt, ctx.gm_of);
        if (zone && state.at_rest && zone->holds(*ctx.bounds)) {
          ++skipped;
          return DetectorOutcome<T>{typename DetectorOutcome<T>::NoEvent{}};
        }
      }
      return detector.evaluate(ctx, state);
    });
  }

  // Shows the registry the step from t0 to t1 as the driver does, into
  // `outcomes`.
  void show(EventRegistry<T>& registry, double t0, double t1, std::vector<DetectorOutcome<T>>& outcomes) const {
    on_step(t0, t1, {}, [&](StepContext<T>& ctx) { show_step(registry, ctx, outcomes); });
  }

  // What the driver does with its registry before the origin changes: every
  // detector completes what it left for later at the state of epoch t.
  void settle(EventRegistry<T>& registry, double t) const {
    auto bs = [this](const Origin& o, double epoch) { return body_state(o, epoch); };
    registry.settle(state_at(t), BodyStateFn(bs));
  }

  // What the driver does before the origin changes: the detector completes
  // what it left for later at the state of epoch t.
  void settle(const EventDetector<T>& detector, DetectorState& state, double t) const {
    auto bs = [this](const Origin& o, double epoch) { return body_state(o, epoch); };
    detector.settle(state_at(t), BodyStateFn(bs), state);
  }

  // The steps between successive epochs; one outcome per step. The detector
  // is settled at the last epoch.
  std::vector<DetectorOutcome<T>> run(const EventDetector<T>& detector, DetectorState& state,
                                      const std::vector<double>& epochs) const {
    std::vector<DetectorOutcome<T>> out;
    for (std::size_t i = 1; i < epochs.size(); ++i) out.push_back(step(detector, state, epochs[i - 1], epochs[i]));
    if (!epochs.empty()) settle(detector, state, epochs.back());
    return out;
  }
};

// The events of a list of outcomes, in order.
template <class T>
std::vector<TypedEvent<T>> events_of(const std::vector<DetectorOutcome<T>>& outcomes) {
  std::vector<TypedEvent<T>> out;
  for (const DetectorOutcome<T>& o : outcomes) {
    if (const auto* one = std::get_if<typename DetectorOutcome<T>::Event>(&o.value)) out.push_back(one->event);
    if (const auto* many = std::get_if<typename DetectorOutcome<T>::Events>(&o.value))
      out.insert(out.end(), many->events.begin(), many->events.end());
  }
  return out;
}

// Epochs t0, t0 + h, ..., n steps.
inline std::vector<double> epochs(double t0, double h, int n) {
  std::vector<double> out;
  for (int i = 0; i <= n; ++i) out.push_back(t0 + h * i);
  return out;
}

// The first epoch at which the line reaches distance r from the origin, going
// in: the smaller root of |p0 + v tau|^2 = r^2 in the cancellation-free form.
inline double line_sphere_entry(const Line& line, double r) {
  const double a = dot(line.v, line.v);
  const double b = dot(line.p0, line.v);
  const double c = dot(line.p0, line.p0) - r * r;
  const double disc = std::sqrt(b * b - a * c);
  // b < 0 when approaching: -b + disc has no cancellation.
  return line.t0 + c / (-b + disc);
}

// Ecliptic to equatorial J2000.
inline Vec3d to_equatorial(const Vec3d& v) {
  constexpr double c = 0.9174820620691818;
  constexpr double s = 0.39777715593191365;
  return {v[0], v[1] * c - v[2] * s, v[1] * s + v[2] * c};
}
inline Vec3d to_ecliptic(const Vec3d& v) {
  constexpr double c = 0.9174820620691818;
  constexpr double s = 0.39777715593191365;
  return {v[0], v[1] * c + v[2] * s, -v[1] * s + v[2] * c};
}

// The first epoch at which the line reaches the ellipsoid with equatorial
// radius a and polar radius b about the equatorial pole, going in.
inline double line_ellipsoid_entry(const Line& line, double a, double b) {
  // Scale z by a/b: the ellipsoid becomes the sphere of radius a.
  Vec3d p = to_equatorial(line.p0);
  Vec3d v = to_equatorial(line.v);
  p[2] *= a / b;
  v[2] *= a / b;
  return line_sphere_entry(Line{p, v, line.t0}, a);
}

// A unit vector in the ecliptic frame at equatorial latitude and longitude
// (radians).
inline Vec3d direction_at(double latitude, double longitude) {
  return to_ecliptic({std::cos(latitude) * std::cos(longitude), std::cos(latitude) * std::sin(longitude),
                      std::sin(latitude)});
}

}  // namespace vornalis::test_steps
