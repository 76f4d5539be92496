// Kernels and GM values for the force-model tests: a planetary kernel with the
// fourteen links of the Sun, the planets, the Moon and Pluto, and an asteroid
// kernel with the sixteen links of the large asteroids relative to the Sun.
// Each link is a type 2 segment with its own record length and coefficient
// count, so that record windows differ between links.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "daf_builder.hpp"
#include "vornalis/coordinates/gm_table.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/development_ephemeris/spk.hpp"

namespace force_model_test {

constexpr double kDay = 86400.0;
// Every link covers [kFirstDay, kFirstDay + kSpanDays] days past J2000.
constexpr double kFirstDay = 8000.0;
constexpr double kSpanDays = 120.0;

struct LinkSpec {
  std::int32_t target;
  std::int32_t center;
};

inline const std::vector<LinkSpec> kPlanetLinks = {{10, 0},  {199, 1}, {1, 0}, {299, 2}, {2, 0},
                                                   {399, 3}, {301, 3}, {3, 0}, {4, 0},   {5, 0},
                                                   {6, 0},   {7, 0},   {8, 0}, {9, 0}};
inline const std::vector<std::uint32_t> kAsteroidNumbers = {1,  2,  3,  4,  7,   10,  15,  16,
                                                            31, 52, 65, 87, 88, 107, 511, 704};

// A type 2 segment over the span: records of (4 + k mod 5) days with
// 3 + k mod 6 coefficients per axis, of sizes a planet's state could have.
inline daf_test::Segment link_segment(const LinkSpec& link, int k, std::size_t n_coef_override = 0) {
  const double intlen = (4.0 + k % 5) * kDay;
  const std::size_t n_coef = n_coef_override != 0 ? n_coef_override : static_cast<std::size_t>(3 + k % 6);
  const auto n_records = static_cast<std::size_t>(std::ceil(kSpanDays * kDay / intlen));
  const double init = kFirstDay * kDay;
  std::vector<std::vector<double>> records;
  for (std::size_t r = 0; r < n_records; ++r) {
    std::vector<double> xyz;
    for (std::size_t axis = 0; axis < 3; ++axis)
      for (std::size_t c = 0; c < n_coef; ++c)
        xyz.push_back((c == 0 ? 1.0e8 : 1.0e6 / static_cast<double>(c * c)) *
                      std::sin(1.0 + 0.7 * k + 1.3 * static_cast<double>(axis) + 0.37 * static_cast<double>(c) +
                               0.11 * static_cast<double>(r)));
    records.push_back(std::move(xyz));
  }
  return daf_test::Segment{init, init + static_cast<double>(n_records) * intlen, link.target, link.center, 2,
                           daf_test::type2_array(init, intlen, records, n_coef)};
}

inline vornalis::SpkCollection load(const std::vector<daf_test::Segment>& segments) {
  auto loaded = vornalis::SpkCollection::load(daf_test::Image::spk(segments).fd());
  if (!loaded) throw std::runtime_error(loaded.error().message());
  return std::move(*loaded);
}

inline vornalis::SpkCollection planet_kernel() {
  std::vector<daf_test::Segment> segments;
  for (std::size_t k = 0; k < kPlanetLinks.size(); ++k) segments.push_back(link_segment(kPlanetLinks[k], static_cast<int>(k)));
  return load(segments);
}

inline vornalis::SpkCollection asteroid_kernel() {
  std::vector<daf_test::Segment> segments;
  for (std::size_t k = 0; k < kAsteroidNumbers.size(); ++k)
    segments.push_back(link_segment({static_cast<std::int32_t>(2000000 + kAsteroidNumbers[k]), 10},
                                    static_cast<int>(k + 14)));
  return load(segments);
}

// The planetary kernel with the asteroid kernel merged in.
inline vornalis::SpkCollection full_kernel() {
  vornalis::SpkCollection spk = planet_kernel();
  spk.merge(asteroid_kernel());
  return spk;
}

// GM values (km^3/s^2) of a DE440-like constants kernel: the Sun, planets,
// planetary-system barycentres, the Moon and the sixteen asteroids.
inline vornalis::GmTable gm_table() {
  vornalis::GmTable t;
  t.gm_km3_s2 = {
      {10, 132712440041.279419},  {199, 22031.868551},     {299, 324858.592000},   {399, 398600.435507},
      {301, 4902.800118},         {1, 22031.868551},       {2, 324858.592000},     {3, 403503.235625},
      {4, 42828.375816},          {5, 126712764.100000},   {6, 37940584.841800},   {7, 5794556.400000},
      {8, 6836527.100580},        {9, 975.500000},         {2000001, 62.6284},     {2000002, 13.665878},
      {2000003, 1.920},           {2000004, 17.288245},    {2000007, 0.54},        {2000010, 5.78},
      {2000015, 2.03},            {2000016, 1.71},         {2000031, 1.18},        {2000052, 1.59},
      {2000065, 0.90},            {2000087, 0.99},         {2000088, 0.79},        {2000107, 0.38},
      {2000511, 2.29},            {2000704, 2.08},
  };
  return t;
}

inline double mjd_of_day(double day) { return 51544.5 + day; }

inline std::string stop_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const vornalis::InternalStop& stop) {
    return stop.what();
  }
  return "";
}

}  // namespace force_model_test
