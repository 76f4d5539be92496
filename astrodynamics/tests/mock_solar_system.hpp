// A small solar system on prescribed circular motion that stands in for the
// propagation context in the driver and detector tests: the Sun wobbling about
// the barycentre, the Earth about the Sun with the Moon about it, Jupiter about
// the Sun. Every body is a point mass; the acceleration about an origin carries
// the origin's own (analytic) acceleration as the indirect term, so that an
// integration about any origin describes the same barycentric motion.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "mock_contexts.hpp"
#include "tavik/jets.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/integrators/perturber.hpp"
#include "vornalis/integrators/perturber_state_cache.hpp"

namespace vornalis::mock {

struct SystemFailure {
  std::string text;
  std::string message() const { return text; }
};

struct CircularBody {
  Origin origin;
  std::string name;
  double gm;             // AU^3/day^2
  int centre;            // index of the body it circles, -1 for the barycentre
  double radius;         // AU
  double omega;          // rad/day
  double phase;          // rad at kEpoch
  bool top_level = true;  // false: a satellite of its centre
};

struct Kinematics {
  std::array<double, 3> p{};
  std::array<double, 3> v{};
  std::array<double, 3> a{};
};

inline constexpr double kEpoch = 60000.0;  // MJD TDB
inline constexpr double kEarthGm = 8.887692445125634e-10;
inline constexpr double kMoonGm = 1.0931894624024349e-11;
inline constexpr double kJupiterGm = 2.825345909524226e-07;

template <class T>
struct SolarSystem {
  std::vector<CircularBody> bodies;
  std::vector<Perturber> perturbers;
  std::optional<Origin> current_origin;

  // Test switches: a body whose state is withheld, an epoch from which every
  // acceleration fails, a fixed step floor to report or the divisor of the
  // encounter step floor (infinite: none).
  std::optional<Origin> unavailable;
  std::optional<Origin> fail_about;  // every acceleration about this origin fails
  double fail_from = std::numeric_limits<double>::infinity();
  bool nan_accelerations = false;
  std::optional<double> step_limit;
  double encounter_divisor = 1000.0;

  std::uint64_t acceleration_calls = 0;
  std::uint64_t step_limit_calls = 0;

  // The Sun alone, at rest at the barycentre.
  static SolarSystem sun_alone() {
    SolarSystem s;
    s.bodies = {{Origin::Sun, "Sun", kSunGm, -1, 0.0, 0.0, 0.0, true}};
    s.perturbers.clear();
    s.perturbers.emplace_back("Sun", Origin::Sun, kSunGm, 0.0);
    return s;
  }

  SolarSystem() {
    const double earth_omega = std::sqrt(kSunGm);
    bodies = {
        {Origin::Sun, "Sun", kSunGm, -1, 0.005, 6.283185307179586 / 4332.6, 0.3, true},
        {Origin::Earth, "Earth", kEarthGm, 0, 1.0, earth_omega, 1.0, true},
        {Origin::Moon, "Moon", kMoonGm, 1, 0.00257, 6.283185307179586 / 27.32, 2.0, false},
        {Origin::JupiterBarycenter, "Jupiter Barycenter", kJupiterGm, 0, 5.2, std::sqrt(kSunGm / (5.2 * 5.2 * 5.2)),
         4.0, true},
    };
    for (const CircularBody& b : bodies) {
      if (!b.top_level) continue;
      Perturber p(b.name, b.origin, b.gm, b.radius);
      p.hill_radius = b.origin == Origin::Sun ? std::numeric_limits<double>::infinity() : b.radius * std::cbrt(b.gm / (3.0 * kSunGm));
      perturbers.push_back(std::move(p));
    }
    for (const CircularBody& b : bodies) {
      if (b.top_level) continue;
      for (Perturber& p : perturbers) {
        if (p.body == bodies[static_cast<std::size_t>(b.centre)].origin) {
          p.satellites.emplace_back(b.name, b.origin, b.gm, b.radius);
        }
      }
    }
  }

  // Barycentric position, velocity and acceleration of body i at t.
  Kinematics kinematics(std::size_t i, double t) const {
    const CircularBody& b = bodies[i];
    Kinematics k;
    if (b.centre >= 0) k = kinematics(static_cast<std::size_t>(b.centre), t);
    // Angles from an epoch near the tests' epochs keep the positions smooth to
    // the last bits (omega t at t = 60000 would round to 1e-13 rad).
    const double th = b.omega * (t - kEpoch) + b.phase;
    const double c = std::cos(th);
    const double s = std::sin(th);
    k.p[0] += b.radius * c;
    k.p[1] += b.radius * s;
    k.v[0] += -b.radius * b.omega * s;
    k.v[1] += b.radius * b.omega * c;
    k.a[0] += -b.radius * b.omega * b.omega * c;
    k.a[1] += -b.radius * b.omega * b.omega * s;
    return k;
  }

  std::optional<std::size_t> index_of(const Origin& o) const {
    for (std::size_t i = 0; i < bodies.size(); ++i)
      if (bodies[i].origin == o) return i;
    return std::nullopt;
  }

  // The barycentric kinematics of an origin; the barycentre is at rest.
  Kinematics origin_kinematics(const std::optional<Origin>& o, double t) const {
    if (!o || *o == Origin::SolarSystemBarycenter) return Kinematics{};
    return kinematics(*index_of(*o), t);
  }

  std::optional<Origin> origin() const { return current_origin; }
  void set_origin(const std::optional<Origin>& o) { current_origin = o; }

  std::expected<std::array<T, 3>, SystemFailure> acceleration(const std::array<T, 3>& r, const std::array<T, 3>&,
                                                              double t) {
    ++acceleration_calls;
    if (t >= fail_from) return std::unexpected(SystemFailure{"ephemeris ends"});
    if (fail_about && current_origin == fail_about) return std::unexpected(SystemFailure{"no field about origin"});
    if (nan_accelerations) {
      const T nan(std::numeric_limits<double>::quiet_NaN());
      return std::array<T, 3>{nan, nan, nan};
    }
    const Kinematics o = origin_kinematics(current_origin, t);
    std::array<T, 3> acc;
    for (std::size_t k = 0; k < 3; ++k) acc[k] = T(-o.a[k]);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      const Kinematics b = kinematics(i, t);
      std::array<T, 3> d;
      for (std::size_t k = 0; k < 3; ++k) d[k] = r[k] + (o.p[k] - b.p[k]);
      const T n2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      const T f = -bodies[i].gm / (n2 * tavik::sqrt(n2));
      for (std::size_t k = 0; k < 3; ++k) acc[k] = acc[k] + d[k] * f;
    }
    return acc;
  }

  std::optional<BodyState> body_state_relative_to_origin(const Origin& body, double t) {
    if (unavailable && *unavailable == body) return std::nullopt;
    if (!(body == Origin::SolarSystemBarycenter) && !index_of(body)) return std::nullopt;
    const Kinematics o = origin_kinematics(current_origin, t);
    const Kinematics b = origin_kinematics(body, t);
    BodyState out;
    for (std::size_t k = 0; k < 3; ++k) {
      out.position[k] = b.p[k] - o.p[k];
      out.velocity[k] = b.v[k] - o.v[k];
    }
    return out;
  }

  // Top-level perturbers only: the Moon has none.
  std::optional<double> gm_of(const Origin& body) const {
    for (const Perturber& p : perturbers)
      if (p.body == body) return p.gm;
    return std::nullopt;
  }

  // The shortest two-body period about any body, over the divisor (none when
  // the divisor is infinite), unless a fixed floor is set.
  std::optional<double> encounter_step_limit(const std::array<double, 3>& r, double t) {
    ++step_limit_calls;
    if (step_limit) return step_limit;
    if (std::isinf(encounter_divisor)) return std::nullopt;
    const Kinematics o = origin_kinematics(current_origin, t);
    double best = std::numeric_limits<double>::max();
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      const Kinematics b = kinematics(i, t);
      const double dx = r[0] + o.p[0] - b.p[0];
      const double dy = r[1] + o.p[1] - b.p[1];
      const double dz = r[2] + o.p[2] - b.p[2];
      const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
      best = std::fmin(best, 6.283185307179586 * std::sqrt(d * d * d / bodies[i].gm));
    }
    return best / encounter_divisor;
  }

  std::vector<EventBody> event_bodies() const {
    std::vector<EventBody> out;
    for (const Perturber& p : perturbers) collect_event_bodies(p, out);
    return out;
  }

  // A barycentric state re-expressed about the current origin, and back.
  std::array<double, 6> about_origin(const std::array<double, 6>& barycentric, double t) const {
    const Kinematics o = origin_kinematics(current_origin, t);
    std::array<double, 6> out{};
    for (std::size_t k = 0; k < 3; ++k) {
      out[k] = barycentric[k] - o.p[k];
      out[k + 3] = barycentric[k + 3] - o.v[k];
    }
    return out;
  }
};

}  // namespace vornalis::mock
