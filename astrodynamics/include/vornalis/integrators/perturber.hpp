// The perturbing bodies of the force model as a small tree: each node carries
// the body's identity, its own GM, its mean distance from its primary, the
// Hill and sphere-of-influence radii derived from them, its column in the
// perturber-state cache and optionally a gravity field. Also the per-body
// record that the event detectors are built from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vornalis/coordinates/gm_table.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/dynamics/forces/gravity/coefficients.hpp"

namespace vornalis {

// Columns of the perturber-state cache: at most this many bodies per system.
inline constexpr std::uint32_t kMaxCacheColumns = 32;

struct Perturber {
  std::string name;                 // display text of the body
  std::vector<Perturber> satellites;  // only the Earth has one: the Moon
  std::optional<HarmonicsAttachment> attachment;
  Origin body = Origin::SolarSystemBarycenter;
  double gm = 0.0;                  // AU^3/day^2, the body's own, never its satellites'
  double semi_major_axis = 0.0;     // AU, mean distance from the primary
  double hill_radius = 0.0;         // AU, may be +infinity
  double soi_radius = 0.0;          // AU, may be +infinity
  std::uint32_t cache_column = 0;

  // A node made directly (the Moon under the Earth, the barycentre root):
  // no satellites, no attachment, radii and column 0.
  Perturber(std::string name, const Origin& body, double gm, double semi_major_axis);

  // The general constructor: the body's display name, its GM from the table
  // and its mean distance. A body without a GM stops with
  // "No GM for Mercury (NAIF 199)".
  Perturber(const Origin& body, const GmTable& gm_table);
};

// Mean distance (AU) from the primary used for Hill and sphere-of-influence
// radii: the tabulated planets and asteroids, 2.7 for any other asteroid, 0
// for the barycentre, the Sun and observatories, 1.0 for the Moon.
double mean_distance_au(const Origin& body) noexcept;

// The body's own GM plus the total GM of each satellite, recursively.
inline double total_gm(const Perturber& perturber) noexcept {
  double total = perturber.gm;
  for (const Perturber& s : perturber.satellites) total += total_gm(s);
  return total;
}

// The record a body's event detectors are built from.
struct EventBody {
  bool has_radius = false;      // the body has a row in the radius table
  double radius = 0.0;          // AU, mean radius (the Earth's equatorial); 0 without a row
  bool is_earth = false;
  double atmosphere_radius = 0.0;  // AU, 100 km above the Earth's equator, for every body
  bool has_hill_radius = false;    // the Hill radius is positive and finite
  double hill_radius = 0.0;        // AU
  std::optional<double> equatorial_radius;  // AU, Earth and Mars barycentre
  std::optional<double> polar_radius;       // AU, Earth and Mars barycentre
  // The relative vectors the detectors see are in ICRF axes; otherwise in
  // those of the ecliptic of J2000 (the ellipsoid's pole differs).
  bool equatorial_axes = false;
  std::string name;
  Origin body = Origin::SolarSystemBarycenter;
  double gm = 0.0;           // the perturber's own GM, AU^3/day^2
  double zone_radius = 0.0;  // AU, radius of the close-approach zone
  // AU: beyond this distance every term of the body's non-spherical field in
  // the force model is below 1e-5 of its point mass's potential (0 for a point
  // mass). The target-plane point of a pass that comes nearer is read from the
  // conic of the way in at this distance, which the field does not shape.
  double field_radius = 0.0;
  // The field as the force model sums it, where it reaches that far (a
  // positive field radius): what it does within a pass moves the edge of the
  // pass's target disc.
  std::optional<HarmonicsAttachment> harmonics;
  // The bodies that orbit it in the force model (the Earth's Moon) and their
  // GMs (AU^3/day^2), the first kMaxSatellites: their tides act within its
  // passes.
  static constexpr std::size_t kMaxSatellites = 2;
  std::array<Origin, kMaxSatellites> satellites{Origin::SolarSystemBarycenter, Origin::SolarSystemBarycenter};
  std::array<double, kMaxSatellites> satellite_gm{};
  std::size_t n_satellites = 0;

  // The same facts as the detectors read them: the radius when the body has
  // one, the atmosphere of the Earth only, the Hill radius when it is present.
  std::optional<double> optional_radius() const {
    return has_radius ? std::optional<double>(radius) : std::nullopt;
  }
  std::optional<double> optional_atmosphere_radius() const {
    return is_earth ? std::optional<double>(atmosphere_radius) : std::nullopt;
  }
  std::optional<double> optional_hill_radius() const {
    return has_hill_radius ? std::optional<double>(hill_radius) : std::nullopt;
  }
};

// The event body of a perturber alone. `zone_floor`: the zone radius is 0.01
// AU when the Hill radius is neither infinite nor positive (the rule of
// `collect_event_bodies`); without it the zone is min(3 H, 0.5) even then
// (the rule of `origin_event_body`).
EventBody event_body_of(const Perturber& perturber, bool zone_floor);

// Appends the event body of the perturber and then, depth-first and in order,
// those of its satellites.
void collect_event_bodies(const Perturber& perturber, std::vector<EventBody>& list);

}  // namespace vornalis
