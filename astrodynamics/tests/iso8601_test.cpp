#include "vornalis/time/iso8601.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "time/iso8601_detail.hpp"

namespace {

using vornalis::Epoch;
using vornalis::TimeScale;

double parse_mjd(const std::string& text) {
  const auto e = vornalis::parse_iso8601_mjd(text);
  EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().message());
  if (!e) return std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(e->scale, TimeScale::UTC);
  return e->mjd;
}

TEST(Iso8601Parse, SpellingsOfTheSameInstant) {
  const double noon = parse_mjd("2024-03-01T12:00:00Z");
  const char* same[] = {
      "2024-03-01T12:00:00",
      "  2024-03-01T12:00:00ZZ  ",
      "+2024-03-01T12:00:00",
      "\t\n2024-03-01T12:00:00Z\r\n",
      "\u00a0\u30002024-03-01T12:00:00Z\u2003\u2029",  // Unicode white space at both ends
      "2024-3-1T12:0:0",
      "2024-02-30T12:00:00",            // no range test: 30 February is 1 March
      "2024-03-01T11:59:60",            // second 60 is the next minute
      "2024-03-01T12:00:0e0",
      "2024-03-01T12:00:.0",
      "2024-03-01T12:00:0.",
      "0002024-+03-+01T+12:+00:+00.000000000000000000000",
  };
  for (const char* text : same) EXPECT_EQ(parse_mjd(text), noon) << text;

  EXPECT_EQ(parse_mjd("2000-01-01T12:00:00Z"), 51544.5);
  EXPECT_EQ(parse_mjd("2024-13-01T00:00:00"), parse_mjd("2025-01-01T00:00:00"));
  EXPECT_EQ(parse_mjd("2024-3-1T1:2:3.5"), parse_mjd("2024-03-01T01:02:03.5"));
  EXPECT_EQ(parse_mjd("2024-03-01T00:00:inf"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_mjd("2024-03-01T00:00:-Infinity"), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(parse_mjd("2024-03-01T00:00:NaN")));
  EXPECT_EQ(parse_mjd("2024-03-01T00:00:1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_mjd("2024-03-01T00:00:1e-400"), parse_mjd("2024-03-01T00:00:00"));
  // The widest fields stay finite: no 32-bit intermediate wraps around.
  EXPECT_TRUE(std::isfinite(parse_mjd("2147483647-4294967295-4294967295T4294967295:4294967295:0")));
}

TEST(Iso8601Parse, ErrorMessages) {
  struct Row {
    const char* text;
    const char* message;
  };
  const Row rows[] = {
      {"2024-03-01 12:00:00", "cannot parse time: missing 'T' separator in '2024-03-01 12:00:00'"},
      {"2024-03-01t12:00:00", "cannot parse time: missing 'T' separator in '2024-03-01t12:00:00'"},
      {"", "cannot parse time: missing 'T' separator in ''"},
      {"-2024-03-01T12:00:00", "cannot parse time: invalid date format in '-2024-03-01T12:00:00'"},
      {"2024-03T12:00:00", "cannot parse time: invalid date format in '2024-03T12:00:00'"},
      {"20x4-03-01T12:00:00", "cannot parse time: invalid year in '20x4-03-01T12:00:00'"},
      {"2147483648-03-01T12:00:00", "cannot parse time: invalid year in '2147483648-03-01T12:00:00'"},
      {"+-03-01T12:00:00", "cannot parse time: invalid year in '+-03-01T12:00:00'"},
      {"2024-x-01T12:00:00", "cannot parse time: invalid month in '2024-x-01T12:00:00'"},
      {"2024-4294967296-01T12:00:00", "cannot parse time: invalid month in '2024-4294967296-01T12:00:00'"},
      {"2024--01T12:00:00", "cannot parse time: invalid month in '2024--01T12:00:00'"},
      {"2024-03- 1T12:00:00", "cannot parse time: invalid day in '2024-03- 1T12:00:00'"},
      {"2024-03-0\xef\xbc\x91T12:00:00",  // a full-width digit one
       "cannot parse time: invalid day in '2024-03-0\xef\xbc\x91T12:00:00'"},
      {"  2024-03-xxT12:00:00Z ", "cannot parse time: invalid day in '  2024-03-xxT12:00:00Z '"},
      {"2024-03-01T12:00", "cannot parse time: invalid time format in '2024-03-01T12:00'"},
      {"2024-03-01T12:00:00+01:00", "cannot parse time: invalid time format in '2024-03-01T12:00:00+01:00'"},
      {"2024-03-01T-1:00:00", "cannot parse time: invalid hour in '2024-03-01T-1:00:00'"},
      {"2024-03-01T 12:00:00", "cannot parse time: invalid hour in '2024-03-01T 12:00:00'"},
      {"2024-03-01T12:0x:00", "cannot parse time: invalid minute in '2024-03-01T12:0x:00'"},
      {"2024-03-01T12:00:1e", "cannot parse time: invalid second in '2024-03-01T12:00:1e'"},
      {"2024-03-01T12:00:.", "cannot parse time: invalid second in '2024-03-01T12:00:.'"},
      {"2024-03-01T12:00:0x10", "cannot parse time: invalid second in '2024-03-01T12:00:0x10'"},
      {"2024-03-01T12:00:", "cannot parse time: invalid second in '2024-03-01T12:00:'"},
      {"2024-03-01T12:00:00Z+", "cannot parse time: invalid second in '2024-03-01T12:00:00Z+'"},
      {"2024-03-01T12:00:nan(1)", "cannot parse time: invalid second in '2024-03-01T12:00:nan(1)'"},
      // The first failure in field order is the one reported.
      {"20x4-03-01T12:00", "cannot parse time: invalid year in '20x4-03-01T12:00'"},
      {"2024-03-01Tx:y:z", "cannot parse time: invalid hour in '2024-03-01Tx:y:z'"},
  };
  for (const Row& r : rows) {
    const auto e = vornalis::parse_iso8601_mjd(r.text);
    ASSERT_FALSE(e.has_value()) << r.text;
    ASSERT_NE(std::get_if<vornalis::TimeError::ParseError>(&e.error().value), nullptr) << r.text;
    EXPECT_EQ(e.error().message(), r.message);
  }
}

TEST(Iso8601Format, Texts) {
  struct Row {
    double mjd;
    const char* text;
  };
  const Row rows[] = {
      {51544.5, "2000-01-01T12:00:00Z"},
      // The Julian date limits the fraction to about 40 us: the digits show it.
      {51544.5 + 0.25 / 86400.0, "2000-01-01T12:00:00.250008702Z"},
      {60000.0, "2023-02-25T00:00:00Z"},
      {-100840.0, "1582-10-15T00:00:00Z"},  // first day of the Gregorian calendar
      {-100841.0, "1582-10-04T00:00:00Z"},  // the day before it, in the Julian calendar
      {1721423.5 - 2400000.5, "0001-01-01T00:00:00Z"},
      {-2400000.5, "-4712-01-01T12:00:00Z"},  // JD 0
      // Julian-calendar dates as CSPICE's timout prints them (::MCAL).
      {-2400000.5 - 365.0, "-4713-01-01T12:00:00Z"},
      {-109572.0, "1558-11-08T00:00:00Z"},
      {-314307.0, "0998-04-27T00:00:00Z"},
  };
  for (const Row& r : rows) EXPECT_EQ(vornalis::format_iso8601(r.mjd, TimeScale::UTC), r.text) << r.mjd;
}

TEST(Iso8601Format, FractionRoundingUpCarriesIntoTheCalendar) {
  // The printer's own arithmetic leaves a fraction of a second that is a
  // multiple of 2^-27 s, so these fractions are set through the last step.
  constexpr double kAlmostWholeDay = 1.0 - 0x1p-48;  // 3.1e-10 s before midnight
  struct Row {
    std::int64_t day_number;  // Julian day number of the civil day
    double fraction;          // of that day
    const char* text;
  };
  const Row rows[] = {
      {2460371, (43260.0 - 2e-10) / 86400.0, "2024-03-01T12:01:00Z"},  // end of a minute
      {2460371, (46800.0 - 2e-10) / 86400.0, "2024-03-01T13:00:00Z"},  // end of an hour
      {2460371, kAlmostWholeDay, "2024-03-02T00:00:00Z"},                // end of a day
      {2460370, kAlmostWholeDay, "2024-03-01T00:00:00Z"},                // end of February, leap year
      {2460310, kAlmostWholeDay, "2024-01-01T00:00:00Z"},                // end of a year
      {2457754, kAlmostWholeDay, "2017-01-01T00:00:00Z"},                // 2016-12-31, a leap-second day
      {2299160, kAlmostWholeDay, "1582-10-15T00:00:00Z"},                // last Julian day
      {2460371, (43260.0 - 7e-10) / 86400.0, "2024-03-01T12:00:59.999999999Z"},
      {2460371, 1.0 - 0x1p-40, "2024-03-01T23:59:59.999999921Z"},
  };
  for (const Row& r : rows) {
    const std::string text = vornalis::detail::format_day_and_fraction(r.day_number, r.fraction);
    EXPECT_EQ(text, r.text) << r.day_number;
    // The carried text reads back to the instant within the 40 us of a Julian date.
    const double expected = static_cast<double>(r.day_number) - 0.5 + r.fraction - 2400000.5;
    EXPECT_NEAR(parse_mjd(text), expected, 0x1p-31) << text;
  }
}

TEST(Iso8601Format, TdbDatesPrintAsUtc) {
  // 2016-12-31T23:59:59.5 UTC, half a second before the leap second, and the
  // first instant after it, printed from their TDB dates.
  for (const char* text : {"2016-12-31T23:59:59.5Z", "2017-01-01T00:00:00Z", "1999-06-30T18:45:12.125Z"}) {
    const double utc = parse_mjd(text);
    const double tdb = vornalis::mjd_tdb({utc, TimeScale::UTC});
    const std::string printed = vornalis::format_iso8601(tdb, TimeScale::TDB);
    EXPECT_NEAR(parse_mjd(printed), utc, 0x1p-31) << printed;
    EXPECT_NEAR(vornalis::mjd_tdb({parse_mjd(printed), TimeScale::UTC}), tdb, 1e-9) << printed;
  }
}

TEST(Iso8601Format, AbsurdDatesStillPrint) {
  const double dates[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), 1e300, -1e300, 1e18, -1e18};
  for (const double d : dates) {
    for (const TimeScale scale : {TimeScale::UTC, TimeScale::TDB}) {
      const std::string text = vornalis::format_iso8601(d, scale);
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), 'Z') << text;
    }
  }
}

}  // namespace

namespace {

TEST(Iso8601ToTdb, FailuresPassThrough) {
  const auto bad = vornalis::parse_iso8601_mjd_tdb("2024-03-01T12:00");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "cannot parse time: invalid time format in '2024-03-01T12:00'");
  const auto early = vornalis::parse_iso8601_mjd_tdb("1971-12-31T12:00:00");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "date JD 2441317 is before leap second era (1972-01-01)");
}

TEST(Iso8601ToTdb, OnlyTheLastSecondOfALeapSecondDayMoves) {
  const auto tdb = [](const char* text) { return *vornalis::parse_iso8601_mjd_tdb(text); };
  const auto plain = [](const char* text) { return *vornalis::to_tdb(*vornalis::parse_iso8601_mjd(text)); };
  // Second 60 elsewhere reads on into the next minute, as the plain reading
  // (UTC date, then the table) does.
  for (const char* text : {"2016-12-30T23:59:60.5", "2016-12-31T22:59:60.5", "2016-12-31T23:59:61",
                           "2016-12-31T23:59:59.5", "2017-01-01T00:00:00.5", "2024-03-01T11:59:60"})
    EXPECT_EQ(tdb(text), plain(text)) << text;
  // Inside the leap second: one second earlier than the plain reading, which
  // takes the next day's 37 s of TAI - UTC for the day's 36 s.
  EXPECT_NEAR((plain("2016-12-31T23:59:60.5") - tdb("2016-12-31T23:59:60.5")) * 86400.0, 1.0, 1e-4);
}

}  // namespace
