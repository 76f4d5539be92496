/*
 * Sets up perturbing bodies and turns them into flat EventBody records whose lengths are in AU. A
 * Perturber takes its GM and distance either from the caller or from a GM table and the built-in
 * distance table. event_body_of then combines the body's size, Hill radius, gravity field and
 * direct satellites into one record, and collect_event_bodies does this for a whole satellite
 * tree. Hill radius, attachment and satellites are read from the perturber as they stand, so they
 * must be set before the records are made.
 */
#include "vornalis/integrators/perturber.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/orbits/sun_gm.hpp"

namespace vornalis {
namespace {

constexpr double kAuKm = 149597870.7;

// Mean radii (km) of the bodies with a row; the Earth's is its equatorial radius.
std::optional<double> mean_radius_km(const Origin& body) noexcept {
  // A body without a row yields nullopt, and event_body_of then leaves has_radius and radius at
  // their defaults.
  switch (body.kind()) {
    case Origin::Kind::Sun: return kSunRadiusKm;
    case Origin::Kind::Mercury: return 2439.4;
    case Origin::Kind::Venus: return 6051.8;
    case Origin::Kind::Earth: return 6378.137;
    case Origin::Kind::Moon: return 1737.4;
    case Origin::Kind::MarsBarycenter: return 3389.5;
    case Origin::Kind::JupiterBarycenter: return 71492.0;
    case Origin::Kind::SaturnBarycenter: return 60330.0;
    case Origin::Kind::UranusBarycenter: return 25559.0;
    case Origin::Kind::NeptuneBarycenter: return 24764.0;
    case Origin::Kind::PlutoBarycenter: return 1188.3;
    default: return std::nullopt;
  }
}

// 6478.137 km: the Earth's equatorial radius plus 100 km.
constexpr double kAtmosphereRadiusAu = 4.330367116649075e-05;
constexpr double kEarthEquatorialAu = 4.26352124542639e-05;    // 6378.137 km
constexpr double kEarthPolarAu = 4.249226465925347e-05;        // 6356.752314245179 km
constexpr double kMarsEquatorialAu = 2.2702127938776873e-05;  // 3396.19 km
constexpr double kMarsPolarAu = 2.2568503042202726e-05;       // 3376.2 km

// An unlisted number gets 2.7 AU, so an asteroid never has a distance of zero.
double asteroid_distance_au(std::uint32_t number) noexcept {
  switch (number) {
    case 1: return 2.769;
    case 2: return 2.773;
    case 3: return 2.669;
    case 4: return 2.362;
    case 7: return 2.386;
    case 10: return 2.4;
    case 15: return 2.644;
    case 16: return 2.921;
    case 31: return 2.568;
    case 52: return 3.151;
    case 65: return 3.141;
    case 87: return 2.767;
    case 88: return 2.588;
    case 107: return 3.015;
    case 511: return 2.638;
    case 704: return 3.064;
    default: return 2.7;
  }
}

}  // namespace

Perturber::Perturber(std::string name_, const Origin& body_, double gm_, double semi_major_axis_)
    : name(std::move(name_)), body(body_), gm(gm_), semi_major_axis(semi_major_axis_) {}

// The name is set in the initializer list because the message for a missing GM uses it.
Perturber::Perturber(const Origin& body_, const GmTable& gm_table)
    : name(body_.display_text()), body(body_), semi_major_axis(mean_distance_au(body_)) {
  // The qualifier is needed: plain gm here would find the member, which hides the function.
  const std::optional<double> value = vornalis::gm(gm_table, body_);
  if (!value) internal_stop(fmt::format("No GM for {} (NAIF {})", name, body_.naif_id()));
  gm = *value;
}

// The Moon shares the Earth's 1.0, as these are distances from the Sun; the Sun itself falls to
// the default 0.0.
double mean_distance_au(const Origin& body) noexcept {
  switch (body.kind()) {
    case Origin::Kind::Mercury: return 0.3871;
    case Origin::Kind::Venus: return 0.7233;
    case Origin::Kind::Earth: return 1.0;
    case Origin::Kind::Moon: return 1.0;
    case Origin::Kind::MarsBarycenter: return 1.5237;
    case Origin::Kind::JupiterBarycenter: return 5.2034;
    case Origin::Kind::SaturnBarycenter: return 9.5371;
    case Origin::Kind::UranusBarycenter: return 19.1913;
    case Origin::Kind::NeptuneBarycenter: return 30.069;
    case Origin::Kind::PlutoBarycenter: return 39.482;
    case Origin::Kind::Asteroid: return asteroid_distance_au(body.asteroid_number());
    default: return 0.0;
  }
}

namespace {

// The distance beyond which each degree n of the attached field is below 1e-5
// of the monopole's potential: |V_n / V_0| <= K_n (R / r)^n with
// K_n = sqrt(2n + 1) sqrt(sum_m (C-bar_nm^2 + S-bar_nm^2)) of the summed terms,
// which is |J_n| for a zonal term (|P_n| <= 1). 0 without a field.
double field_radius_au(const Perturber& perturber) noexcept {
  constexpr double kNegligible = 1e-5;
  if (!perturber.attachment || !perturber.attachment->field) return 0.0;
  const HarmonicsAttachment& a = *perturber.attachment;
  const GravityField& f = *a.field;
  const std::span<const double> c = f.normalized_c();
  const std::span<const double> s = f.normalized_s();
  double out = 0.0;
  // A limit below degree 2 skips the loop and gives 0, the same as no field.
  for (std::uint64_t n = 2; n <= std::min(a.max_degree, f.max_degree()); ++n) {
    double sum = 0.0;
    for (std::uint64_t m = 0; m <= std::min(n, a.max_order); ++m) {
      const std::size_t i = GravityField::index(n, m);
      // Terms past the end of the stored coefficients count as zero.
      if (i < c.size()) sum += c[i] * c[i];
      if (i < s.size()) sum += s[i] * s[i];
    }
    // Solves K_n (R/r)^n = 1e-5 for r/R and keeps the largest over the degrees. For K_2 = 1.08e-3
    // this is sqrt(108), about 10.4 reference radii. A degree with K_n at or below 1e-5 is already
    // negligible at r = R.
    const double k = std::sqrt(double(2 * n + 1) * sum);
    if (k > kNegligible) out = std::max(out, std::pow(k / kNegligible, 1.0 / double(n)));
  }
  return out * f.radius_km() / kAuKm;
}

}  // namespace

EventBody event_body_of(const Perturber& perturber, bool zone_floor) {
  EventBody e;
  if (const auto km = mean_radius_km(perturber.body)) {
    e.has_radius = true;
    e.radius = *km / kAuKm;
  }
  e.is_earth = perturber.body == Origin::Earth;
  e.atmosphere_radius = kAtmosphereRadiusAu;
  const double h = perturber.hill_radius;
  // An infinite Hill radius leaves this flag false, though the raw value is still stored below.
  e.has_hill_radius = h > 0.0 && std::isfinite(h);
  e.hill_radius = h;
  if (e.is_earth) {
    e.equatorial_radius = kEarthEquatorialAu;
    e.polar_radius = kEarthPolarAu;
  } else if (perturber.body == Origin::MarsBarycenter) {
    e.equatorial_radius = kMarsEquatorialAu;
    e.polar_radius = kMarsPolarAu;
  }
  e.name = perturber.name;
  e.body = perturber.body;
  e.gm = perturber.gm;
  e.field_radius = field_radius_au(perturber);
  // The attachment is passed on only when some degree matters beyond the reference radius.
  if (e.field_radius > 0.0) e.harmonics = perturber.attachment;
  for (const Perturber& s : perturber.satellites) {
    // Satellites beyond the array's capacity are dropped from this record, in list order.
    if (e.n_satellites == EventBody::kMaxSatellites) break;
    e.satellites[e.n_satellites] = s.body;
    e.satellite_gm[e.n_satellites++] = s.gm;
  }
  // Three Hill radii, capped at 0.5 AU: 0.01 gives 0.03, while 0.35 gives 0.5 instead of 1.05. The
  // 0.01 applies only when h is not positive; a tiny positive h is not raised to it.
  if (std::isinf(h))
    e.zone_radius = 0.387;
  else if (h > 0.0 || !zone_floor)
    e.zone_radius = std::fmin(3.0 * h, 0.5);
  else
    e.zone_radius = 0.01;
  return e;
}

// Appends without clearing the list, each parent ahead of its satellites, at every depth.
void collect_event_bodies(const Perturber& perturber, std::vector<EventBody>& list) {
  list.push_back(event_body_of(perturber, true));
  for (const Perturber& s : perturber.satellites) collect_event_bodies(s, list);
}

}  // namespace vornalis
