/*
 * Gives events a place on the body they concern: latitude, longitude, altitude and their rates on
 * a reference ellipsoid. The event pass filters by body and distance, then body_fixed_geometry
 * turns the inertial relative state into the body's rotating axes and geodetic_geometry reads the
 * angles off it. Possible impacts have to come after that pass, because they copy the geometry of
 * a matching close approach instead of computing one. A case that gets no geometry does not stop
 * the run; unsupported bodies, distances over the limit, failed orientations and missing matches
 * come back as notes. A separate check reports epochs outside the loaded orientation data.
 */
#include "vornalis/propagation/event_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/development_ephemeris/rotation_models.hpp"

namespace vornalis {
namespace {

using Vector3 = std::array<double, 3>;

constexpr double kDegreesPerRadian = 57.29577951308232;

double dot(const Vector3& a, const Vector3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The relative state, the event's body and its labels, for the three kinds
// that get geometry.
struct Located {
  // Pointers into the event record itself, so a Located is good only while that record stays in
  // place.
  const Vector3* position;
  const Vector3* velocity;
  const Origin* body;
  const std::string* orbit_id;
};

// No list selects every body, while a list that is present but empty selects none.
bool selected(const std::optional<std::vector<Origin>>& bodies, const Origin& body) {
  return !bodies || std::find(bodies->begin(), bodies->end(), body) != bodies->end();
}

// A count per body, in the order the bodies were first met.
struct BodyCounts {
  std::vector<std::pair<Origin, std::uint64_t>> entries;
  void add(const Origin& body) {
    for (auto& [b, n] : entries)
      if (b == body) {
        ++n;
        return;
      }
    entries.emplace_back(body, 1);
  }
};

struct CollectedApproach {
  // This pointer and the geometry one below refer into the events vector, which must not grow,
  // shrink or be reordered while the collected approaches are in use.
  const std::string* orbit_id;
  Origin body;
  double t;
  const BodyFixedGeometry* geometry;
};

}  // namespace

// The single place that decides which bodies are supported. Callers that dereference the result
// rely on having tested the body here first.
std::optional<ReferenceModel> reference_model(const Origin& body) noexcept {
  if (body == Origin::Earth) return kWgs84;
  if (body == Origin::Moon) return kIau2015Moon;
  return std::nullopt;
}

// Expects position and velocity already in body-fixed axes, in km and km/s. The position fixes the
// angles and height; the velocity is then projected on the local north, east and up directions.
BodyFixedGeometry geodetic_geometry(const Vector3& position_km, const Vector3& velocity_km_s,
                                    const ReferenceModel& model) {
  const auto [x, y, z] = position_km;
  const double a = model.a, b = model.b, f = model.f, e2 = model.e2;
  BodyFixedGeometry g;
  g.position_km = position_km;
  g.velocity_km_s = velocity_km_s;
  g.model = model.name;
  // Longitude grows eastward and lies between -180 and 180 degrees, not 0 and 360.
  const double lambda = std::atan2(y, x);
  const double p = std::sqrt(x * x + y * y);
  double phi = 0.0;
  double h = 0.0;
  if (p < 1e-15) {
    // On the axis the iteration has no direction to work with.
    phi = z >= 0.0 ? M_PI / 2.0 : -M_PI / 2.0;
    // Over a pole the surface is b from the centre, so the height is what |z| has beyond b,
    // negative inside the body.
    h = std::fabs(z) - b;
  } else {
    // Bowring (1976) with the parametric latitude iterated to convergence.
    double beta = std::atan(z / (p * (1.0 - f)));
    // Each pass gets phi from beta and then a new beta from phi. Ten passes are the cap; the last
    // phi is used whether or not the change fell below the threshold.
    for (int i = 0; i < 10; ++i) {
      const double sb = std::sin(beta), cb = std::cos(beta);
      phi = std::atan2(z + model.ep2 * b * sb * sb * sb, p - e2 * a * cb * cb * cb);
      // Solves tan(beta) = (1 - f) tan(phi) through sine and cosine, which stays finite where the
      // tangent would blow up near a pole.
      const double next = std::atan2((1.0 - f) * std::sin(phi), std::cos(phi));
      const bool done = std::fabs(next - beta) < 1e-15;
      beta = next;
      if (done) break;
    }
    const double s = std::sin(phi);
    const double n = a / std::sqrt(1.0 - e2 * s * s);
    // Near a pole p and cos(phi) both go to zero, so the height comes from z there. Elsewhere it
    // comes from p, which also covers the equator, where s is zero.
    h = std::fabs(std::cos(phi)) <= 1e-10 ? z / s - (1.0 - e2) * n : p / std::cos(phi) - n;
  }
  const double sp = std::sin(phi), cp = std::cos(phi), sl = std::sin(lambda), cl = std::cos(lambda);
  const Vector3 north = {-sp * cl, -sp * sl, cp};
  const Vector3 east = {-sl, cl, 0.0};
  const Vector3 up = {cp * cl, cp * sl, sp};
  // The two radii of curvature at this latitude: n for east-west motion, meridian for north-south.
  // At the equator w is 1, giving a and a(1 - e2); at a pole both equal a / sqrt(1 - e2).
  const double w = 1.0 - e2 * sp * sp;
  const double n = a / std::sqrt(w);
  const double meridian = a * (1.0 - e2) / (w * std::sqrt(w));
  g.latitude_deg = phi * kDegreesPerRadian;
  g.longitude_deg = lambda * kDegreesPerRadian;
  g.altitude_km = h;
  // Speed over radius gives radians per second: 6.4 km/s northward with meridian + h = 6400 km is
  // 0.001 rad/s, or about 0.0573 deg/s.
  g.latitude_rate_deg_s = dot(velocity_km_s, north) / (meridian + h) * kDegreesPerRadian;
  // Longitude has no defined rate at a pole, so zero is reported. The axis case above lands here,
  // since the cosine of M_PI / 2 is about 6e-17 in a double.
  g.longitude_rate_deg_s =
      std::fabs(cp) <= 1e-15 ? 0.0 : dot(velocity_km_s, east) / ((n + h) * cp) * kDegreesPerRadian;
  g.vertical_speed_km_s = dot(velocity_km_s, up);
  return g;
}

// Takes an inertial state relative to the body, in AU and AU per day, and passes an orientation
// failure on to the caller. The resulting velocity is relative to the turning surface, so an
// object hovering over one spot has none.
std::expected<BodyFixedGeometry, OrientationError> body_fixed_geometry(const Vector3& position_au,
                                                                       const Vector3& velocity_au_day,
                                                                       double mjd_tdb, const ReferenceModel& model,
                                                                       Frame frame, const BpcData& orientation) {
  const auto euler = orientation.orientation(model.body_frame, model.reference_frame, mjd_tdb);
  if (!euler) return std::unexpected(euler.error());
  const auto [phi, theta, psi, phi_dot, theta_dot, psi_dot] = *euler;
  // NOTE: the vectors are taken in the run's own axes: the ecliptic ones go
  // to the equator only for a reference frame on the equator, the equatorial
  // ones to the ecliptic only for one on the ecliptic.
  const bool ecliptic_run = frame == Frame::EclipticJ2000;
  const bool ecliptic_reference = model.reference_frame == 17;
  const auto to_reference = [&](const Vector3& v) {
    // Any frame other than EclipticJ2000 is treated as equatorial, which a new Frame value would
    // inherit.
    if (ecliptic_run == ecliptic_reference) return v;
    return ecliptic_run ? ecliptic_to_icrf(v) : icrf_to_ecliptic(v);
  };
  // One AU per day is about 1731.46 km/s.
  const double km_s = kKmPerAu / kSecondsPerDay;
  const Vector3 r = to_reference(
      Vector3{position_au[0] * kKmPerAu, position_au[1] * kKmPerAu, position_au[2] * kKmPerAu});
  const Vector3 v =
      to_reference(Vector3{velocity_au_day[0] * km_s, velocity_au_day[1] * km_s, velocity_au_day[2] * km_s});
  // Reference to body axes: R3(psi) R1(theta) R3(phi); the body turns with
  // phi-dot about the reference pole, theta-dot about the node and psi-dot
  // about its own pole.
  const Rotation3 m = multiply(multiply(rotation_z(psi), rotation_x(theta)), rotation_z(phi));
  // The spin vector in reference axes, not body axes. With theta at zero both poles coincide and
  // its z part is simply phi_dot + psi_dot.
  const Vector3 omega = {theta_dot * std::cos(phi) + psi_dot * std::sin(phi) * std::sin(theta),
                         theta_dot * std::sin(phi) - psi_dot * std::cos(phi) * std::sin(theta),
                         phi_dot + psi_dot * std::cos(theta)};
  // Subtracts omega cross r while both vectors are still in reference axes; only then may the
  // result be rotated by m. On Earth's equator this removes about 0.465 km/s.
  const Vector3 moving = {v[0] - (omega[1] * r[2] - omega[2] * r[1]), v[1] - (omega[2] * r[0] - omega[0] * r[2]),
                          v[2] - (omega[0] * r[1] - omega[1] * r[0])};
  return geodetic_geometry(rotate_vector(m, r), rotate_vector(m, moving), model);
}

// Fills geometry into the events in place and returns the notes: failed orientations in event
// order, then one total per body for each kind of skip, then unmatched possible impacts.
std::vector<PropagationNote> event_geometry(std::vector<EventRecord>& events, const BpcData& orientation,
                                            const PropagationConfig& config) {
  const EventsConfig& ec = config.events;
  std::vector<PropagationNote> notes;
  if (!ec.geometry_enabled) return notes;
  BodyCounts unsupported, too_far;
  const auto geometry_of = [&](const Located& at, double t) -> std::optional<BodyFixedGeometry> {
    // The dereference holds because every caller has passed takes_geometry for this body.
    const ReferenceModel model = *reference_model(*at.body);
    auto g = body_fixed_geometry(*at.position, *at.velocity, t, model, config.frame, orientation);
    if (!g) {
      notes.push_back(PropagationNote{PropagationNote::GeometryUnavailable{t, *at.body, *at.orbit_id}});
      return std::nullopt;
    }
    return std::move(*g);
  };
  // Body selection and the supported-body check of one event; true when it
  // is to get geometry.
  const auto takes_geometry = [&](const Origin& body) {
    // Selection is tested first, so a body the user left out is not counted as unsupported.
    if (!selected(ec.geometry_bodies, body)) return false;
    if (!reference_model(body)) {
      unsupported.add(body);
      return false;
    }
    return true;
  };

  for (EventRecord& e : events) {
    if (auto* ca = std::get_if<event_records::Periapsis>(&e.value); ca && ec.geometry_close_approaches) {
      if (!takes_geometry(ca->body_origin)) continue;
      const double limit = ec.geometry_max_distance_radii ? *ec.geometry_max_distance_radii : 0.0;
      // The limit is in equatorial radii: 10 for Earth means 63781.37 km, and an approach exactly
      // at the limit still gets geometry. Without a limit the 0.0 above is not used.
      if (ec.geometry_max_distance_radii && limit * reference_model(ca->body_origin)->a < ca->distance_km) {
        too_far.add(ca->body_origin);
        continue;
      }
      const Located at{&ca->relative_position, &ca->relative_velocity, &ca->body_origin, &ca->orbit_id};
      if (auto g = geometry_of(at, mjd_tdb(ca->epoch))) {
        ca->body_fixed_position_km = g->position_km;
        ca->body_fixed_velocity_km_s = g->velocity_km_s;
        ca->geometry = std::move(*g);
      }
    } else if (auto* entry = std::get_if<event_records::AtmosphericEntry>(&e.value);
               entry && ec.geometry_atmospheric_entries) {
      if (!takes_geometry(entry->body_origin)) continue;
      const Located at{&entry->relative_position, &entry->relative_velocity, &entry->body_origin, &entry->orbit_id};
      if (auto g = geometry_of(at, mjd_tdb(entry->epoch))) entry->geometry = std::move(*g);
    } else if (auto* impact = std::get_if<event_records::Impact>(&e.value); impact && ec.geometry_impacts) {
      if (!takes_geometry(impact->body_origin)) continue;
      const Located at{&impact->relative_position, &impact->relative_velocity, &impact->body_origin,
                       &impact->orbit_id};
      if (auto g = geometry_of(at, mjd_tdb(impact->epoch))) impact->geometry = std::move(*g);
    }
  }
  for (const auto& [body, n] : unsupported.entries)
    notes.push_back(PropagationNote{PropagationNote::UnsupportedBody{n, body}});
  // Entries exist here only if a limit was set, which is what makes dereferencing it valid.
  for (const auto& [body, n] : too_far.entries)
    notes.push_back(PropagationNote{PropagationNote::BeyondDistanceLimit{n, *ec.geometry_max_distance_radii, body}});

  if (ec.geometry_possible_impacts) {
    std::vector<CollectedApproach> approaches;
    // Only approaches that hold geometry are collected, so a possible impact whose approach was
    // skipped for its distance ends up unmatched.
    for (const EventRecord& e : events)
      if (const auto* ca = std::get_if<event_records::Periapsis>(&e.value); ca && ca->geometry)
        approaches.push_back(CollectedApproach{&ca->orbit_id, ca->body_origin, mjd_tdb(ca->epoch), &*ca->geometry});
    for (EventRecord& e : events) {
      auto* possible = std::get_if<event_records::PossibleImpact>(&e.value);
      if (possible == nullptr) continue;
      ImpactRecord& record = possible->record();
      if (!selected(ec.geometry_bodies, record.body_origin)) continue;
      const double t = mjd_tdb(record.epoch);
      // The orbit, the body and the time must all agree. The time difference must be strictly
      // below the tolerance, and the first fit in event order is taken.
      const auto match = std::find_if(approaches.begin(), approaches.end(), [&](const CollectedApproach& ca) {
        return *ca.orbit_id == record.orbit_id && ca.body == record.body_origin &&
               std::fabs(ca.t - t) < ec.geometry_match_tolerance_days;
      });
      if (match == approaches.end()) {
        notes.push_back(PropagationNote{PropagationNote::UnmatchedPossibleImpact{t, record.body_origin,
                                                                                 record.orbit_id}});
      } else {
        // Copied, not moved, since several possible impacts may match the same approach.
        record.geometry = *match->geometry;
      }
    }
  }
  return notes;
}

// Returns a note with the first, last and number of epochs outside the data, or nothing when all
// are covered or the frame pair has no segments.
std::optional<PropagationNote> orientation_coverage_note(const BpcData& orientation, std::span<const Epoch> epochs,
                                                         const CartesianStateBatch& states) {
  const auto found = orientation.segment_lists().find(BpcFramePair{3000, 17});
  if (found == orientation.segment_lists().end() || found->second.segments.empty()) return std::nullopt;
  // fmin and fmax pass over NaN bounds.
  double start_et = std::nan(""), end_et = std::nan("");
  // Takes the outermost bounds over all segments: 0 to 10 and 20 to 30 give 0 to 30.
  for (const double s : found->second.start_et) start_et = std::fmin(start_et, s);
  for (const double e : found->second.end_et) end_et = std::fmax(end_et, e);
  // Seconds counted from MJD 51544.5 become days, so 86400 is MJD 51545.5.
  const double start = start_et / kSecondsPerDay + 51544.5;
  const double end = end_et / kSecondsPerDay + 51544.5;
  PropagationNote::OrientationCoverage note{3000, 17, 0.0, 0.0, 0};
  const auto check = [&](double t) {
    // With NaN bounds both comparisons are false, and nothing is reported as uncovered.
    if (!(t < start || t > end)) return;
    // The first hit replaces the initial 0.0, which would otherwise win every minimum.
    note.first_uncovered = note.count == 0 ? t : std::min(note.first_uncovered, t);
    note.last_uncovered = note.count == 0 ? t : std::max(note.last_uncovered, t);
    ++note.count;
  };
  for (const Epoch& e : epochs) check(mjd_tdb(e));
  if (states.size() > 0) check(mjd_tdb(states.coordinates[0].epoch));
  if (note.count == 0) return std::nullopt;
  return PropagationNote{note};
}

}  // namespace vornalis
