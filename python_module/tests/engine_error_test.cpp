// The call layer's errors, C strings and epoch re-expression, through the
// real engine exports.
#include "native/engine_error.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "native/query_names.hpp"
#include "vornalis.h"

namespace vornalis::py {
namespace {

using namespace std::string_literals;

// An empty message is replaced by a general one, so the text never starts with a bare code.
TEST(EngineError, DisplayTexts) {
  EXPECT_EQ((EngineError{"x", -2}).display(), "x (code -2)");
  EXPECT_EQ((EngineError{"", -3}).display(), "vornalis error (code -3)");
}

TEST(EngineError, ConversionFailuresOfTheCallLayer) {
  struct Case {
    EngineResult<int> result;
    std::string message;
  };
  // The converters return different types. This keeps only success or the error, so that one table
  // can hold them all.
  auto code_of = [](auto r) { return r ? EngineResult<int>(0) : std::unexpected(r.error()); };
  // The s suffix keeps the bytes after an embedded NUL, where a plain literal would be cut there.
  // Path and cache_dir errors leave the value out, while designation and object_id errors repeat
  // it whole, NUL included. \xc3\x28 is a lead byte without its continuation, and \xed\xa0\x80
  // encodes a surrogate, which UTF-8 forbids.
  const Case cases[] = {
      {code_of(path_to_cstring("a\0b"s)), "path contains a NUL byte"},
      // UTF-8 is checked before NUL bytes.
      {code_of(path_to_cstring("\xff\0"s)), "path is not valid UTF-8"},
      {code_of(cache_dir_to_cstring("c\0d"s)), "cache_dir contains a NUL byte"},
      {code_of(cache_dir_to_cstring("\xc3\x28"s)), "cache_dir is not valid UTF-8"},
      {code_of(next_designation_cstring("2019\0AB"s)), "designation contains a NUL byte: 2019\0AB"s},
      {code_of(next_object_id_cstring("4\0"s)), "object_id contains a NUL byte: 4\0"s},
      {code_of(version_field_to_string(nullptr)), "version field is null"},
      {code_of(version_field_to_string("1.0\xed\xa0\x80")), "version field is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message, c.message);
    EXPECT_EQ(c.result.error().code, -1);
  }
  // No cache_dir is a success that holds an empty optional, not an error: value() opens the result
  // and has_value() asks the optional inside.
  EXPECT_FALSE(cache_dir_to_cstring(std::nullopt).value().has_value());
  EXPECT_STREQ(path_to_cstring("/tmp/\xc3\xa9").value().get(), "/tmp/\xc3\xa9");
}

// The whole name is in the text; the strings made before it are released
// (the sanitizer build sees a leak otherwise).
TEST(EngineError, QueryNamesStopAtTheFirstNul) {
  // The second and third names both contain a NUL, and the error is about the second. Its literal
  // is split because \033 would be read as a single octal escape.
  const auto refused = object_id_cstrings({"433", "4\0" "33"s, "x\0"s});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "object_id contains a NUL byte: 4\0" "33 (code -1)"s);
  const auto names = object_id_cstrings({"433", "2019 AB"});
  ASSERT_TRUE(names);
  ASSERT_EQ(names->pointers.size(), 2u);
  EXPECT_STREQ(names->pointers[0], "433");
  EXPECT_STREQ(names->pointers[1], "2019 AB");
}

TEST(EngineError, IsoTextWithANulNeverReachesTheEngine) {
  double out = 0.0;
  // Puts a known text into the engine's last error, so that the check at the end can tell whether
  // a later call replaced it.
  ASSERT_EQ(vornalis_iso_to_mjd(nullptr, 0, &out), -1);
  const auto r = engine_iso_to_mjd("2024-01-01T00:00:00Z\0x"s, kScaleUtc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "ISO string contains an interior NUL byte (code -1)");
  // Still the text from the first call: the NUL was refused before the engine could record an
  // error of its own.
  EXPECT_STREQ(vornalis_last_error(), "null pointer argument");
}

TEST(EngineError, EngineFailuresCarryTheLastErrorAndTheCode) {
  const auto parse = engine_iso_to_mjd("not a date", kScaleUtc);
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().code, -2);
  // Compared before the next engine call, which may replace the last error.
  EXPECT_EQ(parse.error().message, vornalis_last_error());
  EXPECT_TRUE(parse.error().message.starts_with("ISO parse failed: "));
  // This text is well formed, so it fails with -3 for its early date and not with the parse code
  // -2.
  const auto early = engine_iso_to_mjd("1969-07-20T20:17:40Z", kScaleTdb);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, -3);
  const auto scale = engine_mjd_to_iso(7, 60000.0);
  ASSERT_FALSE(scale);
  EXPECT_EQ(scale.error().display(), "unknown time scale: 7 (expected 0=UTC, 1=TDB) (code -1)");
}

TEST(EngineError, EpochReexpression) {
  // The many decimals make a detour through another scale likely to show in the last bits, which
  // are compared exactly.
  const double tdb = 60000.123456789;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(reexpress_epoch_as_tdb({tdb, kScaleTdb}).value()),
            std::bit_cast<std::uint64_t>(tdb));
  // 2024: 37 leap seconds + 32.184 s + a periodic term below 2 ms.
  const double utc = 60310.5;
  const double shifted = reexpress_epoch_as_tdb({utc, kScaleUtc}).value();
  // Doubles near 60310 are about 7e-12 days apart, or 0.6 microseconds, so the 2 ms tolerance
  // covers the periodic term and not rounding.
  EXPECT_NEAR((shifted - utc) * 86400.0, 69.184, 2e-3);
  // MJD 40000 falls in May 1968, before UTC had whole leap seconds.
  const auto before_1972 = reexpress_epoch_as_tdb({40000.0, kScaleUtc});
  ASSERT_FALSE(before_1972);
  EXPECT_EQ(before_1972.error().code, -3);
}

TEST(EngineError, DefaultDataDirIsCopiedAndReleased) {
  const auto dir = engine_default_data_dir();
  ASSERT_TRUE(dir) << dir.error().message;
  // Only the ending is compared, so the test does not depend on the directory in front of it.
  EXPECT_TRUE(dir->ends_with("vornalis/data"));
}

}  // namespace
}  // namespace vornalis::py
