/*
 * Pins the codes, ids and texts of an origin, and the way a table of GM values yields the GM of
 * that origin. An origin gives its NAIF id, the id finds an entry in km^3/s^2, and the entry is
 * scaled to AU^3/day^2. The plain lookup answers with an optional; origin_gm adds the barycentre's
 * sum, its fallback on the Sun and an error naming the origin that lacks a GM. GM values are
 * compared for equality, apart from one check with a tolerance, so reordering the arithmetic can
 * fail a test even where the result is numerically as good.
 */
#include "vornalis/coordinates/origin.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/gm_table.hpp"
#include "vornalis/coordinates/representation.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace {

using namespace vornalis;

TEST(Origin, TableOfCodesIdsAndTexts) {
  struct Row {
    Origin origin;
    std::uint8_t code;
    std::int32_t naif_id;
    const char* debug;
    const char* display;
  };
  // The code and the NAIF id are separate numberings that overlap: 4 is the code of the Earth but
  // the id of the Mars barycentre. Asteroids share code 12 and differ in their number alone, which
  // the id carries as 2000000 + number, so 704 gives 2000704.
  const Row rows[] = {
      {Origin::SolarSystemBarycenter, 0, 0, "SolarSystemBarycenter", "Solar System Barycenter"},
      {Origin::Sun, 1, 10, "Sun", "Sun"},
      {Origin::Mercury, 2, 199, "Mercury", "Mercury"},
      {Origin::Venus, 3, 299, "Venus", "Venus"},
      {Origin::Earth, 4, 399, "Earth", "Earth"},
      {Origin::Moon, 5, 301, "Moon", "Moon"},
      {Origin::MarsBarycenter, 6, 4, "MarsBarycenter", "Mars Barycenter"},
      {Origin::JupiterBarycenter, 7, 5, "JupiterBarycenter", "Jupiter Barycenter"},
      {Origin::SaturnBarycenter, 8, 6, "SaturnBarycenter", "Saturn Barycenter"},
      {Origin::UranusBarycenter, 9, 7, "UranusBarycenter", "Uranus Barycenter"},
      {Origin::NeptuneBarycenter, 10, 8, "NeptuneBarycenter", "Neptune Barycenter"},
      {Origin::PlutoBarycenter, 11, 9, "PlutoBarycenter", "Pluto Barycenter"},
      {Origin::asteroid(1), 12, 2000001, "Asteroid(1)", "Asteroid 1 (Ceres)"},
      {Origin::asteroid(704), 12, 2000704, "Asteroid(704)", "Asteroid 704 (Interamnia)"},
      {Origin::asteroid(433), 12, 2000433, "Asteroid(433)", "Asteroid 433 (Unknown)"},
      {Origin::asteroid(999999), 12, 2999999, "Asteroid(999999)", "Asteroid 999999 (Unknown)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.debug);
    EXPECT_EQ(r.origin.code(), r.code);
    EXPECT_EQ(r.origin.naif_id(), r.naif_id);
    EXPECT_EQ(r.origin.debug_text(), r.debug);
    EXPECT_EQ(r.origin.display_text(), r.display);
    // The reverse map of the C boundary gives the same origin back.
    EXPECT_EQ(origin_from_naif_id(r.naif_id), r.origin);
  }
}

TEST(Origin, NamedAsteroids) {
  const std::unordered_map<std::uint32_t, const char*> names = {
      {1, "Ceres"},       {2, "Pallas"},  {3, "Juno"},    {4, "Vesta"},    {7, "Iris"},     {10, "Hygiea"},
      {15, "Eunomia"},    {16, "Psyche"}, {31, "Euphrosyne"}, {52, "Europa"}, {65, "Cybele"}, {87, "Sylvia"},
      {88, "Thisbe"},     {107, "Camilla"}, {511, "Davida"}, {704, "Interamnia"},
  };
  // Walking the whole range, and not just the listed numbers, also catches a name attached to a
  // wrong number. Number 0 is formatted like any other unnamed asteroid.
  for (std::uint32_t n = 0; n <= 1000; ++n) {
    const auto it = names.find(n);
    const std::string name = it == names.end() ? "Unknown" : it->second;
    EXPECT_EQ(Origin::asteroid(n).display_text(), "Asteroid " + std::to_string(n) + " (" + name + ")");
  }
}

TEST(Origin, NaifIdsOutsideTheTable) {
  // 2000000 and 3000000 sit just outside the asteroid ids, whose ends 2000001 and 2999999 the
  // table test maps back. The smallest value is written as a difference because 2147483648 does
  // not fit an int, and a braced list of mixed types would not compile here.
  for (const std::int32_t id : {1, 2, 3, 11, 100, 398, 2000000, 3000000, -1, -2147483647 - 1, 2147483647})
    EXPECT_FALSE(origin_from_naif_id(id).has_value()) << id;
  // 2000000 + number wraps in 32 bits rather than overflowing.
  EXPECT_EQ(Origin::asteroid(2147483647u).naif_id(), -2145483649);
  // 4294967295 acts as -1 modulo 2^32, so the sum is 2000000 - 1.
  EXPECT_EQ(Origin::asteroid(4294967295u).naif_id(), 1999999);
}

TEST(Origin, Observatories) {
  const Origin c51 = Origin::observatory('C', '5', '1');
  EXPECT_EQ(c51.code(), 13);
  EXPECT_EQ(c51.debug_text(), "Observatory([67, 53, 49])");
  EXPECT_EQ(c51.display_text(), "Observatory(C51)");
  // The byte 0xFF occurs in no valid UTF-8 text. The debug text can still show it, since it prints
  // the bytes as decimal numbers; the display text replaces the whole code, including the readable
  // A and B.
  const Origin bad = Origin::observatory({0xFF, 'A', 'B'});
  EXPECT_EQ(bad.debug_text(), "Observatory([255, 65, 66])");
  // The escaped question marks keep the end of the literal from being read as a trigraph by
  // compilers that still honour them.
  EXPECT_EQ(bad.display_text(), "Observatory(\?\?\?)");
  // Two-byte UTF-8 plus one ASCII byte is valid text.
  EXPECT_EQ(Origin::observatory({0xC3, 0xA9, 'X'}).display_text(), "Observatory(\xC3\xA9X)");
  // A truncated sequence is not.
  EXPECT_EQ(Origin::observatory({'X', 0xE2, 0x82}).display_text(), "Observatory(\?\?\?)");

  // Returns the message of the stop, or a fixed text when nothing is thrown, so that a missing
  // stop shows up as an ordinary string mismatch.
  const auto stop_text = [](const Origin& o) {
    try {
      (void)o.naif_id();
    } catch (const InternalStop& e) {
      return std::string(e.what());
    }
    return std::string("no stop");
  };
  EXPECT_EQ(stop_text(c51), "Observatory C51 does not have a NAIF ID");
  EXPECT_EQ(stop_text(bad), "Observatory ??? does not have a NAIF ID");
}

TEST(Origin, EqualityAndHashUseKindAndPayload) {
  std::unordered_set<Origin> set = {
      Origin::Sun, Origin::asteroid(1), Origin::asteroid(2), Origin::observatory('5', '0', '0'),
      Origin::observatory('5', '0', '1'),
  };
  EXPECT_EQ(set.size(), 5u);
  EXPECT_TRUE(set.contains(Origin::asteroid(2)));
  EXPECT_FALSE(set.contains(Origin::asteroid(3)));
  EXPECT_TRUE(set.contains(Origin::observatory('5', '0', '1')));
  // Numbers that coincide across kinds must not make origins equal: the barycentre has code 0 and
  // this asteroid number 0, and the Sun has code 1 next to asteroid 1.
  EXPECT_NE(Origin::asteroid(0), Origin::SolarSystemBarycenter);
  EXPECT_NE(Origin::Sun, Origin::asteroid(1));
}

TEST(Origin, FrameAndRepresentationTexts) {
  EXPECT_EQ(debug_text(Frame::ICRF), "ICRF");
  EXPECT_EQ(debug_text(Frame::EclipticJ2000), "EclipticJ2000");
  EXPECT_EQ(debug_text(Frame::ITRF93), "ITRF93");
  EXPECT_EQ(debug_text(Frame::Galactic), "Galactic");
  EXPECT_EQ(debug_text(Representation::Cartesian), "Cartesian");
  EXPECT_EQ(debug_text(Representation::Keplerian), "Keplerian");
  EXPECT_EQ(debug_text(Representation::Cometary), "Cometary");
  EXPECT_EQ(debug_text(Representation::Spherical), "Spherical");
}

// GM values of a NAIF planetary-constants kernel (km^3/s^2).
const std::unordered_map<std::int32_t, double> kKernelGm = {
    {10, 1.3271244004127942e11}, {199, 2.2031868551400003e4}, {299, 3.24858592e5},
    {399, 3.9860043550702266e5}, {301, 4.9028001184575496e3}, {4, 4.2828375815756102e4},
    {5, 1.2671276409999998e8},   {6, 3.7940584841799997e7},   {7, 5.7945563999999985e6},
    {8, 6.8365271005803989e6},   {9, 9.755e2},
};

TEST(GmLookup, ScalesKm3PerS2ToAu3PerDay2) {
  // The factor is 86400^2 / 149597870.7^3: seconds per day squared over kilometres per AU cubed.
  EXPECT_EQ(kGmScaleKm3S2ToAu3Day2, 2.2297247205467538e-15);
  const GmTable unit{{{2000001, 1.0}}};
  EXPECT_EQ(gm(unit, Origin::asteroid(1)), 2.2297247205467538e-15);
  EXPECT_EQ(gm(unit, Origin::asteroid(2)), std::nullopt);

  const GmTable table{kKernelGm};
  // The Sun's GM in AU^3/day^2 (the Gaussian constant squared, to kernel precision).
  EXPECT_EQ(gm(table, Origin::Sun), 1.3271244004127942e11 * 2.2297247205467538e-15);
  // One unit in the last place is about 5.4e-20 at this size, so the tolerance admits a difference
  // of one unit but not of two.
  EXPECT_NEAR(*gm(table, Origin::Sun), 0.00029591220828411956, 1e-19);
  EXPECT_EQ(origin_gm(table, Origin::Earth), 3.9860043550702266e5 * 2.2297247205467538e-15);

  // An empty map answers none for every origin, an observatory included.
  const GmTable empty{};
  EXPECT_EQ(gm(empty, Origin::Sun), std::nullopt);
  EXPECT_EQ(gm(empty, Origin::observatory('C', '5', '1')), std::nullopt);
  // With entries present the lookup needs a NAIF id, which an observatory does not have, so it
  // stops instead of answering none as the empty table does.
  EXPECT_THROW((void)gm(table, Origin::observatory('C', '5', '1')), InternalStop);
}

TEST(GmLookup, BarycentreSumsInFixedOrder) {
  const double s = kGmScaleKm3S2ToAu3Day2;
  const GmTable table{kKernelGm};
  // Negative zero is the neutral start of a floating-point sum: adding it changes no term, not
  // even the sign of a zero.
  double expected = -0.0;
  // The ids are listed by hand because iterating over the unordered map would give an unspecified
  // order. Each term is scaled before it is added, as scaling the finished sum could round
  // differently.
  for (const std::int32_t id : {10, 199, 299, 399, 301, 4, 5, 6, 7, 8, 9}) expected += kKernelGm.at(id) * s;
  EXPECT_EQ(origin_gm(table, Origin::SolarSystemBarycenter), expected);

  // The order is visible in the last bits: these values round differently when
  // summed from the other end.
  const std::unordered_map<std::int32_t, double> ordered = {{10, 1.0}, {199, 1e-16}, {299, 1e-16}, {9, 3e-16}};
  // Measured in the last place of s, the small terms are about 0.57, 0.57 and 1.70 units. Added
  // one by one to the large term they round up to 1, 1 and 2, four units in all; added together
  // first they make 2.83, which rounds to three.
  const double forward = ((1.0 * s + 1e-16 * s) + 1e-16 * s) + 3e-16 * s;
  const double backward = ((3e-16 * s + 1e-16 * s) + 1e-16 * s) + 1.0 * s;
  // Were the two sums equal, the check below would pass for either order and prove nothing.
  ASSERT_NE(forward, backward);
  EXPECT_EQ(origin_gm(GmTable{ordered}, Origin::SolarSystemBarycenter), forward);

  // An entry of its own (NAIF 0) wins over the sum.
  auto with_ssb = kKernelGm;
  with_ssb[0] = 1.0;
  EXPECT_EQ(origin_gm(GmTable{with_ssb}, Origin::SolarSystemBarycenter), s);
}

TEST(GmLookup, Fallbacks) {
  using TE = TransformError;
  const double s = kGmScaleKm3S2ToAu3Day2;
  const auto missing = [](const Origin& o) { return TE{TE::MissingGravitationalParameter{o}}; };
  // Only the Sun: the sum is the Sun.
  EXPECT_EQ(origin_gm(GmTable{{{10, 2.0}}}, Origin::SolarSystemBarycenter), 2.0 * s);
  // A sum that is not positive falls back on the Sun's GM, even a zero one.
  EXPECT_EQ(origin_gm(GmTable{{{10, 0.0}}}, Origin::SolarSystemBarycenter), 0.0);
  // The sum is 1 - 2 = -1, so the Sun's own entry is used alone.
  EXPECT_EQ(origin_gm(GmTable{{{10, 1.0}, {399, -2.0}}}, Origin::SolarSystemBarycenter), 1.0 * s);
  // No Sun to fall back on.
  EXPECT_EQ(origin_gm(GmTable{{{399, -1.0}}}, Origin::SolarSystemBarycenter).error(), missing(Origin::Sun));
  // The error names the Sun, not the barycentre that was asked for, because the Sun is the last
  // entry tried.
  EXPECT_EQ(origin_gm(GmTable{}, Origin::SolarSystemBarycenter).error(), missing(Origin::Sun));
  // Bodies that are not in the sum do not count towards it.
  EXPECT_EQ(origin_gm(GmTable{{{2000001, 1.0}}}, Origin::SolarSystemBarycenter).error(), missing(Origin::Sun));
  // Any other origin without an entry is missing itself.
  const auto asteroid = origin_gm(GmTable{kKernelGm}, Origin::asteroid(433));
  // Fatal on purpose: the lines below read the error, which exists only when there is no value.
  ASSERT_FALSE(asteroid.has_value());
  EXPECT_EQ(asteroid.error(), missing(Origin::asteroid(433)));
  EXPECT_EQ(asteroid.error().message(), "No gravitational parameter found for origin Asteroid(433)");
  EXPECT_EQ(origin_gm(GmTable{}, Origin::Moon).error(), missing(Origin::Moon));
}

}  // namespace
