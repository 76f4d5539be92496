// Propagation contexts for the detector tests that integrate: one body at rest
// at the integration origin (two-body motion about it, optionally with a drag
// that takes energy away and gives it back), and the circular restricted
// three-body problem of the Sun and the Earth about their barycentre.
#pragma once

#include <array>
#include <cmath>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mock_contexts.hpp"
#include "tavik/jets.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/integrators/perturber.hpp"
#include "vornalis/integrators/perturber_state_cache.hpp"

namespace vornalis::mock {

// A body at rest at the origin; the object feels its point mass and the drag
// -k(t) (v - 0). The Sun, when given, is a fixed far point for the Jacobi
// diagnostics; its GM may be withheld.
template <class T>
struct CentralBody {
  Origin body = Origin::Earth;
  double gm = kEarthGm;
  std::function<double(double)> drag = [](double) { return 0.0; };
  std::optional<BodyState> sun;
  std::optional<double> sun_gm;
  std::vector<Perturber> perturbers;
  std::optional<Origin> current_origin = Origin::Earth;

  static constexpr double kEarthGm = 8.887692445125634e-10;

  explicit CentralBody(double hill_radius, const Origin& o = Origin::Earth, double body_gm = kEarthGm)
      : body(o), gm(body_gm) {
    Perturber p(o.display_text(), o, body_gm, 1.0);
    p.hill_radius = hill_radius;
    perturbers.push_back(std::move(p));
  }

  std::optional<Origin> origin() const { return current_origin; }
  void set_origin(const std::optional<Origin>& o) { current_origin = o; }

  std::expected<std::array<T, 3>, MockFailure> acceleration(const std::array<T, 3>& r, const std::array<T, 3>& v,
                                                            double t) {
    const T r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    const T f = -gm / (r2 * tavik::sqrt(r2));
    const double k = drag(t);
    return std::array<T, 3>{r[0] * f - v[0] * k, r[1] * f - v[1] * k, r[2] * f - v[2] * k};
  }

  std::optional<BodyState> body_state_relative_to_origin(const Origin& o, double) const {
    if (o == body) return BodyState{};
    if (o == Origin::Sun) return sun;
    return std::nullopt;
  }

  std::optional<double> gm_of(const Origin& o) const {
    if (o == body) return gm;
    if (o == Origin::Sun) return sun_gm;
    return std::nullopt;
  }

  double encounter_step_limit(const std::array<double, 3>&, double) const { return 0.0; }
  std::vector<EventBody> event_bodies() const {
    std::vector<EventBody> out;
    for (const Perturber& p : perturbers) collect_event_bodies(p, out);
    return out;
  }
};

// The Sun and the Earth on circular orbits about their barycentre (the
// integration origin) in the ecliptic, separation 1 AU, mean motion
// sqrt(GM_sun + GM_earth).
template <class T>
struct RestrictedThreeBody {
  static constexpr double kSunGm = 0.00029591220828411956;
  static constexpr double kEarthGm = 8.887692445125634e-10;
  double n = std::sqrt(kSunGm + kEarthGm);
  double t_ref = 0.0;
  std::vector<Perturber> perturbers;
  std::optional<Origin> current_origin;

  RestrictedThreeBody() {
    Perturber sun("Sun", Origin::Sun, kSunGm, 0.0);
    sun.hill_radius = INFINITY;
    Perturber earth("Earth", Origin::Earth, kEarthGm, 1.0);
    earth.hill_radius = std::cbrt(kEarthGm / (3.0 * kSunGm));
    perturbers.push_back(std::move(sun));
    perturbers.push_back(std::move(earth));
  }

  // Position and velocity of the Sun (weight -mu_earth) or the Earth.
  BodyState state_of(bool earth, double t) const {
    const double m = kEarthGm / (kSunGm + kEarthGm);
    const double arm = earth ? 1.0 - m : -m;
    const double th = n * (t - t_ref);
    return BodyState{{arm * std::cos(th), arm * std::sin(th), 0.0},
                     {-arm * n * std::sin(th), arm * n * std::cos(th), 0.0}};
  }

  std::optional<Origin> origin() const { return current_origin; }
  void set_origin(const std::optional<Origin>& o) { current_origin = o; }

  std::expected<std::array<T, 3>, MockFailure> acceleration(const std::array<T, 3>& r, const std::array<T, 3>&,
                                                            double t) {
    std::array<T, 3> a{T(0.0), T(0.0), T(0.0)};
    for (const bool earth : {false, true}) {
      const BodyState b = state_of(earth, t);
      const std::array<T, 3> d{r[0] - b.position[0], r[1] - b.position[1], r[2] - b.position[2]};
      const T d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      const T f = -(earth ? kEarthGm : kSunGm) / (d2 * tavik::sqrt(d2));
      for (std::size_t k = 0; k < 3; ++k) a[k] = a[k] + d[k] * f;
    }
    return a;
  }

  std::optional<BodyState> body_state_relative_to_origin(const Origin& o, double t) const {
    if (o == Origin::Sun) return state_of(false, t);
    if (o == Origin::Earth) return state_of(true, t);
    if (o == Origin::SolarSystemBarycenter) return BodyState{};
    return std::nullopt;
  }

  std::optional<double> gm_of(const Origin& o) const {
    if (o == Origin::Sun) return kSunGm;
    if (o == Origin::Earth) return kEarthGm;
    return std::nullopt;
  }

  double encounter_step_limit(const std::array<double, 3>&, double) const { return 0.0; }
  std::vector<EventBody> event_bodies() const {
    std::vector<EventBody> out;
    for (const Perturber& p : perturbers) collect_event_bodies(p, out);
    return out;
  }
};

}  // namespace vornalis::mock
