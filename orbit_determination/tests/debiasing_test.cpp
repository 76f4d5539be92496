/*
 * Checks the debiasing of optical astrometry from the table text to the corrected angles. Text
 * goes through read_debias_table, which yields NSIDE, the catalogue letters and one entry of four
 * floats per pixel and letter. The correction turns an observation's catalogue name into a letter
 * and its angles into a nested pixel, looks up the entry at pixel times letter count plus letter
 * index, and moves RA and declination. The later tests skip the reader and build uniform tables in
 * memory, so that the expected shift does not depend on the sky position chosen.
 */
#include "vornalis/debiasing/debiasing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "vornalis/observations/mpc80.hpp"

namespace vornalis {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::string kHeader = "! NSIDE=1\n! V W X Y Z U\n";

std::string row(const std::vector<std::string>& values) {
  std::string line;
  for (const auto& v : values) line += v + " ";
  return line + "\n";
}

// Twelve pixels (NSIDE 1) of six catalogues, all of value `v`.
std::string uniform_rows(const std::string& v, int pixels = 12) {
  std::string text;
  // 24 values make one row: six catalogues times the four floats of an entry.
  for (int p = 0; p < pixels; ++p) text += row(std::vector<std::string>(24, v));
  return text;
}

std::expected<DebiasTable, DebiasError> read_text(const std::string& text) {
  std::istringstream in(text);
  return read_debias_table(in);
}

std::string error_of(const std::string& text) {
  const auto table = read_text(text);
  // A table that is read gives a text no error has, so a wrongly accepted input shows as a
  // mismatch; error() may be called only when there is no value.
  return table ? std::string("(read)") : table.error().message();
}

TEST(DebiasTableReader, Failures) {
  // The codes line counts only after an NSIDE line: in the first case it comes before and the data
  // row is still refused. A data line with neither header reports the missing codes, not the
  // missing NSIDE. 4294967296 is 2^32, one more than 32 bits hold.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"! V W X Y Z U\n! NSIDE=64\n" + uniform_rows("0", 1),
       "invalid debiasing table: data line before catalog codes header"},
      {"! NSIDE=64\n! V W X Y Z U\n", "invalid debiasing table: no data tiles found"},
      {"! NSIDE=64\n! V W X Y Z\n", "invalid debiasing table: no data tiles found"},
      {"! NSIDE=64\n", "invalid debiasing table: no data tiles found"},
      {"! V W X Y Z U\n", "invalid debiasing table: missing NSIDE header"},
      {"", "invalid debiasing table: missing NSIDE header"},
      {"! NSIDE=-32\n", "invalid debiasing table: invalid NSIDE"},
      {"! NSIDE=\n", "invalid debiasing table: invalid NSIDE"},
      {"! NSIDE=4294967296\n", "invalid debiasing table: invalid NSIDE"},
      {"! NSIDE=6 4\n", "invalid debiasing table: invalid NSIDE"},
      {kHeader + "1.0x " + row(std::vector<std::string>(23, "0")),
       "invalid debiasing table: bad float: 1.0x"},
      {kHeader + row({"0", "0", "nan(1)", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0",
                      "0", "0", "0", "0", "0"}),
       "invalid debiasing table: bad float: nan(1)"},
      {kHeader + "0 0 \xff\n", "debiasing I/O error: line 3 is not valid UTF-8"},
      {"data\n", "invalid debiasing table: data line before catalog codes header"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;
  // The reader's text is the one the C boundary reports for a table path.
  EXPECT_EQ(invalid_nside_error(), "invalid NSIDE");
}

TEST(DebiasTableReader, HeadersCommentsAndTheEndOfTheTable) {
  // Comments of every kind, a repeated NSIDE (the last wins), CRLF, blank lines,
  // Unicode white space, and a row of 25 values that ends the table.
  const std::string text =
      "!\r\n! A B C D E\r\n! NSIDE=64\r\n! A B C D E\r\n! A B C D E FF\r\n!comment\r\n"
      "  ! V W X Y Z U  \r\n\r\n! NSIDE=+32\r\n! other header\r\n" +
      row(std::vector<std::string>(24, "1.5")) + "\u00a0" + row(std::vector<std::string>(24, "-2e-3")) +
      row(std::vector<std::string>(25, "9")) + row(std::vector<std::string>(24, "7")) + "junk \xff\n";
  const auto table = read_text(text);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->nside, 32u);
  EXPECT_EQ(table->letters, (std::vector<char>{'V', 'W', 'X', 'Y', 'Z', 'U'}));
  // Two rows of six letters. The 25-value row ends the table, so neither the row of 7s nor the
  // invalid byte after it is reached. NSIDE 32 has 12288 pixels, yet two rows are accepted: the
  // reader does not insist on a full table.
  ASSERT_EQ(table->entries.size(), 12u);
  EXPECT_EQ(table->entries[0], (std::array<float, 4>{1.5f, 1.5f, 1.5f, 1.5f}));
  // Index 11 is row 1 times 6 plus letter 5, the last catalogue of the second row.
  EXPECT_EQ(table->entries[11][3], -2e-3f);
}

TEST(CatalogueLetter, InvertsTheColumn72Table) {
  int names = 0;
  // All 256 values are tried, so characters that are negative where char is signed are covered
  // too. The round trip also proves the names distinct: a name shared by two letters could not
  // give both back.
  for (int c = 0; c < 256; ++c) {
    const auto name = star_catalog_name(static_cast<char>(c));
    if (!name) continue;
    ++names;
    EXPECT_EQ(catalogue_letter(*name), static_cast<char>(c)) << *name;
  }
  // Without this count the loop would pass even if no character had a name.
  EXPECT_EQ(names, 52);
  EXPECT_EQ(catalogue_letter("Gaia3"), 'W');
  EXPECT_EQ(catalogue_letter("gaia3"), std::nullopt);
  EXPECT_EQ(catalogue_letter(""), std::nullopt);
}

TEST(DebiasDepth, NonPowersOfTwoIndexLower) {
  // The depth is the base-2 logarithm rounded down, with 0 mapped to 0: 100 lies between 64 and
  // 128 and gives 6.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {0, 0}, {1, 0}, {2, 1}, {3, 1}, {64, 6}, {100, 6}, {1u << 29, 29}, {1u << 30, 30}, {0xFFFFFFFFu, 31}};
  for (const auto& [nside, depth] : cases) EXPECT_EQ(detail::debias_depth(nside), depth) << nside;
}

TEST(NestedPixel, NoPixelOutsideTheDomain) {
  constexpr double half_pi = std::numbers::pi / 2;
  EXPECT_EQ(detail::nested_pixel(30, 1.0, 0.1), std::nullopt);
  EXPECT_EQ(detail::nested_pixel(6, 1.0, 1.6), std::nullopt);
  EXPECT_EQ(detail::nested_pixel(6, 1.0, -1.6), std::nullopt);
  EXPECT_EQ(detail::nested_pixel(6, kNaN, 0.1), std::nullopt);
  EXPECT_EQ(detail::nested_pixel(6, 1.0, kNaN), std::nullopt);
  EXPECT_EQ(detail::nested_pixel(6, INFINITY, 0.1), std::nullopt);
  // Depth 29 is the deepest accepted, and both poles belong to the domain. RA needs only to be
  // finite, as the 1e300 below shows.
  EXPECT_TRUE(detail::nested_pixel(29, 1.0, half_pi));
  EXPECT_TRUE(detail::nested_pixel(29, 1.0, -half_pi));
  EXPECT_TRUE(detail::nested_pixel(0, 1e300, 0.0));
}

Observation optical(double ra, double dec, std::optional<std::string> cat, double mjd = 60000.0) {
  OpticalObservation m;
  m.ra = ra;
  m.dec = dec;
  m.stn = "G96";
  m.ast_cat = std::move(cat);
  return Observation{m, "o", Epoch{mjd, TimeScale::TDB}};
}

// Optical observations only: std::get throws std::bad_variant_access on a radar measurement.
const OpticalObservation& angles(const Observation& o) { return std::get<OpticalObservation>(o.measurement); }

DebiasTable table_of(std::array<float, 4> entry, std::uint32_t nside = 1) {
  DebiasTable table;
  table.letters = {'V', 'W', 'X', 'Y', 'Z', 'U'};
  table.nside = nside;
  const std::uint64_t depth = detail::debias_depth(nside);
  // There are 12 * 4^depth pixels with six letters each: NSIDE 2 has depth 1, so 48 pixels and 288
  // entries.
  table.entries.assign(12 * (std::uint64_t{1} << (2 * depth)) * 6, entry);
  return table;
}

TEST(DebiasObservations, CountsAndSkips) {
  const auto table = table_of({0.1f, -0.2f, 3.0f, 4.0f});
  RadarObservation radar;
  std::vector<Observation> obs = {
      optical(1.0, 0.3, "Gaia3"),                       // W: corrected
      optical(1.0, 0.3, std::nullopt),                  // (none)
      optical(1.0, 0.3, "gaia3"),                       // unrecognised text
      optical(1.0, 0.3, "gaia3"),
      optical(1.0, 0.3, "UCAC4"),                       // letter 'q' not in the table
      optical(1.0, 1.6, "Gaia2"),                       // no pixel
      optical(kNaN, 0.3, "Gaia2"),
      optical(1.0, kNaN, "Gaia2"),
      Observation{radar, "r", Epoch{60000.0, TimeScale::TDB}},
  };
  const auto before = obs;
  const auto report = debias_observations(table, obs);
  EXPECT_EQ(report.corrected, 1u);
  // UCAC4, the declination of 1.6 and the two NaN angles. With one corrected and three
  // unrecognised that makes eight of the nine: the radar observation enters no count.
  EXPECT_EQ(report.uncorrected, 4u);
  EXPECT_EQ(report.unrecognised, 3u);
  EXPECT_EQ(report.unrecognised_catalogs, (std::map<std::string, std::uint64_t>{{"(none)", 1}, {"gaia3", 2}}));
  EXPECT_NE(obs[0], before[0]);
  for (std::size_t i = 1; i < obs.size(); ++i) {
    if (i == 6 || i == 7) continue;  // NaN angles never compare equal
    EXPECT_EQ(obs[i], before[i]) << i;
  }

  // NSIDE 2^30 has no pixel: uncorrected, the process carries on.
  auto deep = table_of({0.1f, 0.1f, 0.0f, 0.0f}, 1);
  // Set after building, because a full table at this NSIDE would need 72 * 4^30 entries. The depth
  // of 30 yields no pixel, so the 72 entries present are never indexed.
  deep.nside = 1u << 30;
  std::vector<Observation> one = {optical(1.0, 0.3, "Gaia2")};
  EXPECT_EQ(debias_observations(deep, one).uncorrected, 1u);
  EXPECT_EQ(angles(one[0]).ra, 1.0);
}

TEST(DebiasObservations, ZeroEntryPolarRuleAndJ2000) {
  std::vector<Observation> zero = {optical(1.0, 0.3, "Gaia2", 58000.0)};
  const auto report = debias_observations(table_of({0.0f, 0.0f, 0.0f, 0.0f}), zero);
  // An entry of four zeros counts as uncorrected, even though the letter and the pixel were both
  // found.
  EXPECT_EQ(report.uncorrected, 1u);
  EXPECT_EQ(angles(zero[0]).ra, 1.0);
  EXPECT_EQ(angles(zero[0]).dec, 0.3);

  // 0.25 and -0.5 are exact as floats, so storing them adds no rounding. The last two values are
  // large so that a time offset wrongly applied at J2000.0 would show.
  const auto table = table_of({0.25f, -0.5f, 100.0f, 200.0f});
  // At J2000.0 the correction is the bias alone.
  std::vector<Observation> j2000 = {optical(1.0, 0.3, "Gaia2", 51544.5)};
  debias_observations(table, j2000);
  // The bias is subtracted, and in RA first divided by cos(dec): 0.25 / cos(0.3) is about 0.262
  // arcseconds. Subtracting the negative declination bias raises dec by 0.5 arcseconds.
  EXPECT_EQ(angles(j2000[0]).ra, 1.0 - 0.25 * kRadiansPerArcsecond / std::cos(0.3));
  EXPECT_EQ(angles(j2000[0]).dec, 0.3 + 0.5 * kRadiansPerArcsecond);

  // Nearer the pole than pi/2 - 0.01 deg only the declination moves.
  for (double dec : {1.570621793869697, -1.5707}) {
    std::vector<Observation> polar = {optical(1.0, dec, "Gaia2", 51544.5)};
    // Moving the declination alone still counts as corrected. The first value is the limit itself,
    // which falls under the polar rule; the second shows that the rule holds in the south as well.
    EXPECT_EQ(debias_observations(table, polar).corrected, 1u);
    EXPECT_EQ(angles(polar[0]).ra, 1.0);
    EXPECT_EQ(angles(polar[0]).dec, dec + 0.5 * kRadiansPerArcsecond);
  }
  // One step inside the limit RA moves too.
  std::vector<Observation> inside = {optical(1.0, std::nextafter(1.570621793869697, 0.0), "Gaia2", 51544.5)};
  debias_observations(table, inside);
  EXPECT_NE(angles(inside[0]).ra, 1.0);
}

TEST(DebiasObservations, PixelBeyondTheTable) {
  auto table = table_of({0.1f, 0.1f, 0.0f, 0.0f}, 2);
  // Pixel 10 starts at entry 60, so 62 entries keep indices 60 (V) and 61 (W), while U would be
  // 65.
  table.entries.resize(6 * 10 + 2);  // pixel 10 has letters V and W only
  std::vector<Observation> obs;
  double ra = 0.0, dec = 0.0;
  // Find a point of pixel 10 at NSIDE 2 and one of the last pixel.
  for (double r = 0.0; r < 6.28 && obs.size() < 1; r += 0.01)
    for (double d = -1.5; d < 1.5; d += 0.01)
      if (detail::nested_pixel(1, r, d) == 10u) {
        ra = r;
        dec = d;
        obs = {optical(ra, dec, "Gaia1"), optical(ra, dec, "Gaia2"), optical(ra, dec, "Gaia3")};
        // Leaves the inner loop only; the outer one stops because obs is no longer empty.
        break;
      }
  ASSERT_EQ(obs.size(), 3u);
  obs.push_back(optical(0.1, -1.5, "Gaia1"));  // a pixel beyond the truncated row
  ASSERT_GT(*detail::nested_pixel(1, 0.1, -1.5), 10u);
  const auto report = debias_observations(table, obs);
  // 'U' (Gaia1) is the sixth letter: beyond the truncated row; V and W are inside.
  EXPECT_EQ(report.corrected, 2u);
  // Gaia1 in pixel 10 and the point near the south pole, whose entry would be at index 66 or
  // later.
  EXPECT_EQ(report.uncorrected, 2u);
}

}  // namespace
}  // namespace vornalis
