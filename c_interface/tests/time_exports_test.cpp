// Every path of the time exports, so that the sanitizer build sees each one;
// the messages are checked word for word by the Python table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vornalis.h"

namespace {

TEST(IsoToMjd, CodesOfEveryPathAndOutputOnlyOnSuccess) {
  struct Case {
    const char* iso;
    std::int32_t scale;
    bool out;
    std::int32_t code;
  };
  const Case cases[] = {
      {"2000-01-01T12:00:00Z", 0, true, 0},  {"2000-01-01T12:00:00Z", 1, true, 0},
      {"1960-01-01T00:00:00", 0, true, 0},   {"1960-01-01T00:00:00", 1, true, -3},
      {nullptr, 0, true, -1},                {"2000-01-01T12:00:00Z", 0, false, -1},
      {"2000-\xff", 0, true, -1},            {"2000-01-01T12:00:00Z", 2, true, -1},
      {"2000-01-01 12:00:00", 0, true, -2},  {"", 1, true, -2},
  };
  for (const Case& c : cases) {
    double out = -1.0;
    EXPECT_EQ(vornalis_iso_to_mjd(c.iso, c.scale, c.out ? &out : nullptr), c.code) << (c.iso ? c.iso : "NULL");
    if (c.code != 0) {
      EXPECT_EQ(out, -1.0);
    }
  }
  double utc = 0.0, tdb = 0.0;
  ASSERT_EQ(vornalis_iso_to_mjd("2000-01-01T12:00:00Z", 0, &utc), 0);
  ASSERT_EQ(vornalis_iso_to_mjd("2000-01-01T12:00:00Z", 1, &tdb), 0);
  EXPECT_EQ(utc, 51544.5);
  // TAI - UTC 32 s and TT - TAI 32.184 s; TDB - TT is -0.1 ms at J2000.
  EXPECT_NEAR((tdb - utc) * 86400.0, 64.184, 2e-3);
}

TEST(MjdToIso, CodesOfEveryPathAndBufferOnlyOnSuccess) {
  const std::string text = "2000-01-01T12:00:00Z";
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(vornalis_mjd_to_iso(0, nullptr, 64, 51544.5), -1);
  EXPECT_EQ(vornalis_mjd_to_iso(0, buffer, 0, 51544.5), -1);
  EXPECT_EQ(vornalis_mjd_to_iso(-3, buffer, 64, 51544.5), -1);
  EXPECT_EQ(vornalis_mjd_to_iso(0, buffer, text.size(), 51544.5), -2);
  EXPECT_EQ(buffer[0], 'x');
  ASSERT_EQ(vornalis_mjd_to_iso(0, buffer, text.size() + 1, 51544.5), 0);
  EXPECT_EQ(std::string(buffer), text);
  ASSERT_EQ(vornalis_mjd_to_iso(1, buffer, sizeof buffer, 51544.5), 0);
  // 12:00 TDB less 64.184 s, to the millisecond (the digits beyond carry the
  // Julian date's 40 us spacing).
  EXPECT_EQ(std::string(buffer).substr(0, 23), "2000-01-01T11:58:55.816");
}

}  // namespace
