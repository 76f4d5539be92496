// Origin codes of the module: NAIF ids both ways, names, display names and the
// collecting steps, with their texts word for word.
#include "native/origin_code.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornalis::py {
namespace {

// Runs the table in both directions, so an id and its code cannot drift apart. Ids outside the
// table must give an empty optional from one function and an error that names the id from the
// other.
TEST(OriginCode, NaifIdsMapBothWays) {
  // Each code is a tag and an asteroid number, and the number is 0 for the tags 0 to 11. Tag 12 is
  // an asteroid: 2000433 splits into 2000000 and the number 433.
  const std::vector<std::pair<std::int32_t, OriginCode>> known = {
      {0, {0, 0}},   {10, {1, 0}}, {199, {2, 0}}, {299, {3, 0}}, {399, {4, 0}},  {301, {5, 0}},
      {4, {6, 0}},   {5, {7, 0}},  {6, {8, 0}},   {7, {9, 0}},   {8, {10, 0}},   {9, {11, 0}},
      {2000001, {12, 1}}, {2000433, {12, 433}}, {2999999, {12, 999999}}};
  for (const auto& [id, code] : known) {
    SCOPED_TRACE(id);
    ASSERT_EQ(origin_from_naif_id(id).value(), code);
    EXPECT_EQ(code.naif_id(), id);
  }
  // The ids sit at the edges of the accepted ones: 2000000 would be asteroid 0, and 3000000 is one
  // past the last asteroid, 2999999. The smallest 32-bit value is written as a subtraction because
  // 2147483648 does not fit an int before the minus sign is applied.
  for (const std::int32_t id : {1, 2, 3, 11, 2000000, 3000000, -1, -163, -2147483647 - 1}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(maybe_origin_from_naif_id(id));
    EXPECT_EQ(origin_from_naif_id(id).error().message, "unknown NAIF id for origin: " + std::to_string(id));
  }
}

// The three functions share the rule and differ in the error text, which names the argument that
// held the bad id. The good id after the 3 does not change the outcome.
TEST(OriginCode, CollectingStepsStopAtTheFirstUnknownId) {
  const std::vector<std::int32_t> ids{399, 3, 10};
  EXPECT_EQ(excluded_perturber_codes(ids).error().message, "unknown NAIF id in excluded_perturbers: 3");
  EXPECT_EQ(body_filter_codes(ids).error().message, "unknown NAIF id in body_filter: 3");
  EXPECT_EQ(origin_codes(ids).error().message, "unknown NAIF id for origin: 3");
  const std::vector<std::int32_t> good{399, 2000433, 0};
  // The codes come back in the order of the ids, without sorting.
  EXPECT_EQ(origin_codes(good).value(), (std::vector<OriginCode>{{4, 0}, {12, 433}, {0, 0}}));
  // An empty list is a valid filter and gives an empty result, not an error.
  EXPECT_TRUE(body_filter_codes({}).value().empty());
}

TEST(OriginCode, NamesParseOrFailWithTheirTexts) {
  // A case holds either a code or an error text; the text is compared only when the code is empty.
  struct Case {
    std::string name;
    std::optional<OriginCode> code;
    std::string error;
  };
  // Blanks at both ends and letter case are ignored, but a name must use spaces or underscores
  // throughout, so "solar system_barycenter" fails. The largest asteroid number is 2145483647,
  // since adding 2000000 gives 2147483647, the top of 32 signed bits. Text that is no such number
  // and a number of zero or less get different messages.
  const std::vector<Case> cases = {
      {"  Jupiter_Barycenter\t", OriginCode{7, 0}, ""},
      {"JUPITER", OriginCode{7, 0}, ""},
      {"ssb", OriginCode{0, 0}, ""},
      {"Solar System Barycenter", OriginCode{0, 0}, ""},
      {"solar_system_barycenter", OriginCode{0, 0}, ""},
      {"Mercury", OriginCode{2, 0}, ""},
      {"venus", OriginCode{3, 0}, ""},
      {"mars barycenter", OriginCode{6, 0}, ""},
      {"PLUTO_BARYCENTER", OriginCode{11, 0}, ""},
      // Unicode blanks: no-break space, ideographic space, line separator, next line.
      {"\u00A0earth\u3000", OriginCode{4, 0}, ""},
      {"\u2028moon\u0085", OriginCode{5, 0}, ""},
      {"\u2003sun\u202F", OriginCode{1, 0}, ""},
      {"asteroid_433", OriginCode{12, 433}, ""},
      {"ASTEROID_+433", OriginCode{12, 433}, ""},
      {"asteroid_1000000", OriginCode{12, 1000000}, ""},
      {"asteroid_2145483647", OriginCode{12, 2145483647}, ""},
      {"Earth Barycenter", std::nullopt, "unknown origin: Earth Barycenter"},
      {"solar system_barycenter", std::nullopt, "unknown origin: solar system_barycenter"},
      {"earth\u200B", std::nullopt, "unknown origin: earth\u200B"},  // zero-width space is not white space
      {"", std::nullopt, "unknown origin: "},
      {"asteroid_", std::nullopt, "asteroid number must be a positive integer: asteroid_"},
      {"asteroid_+", std::nullopt, "asteroid number must be a positive integer: asteroid_+"},
      {"asteroid_-", std::nullopt, "asteroid number must be a positive integer: asteroid_-"},
      {"asteroid_ 433", std::nullopt, "asteroid number must be a positive integer: asteroid_ 433"},
      {"asteroid_433a", std::nullopt, "asteroid number must be a positive integer: asteroid_433a"},
      {"asteroid_12345678901", std::nullopt, "asteroid number must be a positive integer: asteroid_12345678901"},
      {"asteroid_++1", std::nullopt, "asteroid number must be a positive integer: asteroid_++1"},
      // 2000000 + n would not fit 32 signed bits.
      {"asteroid_2145483648", std::nullopt, "asteroid number must be a positive integer: asteroid_2145483648"},
      {"asteroid_2147483647", std::nullopt, "asteroid number must be a positive integer: asteroid_2147483647"},
      {"asteroid_0", std::nullopt, "asteroid number must be positive: asteroid_0"},
      {"asteroid_-5", std::nullopt, "asteroid number must be positive: asteroid_-5"},
      {" Asteroid_-0 ", std::nullopt, "asteroid number must be positive:  Asteroid_-0 "},
  };
  for (const Case& c : cases) {
    // The name is added to each failure message, as the loop would otherwise not show which case
    // failed.
    SCOPED_TRACE(c.name);
    const auto parsed = parse_origin_name(c.name);
    if (c.code) {
      // The check must stop the test here, because reading the value of a failed parse is not
      // allowed.
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(*parsed, *c.code);
    } else {
      ASSERT_FALSE(parsed);
      // The error quotes the name as it was given, blanks and letter case included, so "
      // Asteroid_-0 " keeps its outer spaces.
      EXPECT_EQ(parsed.error().message, c.error);
      EXPECT_EQ(parsed.error().code, -1);
    }
  }
}

// A display name must parse back to the same code, so a name shown to a user can be given back as
// input.
TEST(OriginCode, DisplayNamesReadBack) {
  // The position in this list is the tag, so the order is part of the check: index 7 must be the
  // Jupiter barycenter.
  const std::vector<std::string> names = {"SSB",
                                          "Sun",
                                          "Mercury",
                                          "Venus",
                                          "Earth",
                                          "Moon",
                                          "Mars Barycenter",
                                          "Jupiter Barycenter",
                                          "Saturn Barycenter",
                                          "Uranus Barycenter",
                                          "Neptune Barycenter",
                                          "Pluto Barycenter"};
  for (std::uint32_t tag = 0; tag < names.size(); ++tag) {
    const OriginCode code{tag, 0};
    EXPECT_EQ(code.display_name(), names[tag]);
    EXPECT_EQ(parse_origin_name(code.display_name()).value(), code);
  }
  // The display text adds the code in brackets after the message, which the tests of the message
  // alone do not see.
  EXPECT_EQ(unrecognized_body_name_error("Vulcan").display(), "C ABI returned unrecognized body name: Vulcan (code -1)");
  const OriginCode eros{12, 433};
  // Asteroids are shown in the underscore form because that is the form the parser reads.
  EXPECT_EQ(eros.display_name(), "asteroid_433");
  EXPECT_EQ(parse_origin_name(eros.display_name()).value(), eros);
}

}  // namespace
}  // namespace vornalis::py
