// The ephemeris world the force-model benchmarks share: the real DE421 kernel,
// a made-up asteroid kernel with the cost of real asteroid links, GM values and
// the built-in Earth zonal field. The kernel is found through VORNALIS_DE421,
// else in the project's Python environment.
#pragma once

#include <fcntl.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "../astrodynamics/tests/daf_builder.hpp"
#include "de421_path.hpp"
#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/integrators/system.hpp"
#include "vornalis/states/orbit_state.hpp"

namespace bench_world {

inline const std::vector<std::uint32_t> kAsteroids = {1, 2, 3, 4, 7, 10, 15, 16, 31, 52, 65, 87, 88, 107, 511, 704};

// Sixteen asteroid links relative to the Sun over MJD 50000 to 70000, records
// of 16 days with 11 coefficients per axis (the cost of real asteroid links).
inline vornalis::SpkCollection asteroid_kernel() {
  const double init = (50000.0 - 51544.5) * 86400.0, intlen = 16 * 86400.0;
  const std::size_t n_records = 1250, n_coef = 11;
  std::vector<daf_test::Segment> segments;
  for (const std::uint32_t n : kAsteroids) {
    std::vector<std::vector<double>> records(n_records);
    for (std::size_t r = 0; r < n_records; ++r)
      for (std::size_t k = 0; k < 3 * n_coef; ++k)
        records[r].push_back(4.0e8 / static_cast<double>((k % n_coef + 1) * (k % n_coef + 1)) *
                             std::sin(static_cast<double>(n + k + r)));
    segments.push_back({init, init + static_cast<double>(n_records) * intlen, static_cast<std::int32_t>(2000000 + n),
                        10, 2, daf_test::type2_array(init, intlen, records, n_coef)});
  }
  auto loaded = vornalis::SpkCollection::load(daf_test::Image::spk(segments).fd());
  return std::move(*loaded);
}

inline vornalis::GmTable gm_table() {
  vornalis::GmTable t;
  t.gm_km3_s2 = {{10, 132712440041.94}, {199, 22031.87}, {299, 324858.59}, {399, 398600.44}, {301, 4902.80},
                 {4, 42828.38},         {5, 126712764.1},  {6, 37940584.8}, {7, 5794556.4},  {8, 6836527.1},
                 {9, 975.5}};
  for (const std::uint32_t n : kAsteroids) t.gm_km3_s2[static_cast<std::int32_t>(2000000 + n)] = 1.0 + n % 7;
  return t;
}

struct World {
  vornalis::SpkCollection spk;
  vornalis::GmTable gm;
  vornalis::EphemerisData::GravityFieldMap fields;
};

// Built once; null when DE421 cannot be found or read.
inline const World* world() {
  using namespace vornalis;
  static const std::unique_ptr<World> w = []() -> std::unique_ptr<World> {
    const auto path = de421_path();
    if (!path) return nullptr;
    auto loaded = SpkCollection::load(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!loaded) return nullptr;
    auto out = std::make_unique<World>();
    out->spk = std::move(*loaded);
    out->spk.merge(asteroid_kernel());
    out->gm = gm_table();
    out->fields.emplace(Origin::Earth, std::make_shared<const GravityField>(
                                           kBuiltinEarthZonalsName,
                                           std::initializer_list<ZonalTerm>{{2, kBuiltinEarthJ2}, {3, kBuiltinEarthJ3},
                                                                            {4, kBuiltinEarthJ4}},
                                           kBuiltinEarthRadiusKm, kBuiltinEarthGmKm3S2));
    return out;
  }();
  return w.get();
}

// DE421 with the asteroid kernel merged, loaded anew for an EphemerisData of
// its own; none when DE421 cannot be found or read.
inline std::optional<vornalis::SpkCollection> de421_and_asteroids() {
  const auto path = de421_path();
  if (!path) return std::nullopt;
  auto spk = vornalis::SpkCollection::load(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!spk) return std::nullopt;
  spk->merge(asteroid_kernel());
  return std::move(*spk);
}

// The propagation benchmarks' world: that ephemeris and its tier-2 system in
// ecliptic axes. Built once; null when DE421 cannot be found or read.
struct PropagationWorld {
  std::unique_ptr<vornalis::EphemerisData> data;
  std::shared_ptr<const vornalis::DynamicalSystem> system;
};

inline const PropagationWorld* propagation_world() {
  using namespace vornalis;
  static const std::unique_ptr<PropagationWorld> w = []() -> std::unique_ptr<PropagationWorld> {
    auto spk = de421_and_asteroids();
    const World* base = world();
    if (!spk || base == nullptr) return nullptr;
    auto out = std::make_unique<PropagationWorld>();
    out->data = std::make_unique<EphemerisData>(std::move(*spk), gm_table(), base->fields, std::nullopt, std::nullopt);
    auto s = build_dynamical_system(*out->data, 2, Frame::EclipticJ2000);
    if (!s) return nullptr;
    out->system = std::make_shared<const DynamicalSystem>(std::move(*s));
    return out;
  }();
  return w.get();
}

// Keplerian elements about the Sun at MJD 55000 TDB: a 1.3 AU, e 0.35, i 8 deg,
// node 40 deg, perihelion 120 deg, mean anomaly 1 rad; `k` varies them.
inline vornalis::OrbitState apollo_elements(int k = 0) {
  using namespace vornalis;
  OrbitState s;
  s.representation = Representation::Keplerian;
  s.epoch = Epoch{55000.0, TimeScale::TDB};
  s.origin = Origin::Sun;
  s.frame = Frame::EclipticJ2000;
  const double kx = static_cast<double>(k);
  s.elements = {1.3 + 0.01 * kx, 0.35, (8.0 + 0.1 * kx) * M_PI / 180.0, (40.0 + 5.0 * kx) * M_PI / 180.0,
                120.0 * M_PI / 180.0, 1.0 + 0.1 * kx};
  return s;
}

}  // namespace bench_world
