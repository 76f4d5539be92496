// Radar stations' code texts, the invariants of the per-pair sensitivities and
// the failures of station resolution that need no kernels.
#include "vornalis/radar_generation/radar.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vornalis/core/internal_stop.hpp"

namespace vornalis {
namespace {

// Checks radar code whose outcome is a short text, a length or a few coordinates, so no test needs
// a loaded kernel. The helper here builds stations from three raw code bytes and a fixed position,
// for both the text table and the resolution test. Failures reach the tests in two ways: a thrown
// InternalStop, turned into its message, or an error inside a returned result.
StationSpec geodetic(std::array<std::uint8_t, 3> code) {
  return StationSpec{StationSpec::Geodetic{code, 243.1, 35.4, 1000.0}};
}

TEST(StationCodeText, CodesCopiedGeodeticBytesDecodedAndTrimmed) {
  struct Case {
    StationSpec spec;
    std::string text;
  };
  // In {'A', 0xC3, ' '} the space cannot continue the sequence 0xC3 opens, so 0xC3 becomes U+FFFD
  // and the space is trimmed. Literals are split before "AB" and "e" because a hex escape would
  // swallow those letters as digits.
  const Case cases[] = {
      {StationSpec{StationSpec::Code{"253"}}, "253"},
      {StationSpec{StationSpec::Code{" 25"}}, " 25"},  // a code is the caller's text, untouched
      {geodetic({'G', '0', '1'}), "G01"},
      {geodetic({' ', 'G', '\t'}), "G"},
      {geodetic({0xFF, 'A', 'B'}), "\xEF\xBF\xBD" "AB"},
      {geodetic({'A', 0xC3, ' '}), "A\xEF\xBF\xBD"},     // a sequence cut short
      {geodetic({0xC2, 0xA0, 'X'}), "X"},                // U+00A0 is white space
      {geodetic({0xE3, 0x80, 0x80}), ""},                // U+3000 alone
      {geodetic({0xC3, 0xA9, 'e'}), "\xC3\xA9" "e"},     // é kept
      {geodetic({' ', ' ', ' '}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(station_code_text(c.spec), c.text);
}

// Other exception types pass through and fail the test.
std::string radar_stop_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalStop& s) {
    return s.what();
  }
  return "no stop";
}

TEST(RadarSensitivityRecord, ListsMatchTheEpochs) {
  // Two epochs are fixed, so only the list lengths vary.
  const auto make = [](std::size_t n_jac, std::size_t n_wide) {
    return RadarSensitivity::create("X", "253", "251", {1.0, 2.0},
                                    std::vector<std::optional<RadarSensitivity::Rows>>(n_jac),
                                    std::vector<std::optional<RadarSensitivity::WideRows>>(n_wide), std::nullopt,
                                    Origin::SolarSystemBarycenter, Frame::ICRF);
  };
  EXPECT_EQ(make(2, 2).epochs.size(), 2u);
  EXPECT_EQ(radar_stop_message([&] { make(1, 2); }), "jacobians length must match epochs");
  EXPECT_EQ(radar_stop_message([&] { make(2, 3); }), "jacobians_wide length must match epochs");
}

TEST(GeodeticStations, BodyFixedEdgesAndMissingOrientation) {
  // The first argument is the latitude in degrees: 90 gives the pole. Zero angles allow exact
  // equality, while cos(90 degrees) rounds to about 6e-17, hence the tolerance on x.
  const auto equator = geodetic_body_fixed_km(0.0, 0.0, 0.0);
  EXPECT_EQ(equator, (std::array<double, 3>{6378.137, 0.0, 0.0}));
  const auto pole = geodetic_body_fixed_km(90.0, 0.0, 0.0);
  EXPECT_NEAR(pole[2], 6356.752, 1e-3);
  EXPECT_NEAR(pole[0], 0.0, 1e-9);
  // With everything empty, the station's kind decides which missing input is reported.
  const EphemerisData data(SpkCollection{}, GmTable{}, EphemerisData::GravityFieldMap{}, std::nullopt, std::nullopt);
  const auto refused = resolve_station(geodetic({'G', '0', '1'}), TimeScale::TDB, data, 60000.5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "BPC (Earth orientation) data not loaded in EphemerisData");
  const auto no_registry = resolve_station(StationSpec{StationSpec::Code{"253"}}, TimeScale::TDB, data, 60000.5);
  ASSERT_FALSE(no_registry);
  EXPECT_EQ(no_registry.error().message(), "observatory code registry not loaded in EphemerisData");
}

}  // namespace
}  // namespace vornalis
