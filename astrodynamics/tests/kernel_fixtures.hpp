// Small kernels and contexts for the body-state, transform and observer tests:
// SPK segments whose positions are linear in time (exact to rounding), an
// Earth-orientation table of linear Euler angles, and an EphemerisData made of
// such parts.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "daf_builder.hpp"
#include "daf_test_writer.hpp"
#include "vornalis/development_ephemeris/spk.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/observers/observatory_registry.hpp"

namespace kernel_fixtures {

inline constexpr double kDay = 86400.0;

// MJD TDB of a day count from J2000.
inline double mjd_of_day(double day) { return 51544.5 + day; }

// One type 2 record over [from_day, to_day]: position p + q s for s in [-1, 1]
// across the record, velocity q / radius (km, km/s).
inline daf_test::Segment linear(std::int32_t target, std::int32_t center, double from_day, double to_day,
                                std::array<double, 3> p, std::array<double, 3> q = {0.0, 0.0, 0.0}) {
  const double init = from_day * kDay, intlen = (to_day - from_day) * kDay;
  return daf_test::Segment{init, init + intlen, target, center, 2,
                           daf_test::type2_array(init, intlen, {{p[0], q[0], p[1], q[1], p[2], q[2]}}, 2)};
}

inline vornalis::SpkCollection spk_of(const std::vector<daf_test::Segment>& segments) {
  auto loaded = vornalis::SpkCollection::load(daf_test::Image::spk(segments).fd());
  if (!loaded) throw std::runtime_error(loaded.error().message());
  return std::move(*loaded);
}

// Attaches ITRF93 (3000) about ECLIPJ2000 (17) over [from_day, to_day] to a
// context: each Euler angle a + b s across the one record (radians).
inline void add_earth_orientation(vornalis::EphemerisData& data, double from_day, double to_day,
                                  std::array<double, 3> a, std::array<double, 3> b) {
  const double init = from_day * kDay, intlen = (to_day - from_day) * kDay;
  const auto path = std::filesystem::temp_directory_path() /
                    ("vornalis_fixture_" + std::to_string(::getpid()) + "_" + std::to_string(::gettid()) + ".bpc");
  vornalis::testing::write_daf(
      path, "DAF/PCK",
      {{init, init + intlen, {3000, 17, 2},
        vornalis::testing::type2_words(init, intlen, {{{{a[0], b[0]}, {a[1], b[1]}, {a[2], b[2]}}}})}});
  const auto loaded = data.load_bpc(path);
  std::filesystem::remove(path);
  if (!loaded) throw std::runtime_error(loaded.error().message());
}

inline vornalis::Observatory site(const char* code, double longitude, double rho_cos_phi, double rho_sin_phi) {
  return vornalis::Observatory{std::nullopt, longitude, rho_cos_phi, rho_sin_phi,
                               {static_cast<std::uint8_t>(code[0]), static_cast<std::uint8_t>(code[1]),
                                static_cast<std::uint8_t>(code[2])}};
}

inline vornalis::EphemerisData context(vornalis::SpkCollection spk,
                                       std::optional<vornalis::ObservatoryRegistry> registry,
                                       vornalis::GmTable gm = {}) {
  return vornalis::EphemerisData(std::move(spk), std::move(gm), {}, std::nullopt, std::move(registry));
}

}  // namespace kernel_fixtures
