#include "vornalis/time/epoch.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "vornalis/core/internal_stop.hpp"

namespace {

using vornalis::Epoch;
using vornalis::TimeError;
using vornalis::TimeScale;

TEST(TimeError, MessagesAndDebugForms) {
  struct Row {
    TimeError error;
    const char* message;
    const char* debug;
  };
  const Row rows[] = {
      {TimeError{TimeError::BeforeLeapSecondEra{"JD 2441317.25"}},
       "date JD 2441317.25 is before leap second era (1972-01-01)", R"(BeforeLeapSecondEra("JD 2441317.25"))"},
      {TimeError{TimeError::ParseError{"invalid day in '2024-01-xT00:00:00'"}},
       "cannot parse time: invalid day in '2024-01-xT00:00:00'",
       R"(ParseError("invalid day in '2024-01-xT00:00:00'"))"},
      {TimeError{TimeError::ParseError{"missing 'T' separator in 'a\"b\\c'"}},
       "cannot parse time: missing 'T' separator in 'a\"b\\c'",
       R"(ParseError("missing 'T' separator in 'a\"b\\c'"))"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.error.message(), r.message);
    EXPECT_EQ(r.error.debug(), r.debug);
  }
  EXPECT_EQ(vornalis::debug_name(TimeScale::UTC), "UTC");
  EXPECT_EQ(vornalis::debug_name(TimeScale::TDB), "TDB");
}

TEST(Epoch, TdbDatesPassThroughBitForBit) {
  const double dates[] = {60000.125, 30000.0, -1e9, -0.0, std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  for (const double d : dates) {
    const Epoch e{d, TimeScale::TDB};
    EXPECT_EQ(std::bit_cast<std::uint64_t>(vornalis::mjd_tdb(e)), std::bit_cast<std::uint64_t>(d));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(vornalis::to_tdb(e).value()), std::bit_cast<std::uint64_t>(d));
  }
}

TEST(Epoch, LeapSecondEraEdges) {
  // 1972-01-01T00:00 UTC is the first instant of the table; a moment earlier
  // has no offset.
  EXPECT_EQ(vornalis::tai_minus_utc(2441317.5), 10.0);
  EXPECT_EQ(vornalis::tai_minus_utc(2441317.4999), std::nullopt);
  const auto before = vornalis::to_tdb({41316.9999, TimeScale::UTC});
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), (TimeError{TimeError::BeforeLeapSecondEra{"JD 2441317.4999"}}));

  // 2017-01-01 takes 37 s, the last instant of 2016 36 s, and 37 s holds on.
  EXPECT_EQ(vornalis::tai_minus_utc(2457754.5), 37.0);
  EXPECT_EQ(vornalis::tai_minus_utc(std::nextafter(2457754.5, 0.0)), 36.0);
  EXPECT_EQ(vornalis::tai_minus_utc(2462502.5), 37.0);  // 2030-01-01

  // A UTC date that is not a number converts to one, without a failure.
  EXPECT_TRUE(std::isnan(vornalis::mjd_tdb({std::numeric_limits<double>::quiet_NaN(), TimeScale::UTC})));
}

TEST(Epoch, UtcToTdbAtJ2000) {
  // 2000-01-01T12:00 UTC: TT is 32 + 32.184 s ahead and TDB - TT is about -75 us.
  const double dt = vornalis::tdb_minus_tt(2451545.0 + 64.184 / 86400.0);
  EXPECT_NEAR(dt, -7.5e-5, 0.5e-6);
  const double expected = (2451545.0 + 64.184 / 86400.0 + dt / 86400.0) - 2400000.5;
  EXPECT_EQ(vornalis::mjd_tdb({51544.5, TimeScale::UTC}), expected);
  EXPECT_EQ(vornalis::to_tdb({51544.5, TimeScale::UTC}).value(), expected);
}

TEST(Epoch, MjdTdbBeforeLeapSecondEraIsAnInternalStop) {
  try {
    (void)vornalis::mjd_tdb({41316.75, TimeScale::UTC});
    FAIL() << "no internal stop";
  } catch (const vornalis::InternalStop& stop) {
    EXPECT_STREQ(stop.what(),
                 "mjd_tdb() requires post-1972 UTC epoch; use to_tdb() for fallible conversion: "
                 "BeforeLeapSecondEra(\"JD 2441317.25\")");
  }
}

TEST(Epoch, UtcFromTdbBeforeLeapSecondEraIsTheFirstGuess) {
  // 1960-01-01: no correction succeeds, so the guess made with 37 s stands.
  const double m = 36934.0;
  const double jd_tt = (m + 2400000.5) - vornalis::tdb_minus_tt(m + 2400000.5) / 86400.0;
  EXPECT_EQ(vornalis::utc_from_tdb(m), jd_tt - 69.184 / 86400.0 - 2400000.5);
}

TEST(Epoch, UtcFromTdbInvertsNextToLeapSeconds) {
  // Either side of the leap second at the end of 2016 and inside 2016-12-31,
  // whose last second is the leap second itself (23:59:60 reads as 57754.0 + s).
  const double utc[] = {57753.5, 57754.0 - 1.0 / 86400.0, 57754.0 - 1e-9, 57754.0, 57754.0 + 0.5 / 86400.0,
                        41317.0, 41317.0 + 1e-6, 41499.0 - 1e-9};
  // The Julian date carries UTC at a resolution of 2^-31 day (40 us); the round
  // trip cannot do better than one step of it.
  const double step = std::ldexp(1.0, -31);
  for (const double u : utc) {
    SCOPED_TRACE(u);
    const double tdb = vornalis::mjd_tdb({u, TimeScale::UTC});
    EXPECT_NEAR(vornalis::utc_from_tdb(tdb), u, step);
  }
}

}  // namespace
