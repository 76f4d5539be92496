/*
 * Builds the DynamicalSystem that a propagation runs on, from kernels, a GM table, a tier code and
 * loaded gravity fields. Bodies with an available kernel chain become perturbers, each with its
 * radii of influence and a cache column, and the rest are listed as omitted. The tier's gravity
 * fields are then attached by looking bodies up among those perturbers, and last the point masses
 * of the relativistic term are gathered from their cache columns. These stages depend on that
 * order. A missing gravity field comes back as a SystemBuild error, while a missing GM or an
 * exceeded capacity ends in internal_stop.
 */
#include "vornalis/integrators/system.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/orbits/sun_gm.hpp"

namespace vornalis {
namespace {

// Infinity makes a test of the form "distance below radius" hold at every finite distance, so no
// special case is needed for a body without a bound.
constexpr double kUnboundedRadius = std::numeric_limits<double>::infinity();

// Numbers depth first, the body before its satellites, from a counter kept in the system and
// shared by all calls. If the Earth takes column 3, the Moon takes 4 and the next body added takes
// 5. The column is written into the Perturber itself, so this has to run before the object is
// moved into the system.
void number_columns(DynamicalSystem& system, Perturber& p) {
  // Tested before the column is given out, so columns stay in the range 0 to kMaxCacheColumns - 1.
  if (system.next_cache_column >= kMaxCacheColumns)
    internal_stop(fmt::format("Too many bodies for cache (max {}), body '{}' at index {}", kMaxCacheColumns, p.name,
                              system.next_cache_column));
  p.cache_column = system.next_cache_column++;
  system.body_columns.add(p.body, p.cache_column);
  for (Perturber& s : p.satellites) number_columns(system, s);
}

// A satellite's radii are scaled by its primary's GM, not by the system's central GM, and the
// recursion makes each satellite the primary of its own. With a GM ratio of 0.0123 and an axis of
// 0.00257, the Hill radius is 0.00257 * cbrt(0.0041), about 0.00041, and the sphere of influence
// about 0.00044, in the unit of the axis.
void satellite_radii(Perturber& primary) {
  for (Perturber& s : primary.satellites) {
    s.hill_radius = s.semi_major_axis * std::cbrt(s.gm / (3.0 * primary.gm));
    s.soi_radius = s.semi_major_axis * std::pow(s.gm / primary.gm, 0.4);
    satellite_radii(s);
  }
}

// The tiers: bodies whose gravity fields are attached, with their degrees.
struct TierBody {
  Origin body;
  std::uint64_t degree;
};
struct Tier {
  std::vector<TierBody> fields;
  // Whether the bodies in kAsteroids join the perturbers.
  bool asteroids;
};

// A code without a case, 1 among them, gets the default: the Sun's field to degree 2 and no
// asteroids. An unknown tier is therefore not an error. Tier 0 attaches no field at all.
Tier tier_of(std::uint8_t tier) {
  switch (tier) {
    case 0: return {{}, false};
    case 2:
      return {{{Origin::Sun, 2}, {Origin::Earth, 4}, {Origin::JupiterBarycenter, 2}}, true};
    case 3:
      return {{{Origin::Sun, 4},
               {Origin::Mercury, 10},
               {Origin::Venus, 10},
               {Origin::Earth, 10},
               {Origin::Moon, 10},
               {Origin::MarsBarycenter, 10},
               {Origin::JupiterBarycenter, 8},
               {Origin::SaturnBarycenter, 8},
               {Origin::UranusBarycenter, 4},
               {Origin::NeptuneBarycenter, 6}},
              true};
    default: return {{{Origin::Sun, 2}}, false};
  }
}

// The order here is the order in which asteroids take cache columns and places among the
// perturbers.
constexpr std::uint32_t kAsteroids[] = {1, 2, 3, 4, 7, 10, 15, 16, 31, 52, 65, 87, 88, 107, 511, 704};

// Built-in zonal fields: name, reference radius (km), J2 and J4 always, J6 and
// J8 when the degree exceeds 5 and 7 (the Sun: J4 only above degree 3).
struct BuiltinZonal {
  const char* name;
  double radius_km;
  // A zero in j6 or j8 means the body has no such term, whatever degree is asked for.
  double j2, j4, j6, j8;
  // Text of the internal stop when the GM table has no entry for the body.
  const char* missing_gm;
};

// The result points to static storage and stays valid for the whole run. It is null for a body
// without built-in terms, and build_dynamical_system dereferences it unchecked, so the cases here
// must cover each body sent to make_builtin_zonal there.
const BuiltinZonal* builtin_zonal(const Origin& body) {
  static constexpr BuiltinZonal kSun{"Sun", kSunRadiusKm, 2.246e-7, 4e-9, 0.0, 0.0, "Sun GM not found in TPC"};
  static constexpr BuiltinZonal kMars{"Mars", 3396.0, 0.0019566, -1.54e-5, -4.9e-6, -6e-7, "Mars GM not found in TPC"};
  static constexpr BuiltinZonal kJupiter{"Jupiter", 71492.0, 0.0146965, -0.0005866, 3.42e-5, -2.4e-6,
                                         "Jupiter GM not found in TPC"};
  static constexpr BuiltinZonal kSaturn{"Saturn", 60330.0, 0.0162906, -0.0009351, 8.68e-5, -1.39e-5,
                                        "Saturn GM not found in TPC"};
  static constexpr BuiltinZonal kUranus{"Uranus", 25559.0, 0.0035107, -3.42e-5, 0.0, 0.0,
                                        "Uranus GM not found in TPC"};
  static constexpr BuiltinZonal kNeptune{"Neptune", 24764.0, 0.0035363, -3.6e-5, 5e-7, 0.0,
                                         "Neptune GM not found in TPC"};
  switch (body.kind()) {
    case Origin::Kind::Sun: return &kSun;
    case Origin::Kind::MarsBarycenter: return &kMars;
    case Origin::Kind::JupiterBarycenter: return &kJupiter;
    case Origin::Kind::SaturnBarycenter: return &kSaturn;
    case Origin::Kind::UranusBarycenter: return &kUranus;
    case Origin::Kind::NeptuneBarycenter: return &kNeptune;
    default: return nullptr;
  }
}

// The field may hold more terms than the degree asks for: Jupiter at degree 2 still gets J2 and
// J4, and fixed_pole_attachment then limits the use to degree 2. At degree 8 Jupiter gets J2, J4,
// J6 and J8.
std::shared_ptr<const GravityField> make_builtin_zonal(const Origin& body, const BuiltinZonal& z,
                                                       std::uint64_t degree, const GmTable& gm_table) {
  const auto gm = gm_table.gm_km3_s2.find(body.naif_id());
  if (gm == gm_table.gm_km3_s2.end()) internal_stop(z.missing_gm);
  std::vector<ZonalTerm> terms{{2, z.j2}};
  if (body == Origin::Sun) {
    if (degree > 3) terms.push_back({4, z.j4});
  } else {
    terms.push_back({4, z.j4});
    if (degree > 5 && z.j6 != 0.0) terms.push_back({6, z.j6});
    if (degree > 7 && z.j8 != 0.0) terms.push_back({8, z.j8});
  }
  return std::make_shared<const GravityField>(z.name, std::span<const ZonalTerm>(terms), z.radius_km, gm->second);
}

// Unit vectors of the fixed poles, in ICRF and in EclipticJ2000.
std::array<double, 3> fixed_pole(const Origin& body, Frame frame) {
  // Both frames share their x axis and differ by a rotation about it, so x is stored once and y
  // and z twice. The default pole shows this: (0, 0, 1) in ICRF becomes (0, 0.3978, 0.9175) in
  // EclipticJ2000.
  struct Pole {
    double x, y_icrf, z_icrf, y_ecl, z_ecl;
  };
  Pole p{};
  switch (body.kind()) {
    case Origin::Kind::Sun:
      p = {0.12235349347232782, -0.42307208364764326, 0.8977971010607901, -0.031037870245067156, 0.9920011457885356};
      break;
    case Origin::Kind::MarsBarycenter:
      p = {0.36943044260524005, -0.3564915313602837, 0.8581578736717949, 0.014281013027111489, 0.9291486429756091};
      break;
    case Origin::Kind::JupiterBarycenter:
      p = {-0.014601350703092304, -0.4303368795059548, 0.9025502593732511, -0.03581249233443762,
           0.9992518531133385};
      break;
    case Origin::Kind::SaturnBarycenter:
      p = {0.08550620925799779, 0.07327441118504893, 0.9936395467390636, 0.46247507079430433, 0.8824995734118689};
      break;
    case Origin::Kind::UranusBarycenter:
      p = {0.21202015989228315, 0.9415664271715352, 0.2617252663054924, 0.9679786392429737, -0.13440537849569764};
      break;
    case Origin::Kind::NeptuneBarycenter:
      p = {0.35710429603592175, -0.6334241142024355, 0.6864768119168693, -0.308090468605296, 0.8817918036063035};
      break;
    default:  // the Earth without orientation data
      p = {0.0, 0.0, 1.0, 0.39777715593191365, 0.9174820620691818};
      break;
  }
  switch (frame) {
    case Frame::ICRF: return {p.x, p.y_icrf, p.z_icrf};
    case Frame::EclipticJ2000: return {p.x, p.y_ecl, p.z_ecl};
    case Frame::ITRF93: internal_stop("ITRF93 is not a valid integration frame");
    case Frame::Galactic: internal_stop("Galactic frame not supported for body-fixed rotations");
  }
  // A frame value that matches no case ends here, so no path leaves the function without a pole.
  internal_stop("Galactic frame not supported for body-fixed rotations");
}

// For a body whose axis is held constant in the integration frame. With zonal_only the order is 0,
// which keeps just the terms that do not depend on longitude.
HarmonicsAttachment fixed_pole_attachment(const Origin& body, Frame frame, std::shared_ptr<const GravityField> field,
                                          std::uint64_t degree, bool zonal_only) {
  HarmonicsAttachment a;
  a.kind = HarmonicsAttachment::Kind::FixedPole;
  a.frame = frame;
  a.body = body;
  a.pole = fixed_pole(body, frame);
  // The degree is capped at what the field holds, and has to be read before the field is moved
  // away below.
  a.max_degree = std::min(degree, field->max_degree());
  a.max_order = zonal_only ? 0 : a.max_degree;
  a.field = std::move(field);
  return a;
}

// For a body whose attitude comes from a body model instead of a constant axis, so the pole keeps
// its default. The orientation may be null, as it is for Mercury and Venus.
HarmonicsAttachment body_model_attachment(const Origin& body, Frame frame, std::shared_ptr<const GravityField> field,
                                          std::uint64_t degree, std::shared_ptr<const BpcData> orientation) {
  HarmonicsAttachment a;
  a.kind = HarmonicsAttachment::Kind::BodyModel;
  a.frame = frame;
  a.body = body;
  a.max_degree = std::min(degree, field->max_degree());
  a.max_order = a.max_degree;
  a.field = std::move(field);
  a.orientation = std::move(orientation);
  return a;
}

PropagationError build_error(std::string text) {
  return PropagationError{PropagationError::SystemBuild{std::move(text)}};
}

}  // namespace

// Only the addresses of the kernels and the GM table are kept, so both must outlive the system.
// The root carries zero GM.
DynamicalSystem::DynamicalSystem(const SpkCollection& spk_, const GmTable& gm_table_, double central_gm_,
                                 Frame frame_)
    : root("Solar System Barycenter", Origin::SolarSystemBarycenter, 0.0, 0.0),
      spk(&spk_),
      gm_table(&gm_table_),
      central_gm(central_gm_),
      frame(frame_) {}

// Takes the perturber with its satellites already attached, as radii and columns are set for the
// whole tree here. The Sun is unbounded, and so is every body when the central GM is zero, which
// also avoids a division by it.
void add_perturber(DynamicalSystem& system, Perturber perturber) {
  if (perturber.body == Origin::Sun) {
    perturber.hill_radius = kUnboundedRadius;
    perturber.soi_radius = kUnboundedRadius;
  } else if (system.central_gm != 0.0) {
    // A body with 3e-6 of the central GM at axis 1.0 gets a Hill radius of cbrt(1e-6) = 0.01 and a
    // sphere of influence of about 0.0062.
    perturber.hill_radius = perturber.semi_major_axis * std::cbrt(perturber.gm / (3.0 * system.central_gm));
    perturber.soi_radius = perturber.semi_major_axis * std::pow(perturber.gm / system.central_gm, 0.4);
  } else {
    perturber.hill_radius = kUnboundedRadius;
    perturber.soi_radius = kUnboundedRadius;
  }
  satellite_radii(perturber);
  number_columns(system, perturber);
  system.perturbers.push_back(std::move(perturber));
}

// Searches top-level perturbers only, so the Moon, held as the Earth's satellite, is not found.
// The pointer goes into the vector and may dangle once another perturber is added.
const Perturber* find_perturber(const DynamicalSystem& system, const Origin& body) noexcept {
  for (const Perturber& p : system.perturbers)
    if (p.body == body) return &p;
  return nullptr;
}

// Empty when the body is not a top-level perturber. The axes flag follows the system's frame and
// is true for ICRF alone.
std::optional<EventBody> origin_event_body(const DynamicalSystem& system, const Origin& body) {
  const Perturber* p = find_perturber(system, body);
  if (p == nullptr) return std::nullopt;
  EventBody out = event_body_of(*p, false);
  out.equatorial_axes = system.frame == Frame::ICRF;
  return out;
}

std::expected<DynamicalSystem, PropagationError> build_dynamical_system(
    const SpkCollection& spk, const GmTable& gm_table, std::uint8_t tier_code, Frame frame,
    const EphemerisData::GravityFieldMap& gravity_fields, std::shared_ptr<const BpcData> orientation) {
  const Tier tier = tier_of(tier_code);

  // Needed even when the Sun's own kernel chain is missing, because it is the central GM that
  // scales the other bodies' radii.
  const std::optional<double> sun_gm = gm(gm_table, Origin::Sun);
  if (!sun_gm) internal_stop("Sun GM not found in TPC");
  DynamicalSystem system(spk, gm_table, *sun_gm, frame);

  // NOTE: a body whose kernel links are missing is left out before anything
  // else is asked of it (its GM included): its state cannot be read, and a
  // stand-in state would misplace its GM. The list of such bodies goes with
  // the system.
  const bool has_sun = chain_available(spk, Origin::Sun);
  const bool has_earth = chain_available(spk, Origin::Earth);
  // The Moon is stored inside the Earth's perturber, so without the Earth it has no place and
  // counts as missing too.
  const bool has_moon = has_earth && chain_available(spk, Origin::Moon);
  std::optional<Perturber> sun;
  if (has_sun) sun.emplace(Origin::Sun, gm_table);
  std::optional<Perturber> earth;
  if (has_earth) {
    std::optional<Perturber> moon;
    if (has_moon) {
      const std::optional<double> moon_gm = gm(gm_table, Origin::Moon);
      if (!moon_gm) internal_stop("Moon GM not found in TPC");
      moon.emplace("Moon", Origin::Moon, *moon_gm, 0.00257);
    }
    earth.emplace(Origin::Earth, gm_table);
    // Must happen before the Earth goes to add_perturber, which gives satellites their radii and
    // columns.
    if (moon) earth->satellites.push_back(std::move(*moon));
  }

  // This order decides the order of the perturbers and of their cache columns.
  static constexpr Origin kPlanets[] = {
      Origin::Sun,
      Origin::Mercury,
      Origin::Venus,
      Origin::Earth,
      Origin::MarsBarycenter,
      Origin::JupiterBarycenter,
      Origin::SaturnBarycenter,
      Origin::UranusBarycenter,
      Origin::NeptuneBarycenter,
      Origin::PlutoBarycenter,
  };
  for (const Origin& body : kPlanets) {
    if (body == Origin::Sun) {
      if (sun) add_perturber(system, std::move(*sun));
      else system.omitted_perturbers.push_back(body);
    } else if (body == Origin::Earth) {
      if (earth) add_perturber(system, std::move(*earth));
      else system.omitted_perturbers.push_back(body);
      // Covers both a missing lunar chain and a missing Earth, so the Moon is listed on its own in
      // either case.
      if (!has_moon) system.omitted_perturbers.push_back(Origin::Moon);
    } else if (chain_available(spk, body)) {
      add_perturber(system, Perturber(body, gm_table));
    } else {
      system.omitted_perturbers.push_back(body);
    }
  }

  if (tier.asteroids) {
    for (const std::uint32_t number : kAsteroids) {
      const Origin body = Origin::asteroid(number);
      if (!chain_available(spk, body)) {
        system.omitted_perturbers.push_back(body);
        continue;
      }
      Perturber p(body, gm_table);
      // Same formulas as in add_perturber, whose central GM is this same Sun GM.
      p.hill_radius = p.semi_major_axis * std::cbrt(p.gm / (3.0 * *sun_gm));
      p.soi_radius = p.semi_major_axis * std::pow(p.gm / *sun_gm, 0.4);
      number_columns(system, p);
      system.perturbers.push_back(std::move(p));
    }
  }

  // Runs after all perturbers are in place, since each attachment is stored in the perturber found
  // for its body. A missing required field fails the build before that lookup, even if the body
  // itself was omitted.
  for (const TierBody& tb : tier.fields) {
    const Origin& body = tb.body;
    HarmonicsAttachment attachment;
    switch (body.kind()) {
      case Origin::Kind::Sun:
      case Origin::Kind::JupiterBarycenter:
      case Origin::Kind::SaturnBarycenter:
      case Origin::Kind::UranusBarycenter:
      case Origin::Kind::NeptuneBarycenter:
        attachment = fixed_pole_attachment(body, frame, make_builtin_zonal(body, *builtin_zonal(body), tb.degree, gm_table),
                                           tb.degree, true);
        break;
      case Origin::Kind::MarsBarycenter: {
        // A loaded field is used with its orders as well as its degrees. An absent or null entry
        // falls back to the built-in zonal terms at order 0.
        const auto loaded = gravity_fields.find(body);
        if (loaded != gravity_fields.end() && loaded->second)
          attachment = fixed_pole_attachment(body, frame, loaded->second, tb.degree, false);
        else
          attachment = fixed_pole_attachment(
              body, frame, make_builtin_zonal(body, *builtin_zonal(body), tb.degree, gm_table), tb.degree, true);
        break;
      }
      case Origin::Kind::Earth: {
        const auto loaded = gravity_fields.find(body);
        if (loaded == gravity_fields.end() || !loaded->second)
          return std::unexpected(build_error(
              "Earth spherical harmonics requested but no gravity field provided. Load EGM2008 via EphemerisData "
              "or DataManager."));
        // The pointer is copied, not moved, because the Moon and the system itself still need it.
        // Without orientation data the Earth's field sits on the fixed pole with order 0.
        if (orientation)
          attachment = body_model_attachment(body, frame, loaded->second, tb.degree, orientation);
        else
          attachment = fixed_pole_attachment(body, frame, loaded->second, tb.degree, true);
        break;
      }
      case Origin::Kind::Mercury:
      case Origin::Kind::Venus:
      case Origin::Kind::Moon: {
        const auto loaded = gravity_fields.find(body);
        if (loaded == gravity_fields.end() || !loaded->second)
          return std::unexpected(build_error(body.debug_text() +
                                             " spherical harmonics requested but no gravity field provided. Load "
                                             "via EphemerisData::load_gravity_field_sha()."));
        // The orientation data goes to the Moon alone; Mercury and Venus get a null pointer.
        attachment = body_model_attachment(body, frame, loaded->second, tb.degree,
                                           body == Origin::Moon ? orientation : nullptr);
        break;
      }
      // Each body that tier_of lists has a case above, so this is reached only when a tier gains a
      // body without one.
      default:
        return std::unexpected(build_error("Spherical harmonics not supported for " + body.debug_text() +
                                           ". Supported: Sun, Mercury, Venus, Earth, Moon, Mars, Jupiter, Saturn, "
                                           "Uranus, Neptune."));
    }
    // NOTE: the Moon is the Earth's satellite, never a top-level body, so its
    // field is dropped here without a word.
    for (Perturber& p : system.perturbers)
      if (p.body == body) {
        // The attachment is moved from, so the loop must end at the first match. When nothing
        // matches, as for a body left out for want of kernels, it is discarded.
        p.attachment = std::move(attachment);
        break;
      }
  }

  // Set for every tier, tier 0 included.
  system.relativity = true;
  // Moved only now, as the attachments above took their copies from it.
  system.orientation = std::move(orientation);
  // Entries refer to bodies by cache column, so the columns must be final. Only top-level
  // perturbers are passed in, so the Moon gets no entry of its own.
  const auto add_point_mass = [&](const Perturber& p) {
    if (system.n_point_masses == system.point_masses.size())
      internal_stop(fmt::format("Too many point masses for the relativistic term (max {})",
                                system.point_masses.size()));
    system.point_masses[system.n_point_masses++] = PointMass{p.cache_column, total_gm(p)};
  };
  // The Sun, when present, is put at index 0 wherever it stands among the perturbers; the others
  // follow in their order. If it was omitted, index 0 holds another body.
  if (const Perturber* s = find_perturber(system, Origin::Sun)) add_point_mass(*s);
  for (const Perturber& p : system.perturbers)
    if (p.body != Origin::Sun) add_point_mass(p);
  return system;
}

// Unpacks the ephemeris data for the overload above. The system keeps pointers to the kernels and
// GM table it is given here, so the data must outlive it, while the orientation is shared by
// ownership.
std::expected<DynamicalSystem, PropagationError> build_dynamical_system(const EphemerisData& data,
                                                                         std::uint8_t tier, Frame frame) {
  return build_dynamical_system(data.spk(), data.gm_table(), tier, frame, data.gravity_fields(),
                                data.shared_orientation());
}

}  // namespace vornalis
