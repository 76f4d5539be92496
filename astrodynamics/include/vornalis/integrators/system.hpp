// The dynamical system of one propagation call: the tree of perturbing bodies
// with their GMs, radii, cache columns and gravity fields, the references into
// the loaded ephemeris data, the point masses of the relativistic term and the
// integration frame. Built once per call, then shared read-only by the
// propagation tasks; each task keeps the perturber states it reads in a cache
// of its own (`PropagationContextBase`), so that the system holds nothing a
// task writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/gm_table.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/development_ephemeris/bpc.hpp"
#include "vornalis/development_ephemeris/spk.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/integrators/perturber.hpp"
#include "vornalis/integrators/perturber_state_cache.hpp"
#include "vornalis/propagation/propagation_error.hpp"

namespace vornalis {

// A source of the relativistic term: a cache column and the body's total GM.
struct PointMass {
  std::uint32_t cache_column = 0;
  double gm = 0.0;  // AU^3/day^2
};

// Borrows the SPK collection and the GM table, which outlive it; owns the
// tree and the lists.
class DynamicalSystem {
 public:
  // An empty system: the barycentre root, no perturbers, no orientation, an
  // encounter divisor of 1000, no point masses, relativity off.
  DynamicalSystem(const SpkCollection& spk, const GmTable& gm_table, double central_gm, Frame frame);

  Perturber root;                    // "Solar System Barycenter", GM 0; no lookup uses it
  std::vector<Perturber> perturbers;  // the top-level bodies; lookups by body search only these
  const SpkCollection* spk;
  const GmTable* gm_table;
  std::shared_ptr<const BpcData> orientation;  // Earth and Moon orientation for attached fields
  double encounter_divisor = 1000.0;         // infinite: no encounter step limit
  double central_gm;                         // the Sun's GM, reference of Hill and SOI radii
  std::uint32_t next_cache_column = 0;
  BodyColumns body_columns;  // every perturber and satellite, as numbered
  std::array<PointMass, kMaxCacheColumns> point_masses{};  // the Sun first, then the other top-level bodies
  std::size_t n_point_masses = 0;
  bool relativity = false;
  Frame frame;
  // Bodies of the tier that the builder left out because the kernels lack a
  // link of their chain (the asteroids without the asteroid kernel): their
  // states cannot be read, so they take no part in any force sum, event or
  // step limit. In build order; empty when every body could be read.
  std::vector<Origin> omitted_perturbers;
};

// Sets the perturber's Hill and sphere-of-influence radii (infinite for the
// Sun; against `central_gm` for the others, its satellites against their
// primary), numbers its cache columns in pre-order from `next_cache_column`
// (each body entered in `body_columns`)
// and appends it. A 33rd column stops with
// "Too many bodies for cache (max 32), body 'Moon' at index 32".
void add_perturber(DynamicalSystem& system, Perturber perturber);

// The top-level perturber of a body, or null (satellites are not searched).
const Perturber* find_perturber(const DynamicalSystem& system, const Origin& body) noexcept;

// The event body of the top-level perturber of `body` (zone radius without
// the 0.01 AU floor), or none.
std::optional<EventBody> origin_event_body(const DynamicalSystem& system, const Origin& body);

// The perturbers of a force-model tier (0 to 3; any other value as 1) with
// their gravity fields, for integration in `frame`. The bodies come with GMs
// from `gm_table`; a body whose kernel links `spk` lacks is left out and
// listed in `omitted_perturbers`. Tiers 2 and 3 need an Earth field in
// `gravity_fields`, tier 3 also fields of Mercury, Venus and the Moon; a
// missing one is `SystemBuild`. Missing Sun and Moon GMs, and the ITRF93 and
// Galactic frames with tiers 1 to 3, stop the request.
std::expected<DynamicalSystem, PropagationError> build_dynamical_system(
    const SpkCollection& spk, const GmTable& gm_table, std::uint8_t tier, Frame frame,
    const EphemerisData::GravityFieldMap& gravity_fields, std::shared_ptr<const BpcData> orientation);

// The same from loaded ephemeris data (its kernels, GMs, fields and orientation).
std::expected<DynamicalSystem, PropagationError> build_dynamical_system(const EphemerisData& data,
                                                                         std::uint8_t tier, Frame frame);

}  // namespace vornalis
