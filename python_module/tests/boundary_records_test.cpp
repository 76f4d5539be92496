// Orbit, body-state and observer records across the boundary, on hand-built
// records: the conversions' fields, absent values and refusals word for word.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "native/engine_calls.hpp"
#include "native/orbit_record.hpp"

namespace vornalis::py {
namespace {

using namespace std::string_literals;

// Checks the conversions between the module's records and the engine's C structs in both
// directions, on records built by hand. Outward, orbit_to_c and orbits_to_c write C records whose
// texts live in a KeptStrings, so that store has to outlast the reads of the C record. Inward,
// orbit states, body states and observer rows are read back, and the refusals are compared by
// message or code. The constant is the bit pattern expected for an absent double: a NaN never
// equals itself, so the tests compare bits.
constexpr std::uint64_t kQuietNaN = 0x7FF8000000000000;

TEST(OrbitRecords, EmptyRecordToC) {
  OrbitRecord record;
  // An asteroid number crosses as 2000000 plus the number, so 433 becomes 2000433.
  record.origin = OriginCode{OriginCode::Asteroid, 433};
  KeptStrings kept;
  const VornalisOrbit c = orbit_to_c(record, kept).value();
  EXPECT_STREQ(c.orbit_id, "");
  EXPECT_STREQ(c.object_id, "");
  // An empty text still takes its own slot in the store, so the two ids give two entries and
  // neither pointer is null.
  EXPECT_EQ(kept.strings.size(), 2u);
  EXPECT_EQ(c.state.origin, 2000433);
  EXPECT_EQ(c.state.has_covariance, 0);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(c.non_grav_dt), kQuietNaN);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(c.h_mag), kQuietNaN);
  EXPECT_EQ(c.phot_system, -1);
  EXPECT_EQ(c.slope1, 0.0);
  EXPECT_EQ(c.has_non_grav_cov, 0);
}

TEST(OrbitRecords, FullRecordToC) {
  OrbitRecord record;
  record.epoch = Epoch{60000.25, kScaleTdb};
  record.representation = 2;
  record.frame = 1;
  record.origin = OriginCode{OriginCode::Sun, 0};
  record.elements = {1, 2, 3, 4, 5, 6};
  // The 36 values are a flat 6 x 6 matrix; index 7 = 1 * 6 + 1 is the second diagonal element.
  record.covariance = std::array<double, 36>{};
  (*record.covariance)[7] = 2.5;
  record.a1 = 1e-9;
  record.ng_r0 = 2.0;
  record.non_grav_dt = 30.0;
  record.non_grav_cov = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
  record.phot_system = PhotometricSystem::HG1G2;
  record.h_mag = 15.5;
  record.slope1 = 0.1;
  record.slope2 = 0.2;
  record.orbit_id = "a";
  // The s suffix keeps all three bytes; without it the text would end at the NUL and arrive as
  // "b".
  record.object_id = "b\0c"s;  // a NUL: the empty text
  KeptStrings kept;
  const VornalisOrbit c = orbit_to_c(record, kept).value();
  EXPECT_STREQ(c.orbit_id, "a");
  EXPECT_STREQ(c.object_id, "");
  EXPECT_EQ(c.state.epoch_mjd_tdb, 60000.25);
  EXPECT_EQ(c.state.covariance[7], 2.5);
  EXPECT_EQ(c.state.has_covariance, 1);
  EXPECT_EQ(c.state.representation, 2);
  EXPECT_EQ(c.state.frame, 1);
  EXPECT_EQ(c.state.origin, 10);
  EXPECT_EQ(c.a1, 1e-9);
  EXPECT_EQ(c.ng_r0, 2.0);
  EXPECT_EQ(c.non_grav_dt, 30.0);
  EXPECT_EQ(c.has_non_grav_cov, 1);
  EXPECT_EQ(c.non_grav_cov[8], 1.0);
  EXPECT_EQ(c.phot_system, 1);
  EXPECT_EQ(c.h_mag, 15.5);
  EXPECT_EQ(c.slope2, 0.2);
}

TEST(OrbitRecords, UtcEpochsAreSentAsTdbAndFailuresStopTheList) {
  OrbitRecord utc;
  utc.epoch = Epoch{51544.5, kScaleUtc};
  OrbitRecord early;
  early.epoch = Epoch{40000.0, kScaleUtc};
  KeptStrings kept;
  // One ulp of a double near 51544 is about 7e-12 day, or 0.6 microseconds, far below the 2 ms
  // tolerance used on the difference.
  const auto rows = orbits_to_c({utc, OrbitRecord{}}, kept).value();
  ASSERT_EQ(rows.size(), 2u);
  // 2000-01-01T12:00:00 UTC: 32 leap seconds + 32.184 s, and a TDB-TT term below 2 ms.
  EXPECT_NEAR((rows[0].state.epoch_mjd_tdb - 51544.5) * 86400.0, 64.184, 2e-3);
  // The first record converts and the second, in 1968, does not; the call then returns the error
  // alone, with no partial list.
  const auto failed = orbits_to_c({utc, early}, kept);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, -3);
}

TEST(OrbitRecords, StatesFromTheEngine) {
  VornalisCoordinateState s{};
  s.epoch_mjd_tdb = 60000.0;
  s.representation = 1;
  s.frame = 2;
  // The highest accepted asteroid id: 2999999 - 2000000 = 999999.
  s.origin = 2999999;
  // Filled while has_covariance is still 0, to show that the flag decides and not the contents.
  s.covariance[0] = 9.0;
  const OrbitRecord plain = orbit_from_c(s).value();
  EXPECT_FALSE(plain.covariance);
  EXPECT_EQ(plain.origin, (OriginCode{OriginCode::Asteroid, 999999}));
  EXPECT_EQ(plain.epoch.scale, kScaleTdb);
  s.has_covariance = 1;
  EXPECT_EQ((*orbit_from_c(s).value().covariance)[0], 9.0);

  struct Case {
    std::int32_t representation, frame, origin;
    std::string message;
  };
  // The order of the tests shows in the messages: the first case has three bad codes and reports
  // the representation, the third has a bad frame and origin and reports the frame.
  const Case cases[] = {{4, 7, 3, "unknown representation code: 4"},
                        {-1, 0, 0, "unknown representation code: -1"},
                        {0, 3, 3, "unknown frame code: 3"},
                        {0, 0, 3, "C ABI returned unknown NAIF id for origin: 3"},
                        {0, 0, 3000000, "C ABI returned unknown NAIF id for origin: 3000000"}};
  for (const Case& c : cases) {
    s.representation = c.representation;
    s.frame = c.frame;
    s.origin = c.origin;
    const auto r = orbit_from_c(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().code, -1);
  }
}

TEST(OrbitRecords, BatchPartsMustHaveOneLength) {
  EXPECT_TRUE(orbit_batch_from_parts({OrbitRecord{}}, {"a"}, {std::nullopt}));
  // The object ids are one short; an absent id still needs its nullopt entry.
  const auto r = orbit_batch_from_parts({OrbitRecord{}, OrbitRecord{}}, {"a", "b"}, {std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "orbits, orbit_ids, and object_ids must have the same length (code -1)");
}

TEST(EngineRecords, BodyStateColumnsAndTheirRefusals) {
  // Each row is the epoch, six state values, the frame and the origin.
  VornalisBodyState rows[2] = {{60000.0, 1, 2, 3, 4, 5, 6, 1, 399}, {60001.0, 1, 2, 3, 4, 5, 6.5, 0, 2000433}};
  const BodyStateColumns read = body_state_columns_from_c(rows).value();
  const auto f64 = [](std::span<const double> c) { return std::vector<double>(c.begin(), c.end()); };
  const auto i32 = [](std::span<const std::int32_t> c) { return std::vector<std::int32_t>(c.begin(), c.end()); };
  EXPECT_EQ(f64(read.epoch), (std::vector<double>{60000.0, 60001.0}));
  EXPECT_EQ(i32(read.origin), (std::vector<std::int32_t>{399, 2000433}));
  EXPECT_EQ(i32(read.frame), (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(f64(read.state[0]), (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(f64(read.state[5]), (std::vector<double>{6.0, 6.5}));
  EXPECT_TRUE(body_state_columns_from_c({}).value().epoch.empty());
  rows[1].frame = 3;
  EXPECT_EQ(body_state_columns_from_c(rows).error().message, "unknown frame code: 3");
  // The frame is still 3 here, so both codes are bad; orbit_from_c tests them the other way round.
  rows[1].origin = 3;  // the origin is tested first
  EXPECT_EQ(body_state_columns_from_c(rows).error().message, "C ABI returned unknown NAIF id for origin: 3");
  rows[1].origin = 3000000;  // asteroid numbers end at 999999
  EXPECT_EQ(body_state_columns_from_c(rows).error().message, "C ABI returned unknown NAIF id for origin: 3000000");
}

TEST(EngineRecords, ObserverCodesAreReadUpToFourBytes) {
  VornalisObserverState rows[2]{};
  // Four bytes take "F51" with its terminator, while "ABCD" fills the field, so the reader has to
  // stop at a NUL or after four bytes.
  std::memcpy(rows[0].obs_code, "F51", 4);
  std::memcpy(rows[1].obs_code, "ABCD", 4);  // four characters, no NUL
  rows[0].observing_night = 20240101;
  rows[1].observing_night = -1;
  rows[1].vz = 0.5;
  const auto read = observer_rows_from_c(rows);
  EXPECT_EQ(read[0].obs_code, "F51");
  EXPECT_EQ(read[1].obs_code, "ABCD");
  EXPECT_EQ(read[0].observing_night, 20240101);
  EXPECT_EQ(read[1].state[5], 0.5);
  EXPECT_EQ(read[1].epoch.scale, kScaleTdb);
}

TEST(EngineRecords, ObserverCodesWithANulNeverReachTheEngine) {
  // The second code is three bytes long, so its length alone would not give it away; one such code
  // refuses the whole list.
  const std::vector<std::string> codes{"F51", "X0\0"s};
  const auto r = engine_get_observers(nullptr, codes, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "observatory code has NUL byte (code -1)");
}

}  // namespace
}  // namespace vornalis::py
